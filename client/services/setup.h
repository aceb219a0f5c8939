#pragma once
// Registration for desktop notifications: made once per executable path, remembered by a
// marker file beside the configuration.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {
class NotifyRegistrar;
}

namespace tandril {

// Registers the running program under the application id, unless its marker exists; no
// error when the registration exists or was made now.
base::Error EnsureNotificationSetup(std::string_view appId, std::string_view displayName);

// The same with the executable's path, the marker's folder and the registration step given.
base::Error ensureNotificationSetup(const base::Result<std::filesystem::path>& exe,
                                    const std::filesystem::path& markerDir, platform::NotifyRegistrar& registrar,
                                    std::string_view appId, std::string_view displayName);

// ".notify-" and the first 8 bytes of the SHA-256 of the absolute path, in hex.
std::filesystem::path notifyMarkerPath(const std::filesystem::path& markerDir, const std::filesystem::path& exe);

// A failed registration run: the tool's output, ": " and the error (which it wraps).
base::Error setupError(const std::string& msg, const base::Error& err);

}  // namespace tandril
