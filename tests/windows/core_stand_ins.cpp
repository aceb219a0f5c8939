// Until the platform layer and the task stacks are built for Windows: the few of their
// calls the log uses, with the folders under the temporary folder.
#include <windows.h>

#include <exception>
#include <stdexcept>

#include "base/task.h"
#include "client/core/config.h"
#include "platform/protect.h"
#include "platform/reveal.h"
#include "platform/userdirs.h"

namespace {
std::filesystem::path root() { return std::filesystem::temp_directory_path() / "tandril-core-test"; }
}  // namespace

namespace tandril {
std::filesystem::path ConfigDir() { return root() / "config"; }
}  // namespace tandril

namespace platform {
std::optional<path> CrashDumpDir() { return root() / "CrashDumps"; }
base::Error MakeDirs(const path& p, mode_t) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return ec ? base::Errorf(ec.message()) : base::Error{};
}
void SetProtectLog(std::function<void(const std::string&)>) {}
void RevealInFileManager(const path&) {}
}  // namespace platform

namespace base {
void SetGuardHook(GuardHook) {}
std::string CurrentStack(int) { return {}; }
std::string CurrentExceptionText() {
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}
}  // namespace base
