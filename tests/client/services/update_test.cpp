/*
 * Tests how an update is found, fetched and started. Version texts are parsed and compared, a
 * release is decoded from JSON and decides whether it is newer or mandatory, and downloadInstaller
 * turns it into a file in the cache folder. runInstaller then checks that file against the digest
 * once more and passes it to the shell. The download tests use an address where no server answers,
 * so a success must come from the cache, and a fake shell records what would be started.
 */
#include "client/services/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "base/bytes.h"
#include "base/crypto.h"
#include "platform/shellexec.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;

TEST(Version, ParseAndCompare) {
  struct Parse {
    std::string text;
    std::optional<std::array<uint64_t, 3>> want;
  } parses[] = {
      {"4", std::array<uint64_t, 3>{4, 0, 0}},   {"4.3", std::array<uint64_t, 3>{4, 3, 0}},
      {"v4.3.3", std::array<uint64_t, 3>{4, 3, 3}}, {" 10.0.12 ", std::array<uint64_t, 3>{10, 0, 12}},
      {"4.3.3.1", std::nullopt},                  {"4..3", std::nullopt},
      {"4.3-beta", std::nullopt},                 {"", std::nullopt},
      {"vv4", std::nullopt},                      {"-1.0", std::nullopt},
      {"latest", std::nullopt},                   {"4.", std::nullopt},
      {"99999999999999999999999.1", std::nullopt},
  };
  // A version has one to three numbers, and missing ones count as 0, so "4" reads as 4.0.0. One
  // leading v and outer blanks are accepted; a fourth part, an empty part, a sign or a number too
  // big for 64 bits gives no version at all.
  for (const auto& c : parses) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;

  // Parts compare as numbers, so 4.10 is above 4.9. When either text is no version the result is
  // 0, the same as for equal ones, so neither side counts as newer.
  struct Cmp {
    std::string a, b;
    int want;
  } cmps[] = {
      {"4.3.3", "4.3.4", -1}, {"4.3.3", "4.3", 1},   {"4.3", "4.3.0", 0}, {"4.10", "4.9", 1},
      {"v5", "4.99.99", 1},   {"abc", "4.3.3", 0},   {"4.3.3", "", 0},
  };
  for (const auto& c : cmps) EXPECT_EQ(compareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Release, DecodesAndChecksTheVersion) {
  auto r = decodeRelease(R"({"version": " v4.3.4 ", "notes": "修复", "windows": "https://h/t.exe",
                             "windows_sha256": "AB", "min_version": "4.0", "extra": 1})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version, "4.3.4");
  EXPECT_EQ(r->Notes, "修复");
  EXPECT_TRUE(r->IsNewer());
  EXPECT_FALSE(r->Mandatory());
  EXPECT_EQ(r->installerAsset(), std::make_pair(std::string("https://h/t.exe"), std::string("AB")));

  struct Bad {
    std::string body, err;
  } bads[] = {
      {R"({"version": "latest"})", "bad version in response: latest"},
      // One "v" and the blanks around are dropped, not a second "v" or blanks inside.
      {R"({"version": "vv4.3.4"})", "bad version in response: v4.3.4"},
      {R"({"version": "v 4.3.4"})", "bad version in response:  4.3.4"},
      {R"({"notes": "x"})", "bad version in response: "},
      {R"({"version": 4})", ""},
      {R"({"version": "4.3.4")", ""},
      {R"(["4.3.4"])", ""},
  };
  for (const auto& b : bads) {
    auto got = decodeRelease(b.body);
    ASSERT_FALSE(got) << b.body;
    if (!b.err.empty()) {
      EXPECT_EQ(got.error().Text(), b.err);
    }
  }
}

