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

// The compiler that builds this test, which also builds the banner's code: its name in the
// banner and the major version that every version text of it begins with.
struct Compiler {
  std::string name;  // empty when the banner's code knows no name for it
  std::string major;
};
Compiler thisCompiler() {
#if defined(__clang__)  // before __GNUC__, which clang defines too
  return {"clang", std::to_string(__clang_major__)};
#elif defined(__GNUC__)
  return {"g++", std::to_string(__GNUC__)};
#else
  return {"", ""};
#endif
}

TEST(Version, BannerAndAgents) {
  const std::string line = versionLine("4.3.3 (未知构建)", false);
  const std::string platform = std::string(PlatformOS()) + "/" + std::string(PlatformArch());
  // The system and processor this test was built for.
#if defined(_WIN32)
  const std::string os = "windows";
#else
  const std::string os = "linux";
#endif
#if defined(__x86_64__)
  EXPECT_EQ(platform, os + "/amd64");
#endif
  const std::string head = "Tandril 4.3.3 (未知构建)  " + platform + "  ";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  // Then the toolchain: a name without blanks, a blank, and its version.
  const std::string toolchain = line.substr(head.size());
  const size_t blank = toolchain.find(' ');
  ASSERT_NE(blank, std::string::npos) << line;
  const std::string name = toolchain.substr(0, blank), version = toolchain.substr(blank + 1);
  EXPECT_FALSE(name.empty()) << line;
  EXPECT_FALSE(version.empty()) << line;
  const Compiler c = thisCompiler();
  if (!c.name.empty()) {
    EXPECT_EQ(name, c.name) << line;
    EXPECT_EQ(version.rfind(c.major + ".", 0), 0u) << line;
  }
  EXPECT_EQ(line.find("改动"), std::string::npos);
  const std::string dirty = versionLine("4.3.3 (abc)", true);
  EXPECT_EQ(dirty.substr(dirty.size() - std::string("  [编译时工作区有改动]").size()), "  [编译时工作区有改动]");
  EXPECT_EQ(UserAgent(), "tandril-client/4.3.3");
  EXPECT_EQ(UserAgentWithOS(), "tandril-client/4.3.3 (" + os + ")");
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
