/*
 * Runs real child processes and checks how they are started, where their output goes, how waits
 * end and what status comes back. Run tests cover the whole trip with captured output; Process
 * tests start a child and then wait for, kill or terminate it themselves. Timeouts are driven by a
 * fake clock where one is passed, so no test sits through the seconds it names. Waits that must be
 * interrupted run in a std::async thread while the test thread acts on the same Process.
 */
#include "base/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/pathutf8.h"
#include "tests/base/process_child.h"

#ifdef _WIN32
#include "tests/base/owner_only_windows.h"
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::Exits;
using testutil::Sleeper;
using testutil::Slurp;
using testutil::TempDir;
using testutil::Writes;
using testutil::WritesLarge;
#ifdef _WIN32
using testutil::OwnerOnly;
#else
using testutil::Sh;
#endif

constexpr Duration kLong = 60s;  // never reached when a test passes
// What Kill and Terminate end a child with.
constexpr int kKill = 9, kTerm = 15;

#ifndef _WIN32
// Shell scripts; process_windows_test.cpp has the Windows counterparts.
TEST(Run, PassesArgumentsUntouchedAndCapturesBothStreams) {
  // Arguments reach the program as they are: no shell sees them.
  Result<RunResult> r =
      base::Run(Sh("printf '%s|' \"$@\"; echo oops >&2; exit 3", {"a b", "*", "$HOME", "'; echo injected"}), kLong);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "a b|*|$HOME|'; echo injected|");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
}

#endif

TEST(Run, CombinedOutputAndLargeStreams) {
  Command c = Writes("one\n", "two\n");
  // Standard error joins standard output, so both texts arrive in r->out in the order written and
  // r->err stays empty.
  c.err = Output::Stdout();
  Result<RunResult> r = base::Run(c, kLong);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "one\ntwo\n");
  EXPECT_EQ(r->err, "");

  // Both pipes must be drained at once or the child blocks on a full pipe.
  r = base::Run(WritesLarge(700000, 1000000), kLong);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->err.size(), 1000000u);
  EXPECT_EQ(r->out.size(), 700000u);
}

#ifndef _WIN32
// The variables in c.env are laid over the inherited ones: HOME is replaced, while PATH, which is
// not listed, still reaches the child. The folder is compared in canonical form so that a
// temporary folder reached through a symbolic link still matches what pwd prints.
TEST(Run, WorkingFolderEnvironmentAndStdin) {
  TempDir dir;
  Command c = Sh("pwd; echo \"$TANDRIL_A|$HOME|${PATH:+path}\"; cat; echo end");
  c.dir = dir.path().string();
  c.env = {{"TANDRIL_A", "x=y"}, {"HOME", "/nowhere"}};
  Result<RunResult> r = base::Run(c, kLong);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Standard input is /dev/null: cat ends at once.
  EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\nx=y|/nowhere|path\nend\n");
}

#endif

