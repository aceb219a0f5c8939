/*
 * Checks the process list in three settings: the running system, a made-up /proc tree and a fake
 * list. The live test looks for its own process, the one entry whose values it can learn
 * independently. The tree pins down how a name and path are derived, and the fake pins down how
 * the search by name matches and passes errors on.
 */
#include "platform/proclist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessList, SystemListHoldsThisProcess) {
  auto procs = ProcessList::System().List();
  ASSERT_TRUE(procs) << procs.error().Text();
  auto me = std::find_if(procs->begin(), procs->end(), [](const ProcessInfo& p) { return p.pid == ::getpid(); });
  ASSERT_NE(me, procs->end());
  EXPECT_EQ(me->uid, ::getuid());
  EXPECT_EQ(me->exe, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(me->name, fs::path(me->exe).filename().string());

  auto found = FindByExeName(ProcessList::System(), me->name);
  ASSERT_TRUE(found);
  // Other processes may run the same executable, so the test asks for its own id among the
  // results, not for a count.
  EXPECT_TRUE(std::any_of(found->begin(), found->end(), [](const ProcessInfo& p) { return p.pid == ::getpid(); }));
}

// A /proc-like folder: the name comes from the executable, else the first argument, else
// the kernel's short name; folders that are not process ids or have no status are skipped.
TEST(ProcessList, ParsesProcFolder) {
  const fs::path root = fs::temp_directory_path() / ("proclist-" + std::to_string(::getpid()));
  // A run that stopped early may have left a folder under the same process id.
  fs::remove_all(root);
  auto proc = [&](const std::string& pid, const std::string& status, const std::string& cmdline,
                  const std::string& exe) {
    fs::create_directories(root / pid);
    // An empty status or exe means that the entry is not created at all, while cmdline is written
    // even when empty.
    if (!status.empty()) std::ofstream(root / pid / "status") << status;
    std::ofstream(root / pid / "cmdline", std::ios::binary) << cmdline;
    if (!exe.empty()) fs::create_symlink(exe, root / pid / "exe");
  };
  // The length is given because the text holds NULs: 20 bytes of path, one NUL and 5 bytes of
  // "-code" make 26. The " (deleted)" ending of the link must not reach the result.
  proc("10", "Name:\tTandril语音\nUid:\t1000\t1000\t1000\t1000\n", std::string("/opt/t/Tandril语音\0-code\0x", 26),
       "/opt/t/Tandril语音 (deleted)");
  // The status name lacks the final "t", so the expected full name can only come from the first
  // argument.
  proc("11", "Name:\tsunloginclien\nUid:\t0\t0\t0\t0\n", std::string("/usr/bin/sunloginclient\0", 24), "");
  proc("12", "Name:\tkworker/0:1\nUid:\t0\t0\t0\t0\n", "", "");
  proc("13", "", "x", "");
  proc("self", "Name:\tx\nUid:\t5\n", "", "");

  auto got = ReadProcFolder(root.string());
  ASSERT_TRUE(got) << got.error().Text();
  // Folder entries come in no fixed order.
  std::sort(got->begin(), got->end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  std::vector<ProcessInfo> want = {
      {10, "Tandril语音", "/opt/t/Tandril语音", 1000},
      {11, "sunloginclient", "", 0},
      {12, "kworker/0:1", "", 0},
  };
  EXPECT_EQ(*got, want);
  // A missing root is an error, not an empty list.
  EXPECT_FALSE(ReadProcFolder((root / "missing").string()));
  fs::remove_all(root);
}

TEST(ProcessList, FindByExeNameOnFake) {
  FakeProcessList fake;
  // Process 1 matches by its path although its name differs, 2 by its name as it has no path; 3 is
  // merely longer and 4 is unrelated.
  fake.Set({{1, "a.exe", "/x/Tandril语音", 1}, {2, "Tandril语音", "", 1}, {3, "Tandril语音2", "", 1}, {4, "b", "/y/b", 1}});
  auto found = FindByExeName(fake, "Tandril语音");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].pid, 1);
  EXPECT_EQ((*found)[1].pid, 2);
  fake.Fail(base::Error("no proc"));
  EXPECT_EQ(FindByExeName(fake, "b").error().Text(), "no proc");
  // The failed call is counted as well.
  EXPECT_EQ(fake.Calls(), 2);
}

}  // namespace
}  // namespace platform
