#include "client/services/voice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/chan.h"
#include "base/format.h"
#include "base/task.h"
#include "platform/tasks.h"
#include "tests/platform/fake_helper.h"
#include "tests/platform/scoped_env.h"
#ifdef TANDRIL_VOICE_PATH
#include "tests/integration/devservice_fixture.h"
#endif

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls (in real time, up to 10 s) until pred holds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.root() / "bin";
    name_ = testhelper::UniqueName("voicehelper");
    testhelper::CopyFakeHelper(bin_, name_);
    log_ = home_.root() / "voice.log";
  }
  void TearDown() override {
    for (auto& p : strays_) p.Kill();
  }

  VoiceEnv env(platform::ImageTasks* tasks = nullptr) {
    VoiceEnv e;
    e.clock = &clock_;
    e.tasks = tasks;
    e.selfExe = [d = bin_]() -> base::Result<fs::path> { return d / "tandril"; };
    e.helperName = name_;
    e.logPath = [l = log_] { return l; };
    return e;
  }
  voiceProc::ExitCallback record() {
    return [this](base::Duration d) { exits_.TryPush(d); };
  }
  bool running() { return voiceRunning(env()); }

  testenv::TempHome home_;
  base::FakeClock clock_;
  fs::path bin_, log_;
  std::string name_;
  base::Chan<base::Duration> exits_{8};
  std::vector<base::Process> strays_;
};

const std::string kSecret1(64, 'a');
const std::string kSecret2(64, 'b');

TEST_F(VoiceTest, StartsTheHelperOnceWithTheLaunchContract) {
  voiceProc vp(env());
  ASSERT_FALSE(vp.apply("send", kSecret1, record()));
  auto pid = vp.pid();
  ASSERT_TRUE(pid);
  // The secret is not on the command line, which every local user can read: the helper
  // alone finds it in its environment.
  const std::string want =
      "arg=-headless\narg=-mode\narg=send\narg=-gate\narg=vad\nenv=TANDRIL_VOICE_SECRET=" + kSecret1 + "\n";
  ASSERT_TRUE(eventually([&] { return testhelper::Slurp(log_) == want; })) << testhelper::Slurp(log_);
  EXPECT_TRUE(running());

  ASSERT_FALSE(vp.apply("send", kSecret1, record()));
  EXPECT_EQ(vp.pid(), pid);
  EXPECT_EQ(testhelper::Slurp(log_), want);  // not started again, so not truncated
}

TEST_F(VoiceTest, ShortRunFailsWithTheReasonFromTheLog) {
  home_.env().Set("FAKE_HELPER_MODE", "fail");
  home_.env().Set("FAKE_HELPER_ERROR", "没找到虚拟声卡。");
  home_.env().Set("FAKE_HELPER_TAIL", "6");
  voiceProc vp(env());
  ASSERT_FALSE(vp.apply("recv", kSecret1, record()));
  auto ran = exits_.PopFor(10s);
  ASSERT_TRUE(ran);
  const VoiceExitDecision d = decideVoiceExit(*ran, log_);
  EXPECT_FALSE(d.restart);
  EXPECT_EQ(d.reason, "没找到虚拟声卡。");
  EXPECT_FALSE(vp.pid());

  // The ended helper is no longer wanted: the same configuration starts a new one.
  ASSERT_FALSE(vp.apply("recv", kSecret1, record()));
  EXPECT_TRUE(exits_.PopFor(10s));
}

// A helper that ends by itself reports how long it ran on the controller's clock, and that
// run time decides: restart from 20 s on, else a failure. (The restart itself, 3 s later, is
// the voice pairing pane's, and tested with it.)
TEST_F(VoiceTest, EndReportsTheRunTimeThatDecidesARestart) {
  struct Case {
    base::Duration ran;
    bool restart;
  };
  const Case cases[] = {
      {kVoiceMinRun + 5s, true},
      {kVoiceMinRun, true},
      {kVoiceMinRun - 1ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("ran %v", c.ran));
    {
      voiceProc vp(env());
      ASSERT_FALSE(vp.apply("send", kSecret1, record()));
      const pid_t first = *vp.pid();
      clock_.Advance(c.ran);
      ::kill(first, SIGKILL);  // ends by itself, as far as the controller can tell

      auto ran = exits_.PopFor(10s);
      ASSERT_TRUE(ran);
      EXPECT_EQ(*ran, c.ran);
      EXPECT_EQ(decideVoiceExit(*ran, log_).restart, c.restart);
      EXPECT_FALSE(vp.pid());
      // The ended helper is no longer wanted: the same configuration starts a new one.
      ASSERT_FALSE(vp.apply("send", kSecret1, record()));
      ASSERT_TRUE(vp.pid());
      EXPECT_NE(*vp.pid(), first);
    }
    // The controller killed that one as it went: gone before the next case looks for strays
    // (which would wait on the clock).
    ASSERT_TRUE(eventually([&] { return !running(); }));
  }
  EXPECT_FALSE(exits_.PopFor(200ms));  // the helpers that the controller ended are not reported
}

