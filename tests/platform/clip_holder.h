/*
 * Simulates contention for the clipboard in tests. The constructor returns once the worker thread
 * has tried to open it, so opened() is already final; the destructor wakes that thread to close
 * what it opened, then joins it.
 */
#pragma once
// Another program that holds the clipboard open, on a thread of its own, until released.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/winclip.h"

namespace platform {

class Holder {
 public:
  explicit Holder(WinClipboard& clip) : t_([this, &clip] {
    const bool ok = clip.OpenClipboard();
    std::unique_lock<std::mutex> l(mu_);
    opened_ = ok;
    ready_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    if (ok) clip.CloseClipboard();
  }) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return ready_; });
  }
  ~Holder() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  bool opened() {
    std::lock_guard<std::mutex> l(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, opened_ = false, released_ = false;
  // Declared last so that the mutex, condition variable and flags exist before the thread starts
  // using them.
  std::thread t_;
};

}  // namespace platform
