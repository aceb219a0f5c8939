/*
 * Registers the program for desktop notifications and leaves a marker file so that later starts
 * skip the work. The marker's name comes from a hash of the executable's absolute path, so a
 * program moved elsewhere registers again. The marker is written only after the registration has
 * succeeded, which makes a failed attempt repeat at the next call.
 */
#include "client/services/setup.h"

#include <span>
#include <system_error>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/pathutf8.h"
#include "client/core/config.h"
#include "platform/notifyreg.h"
#include "platform/userdirs.h"

namespace tandril {

namespace fs = std::filesystem;

fs::path notifyMarkerPath(const fs::path& markerDir, const fs::path& exe) {
  const base::Bytes sum = base::Sha256Sum(base::AsBytes(base::PathToUTF8(exe)));
  return markerDir / base::PathFromUTF8(".notify-" + base::ToHex(std::span<const uint8_t>(sum).first(8)));
}

base::Error setupError(const std::string& msg, const base::Error& err) {
  return base::Error::Wrap(msg + ": " + err.Text(), err);
}

base::Error ensureNotificationSetup(const base::Result<fs::path>& exe, const fs::path& markerDir,
                                    platform::NotifyRegistrar& registrar, std::string_view appId,
                                    std::string_view displayName) {
  if (!exe) return exe.error();
  std::error_code ec;
  const fs::path abs = fs::absolute(*exe, ec);
  if (ec) return base::Error("executable path " + base::PathToUTF8(*exe) + ": " + ec.message());

  const fs::path marker = notifyMarkerPath(markerDir, abs);
  const fs::file_type t = fs::symlink_status(marker, ec).type();
  // The link itself is examined, so even a dangling link counts as a marker. A status that cannot
  // be read does not, and leads to registration.
  if (t != fs::file_type::not_found && t != fs::file_type::none) return {};

  if (auto fail = registrar.Register(abs, appId, displayName))
    return fail->atRun ? setupError(fail->output, fail->err) : fail->err;

  // The registration is already made, so a marker that cannot be stored is no error; the next call
  // registers once more.
  if (platform::MakeDirs(markerDir, 0700)) return {};
  (void)base::WriteFileAtomic(marker, base::PathToUTF8(abs), 0600);
  return {};
}

base::Error EnsureNotificationSetup(std::string_view appId, std::string_view displayName) {
  return ensureNotificationSetup(platform::ExecutablePath(), ConfigDir(), platform::NotifyRegistrar::System(), appId,
                                 displayName);
}

}  // namespace tandril
