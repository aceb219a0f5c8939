// The Win32 form of base::Process, against process_child_windows.cpp's program.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/pathutf8.h"
#include "base/process.h"
#include "base/utf.h"
#include "tests/base/process_child.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::BesideTests;
using testutil::Child;
using testutil::ChildProgram;
using testutil::Exits;
using testutil::Slurp;
using testutil::TempDir;

constexpr Duration kLongWait = 60s;  // never reached when a test passes

// The process id a child wrote to pidfile, once it is there.
DWORD WaitPid(const fs::path& pidfile) {
  for (int i = 0; i < 20000; ++i) {
    const std::string s = Slurp(pidfile);
    if (!s.empty() && s.back() == '\n') return static_cast<DWORD>(std::stoul(s));
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

// True when the process ends within a generous bound.
bool Ends(HANDLE h) { return ::WaitForSingleObject(h, 20000) == WAIT_OBJECT_0; }

TEST(RunWindows, ArgumentsArriveWholeAndBothStreamsAreCaptured) {
  // Each argument comes back as it was sent, whatever the quoting rules make of it.
  const std::vector<std::string> args = {
      "plain", "a b", "", "\"", "a\"b", "\"quoted\"", "\\", "a\\", "a\\\\", "a\\\"b", "a\\\\\"b", "\\\\server\\share\\",
      "trailing space ", " ", "tab\there", "new\nline", "*", "?", "%PATH%", "$HOME", "&|<>^", "'; echo injected",
      "ünïcödé 中文 ☃", "a\\b c\\",
  };
  std::vector<std::string> steps = {"--err", "oops\n", "--args", std::to_string(args.size())};
  steps.insert(steps.end(), args.begin(), args.end());
  steps.insert(steps.end(), {"--exit", "3"});
  Result<RunResult> r = base::Run(Child(steps), kLongWait);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::string want;
  for (const std::string& a : args) want += a + "|";
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(RunWindows, WorkingFolderEnvironmentAndStdin) {
  TempDir dir;
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TANDRIL_B", L"old"));
  Command c = Child({"--cwd", "--out", "\n", "--env", "TANDRIL_A", "--env", "TANDRIL_B", "--env", "PATH", "--stdin"});
  c.dir = PathToUTF8(dir.path());
  // Names are the same whatever their case: the child sees one TANDRIL_B, the new one.
  c.env = {{"TANDRIL_A", "x=y"}, {"tandril_b", "new"}};
  Result<RunResult> r = base::Run(c, kLongWait);
  ::SetEnvironmentVariableW(L"TANDRIL_B", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const size_t nl = r->out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r->out;
  EXPECT_TRUE(fs::equivalent(PathFromUTF8(r->out.substr(0, nl)), dir.path())) << r->out;
  // TANDRIL_A|TANDRIL_B|PATH|bytes of standard input|
  std::vector<std::string> parts;
  std::stringstream rest(r->out.substr(nl + 1));
  for (std::string part; std::getline(rest, part, '|');) parts.push_back(part);
  ASSERT_EQ(parts.size(), 4u) << r->out;
  EXPECT_EQ(parts[0], "x=y");
  EXPECT_EQ(parts[1], "new");
  EXPECT_NE(parts[2], "-") << "the rest of our environment is passed on";
  // Standard input is NUL: it ends at once.
  EXPECT_EQ(parts[3], "0");
}

TEST(ProcessWindows, StartErrorsNameTheProgramAndReason) {
  TempDir dir;
  std::ofstream(dir.path() / "script.bat") << "@echo off\n";
  const std::string missing = PathToUTF8(dir.path() / "nonexistent" / "prog.exe");
  struct Case {
    const char* name;
    Command cmd;
    std::string want;
  } cases[] = {
      {"missing program", Command{{missing}, "", {}, {}, {}}, missing + ": "},
      {"not in PATH", Command{{"tandril-no-such-program"}, "", {}, {}, {}}, "tandril-no-such-program: "},
      {"missing folder", Command{{ChildProgram()}, missing, {}, {}, {}}, missing},
      {"no program", Command{}, "no program"},
      {"unwritable output", Command{{ChildProgram()}, "", {}, Output::File(missing, true), {}}, missing},
      {"batch file", Command{{PathToUTF8(dir.path() / "script.bat")}, "", {}, {}, {}}, "batch files are not started"},
      {"NUL in an argument", Command{{ChildProgram(), std::string("a\0b", 3)}, "", {}, {}, {}}, "NUL"},
  };
  for (const auto& c : cases) {
    Result<Process> p = Process::Start(c.cmd);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_NE(p.error().Text().find(c.want), std::string::npos) << c.name << ": " << p.error().Text();
  }
}

TEST(ProcessWindows, FoundInPathWithoutItsExtension) {
  const fs::path dir = BesideTests(L"");
  wchar_t old[32767];
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", old, 32767);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (L"C:\\nowhere;\"" + dir.wstring() + L"\"").c_str()));
  Result<RunResult> r = base::Run({"base_test_child", "--out", "found"}, kLongWait);
  ::SetEnvironmentVariableW(L"PATH", n ? old : nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "found");
}

// An exit code that happens to be the one Kill uses is still an exit code.
TEST(ProcessWindows, ExitCodeOfKillIsNotTakenForAKill) {
  Result<Process> p = Process::Start(Exits(137));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const ExitStatus st = p->Wait();
  EXPECT_EQ(st.code, 137);
  EXPECT_EQ(st.signal, 0);
}

// The grandchild holds the captured output; the timeout's kill ends it with the child.
TEST(RunWindows, TimeoutEndsTheChildAndItsDescendants) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "pid";
  FakeClock clock;
  Command c = Child({"--raw-spawn", PathToUTF8(pidfile), "--sleep"});
  auto run = std::async(std::launch::async, [&] { return base::Run(c, 5s, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  const DWORD pid = WaitPid(pidfile);
  ASSERT_NE(pid, 0u);
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(grandchild, nullptr);
  clock.Advance(5s);
  Result<RunResult> r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kRunTimeout)) << r.error().Text();
  EXPECT_TRUE(Ends(grandchild));
  ::CloseHandle(grandchild);
}

// A child's own children end when it does, though nobody kills them: they are in the job
// its base::Process made.
TEST(ProcessWindows, DescendantsEndWithTheirParent) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "pid";
  Result<Process> p = Process::Start(Child({"--spawn", PathToUTF8(pidfile), "--sleep"}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const DWORD pid = WaitPid(pidfile);
  ASSERT_NE(pid, 0u);
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(grandchild, nullptr);
  HANDLE child = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(p->Pid()));
  ASSERT_TRUE(::TerminateProcess(child, 1));
  ::CloseHandle(child);
  EXPECT_EQ(p->Wait().code, 1);
  EXPECT_TRUE(Ends(grandchild));
  ::CloseHandle(grandchild);
}

}  // namespace
}  // namespace base
