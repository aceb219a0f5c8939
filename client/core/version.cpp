/*
 * Builds the version texts, the platform names and the user agent from build constants and
 * compiler macros. Version and VersionLine pass the build's own values to versionText and
 * versionLine, which depend on their arguments and on compile-time constants.
 */
#include "client/core/version.h"

#include <tandril_version_override.h>  // made by the build: empty unless it sets another number

#include "buildinfo.h"

namespace tandril {

#ifdef TANDRIL_VERSION_OVERRIDE
// The header declares this extern, which gives the constexpr external linkage; without that
// include it would be local to this file.
constexpr std::string_view kVersionNumber = TANDRIL_VERSION_OVERRIDE;
#else
constexpr std::string_view kVersionNumber = "4.3.3";
#endif

namespace {

std::string toolchain() {
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested first.
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return "g++ " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "c++ unknown";
#endif
}

}  // namespace

std::string versionText(std::string_view revision, std::string_view commitTime) {
  std::string build;
  if (revision.empty()) {
    build = "未知构建";
  } else {
    // substr stops at the end, so a revision shorter than 7 characters is kept whole.
    build = std::string(revision.substr(0, 7));
    // Without a "T", find gives npos and the whole time is kept.
    if (!commitTime.empty()) build += " " + std::string(commitTime.substr(0, commitTime.find('T')));
  }
  return std::string(kVersionNumber) + " (" + build + ")";
}

std::string versionLine(std::string_view version, bool modified) {
  std::string line = "Tandril " + std::string(version) + "  " + std::string(PlatformOS()) + "/" +
                     std::string(PlatformArch()) + "  " + toolchain();
  if (modified) line += "  [编译时工作区有改动]";
  return line;
}

std::string Version() {
  static const std::string v = versionText(TANDRIL_BUILD_REVISION, TANDRIL_BUILD_TIME);
  return v;
}

BuildInfo buildInfo() {
  const std::string_view rev = TANDRIL_BUILD_REVISION, when = TANDRIL_BUILD_TIME;
  BuildInfo b;
  // Missing values stay empty here, where versionText puts a placeholder.
  b.revision = std::string(rev.substr(0, 7));
  if (!when.empty()) b.date = std::string(when.substr(0, when.find('T')));
  b.modified = TANDRIL_BUILD_MODIFIED;
  return b;
}

std::string VersionLine() { return versionLine(Version(), buildInfo().modified); }

std::string_view PlatformOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  // Reached on each platform that is neither Windows nor Apple.
  return "linux";
#endif
}

std::string_view PlatformArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string UserAgent() { return "tandril-client/" + std::string(kVersionNumber); }

std::string UserAgentWithOS() { return UserAgent() + " (" + std::string(PlatformOS()) + ")"; }

}  // namespace tandril
