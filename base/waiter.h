#pragma once
// Wake-up plumbing shared by contexts, queues and timers so that one task can
// wait on several of them at once (see Select in chan.h).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

// One waiting task. Sources call Notify when their state changes.
class Waiter {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> l(m_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return fired_; });
    fired_ = false;
  }
  // False when the real-time deadline passed first.
  template <class TP>
  bool WaitUntil(TP deadline) {
    std::unique_lock<std::mutex> l(m_);
    bool ok = cv_.wait_until(l, deadline, [&] { return fired_; });
    fired_ = false;
    return ok;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The waiters registered with one source; guarded by that source's own mutex.
class WaitList {
 public:
  void Add(Waiter* w) { ws_.push_back(w); }
  void Remove(Waiter* w) { ws_.erase(std::remove(ws_.begin(), ws_.end(), w), ws_.end()); }
  void NotifyAll() {
    for (Waiter* w : ws_) w->Notify();
  }

 private:
  std::vector<Waiter*> ws_;
};

}  // namespace base
