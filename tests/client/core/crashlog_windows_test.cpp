// The log's Win32 side: standard error and the fatal ends, in child processes of the test
// (gtest's death tests start the program again for each).
#include <windows.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/pathutf8.h"
#include "client/core/crashlog.h"
#include "platform/userdirs.h"

namespace tandril {

// Outside the anonymous namespace so that its name is in the program's symbol table.
[[gnu::noinline]] void throwDeepInTask() { throw std::runtime_error("boom"); }

// A write to a page without access (Wine maps the page at address 0).
[[gnu::noinline]] void faultOnAPageWithoutAccess() {
  static volatile int* const page =
      static_cast<volatile int*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
  *page = 1;
}

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The crash reports of this program in the system's folder.
std::vector<fs::path> reports() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*platform::CrashDumpDir(), ec))
    if (e.path().filename().wstring().rfind(L"Tandril-", 0) == 0) out.push_back(e.path());
  return out;
}

// The minidumps of this program in the system's folder: "<executable>.<pid>.dmp".
std::vector<fs::path> dumps() {
  wchar_t buf[MAX_PATH];
  const std::wstring exe = fs::path(std::wstring(buf, GetModuleFileNameW(nullptr, buf, MAX_PATH))).filename().native();
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*platform::CrashDumpDir(), ec)) {
    const std::wstring name = e.path().filename().native();
    if (name.rfind(exe + L".", 0) == 0 && name.ends_with(L".dmp")) out.push_back(e.path());
  }
  return out;
}

void clean() {
  std::error_code ec;
  fs::remove(LogPath(), ec);
  for (const auto& p : reports()) fs::remove(p, ec);
  for (const auto& p : dumps()) fs::remove(p, ec);
}

TEST(LogWindowsDeathTest, StandardErrorHandleAndStreamGoToTheLog) {
  clean();
  EXPECT_EXIT(
      {
        InitLog("Tandril test");
        std::fprintf(stderr, "written to stderr\n");
        std::cerr << "and through cerr" << std::endl;
        DWORD n = 0;
        const char handleText[] = "and to the standard error handle\n";
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), handleText, sizeof handleText - 1, &n, nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = readFile(LogPath());
  EXPECT_NE(text.find("──── 启动 Tandril test ────\n"), std::string::npos) << text;
  EXPECT_NE(text.find("written to stderr\n"), std::string::npos) << text;
  EXPECT_NE(text.find("and through cerr\n"), std::string::npos) << text;
  EXPECT_NE(text.find("and to the standard error handle\n"), std::string::npos) << text;
  clean();
}

// The guard's entry shows where the fault was thrown: the C++ runtime's throws pass the
// hook that the programs are linked with.
TEST(LogWindowsTest, GuardLogsWhereTheFaultWasThrown) {
  clean();
  ResetLogForTest();
  InitLog("Tandril test", {.redirectStderr = false, .fatalHandlers = false});
  std::string report;
  SetCrashReporter([&](const std::string& r) { report = r; });
  Guard("入口测速", [] { throwDeepInTask(); });
  EXPECT_EQ(report, "内部错误(入口测速): boom —— 详情见 " + base::PathToUTF8(LogPath()));
  const std::string text = readFile(LogPath());
  const size_t at = text.find("!!! 协程 入口测速 崩溃: boom\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("throwDeepInTask", at), std::string::npos) << text;
  ResetLogForTest();
  clean();
}

// A fault, abort or std::terminate, on the main thread or another, leaves a last entry
// with the faulting stack and a crash report. One case a test: the child process that
// gtest starts runs the test's code up to its own death test.
struct FatalCase {
  const char* name;
  void (*die)();
  const char* entry;
  bool faultingFrame;  // the stack starts in faultOnAPageWithoutAccess
  bool dump;           // a fault: a minidump of the process is left
};

class LogWindowsFatalDeathTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(LogWindowsFatalDeathTest, LeavesALastEntryAndAReport) {
  const FatalCase& c = GetParam();
  const std::string exe = [] {
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(buf).filename().string();
  }();
  clean();
  EXPECT_DEATH(
      {
        InitLog("Tandril test", {.redirectStderr = false, .fatalHandlers = true});
        Logf("· 最后一步");
        c.die();
      },
      "");
  const std::string text = readFile(LogPath());
  const size_t at = text.find(c.entry);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.rfind("· 最后一步\n", at), std::string::npos);
  // The frames: module and offset, some in this program.
  const std::string stack = text.substr(at + std::strlen(c.entry));
  EXPECT_NE(stack.find(exe + "+0x"), std::string::npos) << stack;
  if (c.faultingFrame) {
    const size_t open = stack.find("[0x");
    ASSERT_NE(open, std::string::npos) << stack;
    const uintptr_t first = std::stoull(stack.substr(open + 3), nullptr, 16);
    const uintptr_t fn = reinterpret_cast<uintptr_t>(&faultOnAPageWithoutAccess);
    EXPECT_TRUE(first >= fn && first < fn + 64) << stack;
  }
  EXPECT_TRUE(checkCrash(LogPath()).crashed);
  const auto found = reports();
  ASSERT_EQ(found.size(), 1u);
  const std::string report = readFile(found[0]);
  EXPECT_EQ(report.rfind("Tandril 崩溃报告  Tandril test\n", 0), 0u) << report;
  EXPECT_NE(report.find(c.entry), std::string::npos) << report;
  const auto minidumps = dumps();
  if (c.dump) {
    ASSERT_EQ(minidumps.size(), 1u);
    EXPECT_EQ(readFile(minidumps[0]).substr(0, 4), "MDMP");
  } else {
    EXPECT_TRUE(minidumps.empty());
  }
  clean();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LogWindowsFatalDeathTest,
    ::testing::Values(
        FatalCase{"AccessViolation", [] { faultOnAPageWithoutAccess(); }, "!!! 进程收到致命信号 SIGSEGV(11)，进程结束\n",
                  true, true},
        FatalCase{"OnAnotherThread", [] { std::thread([] { faultOnAPageWithoutAccess(); }).join(); },
                  "!!! 进程收到致命信号 SIGSEGV(11)，进程结束\n", true, true},
        FatalCase{"IllegalInstruction", [] { __builtin_trap(); }, "!!! 进程收到致命信号 SIGILL(4)，进程结束\n", false, true},
        FatalCase{"Abort", [] { std::abort(); }, "!!! 进程收到致命信号 SIGABRT(22)，进程结束\n", false, false},
        FatalCase{"Terminate", [] { std::thread([] { throw std::runtime_error("lost"); }).join(); },
                  "!!! 未处理的异常，进程终止: lost\n", false, false}),
    [](const ::testing::TestParamInfo<FatalCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tandril
