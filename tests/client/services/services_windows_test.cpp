// The services on Windows: the voice helper started under its Chinese name beside the
// program, the installer started through the shell, the diagnostics archive under its wide
// name with the zone and crash dumps of the system.
#include <windows.h>

#include <gtest/gtest.h>
#include <unzip.h>
// After unzip.h, whose declarations it uses.
#include <iowin32.h>

#include <chrono>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/pathutf8.h"
#include "client/core/config.h"
#include "client/core/crashlog.h"
#include "client/services/diag.h"
#include "client/services/update.h"
#include "client/services/voice.h"
#include "platform/shellexec.h"
#include "platform/tasks.h"
#include "platform/userdirs.h"
#include "tests/base/test_env.h"
#include "tests/platform/fake_helper.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A write to a page without access.
[[gnu::noinline]] void faultOnAPageWithoutAccess() {
  // The page is committed but allows no access, so the store below raises an access violation. The
  // static keeps one page however often this is called, and volatile keeps the compiler from
  // dropping a store that nobody reads.
  static volatile int* const page =
      static_cast<volatile int*>(::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
  *page = 1;
}

// Polls in real time: up to 1000 tries with a 10 ms pause after each, so about 10 s plus the time
// that pred itself takes. The last call after the loop catches a condition that came true during
// the final pause.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A fresh folder under the temporary folder, with the test helper program beside the tests.
class HelperDir {
 public:
  HelperDir() {
    dir_ = platform::TempDir() / base::PathFromUTF8(testhelper::UniqueName("tandril-services"));
    fs::create_directories(dir_);
  }
  // The overload with an error code is used because a destructor must not throw: a file that a
  // process still holds open makes the removal fail, and the folder then stays behind.
  ~HelperDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The helper copied here under `name`.
  fs::path copy(const std::string& name) const {
    const fs::path to = dir_ / base::PathFromUTF8(name);
    fs::copy_file(platform::ExecutablePath()->parent_path() / L"tandril_fake_helper.exe", to);
    return to;
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

std::wstring imageOf(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  wchar_t buf[MAX_PATH * 2];
  DWORD n = DWORD(std::size(buf));
  std::wstring out;
  if (::QueryFullProcessImageNameW(h, 0, buf, &n)) out.assign(buf, n);
  ::CloseHandle(h);
  return out;
}

TEST(VoiceWindows, TheHelperBesideTheProgramRunsUnderItsChineseNameWithTheSecretOutOfItsCommandLine) {
  HelperDir dir;
  const fs::path exe = dir.copy(std::string(kVoiceExeName));
  const fs::path log = dir.path() / "voice.log";
  base::FakeClock clock;
  platform::FakeImageTasks tasks;  // the real list would end helpers of other tests too
  VoiceEnv env;
  env.clock = &clock;
  env.tasks = &tasks;
  env.selfExe = [d = dir.path()]() -> base::Result<fs::path> { return d / "tandril.exe"; };
  env.logPath = [log] { return log; };
  EXPECT_EQ(voiceBinary(env), exe);

  voiceProc vp(env);
  const std::string secret(64, 'c');
  ASSERT_FALSE(vp.apply("recv", secret, nullptr));
  ASSERT_TRUE(vp.pid());
  const DWORD pid = DWORD(*vp.pid());
  EXPECT_TRUE(fs::equivalent(fs::path(imageOf(pid)), exe)) << fs::path(imageOf(pid)).string();
  ASSERT_TRUE(eventually([&] { return testhelper::Slurp(log).find("env=") != std::string::npos; }))
      << testhelper::Slurp(log);
  std::string out = testhelper::Slurp(log);
  std::erase(out, '\r');
  EXPECT_NE(out.find("arg=-headless\narg=-mode\narg=recv\narg=-gate\narg=vad\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env=TANDRIL_VOICE_SECRET=" + secret), std::string::npos) << out;
  EXPECT_EQ(out.find("arg=" + secret), std::string::npos) << "the secret is on the command line";

  // Opened while the helper still runs: the handle keeps the process object alive, so the wait
  // below is about this very process, whatever becomes of its id.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(h, nullptr);
  vp.stopAllNow();
  EXPECT_EQ(::WaitForSingleObject(h, 10000), WAIT_OBJECT_0) << "the helper still runs after the quit";
  ::CloseHandle(h);
  EXPECT_FALSE(vp.pid());
}

TEST(InstallerWindows, TheShellStartsTheInstallerWithTheSilentSwitches) {
  HelperDir dir;
  const fs::path setup = dir.copy("Tandril-4.3.4-setup.exe");
  const fs::path args = dir.path() / "args";
  // The helper is told through the environment what to do and where to write its arguments. Both
  // variables are removed right after the start, before an assertion can leave the test, so that
  // helpers of later tests do not inherit them.
  base::testutil::SetEnv("FAKE_HELPER_MODE", "reply");
  base::testutil::SetEnv("FAKE_HELPER_ARGS", base::PathToUTF8(args).c_str());
  const auto sha = fileSHA256(setup);
  ASSERT_TRUE(sha);
  const base::Error err = runInstaller(setup, *sha);
  base::testutil::SetEnv("FAKE_HELPER_MODE", nullptr);
  base::testutil::SetEnv("FAKE_HELPER_ARGS", nullptr);
  ASSERT_FALSE(err) << err.Text();
  // Each switch ends in a NUL, also the last one. The literal adds one more NUL of its own, which
  // sizeof counts, hence the minus 1: 62 bytes in the array, 61 in the expected text.
  static constexpr char kArgs[] = "/SILENT\0/SP-\0/SUPPRESSMSGBOXES\0/NORESTART\0/CLOSEAPPLICATIONS\0";
  const std::string want(kArgs, sizeof kArgs - 1);
  EXPECT_TRUE(eventually([&] { return testhelper::Slurp(args) == want; })) << testhelper::Slurp(args);

  const base::Error missing = runInstaller(dir.path() / "gone.exe", *sha);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.Is(errInstallCanceled));
}

// From the second check of the installer until the shell returns, nobody writes, renames or
// removes it; afterwards the file is free again.
TEST(InstallerWindows, TheCheckedInstallerCannotBeReplacedWhileTheShellStartsIt) {
  HelperDir dir;
  const fs::path setup = dir.copy("Tandril-4.3.4-setup.exe");
  const fs::path other = dir.path() / L"other.exe";
  std::ofstream(other, std::ios::binary) << "not the installer";
  const auto sha = fileSHA256(setup);
  ASSERT_TRUE(sha);
  struct Tries {
    bool written = false, renamedOver = false, renamedAway = false;
  };
  // One round of the three probes. Opening for writing changes no byte, a successful rename over
  // the file uses up other.exe, and a successful rename away is undone, so that the path still
  // leads to a file afterwards.
  auto attempt = [&] {
    Tries t;
    HANDLE w = ::CreateFileW(setup.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    t.written = w != INVALID_HANDLE_VALUE;
    if (t.written) ::CloseHandle(w);
    t.renamedOver = ::MoveFileExW(other.c_str(), setup.c_str(), MOVEFILE_REPLACE_EXISTING);
    const fs::path away = dir.path() / L"away.exe";
    t.renamedAway = ::MoveFileExW(setup.c_str(), away.c_str(), 0);
    if (t.renamedAway) ::MoveFileExW(away.c_str(), setup.c_str(), 0);
    return t;
  };
  platform::FakeShellExec shell;
  Tries during;
  shell.OnOpen([&](const platform::FakeShellExec::Call&) { during = attempt(); });
  UpdateEnv env;
  env.shell = &shell;
  ASSERT_FALSE(runInstaller(setup, *sha, env));
  // Without a call the probes would not have run, and the false defaults of Tries would satisfy
  // the expectations below.
  ASSERT_EQ(shell.Calls().size(), 1u);
  EXPECT_FALSE(during.written);
  EXPECT_FALSE(during.renamedOver);
  EXPECT_FALSE(during.renamedAway);
  EXPECT_EQ(fileSHA256(setup).value_or(""), *sha);
  // Once started, the installer's file is the system's again.
  const Tries after = attempt();
  // The same probes succeed now, so the failures above came from the hold on the file and not from
  // the folder or its rights.
  EXPECT_TRUE(after.written);
  EXPECT_TRUE(after.renamedOver);
}

struct ZipEntry {
  std::string name, data;
};

// Reads the entries in the order in which the archive lists them. An archive that cannot be opened
// gives an empty list, and an entry that cannot be opened ends the list early, so callers check
// for what they need.
std::vector<ZipEntry> readZip(const fs::path& p) {
  zlib_filefunc64_def ffunc;
  // With the wide functions unzOpen2_64 takes its path as UTF-16, which the Chinese name of the
  // archive needs.
  fill_win32_filefunc64W(&ffunc);
  std::vector<ZipEntry> out;
  unzFile uf = unzOpen2_64(p.c_str(), &ffunc);
  if (!uf) return out;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    unz_file_info64 info{};
    char name[512];
    if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    ZipEntry e{name, {}};
    if (unzOpenCurrentFile(uf) != UNZ_OK) break;
    char buf[4096];
    for (int n; (n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0;) e.data.append(buf, static_cast<size_t>(n));
    unzCloseCurrentFile(uf);
    out.push_back(std::move(e));
  }
  unzClose(uf);
  return out;
}

// The offset from UTC in whole hours that the system's zone has now.
int64_t systemOffsetHours() {
  TIME_ZONE_INFORMATION tz{};
  const DWORD kind = ::GetTimeZoneInformation(&tz);
  // Windows counts the bias in minutes as UTC minus local time, hence the sign change below. China
  // has a bias of -480 and no daylight time: 480 * 60 / 3600 = 8. The division drops parts of an
  // hour, so a bias of -330 gives 5.
  const LONG bias = tz.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias);
  return -int64_t(bias) * 60 / 3600;
}

TEST(DiagWindows, TheArchiveUnderItsWideNameHoldsTheSummaryAndTheProgramsCrashDumps) {
  ResetLogForTest();
  HelperDir local;  // %LOCALAPPDATA% for the crash dumps alone
  const fs::path dumps = local.path() / "CrashDumps";
  fs::create_directories(dumps);
  // The dumps of this program's executable, named in another case, go in; the voice
  // helper's and other programs' stay out.
  std::wstring upper = platform::ExecutablePath()->filename().native();
  for (wchar_t& c : upper) c = wchar_t(std::towupper(c));
  const std::string own = base::PathToUTF8(fs::path(upper + L".1234.dmp"));
  std::ofstream(dumps / fs::path(upper + L".1234.dmp"), std::ios::binary) << "dump";
  std::ofstream(dumps / "other.exe.99.dmp", std::ios::binary) << "x";
  std::ofstream(dumps / L"Tandril\u8bed\u97f3.exe.77.dmp", std::ios::binary) << "voice";
  // Copied before the change, since a later change of the environment may invalidate the pointer
  // from getenv. No value means that the variable was unset, and nullptr is then passed to put
  // that back.
  const std::optional<std::string> savedLocal = [] {
    const char* v = std::getenv("LOCALAPPDATA");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  base::testutil::SetEnv("LOCALAPPDATA", base::PathToUTF8(local.path()).c_str());

  base::FakeClock clock;
  auto got = ExportDiagnostics(clock);
  base::testutil::SetEnv("LOCALAPPDATA", savedLocal ? savedLocal->c_str() : nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  const std::time_t tt = std::chrono::system_clock::to_time_t(clock.WallNow());
  std::tm tm{};
  localtime_s(&tm, &tt);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &tm);
  EXPECT_EQ(*got, ConfigDir() / L"诊断" / base::PathFromUTF8("Tandril诊断-4.3.3-" + std::string(stamp) + ".zip"));

  const auto entries = readZip(*got);
  std::error_code ec;
  fs::remove(*got, ec);
  // front and back need a filled list, and readZip gives an empty one for an unreadable archive.
  // The order is part of what is checked: the summary first, the crash dump last.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.front().name, "说明.txt");
  EXPECT_EQ(entries.back().name, "系统崩溃报告/" + own);
  EXPECT_EQ(entries.back().data, "dump");
  for (const auto& e : entries) {
    EXPECT_EQ(e.name.find("other"), std::string::npos) << e.name;
    EXPECT_EQ(e.name.find("语音"), std::string::npos) << e.name;
  }

  const std::string& summary = entries.front().data;
  const size_t zone = summary.find("时区       ");
  ASSERT_NE(zone, std::string::npos) << summary;
  const std::string line = summary.substr(zone, summary.find('\n', zone) - zone);
  const std::string suffix = base::Sprintf(" (UTC%+d)", systemOffsetHours());
  EXPECT_TRUE(line.size() > suffix.size() && line.ends_with(suffix)) << line << " want" << suffix;
  // What lies between the label and the suffix must not be empty: there stands the zone's name.
  EXPECT_GT(line.size(), std::string("时区       ").size() + suffix.size()) << "no zone name: " << line;
  EXPECT_NE(summary.find("平台       windows/amd64  "), std::string::npos) << summary;
  // The count of 1 and the full path of the program's own dump: the two other files in the folder
  // would make it 3.
  EXPECT_NE(summary.find("系统崩溃报告 1 份\n  " + base::PathToUTF8(dumps / fs::path(upper + L".1234.dmp")) + "\n"),
            std::string::npos)
      << summary;
}

// A fault of the program leaves a minidump of it where the system keeps them, and the next
// export carries it.
TEST(DiagWindowsDeathTest, AFaultLeavesAMinidumpThatTheExportCarries) {
  ResetLogForTest();
  // One name for the test and the child that gtest starts for the death, which runs the
  // test's code again up to it.
  const fs::path local = platform::TempDir() / L"tandril-diag-fault";
  std::error_code ec;
  // A dump left by an earlier run would pass for one of this fault. The child clears the folder
  // too, before it faults, so nothing put there before the death would last.
  fs::remove_all(local, ec);
  fs::create_directories(local);
  const std::optional<std::string> savedLocal = [] {
    const char* v = std::getenv("LOCALAPPDATA");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  base::testutil::SetEnv("LOCALAPPDATA", base::PathToUTF8(local).c_str());
  // Only the child runs the block, so the crash handlers are not installed in the test process
  // itself. The empty pattern accepts whatever the child prints; that it dies is what counts.
  EXPECT_DEATH(
      {
        InitLog("Tandril test", {.redirectStderr = false, .fatalHandlers = true});
        faultOnAPageWithoutAccess();
      },
      "");
  base::FakeClock clock;
  auto got = ExportDiagnostics(clock);
  base::testutil::SetEnv("LOCALAPPDATA", savedLocal ? savedLocal->c_str() : nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  const auto entries = readZip(*got);
  fs::remove(*got, ec);
  fs::remove_all(local, ec);
  const std::string prefix = "系统崩溃报告/" + base::PathToUTF8(platform::ExecutablePath()->filename()) + ".";
  bool dump = false;
  for (const auto& e : entries) {
    if (e.name.rfind(prefix, 0) != 0 || !e.name.ends_with(".dmp")) continue;
    dump = true;
    // Every minidump file begins with these four bytes, so an empty or foreign file under the
    // right name fails.
    EXPECT_EQ(e.data.substr(0, 4), "MDMP") << e.name;
  }
  std::string names;
  for (const auto& e : entries) names += e.name + "\n";
  EXPECT_TRUE(dump) << names;
}

}  // namespace
}  // namespace tandril
