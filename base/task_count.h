#pragma once
// Counts of running tasks, for owners that wait until their tasks have ended.
#include <atomic>
#include <functional>
#include <memory>

namespace base {

// Drops one count of running tasks when it goes, however the task ends.
struct TaskLeave {
  std::shared_ptr<std::atomic<int>> n;
  ~TaskLeave() { n->fetch_sub(1); }
};
// Wraps body so that n counts it from now until its run ends.
inline std::function<void()> Counted(std::shared_ptr<std::atomic<int>> n, std::function<void()> body) {
  n->fetch_add(1);
  return [n = std::move(n), body = std::move(body)] {
    TaskLeave l{n};
    body();
  };
}

}  // namespace base
