#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Duration kLong = 60s;  // never reached when a test passes

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "prim-proc-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Command Sh(const std::string& script, std::vector<std::string> extra = {}) {
  Command c;
  c.args = {"/bin/sh", "-c", script, "sh"};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  return c;
}

TEST(Run, PassesArgumentsUntouchedAndCapturesBothStreams) {
  // Arguments reach the program as they are: no shell sees them.
  Result<RunResult> r =
      base::Run(Sh("printf '%s|' \"$@\"; echo oops >&2; exit 3", {"a b", "*", "$HOME", "'; echo injected"}), kLong);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "a b|*|$HOME|'; echo injected|");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Run, CombinedOutputAndLargeStreams) {
  Command c = Sh("echo one; echo two >&2");
  c.err = Output::Stdout();
  Result<RunResult> r = base::Run(c, kLong);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "one\ntwo\n");
  EXPECT_EQ(r->err, "");

  // Both pipes must be drained at once or the child blocks on a full pipe.
  r = base::Run(Sh("head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero"), kLong);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->err.size(), 1000000u);
  EXPECT_EQ(r->out.size(), 700000u);
}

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

TEST(Process, OutputToFilesTruncateAppendAndShared) {
  TempDir dir;
  const fs::path log = dir.path() / "log.txt";
  std::ofstream(log) << "old content\n";
  Command c = Sh("echo out; echo err >&2");
  c.out = Output::File(log.string(), false);
  c.err = Output::File(log.string(), false);
  Result<Process> p = Process::Start(c);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_EQ(Slurp(log), "out\nerr\n");

  c.out = Output::File(log.string(), true);
  c.err = Output::Null();
  p = Process::Start(c);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_EQ(Slurp(log), "out\nerr\nout\n");

  // A new file is for its owner only.
  const fs::path fresh = dir.path() / "fresh.log";
  c.err = Output::File(fresh.string(), true);
  p = Process::Start(c);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_EQ(Slurp(fresh), "err\n");
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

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

TEST(Process, TimedWaitThenKillAndSignalsAfterReapAreNoOps) {
  FakeClock clock;
  Result<Process> p = Process::Start(Sh("exec sleep 60"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_GT(p->Pid(), 0);
  auto waited = std::async(std::launch::async, [&] { return p->Wait(10s, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(10s);
  EXPECT_FALSE(waited.get().has_value());
  EXPECT_TRUE(p->Running());
  EXPECT_FALSE(p->Wait(1ms).has_value());  // the real clock takes another path

  EXPECT_TRUE(p->Kill());
  const ExitStatus st = p->Wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.code, -1);
  EXPECT_FALSE(st.Success());
  EXPECT_FALSE(p->Running());
  // Reaped: the pid may belong to someone else now, so nothing is sent.
  EXPECT_FALSE(p->Kill());
  EXPECT_FALSE(p->Terminate());
  EXPECT_EQ(p->Wait(0s, clock)->signal, SIGKILL);
}

TEST(Process, KillFromAnotherThreadEndsAWait) {
  for (auto [sig, terminate] : {std::pair{SIGTERM, true}, std::pair{SIGKILL, false}}) {
    Result<Process> p = Process::Start(Sh("exec sleep 60"));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto waited = std::async(std::launch::async, [&] { return p->Wait(); });
    std::thread killer([&, terminate = terminate] { EXPECT_TRUE(terminate ? p->Terminate() : p->Kill()); });
    killer.join();
    EXPECT_EQ(waited.get().signal, sig);
  }
}

TEST(Process, WaitEndsWithItsContext) {
  Result<Process> p = Process::Start(Sh("exec sleep 60"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  Context ctx = Context::WithCancel(Context::Background());
  auto waited = std::async(std::launch::async, [&] { return p->Wait(ctx); });
  ctx.Cancel();
  Result<ExitStatus> r = waited.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kCanceled));
  p->Kill();
  EXPECT_EQ(p->Wait().signal, SIGKILL);
}

TEST(Process, ExitCodeAfterQuickExit) {
  Result<Process> p = Process::Start(Sh("exit 7"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const ExitStatus st = p->Wait();
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.Text(), "exit status 7");
  EXPECT_FALSE(p->Kill());
}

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
  for (int i = 0; i < 10000 && (pid.empty() || pid.back() != '\n'); ++i) {
    std::this_thread::sleep_for(1ms);
    pid = Slurp(pidfile);
  }
  clock.Advance(5s);
  Result<RunResult> r = run.get();
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kRunTimeout)) << r.error().Text();
}

}  // namespace
}  // namespace base
