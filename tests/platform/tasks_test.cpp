/*
 * Starts real helper processes under unique file names and checks that the process tasks find and
 * kill them by program name and leave other programs running. The fixture copies the helper twice,
 * start() launches a copy and records it, and waitExec() holds the test until /proc shows the new
 * image. A test must wait for that before it asks by name, since a forked child carries the test's
 * own image until exec. The second test swaps the real process list for a fake one that it fills
 * by hand.
 */
#include "platform/tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/platform/fake_helper.h"
#include "tests/platform/scoped_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class ImageTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / testhelper::UniqueName("tasks");
    a_ = testhelper::UniqueName("helper-a");
    b_ = testhelper::UniqueName("helper-b");
    testhelper::CopyFakeHelper(dir_, a_);
    testhelper::CopyFakeHelper(dir_, b_);
  }
  void TearDown() override {
    // All are signalled before the first wait, and the folder goes last, after the copies in it
    // have ended.
    for (auto& p : procs_) p.Kill();
    for (auto& p : procs_) p.Wait();
    fs::remove_all(dir_);
  }
  base::Process start(const std::string& name) {
    auto p = testhelper::StartFake(dir_ / name, "run");
    EXPECT_TRUE(p) << p.error().Text();
    procs_.push_back(*p);
    return *p;
  }
  // Waits until the started program has replaced the test's image (exec done).
  void waitExec(const base::Process& p, const std::string& name) {
    for (int i = 0; i < 500; i++) {
      std::error_code ec;
      // With ec an unreadable link gives an empty path, which matches no name and leads to another
      // try, for about 5 s (500 x 10 ms).
      if (fs::read_symlink("/proc/" + std::to_string(p.Pid()) + "/exe", ec).filename() == name) return;
      ::usleep(10 * 1000);
    }
    FAIL() << "no exec of " << name;
  }

  fs::path dir_;
  std::string a_, b_;
  std::vector<base::Process> procs_;
};

TEST_F(ImageTasksTest, FindsAndEndsOnlyProcessesOfThatName) {
  ProcImageTasks tasks;
  auto a1 = start(a_), a2 = start(a_), b = start(b_);
  waitExec(a1, a_);
  waitExec(a2, a_);
  waitExec(b, b_);

  // The fallback is the opposite of the wanted value, so an error fails the check too.
  EXPECT_EQ(tasks.Running(a_).value_or(false), true);
  EXPECT_EQ(tasks.Running("no-such-program").value_or(true), false);
  auto killed = tasks.KillAll(a_);
  ASSERT_TRUE(killed) << killed.error().Text();
  // Counts a1 and a2; b runs under the other name.
  EXPECT_EQ(*killed, 2);
  auto s1 = a1.Wait(seconds(10));
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->signal, SIGKILL);
  ASSERT_TRUE(a2.Wait(seconds(10)));
  EXPECT_EQ(tasks.Running(a_).value_or(true), false);
  EXPECT_EQ(tasks.KillAll(a_).value_or(-1), 0);

  EXPECT_TRUE(b.Running());
  EXPECT_EQ(tasks.Running(b_).value_or(false), true);
}

// A stale list (the process id now runs another program) or a process of another user is
// never signalled.
TEST_F(ImageTasksTest, RechecksEachProcessBeforeSignalling) {
  auto b = start(b_);
  waitExec(b, b_);
  FakeProcessList list;
  ProcImageTasks tasks(list);
  // The first entry pairs b's live id with the name a_; the second has the right name and path but
  // a user id one above ours.
  for (const ProcessInfo& stale : {ProcessInfo{b.Pid(), a_, "", ::getuid()},
                                   ProcessInfo{b.Pid(), b_, (dir_ / b_).string(), ::getuid() + 1}}) {
    list.Set({stale});
    EXPECT_EQ(tasks.Running(stale.name).value_or(true), false);
    EXPECT_EQ(tasks.KillAll(stale.name).value_or(-1), 0);
  }
  EXPECT_TRUE(b.Running());

  list.Fail(base::Error("list processes: no access"));
  EXPECT_EQ(tasks.Running(b_).error().Text(), "list processes: no access");
  EXPECT_FALSE(tasks.KillAll(b_));
}

}  // namespace
}  // namespace platform
