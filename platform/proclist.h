#pragma once
// The running processes of the computer. The Linux implementation reads /proc, the Windows
// one takes a Toolhelp32 snapshot; FakeProcessList serves a list set by a test.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

#ifdef _WIN32
// A process's owner on Windows: the relative id (last part) of its user's security id.
using uid_t = uint32_t;
#endif

struct ProcessInfo {
  pid_t pid = 0;
  // The program's name: the last element of its executable or first argument, else
  // the kernel's short name.
  std::string name;
  // Full path of the executable; empty when the system does not show it to us.
  std::string exe;
  uid_t uid = 0;  // real user id of the owner (0 on Windows when its token is closed to us)

  bool operator==(const ProcessInfo&) const = default;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // A snapshot of the running processes; processes that end while it is taken are left out.
  virtual base::Result<std::vector<ProcessInfo>> List() = 0;

  // The system's list.
  static ProcessList& System();
};

// The processes whose executable (its last path element, else the process name) is
// exactly `exeName` (on Windows, as the system compares file names: case ignored).
base::Result<std::vector<ProcessInfo>> FindByExeName(ProcessList& list, std::string_view exeName);

#ifndef _WIN32
// The list read from a /proc-style folder (for tests of the parser).
base::Result<std::vector<ProcessInfo>> ReadProcFolder(const std::string& root);
#endif

class FakeProcessList : public ProcessList {
 public:
  void Set(std::vector<ProcessInfo> procs);
  // List() fails with this error (no error: it succeeds again).
  void Fail(base::Error err);
  int Calls() const;
  base::Result<std::vector<ProcessInfo>> List() override;

 private:
  mutable std::mutex mu_;
  std::vector<ProcessInfo> procs_;
  base::Error err_;
  int calls_ = 0;
};

}  // namespace platform
