#pragma once
// Finding and ending running programs of the current user by their image name (the file
// name of their executable).
//
// The system form lists the processes, keeps those of this user whose executable has the
// name, and ends each through a process handle (pidfd) taken before the name and owner are
// checked once more, so that a process id that was reused meanwhile is never signalled. On
// Windows the handle is a process handle (OpenProcess), the checks are the executable's path
// (QueryFullProcessImageNameW) and the token's user, and the end is TerminateProcess.
// FakeImageTasks answers from a set of names given by a test and records the calls.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/proclist.h"

namespace platform {

class ImageTasks {
 public:
  virtual ~ImageTasks() = default;
  // True when a process of this user runs an executable named `image`.
  virtual base::Result<bool> Running(std::string_view image) = 0;
  // Ends every such process at once (SIGKILL; on Windows TerminateProcess with exit code 1);
  // the number of processes signalled.
  virtual base::Result<int> KillAll(std::string_view image) = 0;

  // The system's processes.
  static ImageTasks& System();
};

// The system form over a process list (the system's list by default).
class ProcImageTasks : public ImageTasks {
 public:
  explicit ProcImageTasks(ProcessList& list = ProcessList::System());
  base::Result<bool> Running(std::string_view image) override;
  base::Result<int> KillAll(std::string_view image) override;

 private:
  ProcessList& list_;
};

class FakeImageTasks : public ImageTasks {
 public:
  // `count` processes of that image run (0 removes it).
  void SetRunning(const std::string& image, int count);
  // Every call fails with this error (no error: they succeed again).
  void Fail(base::Error err);
  // KillAll only counts: the fake processes run on until the test removes them.
  base::Result<bool> Running(std::string_view image) override;
  base::Result<int> KillAll(std::string_view image) override;
  int RunningCalls() const;
  int KillCalls() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> running_;
  base::Error err_;
  int running_calls_ = 0;
  int kill_calls_ = 0;
};

}  // namespace platform
