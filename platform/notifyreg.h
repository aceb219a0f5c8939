#pragma once
// Registering the program with the desktop so that its notifications are shown: an entry
// or shortcut that carries the program's application id.
//
// On this system the step writes a freedesktop desktop entry named after the application id
// ("<id>.desktop", the id notification servers match) into the user's applications folder.
// The Windows form makes a Start-menu shortcut "<display name>.lnk" in the user's Programs
// folder through the shell's shortcut object (IShellLinkW), with the id in its property store
// (System.AppUserModel.ID). The script form runs a PowerShell script, started by its full path,
// that makes the same shortcut; the script is written under an unpredictable name, created
// exclusively, and removed on every way out. FakeNotifyRegistrar records the calls for tests.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

struct RegisterFailure {
  base::Error err;
  // The registration tool was run (or could not be started): `output` holds what it printed.
  bool atRun = false;
  std::string output;
};

class NotifyRegistrar {
 public:
  virtual ~NotifyRegistrar() = default;
  // Makes or replaces the entry for `exe` (an absolute path); nothing on success.
  virtual std::optional<RegisterFailure> Register(const std::filesystem::path& exe, std::string_view appId,
                                                  std::string_view displayName) = 0;
  static NotifyRegistrar& System();
};

#ifdef _WIN32
// The shortcut in the user's Programs folder, or in the folder given. An id that is empty,
// longer than 128 characters or holds spaces, and a display name that is not a plain file
// name, are refused.
class ShortcutRegistrar : public NotifyRegistrar {
 public:
  ShortcutRegistrar();
  explicit ShortcutRegistrar(std::filesystem::path programsDir);
  std::optional<RegisterFailure> Register(const std::filesystem::path& exe, std::string_view appId,
                                          std::string_view displayName) override;

 private:
  std::optional<std::filesystem::path> dir_;
};
#else
// The desktop entry in the "applications" folder of the user's data folder, or in the
// folder given.
class DesktopEntryRegistrar : public NotifyRegistrar {
 public:
  DesktopEntryRegistrar();
  explicit DesktopEntryRegistrar(std::filesystem::path applicationsDir);
  std::optional<RegisterFailure> Register(const std::filesystem::path& exe, std::string_view appId,
                                          std::string_view displayName) override;

 private:
  std::optional<std::filesystem::path> dir_;
};

// The text of the desktop entry for these values; an error for an id that is not a plain
// file name or a value holding control characters.
base::Result<std::string> DesktopEntryText(const std::filesystem::path& exe, std::string_view appId,
                                           std::string_view displayName);

// The script form (Windows builds use the shortcut object instead): `interpreter` (a full
// path) runs the script with the parameters "-ExePath", "-AppId" and "-DisplayName"; the
// script file lives in `tempDir`.
class ScriptRegistrar : public NotifyRegistrar {
 public:
  ScriptRegistrar(std::string interpreter, std::filesystem::path tempDir, std::string script);
  std::optional<RegisterFailure> Register(const std::filesystem::path& exe, std::string_view appId,
                                          std::string_view displayName) override;

 private:
  std::string interpreter_;
  std::filesystem::path temp_;
  std::string script_;
};
#endif

// The PowerShell script of the script form (parameters ExePath, AppId, DisplayName).
std::string_view ShortcutScript();
// Windows PowerShell by its full path under the system folder.
std::string WindowsPowerShellPath();

class FakeNotifyRegistrar : public NotifyRegistrar {
 public:
  struct Call {
    std::filesystem::path exe;
    std::string appId;
    std::string displayName;
  };
  // The answer of every later call (success by default).
  void Answer(std::optional<RegisterFailure> r);
  std::vector<Call> Calls() const;
  std::optional<RegisterFailure> Register(const std::filesystem::path& exe, std::string_view appId,
                                          std::string_view displayName) override;

 private:
  mutable std::mutex mu_;
  std::optional<RegisterFailure> answer_;
  std::vector<Call> calls_;
};

}  // namespace platform
