/*
 * Exercises a process-wide log that can tell, at the next start, whether the previous run ended
 * cleanly. Each run writes a start marker and, on a clean end, an exit marker; checkCrash reads
 * the file's tail and calls a run crashed when no exit marker follows the last start marker.
 * InitLog makes that check before it rotates the file or writes its own marker, so the tests plant
 * an old log first, then call init(), then read the file back. Guard and Recover are checked for
 * what they log and report when a callback throws. The death tests run InitLog in a child process
 * and inspect the files it leaves behind.
 */
#include "client/core/crashlog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/task.h"
#include "client/core/config.h"
#include "platform/userdirs.h"
#include "tests/platform/scoped_env.h"

namespace tandril {

// Outside the anonymous namespace so that its name is in the program's symbol table.
[[gnu::noinline]] void faultDeepInTask() { throw std::runtime_error("boom"); }

namespace {

namespace fs = std::filesystem;

// Both markers are compared byte for byte with what the log writes, so a change of wording or
// spacing there must be repeated here and in the regular expression of EntriesMarkersAndFormat.
const std::string kStart = "──── 启动 ";
const std::string kExit = "──── 退出:";

// A file that can't be opened gives an empty string, so a missing log shows up as a failed search
// in the caller. Binary mode keeps the line ends as written.
std::string readLog(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// bytes are written out before the caller goes on.
void writeFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The log's state outlives a single test, hence the reset on both sides. The member home is built
// before SetUp and destroyed after TearDown, so the reset runs while the folders still exist.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLogForTest(); }
  void TearDown() override { ResetLogForTest(); }
  // Both options are off because this runs inside the test process, whose own stderr and signal
  // handling must stay as they are.
  void init() { InitLog("Tandril 4.3.3 (test)", {.redirectStderr = false, .fatalHandlers = false}); }
  testenv::TempHome home;
};

TEST(CrashCheckTest, Cases) {
  // 70 KiB of filler is more than the 64 KiB tail that is searched, so a start marker in front of
  // it goes unseen and the run counts as not crashed.
  const std::string big(70 * 1024, 'x');
  const std::string line300(300, 'L');
  struct Case {
    std::string name, content;
    bool crashed;
    std::string last;
  };
  // The later marker decides: text after an exit marker is still a clean end, while an exit before
  // the last start doesn't count. The last line comes back without its "\r" and without trailing
  // blank lines. When the start marker is itself the last line, the result begins at the marker
  // and the leading "t " is gone. A line of 300 characters is cut to 200 plus "…".
  const Case cases[] = {
      {"empty", "", false, ""},
      {"no marker", "2025-01-01 10:00:00 hello\n", false, ""},
      {"clean exit", "t " + kStart + "v ────\nt step\nt " + kExit + "用户点了托盘退出 ────\nt after\n", false, ""},
      {"ends at start", "t " + kExit + "x ────\nt " + kStart + "v ────\n", true, kStart + "v ────"},
      {"crashed mid-run", "t " + kStart + "v ────\nt · 发送\r\nt last step\r\n\r\n", true, "t last step"},
      {"exit before last start", "t " + kStart + "a ────\nt " + kExit + "r ────\nt " + kStart + "b ────\nt work\n", true,
       "t work"},
      {"start outside last 64 KiB", "t " + kStart + "v ────\n" + big + "\n", false, ""},
      {"long last line", "t " + kStart + "v ────\n" + line300 + "\n", true, std::string(200, 'L') + "…"},
  };
  testenv::TempHome home;
  for (const Case& c : cases) {
    const fs::path p = home.root() / "log";
    writeFile(p, c.content);
    const CrashCheck got = checkCrash(p);
    EXPECT_EQ(got.crashed, c.crashed) << c.name;
    EXPECT_EQ(got.lastLine, c.last) << c.name;
  }
  EXPECT_FALSE(checkCrash(home.root() / "missing").crashed);
}

TEST_F(LogTest, PathsBesideTheConfiguration) {
  EXPECT_EQ(LogPath(), home.root() / "config" / "Tandril" / "tandril.log");
  EXPECT_EQ(LogPath().parent_path(), ConfigPath().parent_path());
}

TEST_F(LogTest, NothingIsWrittenBeforeInit) {
  Logf("early %d", 1);
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(LogTest, EntriesMarkersAndFormat) {
  base::FakeClock clock;
  SetLogClockForTest(&clock);
  init();
  Logf("[账号] 刷新失败: %v", base::Errorf("auth"));
  // LogLine takes its text literally, so "%d" must survive, unlike in Logf.
  LogLine("100% plain, %d kept");
  Logf("multi\nline");
  LogExit("用户点了托盘退出");
  EXPECT_FALSE(prevCrashed());
  const std::string text = readLog(LogPath());
  const std::string ts = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // regex_match has to cover the whole file, so this also proves that nothing else was logged. The
  // two-line entry carries one timestamp, in front of its first line.
  EXPECT_TRUE(std::regex_match(text, std::regex(ts + "──── 启动 Tandril 4\\.3\\.3 \\(test\\) ────\n" + ts +
                                                "\\[账号\\] 刷新失败: auth\n" + ts + "100% plain, %d kept\n" + ts +
                                                "multi\nline\n" + ts + "──── 退出:用户点了托盘退出 ────\n")))
      << text;
  // The entry time is the clock's local time.
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.WallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
  // "YYYY-MM-DD HH:MM:SS" is 10 + 1 + 8 = 19 characters.
  EXPECT_EQ(text.substr(0, 19), want);
  EXPECT_FALSE(checkCrash(LogPath()).crashed);
}

TEST_F(LogTest, CrashOfThePreviousRunIsReportedAfterTheStartMarker) {
  writeFile(LogPath(), "2025-01-01 10:00:00 " + kStart + "old ────\n2025-01-01 10:00:01 · 写剪贴板\n");
  init();
  EXPECT_TRUE(prevCrashed());
  EXPECT_EQ(prevCrashLine(), "2025-01-01 10:00:01 · 写剪贴板");
  const std::string text = readLog(LogPath());
  // rfind picks the newest start marker, and the search below begins there, so a notice written
  // ahead of the marker would fail.
  const size_t start = text.rfind(kStart + "Tandril 4.3.3 (test) ────\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_NE(text.find("!!! 上一次运行没有正常退出(崩溃 / 被系统结束)。上次日志最后一行:2025-01-01 10:00:01 · 写剪贴板\n",
                      start),
            std::string::npos)
      << text;
}

TEST_F(LogTest, RotationAboveHalfAMebibyte) {
  struct Case {
    size_t size;
    bool rotated;
  };
  for (const Case c : {Case{512 * 1024, false}, Case{600 * 1024, true}}) {
    ResetLogForTest();
    fs::remove(LogPath().string() + ".old");
    // A crashed run whose start marker lies in the last 64 KiB, padded in front.
    const std::string tail = "t " + kStart + "old ────\nt last\n";
    // The padding fills the file to exactly c.size bytes: 512 KiB must stay in place, 600 KiB must
    // move to ".old".
    const std::string old = std::string(c.size - tail.size(), 'p') + tail;
    writeFile(LogPath().string() + ".old", "older");
    writeFile(LogPath(), old);
    init();
    EXPECT_TRUE(prevCrashed()) << c.size;  // checked before the rotation
    EXPECT_EQ(prevCrashLine(), "t last");
    if (c.rotated) {
      EXPECT_EQ(readLog(LogPath().string() + ".old"), old);
      // Works only while the start marker and the crash notice contain no letter 'p'; a program
      // name with one in init() would break it.
      EXPECT_EQ(readLog(LogPath()).find('p'), std::string::npos);
    } else {
      EXPECT_EQ(readLog(LogPath().string() + ".old"), "older");
      // Without rotation the new entries are appended, so the old content remains as a prefix.
      EXPECT_EQ(readLog(LogPath()).substr(0, old.size()), old);
    }
  }
}

TEST_F(LogTest, LinesOfConcurrentTasksNeverInterleave) {
  init();
  const std::string a(3000, 'a'), b(3000, 'b');
  std::thread t1([&] {
    for (int i = 0; i < 100; ++i) Logf("%s", a);
  });
  std::thread t2([&] {
    for (int i = 0; i < 100; ++i) Logf("%s", b);
  });
  t1.join();
  t2.join();
  std::istringstream in(readLog(LogPath()));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(kStart) != std::string::npos) continue;
    // The timestamp and its space take 20 characters, so an intact entry is 3020 long; a torn or
    // merged one differs in length or mixes the letters.
    ASSERT_EQ(line.size(), 20 + 3000u);
    EXPECT_TRUE(line.substr(20) == a || line.substr(20) == b);
    ++n;
  }
  EXPECT_EQ(n, 200);
}