TEST_F(VoiceTest, AnotherSecretReplacesTheHelperAndEndsStrays) {
  voiceProc vp(env());
  ASSERT_FALSE(vp.apply("send", kSecret1, record()));
  const pid_t first = *vp.pid();
  auto stray = testhelper::StartFake(bin_ / name_, "stubborn");  // started by hand
  ASSERT_TRUE(stray);
  strays_.push_back(*stray);
  ASSERT_TRUE(eventually([&] { return testhelper::Slurp(log_).find(kSecret1) != std::string::npos; }));

  // The killed processes may linger a moment: the stray checks wait on the clock.
  std::atomic<bool> done{false};
  base::Error err;
  base::Task replace("test", [&] {
    err = vp.apply("send", kSecret2, record());
    done = true;
  });
  // Ending and listing real processes takes real time, during which fake time runs on: the
  // bound is generous so that a loaded machine does not outrun it.
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return done.load(); }, 100ms, 300s));
  replace.Join();
  ASSERT_FALSE(err);
  auto st = stray->Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  ASSERT_TRUE(vp.pid());
  EXPECT_NE(*vp.pid(), first);
  ASSERT_TRUE(eventually([&] { return testhelper::Slurp(log_).find(kSecret2) != std::string::npos; }));
  EXPECT_EQ(testhelper::Slurp(log_).find(kSecret1), std::string::npos);
  // The replaced helper's end is not reported.
  EXPECT_FALSE(exits_.PopFor(200ms));
}

TEST_F(VoiceTest, StopKillsOnlyOurHelperTwoSecondsLater) {
  home_.env().Set("FAKE_HELPER_MODE", "stubborn");
  const std::string other = testhelper::UniqueName("otherprogram");
  auto bystander = testhelper::StartFake(testhelper::CopyFakeHelper(bin_, other), "stubborn");
  ASSERT_TRUE(bystander);
  strays_.push_back(*bystander);

  voiceProc vp(env());
  ASSERT_FALSE(vp.apply("send", kSecret1, record()));
  ASSERT_TRUE(eventually([&] { return testhelper::Slurp(log_).find("arg=vad") != std::string::npos; }));
  ASSERT_FALSE(vp.apply("", "", record()));
  EXPECT_FALSE(vp.pid());
  clock_.Advance(1900ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(running());
  clock_.Advance(100ms);
  EXPECT_TRUE(eventually([&] { return !running(); }));
  EXPECT_FALSE(exits_.PopFor(100ms));
  EXPECT_TRUE(bystander->Running());

  ASSERT_FALSE(vp.apply("", "", record()));  // nothing to do
  EXPECT_FALSE(vp.pid());
}

TEST_F(VoiceTest, QuitKillsAtOnce) {
  home_.env().Set("FAKE_HELPER_MODE", "stubborn");
  voiceProc vp(env());
  ASSERT_FALSE(vp.apply("send", kSecret1, record()));
  ASSERT_TRUE(eventually([&] { return running(); }));
  vp.stopAllNow();
  EXPECT_TRUE(eventually([&] { return !running(); }));
}

TEST_F(VoiceTest, MissingHelperIsReportedAndNotRemembered) {
  fs::remove(bin_ / name_);
  fs::create_directory(bin_ / (name_ + ".d"));
  voiceProc vp(env());
  EXPECT_TRUE(vp.apply("send", kSecret1, record()).Is(errVoiceBinaryNotFound));
  testhelper::CopyFakeHelper(bin_, name_);
  ASSERT_FALSE(vp.apply("send", kSecret1, record()));
  EXPECT_TRUE(vp.pid());

  VoiceEnv folder = env();
  folder.helperName = name_ + ".d";  // a folder of that name is not the helper
  EXPECT_TRUE(voiceBinary(folder).empty());
}

TEST_F(VoiceTest, WaitsAtMostThirtyChecksForStraysToEnd) {
  platform::FakeImageTasks tasks;
  voiceProc vp(env(&tasks));
  ASSERT_FALSE(vp.apply("send", kSecret1, record()));
  EXPECT_EQ(tasks.KillCalls(), 1);
  EXPECT_EQ(tasks.RunningCalls(), 1);

  tasks.SetRunning(name_, 1);  // a stray that never ends
  std::atomic<bool> done{false};
  const base::TimePoint t0 = clock_.Now();
  base::Task t("test", [&] {
    EXPECT_FALSE(vp.apply("send", kSecret2, record()));
    done = true;
  });
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return done.load(); }, 100ms, 10s));
  t.Join();
  EXPECT_EQ(tasks.KillCalls(), 2);
  EXPECT_EQ(tasks.RunningCalls(), 31);
  EXPECT_GE(clock_.Now() - t0, 2900ms);
  EXPECT_TRUE(vp.pid());  // started anyway
}

