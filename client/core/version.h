#pragma once
// The program's version, build information and the banner of every run.
#include <string>
#include <string_view>

namespace tandril {

// The version number, also in every user agent. A build configured with
// TANDRIL_VERSION_OVERRIDE reports that version instead. Its value is in version.cpp alone,
// so that a build of another number compiles only that file anew.
extern const std::string_view kVersionNumber;

// "4.3.3 (<7-character revision> <commit date>)"; computed once.
std::string Version();

struct BuildInfo {
  std::string revision;  // cut to 7 characters; empty when the build has none
  std::string date;      // the commit time before its first "T"; empty when none
  bool modified = false;  // the working tree had uncommitted changes
};
BuildInfo buildInfo();

// "Tandril <version>  <os>/<arch>  <toolchain> <its version>", then "  [编译时工作区有改动]"
// when the tree was modified.
std::string VersionLine();

// The platform the program was built for, in the names the service knows ("linux", "amd64").
std::string_view PlatformOS();
std::string_view PlatformArch();

// "tandril-client/4.3.3" and "tandril-client/4.3.3 (<os>)".
std::string UserAgent();
std::string UserAgentWithOS();

// The texts above from given build information (for tests).
std::string versionText(std::string_view revision, std::string_view commitTime);
std::string versionLine(std::string_view version, bool modified);

}  // namespace tandril