// With both streams on one truncated file, the old content goes but neither stream may overwrite
// the other: "err" has to land after "out". The second run then appends its "out" to those two
// lines.
TEST(Process, OutputToFilesTruncateAppendAndShared) {
  TempDir dir;
  const fs::path log = dir.path() / "log.txt";
  std::ofstream(log) << "old content\n";
  Command c = Writes("out\n", "err\n");
  c.out = Output::File(PathToUTF8(log), false);
  c.err = Output::File(PathToUTF8(log), false);
  Result<Process> p = Process::Start(c);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_EQ(Slurp(log), "out\nerr\n");

  c.out = Output::File(PathToUTF8(log), true);
  c.err = Output::Null();
  p = Process::Start(c);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_EQ(Slurp(log), "out\nerr\nout\n");

  // A new file is for its owner only.
  const fs::path fresh = dir.path() / "fresh.log";
  // c.out still appends to the log here; only standard error goes to the new file.
  c.err = Output::File(PathToUTF8(fresh), true);
  p = Process::Start(c);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_EQ(Slurp(fresh), "err\n");
#ifdef _WIN32
  EXPECT_TRUE(OwnerOnly(fresh));
#else
  // The mask keeps just the read, write and execute bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

#ifndef _WIN32

// Failures such as a missing program or folder must come back from Start itself, not as an exit
// code of a started child. Each case expects the part that is at fault: /bin/true with a missing
// folder names the folder.
TEST(Process, StartErrorsNameTheProgramAndReason) {
  TempDir dir;
  struct Case {
    const char* name;
    Command cmd;
    std::string want;
  } cases[] = {
      {"missing program", Command{{"/nonexistent/prog"}, "", {}, {}, {}}, "/nonexistent/prog: No such file"},
      {"not in PATH", Command{{"tandril-no-such-program"}, "", {}, {}, {}}, "tandril-no-such-program: No such"},
      {"missing folder", Command{{"/bin/true"}, "/nonexistent/dir", {}, {}, {}}, "/nonexistent/dir"},
      {"no program", Command{}, "no program"},
      {"unwritable output", Command{{"/bin/true"}, "", {}, Output::File("/nonexistent/x.log", true), {}},
       "/nonexistent/x.log"},
  };
  for (const auto& c : cases) {
    Result<Process> p = Process::Start(c.cmd);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_NE(p.error().Text().find(c.want), std::string::npos) << c.name << ": " << p.error().Text();
  }
}

#endif

TEST(Process, TimedWaitThenKillAndSignalsAfterReapAreNoOps) {
  FakeClock clock;
  Result<Process> p = Process::Start(Sleeper());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_GT(p->Pid(), 0);
  auto waited = std::async(std::launch::async, [&] { return p->Wait(10s, clock); });
  // The clock is moved only once the other thread is waiting on it; moved earlier, the 10s could
  // be counted from the new time and the wait would not end.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(10s);
  EXPECT_FALSE(waited.get().has_value());
  // A wait that times out leaves the child running.
  EXPECT_TRUE(p->Running());
  EXPECT_FALSE(p->Wait(1ms).has_value());  // the real clock takes another path

  EXPECT_TRUE(p->Kill());
  const ExitStatus st = p->Wait();
  EXPECT_EQ(st.signal, kKill);
  // A child ended by a signal has no exit code, so code is -1 and signal says what ended it.
  EXPECT_EQ(st.code, -1);
  EXPECT_FALSE(st.Success());
  EXPECT_FALSE(p->Running());
  // Reaped: the pid may belong to someone else now, so nothing is sent.
  EXPECT_FALSE(p->Kill());
  EXPECT_FALSE(p->Terminate());
  // The status is kept after the child is reaped, so a later wait returns it even with no time
  // allowed.
  EXPECT_EQ(p->Wait(0s, clock)->signal, kKill);
}

// Nothing orders the kill against the start of Wait, so the status must be the same whether the
// signal comes before or during it.
TEST(Process, KillFromAnotherThreadEndsAWait) {
  for (auto [sig, terminate] : {std::pair{kTerm, true}, std::pair{kKill, false}}) {
    Result<Process> p = Process::Start(Sleeper());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto waited = std::async(std::launch::async, [&] { return p->Wait(); });
    // The init-capture copies terminate because C++17 does not let a lambda capture a structured
    // binding directly.
    std::thread killer([&, terminate = terminate] { EXPECT_TRUE(terminate ? p->Terminate() : p->Kill()); });
    killer.join();
    EXPECT_EQ(waited.get().signal, sig);
  }
}

// Cancelling ends the wait, not the child. The later Kill and the kKill status show it was still
// alive, and they also keep the sleeper from outliving the test.
TEST(Process, WaitEndsWithItsContext) {
  Result<Process> p = Process::Start(Sleeper());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  Context ctx = Context::WithCancel(Context::Background());
  auto waited = std::async(std::launch::async, [&] { return p->Wait(ctx); });
  ctx.Cancel();
  Result<ExitStatus> r = waited.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kCanceled));
  p->Kill();
  EXPECT_EQ(p->Wait().signal, kKill);
}

TEST(Process, ExitCodeAfterQuickExit) {
  Result<Process> p = Process::Start(Exits(7));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const ExitStatus st = p->Wait();
  EXPECT_EQ(st.code, 7);
  // A child that exits by itself has signal 0, which tells its code apart from a kill.
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.Text(), "exit status 7");
  EXPECT_FALSE(p->Kill());
}

#ifndef _WIN32
// Killing the shell alone does not close the pipes, so a Run that read until end of file would
// hang for as long as the descendant sleeps. It has to return the timeout error regardless.
TEST(Run, TimeoutKillsEvenWhenADescendantHoldsTheOutput) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "pid";
  FakeClock clock;
  // The background sleep keeps the captured pipes open after sh is killed.
  Command c = Sh("sleep 60 & echo $! > \"$1\"; wait", {pidfile.string()});
  auto run = std::async(std::launch::async, [&] { return base::Run(c, 5s, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  // Let the script start its descendant first.
  std::string pid;
  // The newline marks a complete write; without it a half-written number could be taken for the
  // pid. The loop gives up after 10000 polls of at least 1 ms, some ten seconds.
  for (int i = 0; i < 10000 && (pid.empty() || pid.back() != '\n'); ++i) {
    std::this_thread::sleep_for(1ms);
    pid = Slurp(pidfile);
  }
  // Advancing before the pid has appeared could kill the shell before it had a descendant, and the
  // case would not be tested.
  clock.Advance(5s);
  Result<RunResult> r = run.get();
  // std::stoi throws on empty text, so this comes first. The descendant is then killed before the
  // result is checked, so a failed check does not leave it running.
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kRunTimeout)) << r.error().Text();
}

#endif

}  // namespace
}  // namespace base
