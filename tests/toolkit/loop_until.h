#pragma once
#include <chrono>
#include <functional>
#include <thread>

#include "toolkit/app.h"

namespace toolkit::testing {

// Runs the app's loop until pred holds (checked on the GUI thread) or 10 s pass.
inline bool LoopUntil(App& app, const std::function<bool()>& pred) {
  bool ok = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::function<void()> check = [&] {
    if (pred()) {
      ok = true;
      app.Quit();
    } else if (std::chrono::steady_clock::now() > deadline) {
      app.Quit();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      app.RunOnMain(check);
    }
  };
  app.RunOnMain(check);
  app.Run();
  return ok;
}

}  // namespace toolkit::testing
