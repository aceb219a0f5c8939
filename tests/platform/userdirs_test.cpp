/*
 * Checks the per-user folders, folder creation, host and executable names and the user's language.
 * Most tests set environment variables or write a small file, call one function and compare the
 * result. The tables build a new ScopedEnv or TempHome for each row, so a row has to set all that
 * its result depends on.
 */
#include "platform/userdirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/locale.h"
#include "tests/platform/scoped_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, XdgVariablesAndTheirDefaults) {
  struct Case {
    const char* var;
    // The four functions share this signature, which lets one loop run the same three checks on
    // each.
    std::optional<path> (*fn)();
    const char* rel;
  };
  const Case cases[] = {{"XDG_CONFIG_HOME", ConfigDir, ".config"},
                        {"XDG_CACHE_HOME", CacheDir, ".cache"},
                        {"XDG_STATE_HOME", StateDir, ".local/state"},
                        {"XDG_DATA_HOME", DataDir, ".local/share"}};
  for (const Case& c : cases) {
    testenv::ScopedEnv env;
    env.Set("HOME", "/home/u");
    env.Set(c.var, "/x/y");
    EXPECT_EQ(c.fn(), path("/x/y")) << c.var;
    env.Set(c.var, "relative/dir");  // not absolute: ignored
    EXPECT_EQ(c.fn(), path("/home/u") / c.rel) << c.var;
    env.Set(c.var, std::nullopt);
    EXPECT_EQ(c.fn(), path("/home/u") / c.rel) << c.var;
  }
}

TEST(UserDirs, TempDir) {
  testenv::ScopedEnv env;
  env.Set("TMPDIR", "/var/tmp/me");
  EXPECT_EQ(TempDir(), path("/var/tmp/me"));
  // A relative value counts as no value: both give /tmp.
  env.Set("TMPDIR", "rel");
  EXPECT_EQ(TempDir(), path("/tmp"));
  env.Set("TMPDIR", std::nullopt);
  EXPECT_EQ(TempDir(), path("/tmp"));
}

TEST(UserDirs, DownloadsFromUserDirsFile) {
  struct Case {
    const char* file;  // content of user-dirs.dirs, or null for no file
    const char* want;  // relative to home when it does not start with '/'
  };
  // Beyond the plain form, the rows cover a comment and another key before the wanted one, leading
  // spaces, UTF-8 names, an absolute path outside home, escaped quotes, and values that fall back
  // to Downloads.
  const Case cases[] = {
      {nullptr, "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "Dl"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n  XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "下载"},
      {"XDG_DOWNLOAD_DIR=\"/srv/drop\"\n", "/srv/drop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", "with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "Downloads"},    // the home folder itself: unset
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", "Downloads"},  // not absolute: ignored
      {"XDG_DOWNLOAD_DIR=$HOME/NoQuotes\n", "Downloads"},
  };
  for (const Case& c : cases) {
    testenv::TempHome home;
    if (c.file) {
      fs::create_directories(home.root() / "config");
      // The temporary stream closes at the end of this statement, so the content is in the file
      // before DownloadsDir() reads it.
      std::ofstream(home.root() / "config" / "user-dirs.dirs") << c.file;
    }
    // "Dl" becomes root/Dl, while "/srv/drop" is compared as it stands.
    const path want = c.want[0] == '/' ? path(c.want) : home.root() / c.want;
    EXPECT_EQ(DownloadsDir(), want) << (c.file ? c.file : "(no file)");
  }
}

TEST(UserDirs, CrashDumpDirUnderState) {
  testenv::TempHome home;
  EXPECT_EQ(CrashDumpDir(), home.root() / "state" / "CrashDumps");
}

TEST(UserDirs, ExecutableAndHostName) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().Text();
  // Tied to the name of the test program: renaming that build target means changing this string.
  EXPECT_EQ(exe->filename(), "platform_core_tests");
  auto host = HostName();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());
}

TEST(UserDirs, MakeDirsCreatesOwnerOnlyFolders) {
  testenv::TempHome home;
  const path p = home.root() / "a" / "b" / "c";
  // MakeDirs returns an error value, so false means success.
  ASSERT_FALSE(MakeDirs(p, 0700));
  // Looks at the topmost and the deepest new folder, because the mode has to hold for created
  // parents as well as for the last one.
  for (const path& d : {home.root() / "a", p}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_FALSE(MakeDirs(p, 0700));  // existing: fine
  std::ofstream(home.root() / "file") << "x";
  // A regular file stands where a parent folder is needed, so this must report an error.
  EXPECT_TRUE(MakeDirs(home.root() / "file" / "sub", 0700));
}

TEST(Locale, UserLanguageFromVariables) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* want;
  };
  // LC_ALL and LC_MESSAGES each win over LANG. LANGUAGE wins over LANG as well, cut to its first
  // entry ("zh_CN:en" gives "zh_CN"), and C, POSIX or nothing set give an empty result.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", "zh_CN.UTF-8"},
      {nullptr, "en_US.UTF-8", nullptr, "zh_CN.UTF-8", "en_US.UTF-8"},
      {nullptr, nullptr, "zh_TW.UTF-8", "en_US.UTF-8", "zh_TW.UTF-8"},
      {"zh_CN:en", nullptr, nullptr, "en_US.UTF-8", "zh_CN"},
      {"zh_CN", nullptr, nullptr, "C", ""},  // LANGUAGE does not count under the C locale
      {nullptr, nullptr, nullptr, "POSIX", ""},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv env;
    // Null becomes nullopt, and all four variables are set for each row, so the settings of the
    // machine running the test do not decide the result.
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    env.Set("LANGUAGE", opt(c.language));
    env.Set("LC_ALL", opt(c.lcAll));
    env.Set("LC_MESSAGES", opt(c.lcMessages));
    env.Set("LANG", opt(c.lang));
    EXPECT_EQ(UserLanguage(), c.want) << (c.lang ? c.lang : "-") << " / " << (c.language ? c.language : "-");
  }
}

}  // namespace
}  // namespace platform
