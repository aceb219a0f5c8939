#pragma once
// Opening a file through the desktop shell, as the installer is started: a verb, the file,
// its parameters and how its window is shown. The result follows the Windows convention:
// a value above 32 means success; otherwise `systemError` holds the system's error number
// (1223: the user refused the elevation prompt) and `systemText` its text.
//
// This system has no shell that runs a Windows installer: the system form refuses with a
// clear error. FakeShellExec records the calls and answers as a test says.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kSwShowNormal = 1;
// The system error of a refused elevation prompt.
inline constexpr int kErrorCancelled = 1223;

struct ShellExecResult {
  int64_t result = 0;
  int systemError = 0;
  std::string systemText;
};

class ShellExec {
 public:
  virtual ~ShellExec() = default;
  virtual ShellExecResult Open(const std::string& verb, const std::filesystem::path& file,
                               const std::string& params, int show) = 0;
  static ShellExec& System();
};

class FakeShellExec : public ShellExec {
 public:
  struct Call {
    std::string verb;
    std::filesystem::path file;
    std::string params;
    int show = 0;
  };
  // The answer of every later call (success by default).
  void Answer(ShellExecResult r);
  std::vector<Call> Calls() const;
  ShellExecResult Open(const std::string& verb, const std::filesystem::path& file, const std::string& params,
                       int show) override;

 private:
  mutable std::mutex mu_;
  ShellExecResult answer_{42, 0, {}};
  std::vector<Call> calls_;
};

}  // namespace platform
