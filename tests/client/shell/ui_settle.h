#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>

#include "client/shell/ui.h"
#include "toolkit/app.h"

namespace tandril::shelltest {

// Runs the GUI queue until busy() is false and nothing more is queued, so that the app can go
// without a late task reaching it. False when limit passes first.
inline bool settleWhile(toolkit::App& app, const std::function<bool()>& busy,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (busy()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (app.RunPending() == 0 && !busy()) return true;
  }
  return false;
}

// The same, until no task of the given UIs is running.
inline bool settleUIs(toolkit::App& app, std::initializer_list<std::shared_ptr<UI>> uis,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return settleWhile(
      app,
      [&] {
        for (const auto& u : uis)
          if (u && u->runningTasks() > 0) return true;
        return false;
      },
      limit);
}

}  // namespace tandril::shelltest