TEST_F(LogTest, GuardLogsReportsAndGoesOn) {
  init();
  std::vector<std::string> reports;
  SetCrashReporter([&](const std::string& r) {
    reports.push_back(r);
    Logf("reporter may log");  // the reporter runs without the log lock
  });
  Guard("入口测速", [] { faultDeepInTask(); });
  Guard("安静", [] {});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "内部错误(入口测速): boom —— 详情见 " + LogPath().string());
  const std::string text = readLog(LogPath());
  const size_t at = text.find("!!! 协程 入口测速 崩溃: boom\n");
  ASSERT_NE(at, std::string::npos) << text;
  // The stack trace that follows shows where the fault was thrown.
  const size_t stackEnd = text.find("reporter may log");
  // The reporter's own entry marks the end of the stack. Without it stackEnd would be npos and the
  // search would run to the end of the file.
  EXPECT_NE(text.substr(at, stackEnd - at).find("faultDeepInTask"), std::string::npos) << text;
  EXPECT_EQ(text.find("安静"), std::string::npos);
}

TEST_F(LogTest, TasksRunUnderGuardAfterInit) {
  init();
  std::string report;
  SetCrashReporter([&](const std::string& r) { report = r; });
  // An int has no what(), so only the text before the message is checked. Join must come first,
  // since the task writes to report.
  base::Task t("接收循环", [] { throw 42; });
  t.Join();
  EXPECT_EQ(report.rfind("内部错误(接收循环): ", 0), 0u) << report;
  EXPECT_NE(readLog(LogPath()).find("!!! 协程 接收循环 崩溃: "), std::string::npos);
}

