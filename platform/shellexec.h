#pragma once
// Opening a file through the desktop shell, as the installer is started: a verb, the file,
// its parameters and how its window is shown. The result follows the Windows convention:
// a value above 32 means success; otherwise `systemError` holds the system's error number
// (1223: the user refused the elevation prompt) and `systemText` its text.
//
// The screen-clip tool is opened the same way, by the address "ms-screenclip:".
//
// On Windows the system form is ShellExecuteW. Elsewhere there is no shell that runs a
// Windows installer or that tool: the system form refuses with a clear error. FakeShellExec records the calls and answers as a test says;
// PlayScreenClip makes it play the screen-clip tool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/winclip.h"

namespace platform {

// The address that opens the system's screen-clip tool.
inline constexpr const char* kScreenClipURI = "ms-screenclip:";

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
  // Runs after each call is recorded (outside the fake's lock), before it answers.
  void OnOpen(std::function<void(const Call&)> fn);
  ShellExecResult Open(const std::string& verb, const std::filesystem::path& file, const std::string& params,
                       int show) override;

 private:
  mutable std::mutex mu_;
  ShellExecResult answer_{42, 0, {}};
  std::vector<Call> calls_;
  std::function<void(const Call&)> onOpen_;
};

// An OnOpen hook that plays the screen-clip tool: opening "ms-screenclip:" puts the PNG
// on the clipboard under "PNG", as the tool does once the user has selected a region.
std::function<void(const FakeShellExec::Call&)> PlayScreenClip(WinClipboard& clip, base::Bytes png);

}  // namespace platform
