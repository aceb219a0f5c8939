#include "client/core/version.h"

#include <gtest/gtest.h>

#include "buildinfo.h"

namespace tandril {
namespace {

TEST(Version, TextFromBuildInformation) {
  struct Case {
    const char* rev;
    const char* time;
    const char* want;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef01234567", "2025-03-14T09:07:05+08:00", "4.3.3 (0123456 2025-03-14)"},
      {"0123456789abcdef", "", "4.3.3 (0123456)"},
      {"abc", "20250314", "4.3.3 (abc 20250314)"},  // no "T": the whole time is the date
      {"", "2025-03-14T09:07:05Z", "4.3.3 (未知构建)"},
      {"", "", "4.3.3 (未知构建)"},
  };
  for (const Case& c : cases) EXPECT_EQ(versionText(c.rev, c.time), c.want) << c.rev << " " << c.time;
}

TEST(Version, BannerAndAgents) {
  const std::string line = versionLine("4.3.3 (未知构建)", false);
  const std::string platform = std::string(PlatformOS()) + "/" + std::string(PlatformArch());
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platform, "linux/amd64");
#endif
  EXPECT_EQ(line.rfind("Tandril 4.3.3 (未知构建)  " + platform + "  g++ ", 0), 0u) << line;
  EXPECT_EQ(line.find("改动"), std::string::npos);
  const std::string dirty = versionLine("4.3.3 (abc)", true);
  EXPECT_EQ(dirty.substr(dirty.size() - std::string("  [编译时工作区有改动]").size()), "  [编译时工作区有改动]");
  EXPECT_EQ(UserAgent(), "tandril-client/4.3.3");
  EXPECT_EQ(UserAgentWithOS(), "tandril-client/4.3.3 (linux)");
}

TEST(Version, EmbeddedBuildInformation) {
  const BuildInfo b = buildInfo();
  EXPECT_EQ(b.revision, std::string(TANDRIL_BUILD_REVISION).substr(0, 7));
  EXPECT_EQ(b.modified, TANDRIL_BUILD_MODIFIED);
  EXPECT_EQ(Version(), versionText(TANDRIL_BUILD_REVISION, TANDRIL_BUILD_TIME));
  EXPECT_EQ(VersionLine(), versionLine(Version(), b.modified));
  if (!b.revision.empty()) {
    EXPECT_EQ(b.date.find('T'), std::string::npos);
  }
}

}  // namespace
}  // namespace tandril
