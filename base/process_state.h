#pragma once
// The shared state of a started child: process.cpp holds the waits, process_posix.cpp and
// process_windows.cpp the start, the reaping, the output readers and the signals.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/waiter.h"

namespace base {

// The signal numbers Kill and Terminate report (Linux's, and the same on Windows).
inline constexpr int kKillSignal = 9;
inline constexpr int kTerminateSignal = 15;

struct Process::State {
  std::mutex m;
  WaitList waiters;
  pid_t pid = -1;
  bool reaped = false;
  bool io_done = true;
  ExitStatus status;
  std::string out, err;
#ifdef _WIN32
  void* process = nullptr;     // the child's handle; it keeps the pid from being reused
  void* job = nullptr;         // the job holding the child and its descendants, if it could join one
  void* stop_event = nullptr;  // ends the reader early
  int sent_signal = 0;         // the Kill or Terminate that ended the child
#else
  int stop_fd = -1;  // eventfd that ends the reader early
#endif

  ~State();
  // Ends the child with sig unless it has been reaped; true when it was sent.
  bool Signal(int sig);
  // Waits until pred() holds (under m), ctx ends or the real-time deadline passes;
  // false when pred did not come true.
  bool WaitFor(const std::function<bool()>& pred, const Context& ctx,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Stops collecting output even though a descendant still holds the pipes.
  void StopReader();
};

}  // namespace base
