// The voice pairing on the fake clock with a fake helper, and the usage statistics.
#include <atomic>

#include "base/chan.h"
#include "tests/client/roles/roles_fixture.h"

namespace tandril::rolestest {
namespace {

using namespace std::chrono_literals;

class Voice : public RolesFixture {
 protected:
  void SetUp() override {
    RolesFixture::SetUp();
    Config c = loggedInConfig();
    c.ServerDevID = 1;
    makeRoles(c);
    snapshot({dev(1, "Me", 0, true, "", true), dev(2, "Two"), dev(3, "Three")}, 1);
    ui->roles = oneToOne(1, 2);
    pane->refreshRolesCard();
    ui->started = true;
    // Posts fail at once: there is no service.
    pane->accountClient = [](const Config&) -> base::Result<AccountClient> { return base::Error("no service"); };
  }
  std::vector<std::string> pill() const { return texts(pane->voiceBox); }
  bool hasLine(const std::string& line) const {
    for (const auto& a : activity())
      if (a == line) return true;
    return false;
  }
  int startedLines() const {
    int n = 0;
    for (const auto& a : activity()) n += a.find("Voice on: this PC") != std::string::npos;
    return n;
  }
};

TEST_F(Voice, ModeAndHelperFollowThePairing) {
  pane->setVoiceLocal(1, 2, true);
  ASSERT_TRUE(pump([&] { return hasLine("info|Voice on: this PC is the speaker — talk into the mic"); }));
  EXPECT_EQ(helper.last().mode, "send");
  EXPECT_EQ(helper.last().secret, voiceSecret(ui->cfg.E2EKey, 1, 2));
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice on"});

  // A snapshot with the same pairing leaves the running helper alone and notes nothing.
  ASSERT_TRUE(pump([&] { return !pane->busy(); }));
  pane->setVoiceLocal(1, 2, true);
  ASSERT_TRUE(pump([&] { return !pane->busy(); }));
  app->RunPending();
  EXPECT_EQ(helper.count(), 1u);
  EXPECT_EQ(startedLines(), 1);

  // Neither speaker nor listener: no mode, the helper stops, the pill still says on.
  pane->setVoiceLocal(2, 3, true);
  EXPECT_EQ(pane->voiceMode(), "");
  ASSERT_TRUE(pump([&] { return helper.count() == 2; }));
  EXPECT_EQ(helper.last().mode, "");
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice on"});

  pane->setVoiceLocal(2, 1, true);
  EXPECT_EQ(pane->voiceMode(), "recv");
  pane->setVoiceLocal(2, 1, false);
  EXPECT_EQ(pane->voiceMode(), "");
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice"});
}

TEST_F(Voice, ShortRunFailsLongRunRestartsThreeSecondsLater) {
  voiceLogReason = "no microphone";
  pane->setVoiceLocal(1, 2, true);
  // The reconciliation's task has ended, so its outcome line is posted before the count below.
  ASSERT_TRUE(pump([&] { return helper.count() == 1 && helper.isRunning() && !pane->busy(); }));
  app->RunPending();

  helper.exit(19900ms);
  ASSERT_TRUE(pump([&] { return !pane->voiceFailKey.empty(); }));
  EXPECT_TRUE(hasLine("warn|Voice couldn't start: no microphone"));
  EXPECT_TRUE(has(notices, "Tandril voice | Voice couldn't start: no microphone"));
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice error"});
  // No restart; an unrelated snapshot with the same pairing neither starts nor logs.
  clock.Advance(10s);
  app->RunPending();
  const size_t lines = ui->logs.size();
  pane->setVoiceLocal(1, 2, true);
  app->RunPending();
  EXPECT_EQ(helper.count(), 1u);
  EXPECT_EQ(ui->logs.size(), lines);

  // Off and on again clears the failure and starts it.
  pane->setVoiceLocal(1, 2, false);
  pane->setVoiceLocal(1, 2, true);
  EXPECT_TRUE(pane->voiceFailKey.empty());
  ASSERT_TRUE(pump([&] { return helper.last().mode == "send" && helper.isRunning(); }));

  // A run of exactly 20 s: reconnect, a start again 3 s later and not before. The
  // reconciliation must have reached the helper before the count is taken.
  ASSERT_TRUE(pump([&] { return !pane->busy(); }));
  app->RunPending();
  const size_t before = helper.count();
  helper.exit(20s);
  ASSERT_TRUE(pump([&] { return hasLine("info|Voice disconnected; reconnecting in 3 s"); }));
  clock.Advance(2900ms);
  app->RunPending();
  EXPECT_EQ(helper.count(), before);
  clock.Advance(100ms);
  ASSERT_TRUE(pump([&] { return helper.count() == before + 1 && helper.isRunning(); }));
  EXPECT_TRUE(pane->voiceFailKey.empty());
}

// The tap's pairing comes back from the service and the relay while the helper that it
// started has just ended: that helper's end is its failure, and no second one starts (which
// would empty the voice log the failure points to).
TEST_F(Voice, AHelperThatEndsAtOnceIsStartedOncePerChange) {
  voiceLogReason = "no virtual cable";
  pane->setVoiceLocal(1, 2, true);
  ASSERT_TRUE(pump([&] { return helper.isRunning() && !pane->busy(); }));
  app->RunPending();
  helper.exit(300ms);  // its end is posted, not yet seen
  pane->setVoiceLocal(1, 2, true);  // the service's answer
  pane->setVoiceLocal(1, 2, true);  // the relay's notice
  ASSERT_TRUE(pump([&] { return !pane->voiceFailKey.empty() && !pane->busy(); }));
  app->RunPending();
  EXPECT_EQ(helper.count(), 1u);
  EXPECT_FALSE(helper.isRunning());
  EXPECT_EQ(startedLines(), 1);
  EXPECT_TRUE(hasLine("warn|Voice couldn't start: no virtual cable"));
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice error"});

  // Another pairing is a change: one start.
  pane->setVoiceLocal(1, 3, true);
  ASSERT_TRUE(pump([&] { return helper.isRunning() && !pane->busy(); }));
  pane->setVoiceLocal(1, 3, true);
  ASSERT_TRUE(pump([&] { return !pane->busy(); }));
  app->RunPending();
  EXPECT_EQ(helper.count(), 2u);
  EXPECT_EQ(startedLines(), 2);
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice on"});
}

TEST_F(Voice, StartFailuresAreReportedOncePerConfiguration) {
  helper.failWith = errVoiceBinaryNotFound;
  pane->setVoiceLocal(1, 2, true);
  ASSERT_TRUE(pump([&] { return hasLine("warn|Voice helper (Tandril语音) not found — please reinstall"); }));
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice error"});
  pane->setVoiceLocal(1, 2, true);
  app->RunPending();
  EXPECT_EQ(helper.count(), 1u);
}

// The outcome of a reconciliation counts only for its own configuration: a start that fails
// after a newer pairing was adopted marks nothing of the newer one.
TEST_F(Voice, ALateFailureOfAnEarlierStartLeavesTheRunningSetupAlone) {
  auto gate = std::make_shared<base::Chan<int>>(1);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  helper.before = [gate, entered](const std::string& mode) -> base::Error {
    if (mode != "send") return {};
    *entered = true;
    gate->Pop();
    return base::Error("device busy");
  };
  pane->setVoiceLocal(1, 2, true);  // speaker: its start hangs, then fails
  ASSERT_TRUE(pump([&] { return entered->load(); }));
  pane->setVoiceLocal(2, 1, true);  // listener now
  gate->Push(1);
  ASSERT_TRUE(pump([&] { return helper.last().mode == "recv" && helper.isRunning() && !pane->busy(); }));
  app->RunPending();
  EXPECT_TRUE(hasLine("warn|Voice couldn't start: device busy"));
  EXPECT_TRUE(pane->voiceFailKey.empty()) << pane->voiceFailKey;
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice on"});

  // The listener's helper ends after a long run: the announced reconnect starts it again.
  const size_t before = helper.count();
  helper.exit(25s);
  ASSERT_TRUE(pump([&] { return hasLine("info|Voice disconnected; reconnecting in 3 s"); }));
  clock.Advance(3s);
  ASSERT_TRUE(pump([&] { return helper.count() == before + 1 && helper.isRunning(); }));
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice on"});
}

TEST_F(Voice, AFailedPostRollsBackThePillAndTheHelper) {
  pane->setVoiceLocal(1, 2, false);
  ASSERT_TRUE(pump([&] { return helper.count() == 1; }));
  pane->toggleVoice();  // on, optimistically
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice on"});
  ASSERT_TRUE(pump([&] { return hasLine("warn|Couldn't save voice setting: no service"); }));
  EXPECT_EQ(pane->voice, (VoiceState{1, 2, false}));
  EXPECT_EQ(pill(), std::vector<std::string>{"Voice"});
  // The helper follows: started for the tap, stopped again by the rollback, in that order.
  ASSERT_TRUE(pump([&] { return helper.last().mode.empty() && helper.count() >= 2; }));
  EXPECT_FALSE(helper.isRunning());
}

TEST_F(Voice, AnOlderFailureDoesNotUndoANewerPairing) {
  // The first post fails only once the test lets it, after newer pairings were applied.
  auto gate = std::make_shared<base::Chan<int>>(1);
  pane->accountClient = [gate](const Config&) -> base::Result<AccountClient> {
    gate->Pop();
    return base::Error("no service");
  };
  pane->setVoicePair(1, 2);
  pane->accountClient = [](const Config&) -> base::Result<AccountClient> { return base::Error("no service"); };
  pane->pushVoice(1, 3, true);
  auto warns = [&] {
    int n = 0;
    for (const auto& a : activity()) n += a == "warn|Couldn't save voice setting: no service";
    return n;
  };
  ASSERT_TRUE(pump([&] { return warns() == 1; }));
  EXPECT_EQ(pane->voice, (VoiceState{1, 2, false}));  // the second tap rolled back to before it
  pane->setVoiceLocal(1, 3, false);                   // then a newer pairing arrives
  gate->Push(1);
  ASSERT_TRUE(pump([&] { return warns() == 2; }));
  EXPECT_EQ(pane->voice, (VoiceState{1, 3, false}));
}

TEST_F(Voice, ToggleNeedsAPairAndPairsKeepTheSwitch) {
  ui->roles = Roles{};
  snapshot({dev(1, "Me", 0, true, "", true)}, 1);
  pane->toggleVoice();
  EXPECT_EQ(activity().front().rfind("warn|Pick a voice speaker and receiver first", 0), 0u);
  EXPECT_EQ(pane->voice, VoiceState{});

  ui->started = false;  // local only
  pane->setVoiceLocal(1, 2, true);
  pane->setVoicePair(3, 3);
  EXPECT_EQ(pane->voice, (VoiceState{3, 0, false}));
  pane->setVoiceLocal(1, 2, true);
  pane->setVoicePair(1, 3);
  EXPECT_EQ(pane->voice, (VoiceState{1, 3, true}));
}

TEST_F(Voice, DeviceMenus) {
  ui->started = false;
  pane->setVoiceLocal(1, 2, true);
  auto labels = [](const std::vector<menuAction>& m) {
    std::vector<std::string> out;
    for (const auto& e : m) out.push_back(std::string(e.sep ? "--- " : "") + e.label);
    return out;
  };
  EXPECT_EQ(labels(pane->voiceMenu(3, nullptr)),
            (std::vector<std::string>{"Speaker (use this PC's mic)", "Listener (feeds this PC's meeting app)"}));
  auto m = pane->voiceMenu(2, nullptr);
  EXPECT_EQ(labels(m), (std::vector<std::string>{"Speaker (use this PC's mic)",
                                                 "Listener (feeds this PC's meeting app)", "--- No voice"}));
  int after = 0;
  m = pane->voiceMenu(2, [&] { after++; });
  m[0].run();  // the listener becomes the speaker: no listener, voice off
  EXPECT_EQ(pane->voice, (VoiceState{2, 0, false}));
  EXPECT_EQ(after, 1);
  pane->setVoiceLocal(1, 2, true);
  pane->voiceMenu(1, nullptr)[2].run();
  EXPECT_EQ(pane->voice, (VoiceState{0, 2, false}));

  // The pills show the role whether voice is on or off.
  auto pillText = [&](int64_t d) { return texts(pane->voiceDeviceBtn(d, nullptr, nullptr)); };
  pane->setVoiceLocal(1, 2, false);
  EXPECT_EQ(pillText(1), std::vector<std::string>{"Speaker"});
  EXPECT_EQ(pillText(2), std::vector<std::string>{"Listener"});
  EXPECT_EQ(pillText(3), std::vector<std::string>{"Voice"});
}

// ---- statistics ----

TEST(Stats, DaysAndCounts) {
  UsageStats s;
  EXPECT_EQ(Days(s, 5'000'000), 1);
  s.Since = 1'000'000;
  EXPECT_EQ(Days(s, 1'000'000 + 86399), 1);
  EXPECT_EQ(Days(s, 1'000'000 + 86400), 2);
  EXPECT_EQ(Days(s, 1'000'000 + 10 * 86400 + 5), 11);
  EXPECT_EQ(Days(s, 1'000'000 - 3 * 86400), 1);  // a start in the future

  struct Case {
    int64_t n;
    std::string zh, en;
  } cases[] = {{0, "0", "0"},           {999, "999", "999"},         {1234, "1,234", "1,234"},
               {9999, "9,999", "9,999"}, {10000, "1万", "10k"},      {12345, "1.2万", "12.3k"},
               {25000, "2.5万", "25k"},  {99999, "10万", "100k"},    {-1234, "-1,234", "-1,234"},
               {-123, "-123", "-123"},   {-12345, "-1.2万", "-12.3k"}};
  for (const auto& k : cases) {
    SetLang("zh");
    EXPECT_EQ(fmtCount(k.n), k.zh) << k.n;
    SetLang("en");
    EXPECT_EQ(fmtCount(k.n), k.en) << k.n;
  }
  EXPECT_EQ(trimZero(2.0), "2");
  EXPECT_EQ(trimZero(2.04), "2");
  EXPECT_EQ(trimZero(2.06), "2.1");
}

class StatsStrip : public RolesFixture {};

TEST_F(StatsStrip, CountsSaveAndRepaint) {
  Config c = loggedInConfig();
  c.ServerDevID = 1;
  makeRoles(c);
  ui->roles = oneToOne(2, 1);  // receiver page: the received strip
  pane->refreshRolesCard();
  pane->countRecv(2, 2048);
  pane->countRecv(3, 1000);  // a file: no image
  pane->countSent(2, 10);
  EXPECT_EQ(ui->cfg.Stats.RecvN, 2);
  EXPECT_EQ(ui->cfg.Stats.RecvImg, 1);
  EXPECT_EQ(ui->cfg.Stats.RecvBytes, 3048);
  EXPECT_EQ(ui->cfg.Stats.SentImg, 1);
  EXPECT_EQ(LoadConfig().Stats, ui->cfg.Stats);
  auto t = texts(pane->statsBox);
  EXPECT_EQ(t, (std::vector<std::string>{"1", "Day", "2", "Received", "1", "Images", humanSize(3048), "Data"}));

  // All devices created at 0 or before: counting starts now.
  AccountInfo info;
  info.Devices = {dev(1, "Me"), dev(2, "Two")};
  info.Devices[1].CreatedAt = -5;
  pane->ensureStatsSince(info);
  EXPECT_EQ(ui->cfg.Stats.Since,
            std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count());

  ui->roles = oneToOne(1, 2);
  ui->roles.Duplex = true;
  pane->refreshRolesCard();
  EXPECT_EQ(texts(pane->statsBox),
            (std::vector<std::string>{"1", "Day", "1", "Sent", "2", "Received", humanSize(3058), "Data"}));
}

}  // namespace
}  // namespace tandril::rolestest
