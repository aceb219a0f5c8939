#pragma once
// Background tasks with a fixed label, run under the process's fault guard.
#include <functional>
#include <string>
#include <thread>

namespace base {

// Runs `body`; catches and reports anything it throws. The client installs its log's
// guard here at start-up; the default prints the fault to standard error.
using GuardHook = std::function<void(const std::string& label, const std::function<void()>& body)>;
void SetGuardHook(GuardHook hook);
// Runs body under the installed guard.
void RunGuarded(const std::string& label, const std::function<void()>& body);

// Starts a detached task.
void Go(std::string label, std::function<void()> body);

// Starts a thread that runs body and is never joined, without the guard. Throws
// std::system_error when no thread can be made.
void StartDetached(std::function<void()> body);

// A joinable task; the destructor joins.
class Task {
 public:
  Task() = default;
  Task(std::string label, std::function<void()> body);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    Join();
    t_ = std::move(o.t_);
    return *this;
  }
  ~Task() { Join(); }
  void Join() {
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
    if (t_.joinable()) t_.detach();
  }
  bool Joinable() const { return t_.joinable(); }

 private:
  std::thread t_;
};

// The current thread's call stack, one frame a line, demangled where possible.
std::string CurrentStack(int skip = 1);

// The text of the exception being handled (inside a catch block).
std::string CurrentExceptionText();

}  // namespace base