// The running program counts as 4.3.3 here. A release is mandatory when its minimum is above that,
// as 4.4 is; a minimum equal to it, an empty one or an unreadable one such as abc does not force
// the update.
TEST(Release, NewerMandatoryAndDownloadPage) {
  struct Case {
    std::string version, min;
    bool newer, mandatory;
  } cases[] = {
      {"4.3.3", "", false, false},     {"4.3", "", false, false},       {"4.3.4", "4.4", true, true},
      {"4.4.0", "4.3.3", true, false}, {"5.0.0", "abc", true, false},
  };
  for (const auto& c : cases) {
    ReleaseInfo r;
    r.Version = c.version;
    r.MinVersion = c.min;
    EXPECT_EQ(r.IsNewer(), c.newer) << c.version;
    EXPECT_EQ(r.Mandatory(), c.mandatory) << c.min;
  }

  testenv::ScopedEnv env;
  // The addresses come from the first entrance: wss becomes https, the port stays and the path is
  // replaced.
  env.Set("TANDRIL_ENTRANCES", "wss://one.test:8443/ws,wss://two.test/ws");
  ReleaseInfo r;
  EXPECT_EQ(r.DownloadURL(), "https://one.test:8443/");
  EXPECT_EQ(defaultReleaseURL(), "https://one.test:8443/version.json");
  // The installer's address goes before the page, and the page before the address made from the
  // entrance.
  r.Page = "https://one.test/download";
  EXPECT_EQ(r.DownloadURL(), "https://one.test/download");
  r.Windows = "https://one.test/Tandril-setup.exe";
  EXPECT_EQ(r.DownloadURL(), "https://one.test/Tandril-setup.exe");
}

class InstallerTest : public ::testing::Test {
 protected:
  // A release whose installer lies on a port where nothing listens.
  ReleaseInfo release(const std::string& name, const std::string& sha) {
    ReleaseInfo r;
    r.Version = "4.3.4";
    r.Windows = "https://127.0.0.1:1/download/" + name;
    r.WindowsSHA256 = sha;
    return r;
  }
  fs::path cache() const { return home_.root() / "cache" / "Tandril" / "update"; }

  testenv::TempHome home_;
  base::Context ctx_;
};

