// Until the base library's tasks are built for Windows: the few of their calls the log uses,
// and the configuration folder as the client finds it.
#include <exception>
#include <stdexcept>

#include "base/task.h"
#include "client/core/config.h"
#include "platform/userdirs.h"

namespace tandril {
std::filesystem::path ConfigDir() { return *platform::ConfigDir() / "Tandril"; }
}  // namespace tandril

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
