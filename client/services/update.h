#pragma once
// The version file, version comparison, the installer download into the user's cache with
// its checks, and starting the installer.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace platform {
class ShellExec;
}

namespace tandril {

class entrancePicker;

inline const base::Error errInstallCanceled = base::Error::Sentinel("install canceled");

inline constexpr size_t kVersionFileMax = 64 * 1024;
inline constexpr base::Duration kVersionFileTimeout = std::chrono::seconds(15);
inline constexpr int64_t kInstallerMax = 400LL * 1024 * 1024;
// The switches of a silent install with a progress window.
inline constexpr std::string_view kInstallerParams = "/SILENT /SP- /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS";

// The version file's record; every field may be empty.
struct ReleaseInfo {
  std::string Version;  // without a leading "v"
  std::string Notes;
  std::string Windows;  // installer URL
  std::string MacPKG;
  std::string MacDMG;
  std::string Page;  // download page for a manual download
  std::string MinVersion;
  std::string WindowsSHA256;
  std::string MacPKGSHA256;

  // Version is newer than the running program's.
  bool IsNewer() const;
  // MinVersion parses and is newer than the running program's.
  bool Mandatory() const;
  // Windows, else Page, else the web site's root page.
  std::string DownloadURL() const;
  // The installer URL and its SHA-256 text.
  std::pair<std::string, std::string> installerAsset() const;
};

// Where the calls go; null members are the system's (the default entrance picker, the real
// clock, the system shell).
struct UpdateEnv {
  const entrancePicker* picker = nullptr;
  base::Clock* clock = nullptr;
  platform::ShellExec* shell = nullptr;
};

// "https://<first official host>/version.json".
std::string defaultReleaseURL();

// The version file through the chosen entrance, falling back once to the default URL.
base::Result<ReleaseInfo> fetchReleaseViaEntrance(const base::Context& ctx, const UpdateEnv& env = {});
base::Result<ReleaseInfo> fetchRelease(const base::Context& ctx, const std::string& url, const UpdateEnv& env = {});
// The version file's text as a record (Version checked and without its "v").
base::Result<ReleaseInfo> decodeRelease(std::string_view body);

// One to three dot-separated decimal numbers, optionally after a "v"; missing ones are 0.
std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view text);
// -1, 0 or 1; 0 when either side does not parse.
int compareVersion(std::string_view a, std::string_view b);

// Downloads the release's installer into the cache folder with every check, or returns a
// verified copy already there; no partial file stays behind on failure.
base::Result<std::filesystem::path> downloadInstaller(const base::Context& ctx, const ReleaseInfo& rel,
                                                      const UpdateEnv& env = {});
// "<user cache>/Tandril/update", created when missing.
base::Result<std::filesystem::path> updateCacheDir();
// SHA-256 of a file as 64 lower-case hex characters.
base::Result<std::string> fileSHA256(const std::filesystem::path& p);

// Starts the installer silently once its SHA-256 is `sha256` again (hex, any case), read
// from a handle that keeps writers out until the shell has started it; errInstallCanceled
// when the user refused the elevation.
base::Error runInstaller(const std::filesystem::path& p, std::string_view sha256, const UpdateEnv& env = {});

}  // namespace tandril