TEST(VoiceLog, LastErrorLine) {
  std::string many;
  for (int i = 0; i < 40; i++) many += "行 " + std::to_string(i) + "\n";
  struct Case {
    std::string log;
    std::string want;
  } cases[] = {
      {"\n错误:没找到虚拟声卡。\n\n安装说明\n设备 1\n设备 2\n", "没找到虚拟声卡。"},
      {"房间 x\n  错误:  -secret 太短  \n", "-secret 太短"},
      {"连接错误，重试\n已关闭\n", "连接错误，重试"},
      {"错误:早先\n" + many, "行 39"},
      {"错误:一\n错误:二\n尾\n", "二"},
      {"只有一行  \n\n", "只有一行"},
      {"", ""},
  };
  testenv::TempHome home;
  const fs::path p = home.root() / "voice.log";
  for (const auto& c : cases) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.log;
    EXPECT_EQ(lastVoiceError(p), c.want) << c.log;
  }
  EXPECT_EQ(lastVoiceError(home.root() / "missing.log"), "");
}

TEST(VoiceLog, PathIsBesideTheConfiguration) {
  testenv::TempHome home;
  const fs::path p = voiceLogPath();
  EXPECT_EQ(p, home.root() / "config" / "Tandril" / "voice.log");
  EXPECT_TRUE(fs::is_directory(p.parent_path()));
  EXPECT_EQ(fs::status(p.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(VoiceSecret, KnownAnswers) {
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  EXPECT_EQ(voiceSecret(key, 5001, 5002), "78448d295348cdbd285ebe3875c2e884e903ab9f075756aab9cefaf65fe4b8c6");
  EXPECT_EQ(voiceSecret(key, -7, 0), "249e9c89fb896d7f2636b0df74b8f87e0eede20c2a66077bd16e144ca8a7e831");
}

TEST(VoiceExit, TwentySecondsDecide) {
  EXPECT_EQ(kVoiceMinRun, 20s);
  EXPECT_EQ(kVoiceRestartDelay, 3s);  // what the pane waits before the restart
  testenv::TempHome home;
  const fs::path p = home.root() / "voice.log";
  std::ofstream(p) << "错误:信令连不上\n";
  EXPECT_TRUE(decideVoiceExit(20s, p).restart);
  const auto d = decideVoiceExit(19999ms, p);
  EXPECT_FALSE(d.restart);
  EXPECT_EQ(d.reason, "信令连不上");
}

}  // namespace
}  // namespace tandril

#ifdef TANDRIL_VOICE_PATH
namespace tandril {
namespace {

// The real helper, started once by the controller as the client does: it gets its secret
// (a wrong one would end it with the pass-phrase message), reaches the relay that it takes
// for its built-in one, finds no cable on a machine without sound devices and says so.
TEST_F(VoiceTest, StartsTheRealHelperWhichReportsTheMissingCable) {
  auto svc = tandril::testing::Devservice::Start();
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  home_.env().Set("TANDRIL_ENTRANCES", (*svc)->RelayURL());
  home_.env().Set("SDL_AUDIODRIVER", "dummy");
  std::filesystem::copy_file(TANDRIL_VOICE_PATH, bin_ / name_, std::filesystem::copy_options::overwrite_existing);

  voiceProc vp(env());
  ASSERT_FALSE(vp.apply("recv", kSecret1, record()));
  const auto pid = vp.pid();
  ASSERT_TRUE(pid);
  const std::string cmdline = testhelper::Slurp("/proc/" + std::to_string(*pid) + "/cmdline");
  EXPECT_EQ(cmdline.find(kSecret1), std::string::npos) << "the secret shows in the process list";

  auto ran = exits_.PopFor(60s);
  ASSERT_TRUE(ran) << testhelper::Slurp(log_);
  const std::string log = testhelper::Slurp(log_);
  EXPECT_NE(log.find("已连上信令服务器 " + (*svc)->RelayURL() + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret1), std::string::npos) << "the secret was logged";
  const VoiceExitDecision d = decideVoiceExit(*ran, log_);
  EXPECT_FALSE(d.restart);
  EXPECT_EQ(d.reason, "没找到虚拟声卡。") << log;
  EXPECT_FALSE(vp.pid());
}

}  // namespace
}  // namespace tandril
#endif
