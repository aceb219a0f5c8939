// The process list and programs by image name on the Win32 calls, with helper processes
// started for the test.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/pathutf8.h"
#include "base/utf.h"
#include "platform/proclist.h"
#include "platform/tasks.h"
#include "platform/userdirs.h"
#include "platform/winproc_windows.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string unique(const std::string& what) {
  return what + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()) + ".exe";
}

// A copy of the helper program under a name of the test's, and the processes started from it.
class Win32Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir() / base::PathFromUTF8(unique("tasks"));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& pi : procs_) {
      ::TerminateProcess(pi.hProcess, 9);
      ::WaitForSingleObject(pi.hProcess, 10000);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string copy(const std::string& what) {
    const std::string name = unique(what);
    // The helper is built beside the test program.
    fs::copy_file(ExecutablePath()->parent_path() / L"tandril_fake_helper.exe", dir_ / base::PathFromUTF8(name));
    return name;
  }
  PROCESS_INFORMATION start(const std::string& name) {
    std::wstring cmd = L"\"" + (dir_ / base::PathFromUTF8(name)).native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No console: under Wine one would be a console host that outlives the test holding
    // the test's output open.
    EXPECT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                                 &pi))
        << name;
    procs_.push_back(pi);
    return pi;
  }
  static bool running(const PROCESS_INFORMATION& pi) { return ::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }

  fs::path dir_;
  std::vector<PROCESS_INFORMATION> procs_;
};

TEST(Win32ProcessList, SystemListHoldsThisProcess) {
  auto procs = ProcessList::System().List();
  ASSERT_TRUE(procs.ok()) << procs.error().Text();
  auto me = std::find_if(procs->begin(), procs->end(),
                         [](const ProcessInfo& p) { return p.pid == pid_t(::GetCurrentProcessId()); });
  ASSERT_NE(me, procs->end());
  EXPECT_EQ(me->name, "platform_services_tests.exe");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(fs::equivalent(base::PathFromUTF8(me->exe), *exe)) << me->exe;
  auto sid = CurrentUserSid();
  ASSERT_TRUE(sid.ok());
  EXPECT_EQ(me->uid, SidRid(*sid));
  EXPECT_NE(me->uid, 0u);
}

// The executable's last element after either separator, compared as Windows compares file
// names; the listed name counts only where the path is unknown.
TEST(Win32ProcessList, FindByExeNameTakesWindowsPathsAndIgnoresCase) {
  FakeProcessList fake;
  fake.Set({{1, "x", "C:\\Program Files\\Tandril\\Tandril\u8bed\u97f3.exe", 1},
            {2, "TANDRIL\u8bed\u97f3.EXE", "", 1},
            {3, "Tandril\u8bed\u97f3.exe.bak", "", 1},
            {4, "y", "C:/mixed/tandril\u8bed\u97f3.exe", 1},
            {5, "Tandril\u8bed\u97f3.exe", "D:\\other\\b.exe", 1}});
  auto found = FindByExeName(fake, "Tandril\u8bed\u97f3.exe");
  ASSERT_TRUE(found);
  std::vector<pid_t> pids;
  for (const auto& p : *found) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{1, 2, 4}));
}

TEST_F(Win32Tasks, TheListFindsAChildByItsImageNameInAnyCase) {
  const std::string name = copy("helper");
  const auto pi = start(name);
  auto found = FindByExeName(ProcessList::System(), name);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].pid, pid_t(pi.dwProcessId));
  EXPECT_EQ((*found)[0].name, name);
  EXPECT_TRUE(fs::equivalent(base::PathFromUTF8((*found)[0].exe), dir_ / base::PathFromUTF8(name)));
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(::toupper(c)); });
  auto again = FindByExeName(ProcessList::System(), upper);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(Win32Tasks, FindsAndEndsOnlyProcessesOfThatName) {
  const std::string a = copy("helper-a"), b = copy("helper-b");
  const auto a1 = start(a), a2 = start(a), b1 = start(b);
  ProcImageTasks tasks;
  EXPECT_EQ(tasks.Running(a).value_or(false), true);
  EXPECT_EQ(tasks.Running("no-such-program.exe").value_or(true), false);
  auto killed = tasks.KillAll(a);
  ASSERT_TRUE(killed) << killed.error().Text();
  EXPECT_EQ(*killed, 2);
  for (const auto& pi : {a1, a2}) {
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 1u);
  }
  EXPECT_EQ(tasks.Running(a).value_or(true), false);
  EXPECT_EQ(tasks.KillAll(a).value_or(-1), 0);
  EXPECT_TRUE(running(b1));
  EXPECT_EQ(tasks.Running(b).value_or(false), true);
}

// A stale list (the process id now runs another program) is never acted on.
TEST_F(Win32Tasks, RechecksEachProcessBeforeEndingIt) {
  const std::string a = copy("helper-a"), b = copy("helper-b");
  const auto b1 = start(b);
  FakeProcessList list;
  ProcImageTasks tasks(list);
  list.Set({ProcessInfo{pid_t(b1.dwProcessId), a, "", 1000}});
  EXPECT_EQ(tasks.Running(a).value_or(true), false);
  EXPECT_EQ(tasks.KillAll(a).value_or(-1), 0);
  EXPECT_TRUE(running(b1));

  list.Fail(base::Error("list processes: no access"));
  EXPECT_EQ(tasks.Running(b).error().Text(), "list processes: no access");
  EXPECT_FALSE(tasks.KillAll(b));
}

}  // namespace
}  // namespace platform