TEST_F(LogTest, RecoverSkipsWithoutReport) {
  init();
  bool reported = false;
  SetCrashReporter([&](const std::string&) { reported = true; });
  // Recover returns false when the callback threw and true when it ran through.
  EXPECT_FALSE(Recover("写剪贴板", [] { throw std::runtime_error("no clipboard"); }));
  int ran = 0;
  EXPECT_TRUE(Recover("写剪贴板", [&] { ran++; }));
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(reported);
  EXPECT_NE(readLog(LogPath()).find("!!! 写剪贴板 出错(已跳过这次): no clipboard\n"), std::string::npos);
}

// Every file under root (folders left out), as paths relative to it.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no fixed order; sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LogTest, NoLogWhenTheFolderCannotBeMade) {
  // A file where the configuration folder should be.
  const fs::path blocker = home.root() / "config" / "Tandril";
  writeFile(blocker, "not a folder");
  // Every place the log could be written to lies in the test's home: the log and its ".old"
  // in the configuration folder.
  ASSERT_EQ(LogPath().parent_path(), blocker);
  init();
  Logf("nowhere");
  std::vector<std::string> reports;
  SetCrashReporter([&](const std::string& r) { reports.push_back(r); });
  Guard("x", [] { throw std::runtime_error("boom"); });  // still guarded, and still reported
  EXPECT_FALSE(Recover("写剪贴板", [] { throw std::runtime_error("no clipboard"); }));
  LogExit("test");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "内部错误(x): boom —— 详情见 " + LogPath().string());
  EXPECT_FALSE(prevCrashed());
  EXPECT_EQ(prevCrashLine(), "");

  // Nothing was written: the blocking file is the only file, as it was.
  EXPECT_EQ(filesUnder(home.root()), std::vector<std::string>{"config/Tandril"});
  EXPECT_EQ(readLog(blocker), "not a folder");
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, StandardErrorGoesToTheLog) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The "fast" style forks right here, so the child writes to this test's LogPath. _Exit flushes
  // no buffers, which is harmless as stderr is unbuffered and endl flushes cerr.
  EXPECT_EXIT(
      {
        InitLog("Tandril test");
        std::fprintf(stderr, "written to stderr\n");
        std::cerr << "and through cerr" << std::endl;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = readLog(LogPath());
  EXPECT_NE(text.find("written to stderr\n"), std::string::npos) << text;
  EXPECT_NE(text.find("and through cerr\n"), std::string::npos) << text;
}

// A fatal signal or std::terminate leaves a last entry with a stack and a crash report.
TEST_F(LogDeathTest, FatalEndsLeaveALastEntryAndAReport) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's folders
  struct Case {
    const char* name;
    void (*die)();
    const char* entry;
  };
  // The exception is thrown on a separate thread, where nothing catches it and std::terminate
  // follows. On the child's main thread GoogleTest would catch it first.
  const Case cases[] = {
      {"signal", [] { raise(SIGSEGV); }, "!!! 进程收到致命信号 SIGSEGV(11)，进程结束\n"},
      {"terminate", [] { std::thread([] { throw std::runtime_error("lost"); }).join(); },
       "!!! 未处理的异常，进程终止: lost\n"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Both cases share one home. Leftovers of the first would add a second report to the count
    // below and an older crash to the log.
    fs::remove_all(home.root() / "state", ec);
    fs::remove(LogPath(), ec);
    EXPECT_DEATH(
        {
          InitLog("Tandril test", {.redirectStderr = false, .fatalHandlers = true});
          Logf("· 最后一步");
          c.die();
        },
        "")
        << c.name;
    const std::string text = readLog(LogPath());
    const size_t at = text.find(c.entry);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << text;
    // More than 20 bytes must follow the entry, so an entry that ends the file fails.
    EXPECT_GT(text.size(), at + std::strlen(c.entry) + 20) << "stack expected after the entry";
    EXPECT_TRUE(checkCrash(LogPath()).crashed);
    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(*platform::CrashDumpDir())) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].filename().string().rfind("Tandril", 0), 0u);
    const std::string report = readLog(reports[0]);
    EXPECT_NE(report.find("Tandril test"), std::string::npos);
    EXPECT_NE(report.find(c.entry), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace tandril