// Each case fails over its address, name or digest before any connection, as the exact error texts
// show. The name is checked after the percent signs are decoded, so %5C and %3A are refused as the
// backslash and colon they stand for. An empty name takes the folder part before it, here
// download, which is no .exe.
TEST_F(InstallerTest, RefusesBadAddressesNamesAndMissingChecksums) {
  const std::string sha(64, 'a');
  struct Case {
    ReleaseInfo rel;
    std::string err;
  } cases[] = {
      {ReleaseInfo{}, "no installer for this platform"},
      {[&] { auto r = release("x.exe", sha); r.Windows = "http://127.0.0.1:1/x.exe"; return r; }(),
       "bad installer url: http://127.0.0.1:1/x.exe"},
      {[&] { auto r = release("x.exe", sha); r.Windows = "not a url"; return r; }(), "bad installer url: not a url"},
      {release("Tandril.msi", sha), "unexpected installer type: Tandril.msi"},
      {release("a%5Cb.exe", sha), "unexpected installer type: a\\b.exe"},
      {release("c%3Aevil.exe", sha), "unexpected installer type: c:evil.exe"},
      {release("", sha), "unexpected installer type: download"},
      {release("ok.exe", "  "), "the version file gives no checksum for the installer"},
  };
  for (const auto& c : cases) {
    auto got = downloadInstaller(ctx_, c.rel);
    ASSERT_FALSE(got) << c.rel.Windows;
    EXPECT_EQ(got.error().Text(), c.err);
  }
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(InstallerTest, ReusesAVerifiedCopyWithoutNetwork) {
  fs::create_directories(cache());
  const std::string body = "MZ installer bytes";
  std::ofstream(cache() / "Tandril-4.3.4.EXE", std::ios::binary) << body;
  const std::string sha = base::ToHex(base::Sha256Sum(base::AsBytes(body)));
  // A trailing "/" of the address and blanks around the digest do not matter.
  auto got = downloadInstaller(ctx_, release("Tandril-4.3.4.EXE/", " " + sha + "\n"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, cache() / "Tandril-4.3.4.EXE");

  // Upper-case digest text is accepted; a copy with another digest is not reused, and the
  // failed download leaves only what was there before it.
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(downloadInstaller(ctx_, release("Tandril-4.3.4.EXE", upper)));
  std::ofstream(cache() / "old-4.3.2.exe") << "old";
  std::ofstream(cache() / "old-4.3.2.exe.part") << "old";
  // The digest does not match the copy, so a download is tried and fails at the closed port. Files
  // of other versions are gone even so, while the copy that was there stays.
  EXPECT_FALSE(downloadInstaller(ctx_, release("Tandril-4.3.4.EXE", std::string(64, 'b'))));
  EXPECT_FALSE(fs::exists(cache() / "old-4.3.2.exe"));
  EXPECT_FALSE(fs::exists(cache() / "old-4.3.2.exe.part"));
  EXPECT_FALSE(fs::exists(cache() / "Tandril-4.3.4.EXE.part"));
  EXPECT_TRUE(fs::exists(cache() / "Tandril-4.3.4.EXE"));
}

TEST(Installer, FileDigest) {
  testenv::TempHome home;
  const fs::path p = home.root() / "f";
  std::ofstream(p) << "abc";
  EXPECT_EQ(fileSHA256(p).value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(fileSHA256(home.root() / "missing"));
}

TEST(Installer, StartsThroughTheShell) {
  testenv::TempHome home;
  const fs::path setup = home.root() / "Tandril-setup.exe";
  std::ofstream(setup) << "abc";
  // The digest of abc in capitals: runInstaller compares without regard to case.
  const std::string sha = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  platform::FakeShellExec shell;
  UpdateEnv env;
  env.shell = &shell;
  EXPECT_FALSE(runInstaller(setup, sha, env));
  ASSERT_EQ(shell.Calls().size(), 1u);
  const auto call = shell.Calls()[0];
  EXPECT_EQ(call.verb, "open");
  EXPECT_EQ(call.file, setup);
  EXPECT_EQ(call.params, "/SILENT /SP- /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS");
  EXPECT_EQ(call.show, 1);

  // The second number is the system's error code: 1223 is the user's cancel, which gets its own
  // error so that callers can tell it from a failure.
  shell.Answer({5, 1223, "The operation was canceled by the user."});
  EXPECT_TRUE(runInstaller(setup, sha, env).Is(errInstallCanceled));
  shell.Answer({2, 2, "The system cannot find the file specified."});
  EXPECT_EQ(runInstaller(setup, sha, env).Text(), "ShellExecute 2: The system cannot find the file specified.");

  // This system cannot run a Windows installer: a clear error, never success.
  base::Error here = runInstaller(setup, sha);
  EXPECT_EQ(here.Text(), "ShellExecute 31: a Windows installer cannot run on this system");
}

// The installer is checked again as it is started: one replaced or changed after the
// download's check, or gone, is never handed to the shell.
TEST(Installer, AFileThatIsNotTheOneCheckedIsNotStarted) {
  testenv::TempHome home;
  const fs::path setup = home.root() / "Tandril-setup.exe";
  std::ofstream(setup) << "abc";
  auto checked = fileSHA256(setup);
  ASSERT_TRUE(checked);
  // The changes run one after the other on the same file, so each case starts from what the last
  // one left; the final one has to write the file anew after the removal. It holds the right bytes
  // again, yet an empty digest is refused and not taken as nothing to check.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string sha;
  } cases[] = {
      {"swapped by a rename", [&] {
         // Same length as the checked file, so only the content tells them apart. The temporary
         // stream closes at the end of the statement, before the rename.
         std::ofstream(home.root() / "other.exe") << "abd";
         fs::rename(home.root() / "other.exe", setup);
       }, *checked},
      {"rewritten in place", [&] { std::ofstream(setup, std::ios::trunc) << "abcd"; }, *checked},
      {"removed", [&] { fs::remove(setup); }, *checked},
      {"no digest to compare", [&] { std::ofstream(setup, std::ios::trunc) << "abc"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    platform::FakeShellExec shell;
    UpdateEnv env;
    env.shell = &shell;
    const base::Error err = runInstaller(setup, c.sha, env);
    EXPECT_TRUE(err);
    EXPECT_TRUE(shell.Calls().empty()) << "a file that is not the one checked was started";
  }
}

}  // namespace
}  // namespace tandril
