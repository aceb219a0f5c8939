// Until the configuration (and the JSON it needs) is built for Windows: the configuration
// folder, as the client finds it.
#include "client/core/config.h"
#include "platform/userdirs.h"

namespace tandril {
std::filesystem::path ConfigDir() { return *platform::ConfigDir() / "Tandril"; }
}  // namespace tandril
