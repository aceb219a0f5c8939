#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <thread>

#include "client/shell/ui.h"
#include "toolkit/app.h"

namespace tandril::shelltest {

// Runs the GUI queue until no task of the given UIs is running and nothing more is queued,
// so that the app can go without a late task reaching it. False when limit passes first.
inline bool settleUIs(toolkit::App& app, std::initializer_list<std::shared_ptr<UI>> uis,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto running = [&] {
    for (const auto& u : uis)
      if (u && u->runningTasks() > 0) return true;
    return false;
  };
  while (std::chrono::steady_clock::now() < end) {
    if (running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (app.RunPending() == 0 && !running()) return true;
  }
  return false;
}

}  // namespace tandril::shelltest
