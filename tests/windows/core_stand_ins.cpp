// Until the base library's tasks and the file manager's reveal are built for Windows: the
// few of their calls the log uses, and the configuration folder as the client finds it.
#include <exception>
#include <stdexcept>

#include "base/task.h"
#include "client/core/config.h"
#include "platform/reveal.h"
#include "platform/userdirs.h"

namespace tandril {
std::filesystem::path ConfigDir() { return *platform::ConfigDir() / "Tandril"; }
}  // namespace tandril

namespace platform {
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
