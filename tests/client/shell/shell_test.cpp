// The shell's event dispatch, texts, notices, activity log, log viewer tail, and the
// start-up tasks and quit steps, on a fake clock with recording pane hooks.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/task.h"
#include "client/core/i18n.h"
#include "client/engine/protocol.h"
#include "client/media/imagefmt.h"
#include "client/services/voice.h"
#include "client/shell/notify.h"
#include "client/shell/ui.h"
#include "tests/client/shell/ui_settle.h"
#include "tests/platform/fake_helper.h"
#include "tests/platform/scoped_env.h"
#include "toolkit/app.h"
#include "toolkit/tray.h"

namespace tandril {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls against real time because the work it waits for runs on other threads, whatever the fake
// clock says. Many predicates call RunPending themselves, so the waiting test thread also plays
// the GUI thread. The last call after the deadline catches a condition that came true during the
// final sleep.
bool waitUntil(const std::function<bool()>& pred, base::Duration limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Keeps an absent target list apart from an empty one: no value gives "-", an empty list gives
// "[]", and {5, 6} gives "[5,6]".
std::string ids(const std::optional<DeviceIDs>& t) {
  if (!t) return "-";
  std::string s;
  for (auto id : *t) s += (s.empty() ? "" : ",") + std::to_string(id);
  return "[" + s + "]";
}

// A UI whose notices, pane calls and activity lines are recorded.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected texts are literal English, so the language must be set before anything builds a
    // label.
    SetLang("en");
    app = std::make_unique<toolkit::App>("test.shell", clock);
    engine = NewEngine(clock);
    // This recorder sits behind the notifier's own filtering, so the list holds what would have
    // reached the desktop and not each attempt.
    notifier = std::make_shared<Notifier>(
        [this](const std::string& t, const std::string& b) { notices.push_back(t + " | " + b); }, true, clock);
    Config cfg = DefaultConfig();
    ui = std::make_shared<UI>(*app, engine, notifier, cfg);
    auto& p = ui->panes;
    // The hooks all append to one list, so comparing that list checks the order of the pane calls
    // as well as their arguments. The state arrives as a message key such as folder.sending, not
    // as translated text.
    p.xferUpsert = [this](uint64_t id, int dir, const std::string& name, int64_t total, int pct,
                          const std::string& state, const std::optional<DeviceIDs>& t) {
      calls.push_back(base::Sprintf("upsert %d %d %s %d %d %s %s", id, dir, name, total, pct, state, ids(t)));
    };
    p.xferMeta = [this](const Event& ev) { calls.push_back(base::Sprintf("meta %d", ev.ID)); };
    p.xferProgress = [this](uint64_t id, int pct, const std::string& st) {
      calls.push_back(base::Sprintf("progress %d %d %s", id, pct, st));
    };
    p.xferFinish = [this](uint64_t id, bool ok) { calls.push_back(base::Sprintf("finish %d %v", id, ok)); };
    p.xferSetResult = [this](uint64_t id, const SendResult&) { calls.push_back(base::Sprintf("result %d", id)); };
    p.addRecvHist = [this](const Event& ev) { calls.push_back(base::Sprintf("hist %d", ev.ID)); };
    p.countSent = [this](uint8_t k, int64_t b) { calls.push_back(base::Sprintf("countSent %d %d", k, b)); };
    p.countRecv = [this](uint8_t k, int64_t b) { calls.push_back(base::Sprintf("countRecv %d %d", k, b)); };
    p.scheduleTrafficRefresh = [this] { calls.push_back("traffic"); };
    p.showResultWindow = [this](const std::string& l, const SendResult&) { calls.push_back("resultWin " + l); };
    p.updateResultWindow = [this](const std::string& l, const SendResult&) { calls.push_back("updateWin " + l); };
    p.showJoinedWindow = [this](int64_t id, const std::string& n) {
      calls.push_back(base::Sprintf("joinedWin %d %s", id, n));
    };
    p.handleAuthLost = [this] { calls.push_back("authLost"); };
    p.setVoiceLocal = [this](int64_t s, int64_t r, bool on) { calls.push_back(base::Sprintf("voice %d %d %v", s, r, on)); };
  }
  // A task still running would post to the app after it has gone.
  void TearDown() override { EXPECT_TRUE(shelltest::settleUIs(*app, {ui})) << ui->runningTasks() << " tasks still running"; }

  // Activity lines as "mark|text", newest first.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : ui->logs) {
      ActivityLine l = splitActivity(e);
      // The clock part is five characters and two spaces, hence 7. A text shorter than that would
      // make substr throw.
      out.push_back(l.mark + "|" + l.text.substr(7));  // after "HH:MM  "
    }
    return out;
  }
  // Empties only what was recorded. The UI keeps its roles, settings and stored send results, and
  // tests that go on after a reset build on that.
  void reset() {
    ui->logs.clear();
    calls.clear();
    notices.clear();
    clock.Advance(1s);  // past the notifier's quiet time
  }

  base::FakeClock clock;
  std::unique_ptr<toolkit::App> app;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<UI> ui;
  std::vector<std::string> calls, notices;
};

Event ev(EventKind k) {
  Event e;
  e.Kind = k;
  return e;
}

// One UI serves the whole table, and only the recorded lists are emptied between cases. Each case
// pins the activity lines, the exact pane calls in order, and the number of notices.
TEST_F(ShellTest, ApplyTable) {
  auto comp = std::make_shared<CompressInfo>();
  // 1000000 bytes is 976.6 KB, shown as 977 KB. The 5000 bytes of the screenshot case are 0.5 % of
  // it, which the text gives as 1%.
  comp->OrigBytes = 1000000;
  comp->Why = compDone;
  struct Case {
    std::string name;
    Event e;
    std::vector<std::string> lines, calls;
    size_t notices;
  };
  std::vector<Case> cases;
  {
    Event e = ev(EvSendStart);
    e.ID = 1, e.ItemKind = KindImage, e.Bytes = 100 * 1024, e.Text = "PNG";
    cases.push_back({"small image, no route: a row too",
                     e,
                     {"up|Copied Image PNG 100 KB, sending…"},
                     {"upsert 1 0 Image PNG 102400 0 folder.sending -", "meta 1"},
                     0});
    // The case before holds its own copy of the event, so changing e here leaves it alone. 300 KB
    // is 307200 bytes, above the 262144 bytes at which the notifier starts to announce an image
    // being sent; the 100 KB image above stays silent.
    e.Bytes = 300 * 1024;
    e.Targets = {5, 6};
    cases.push_back({"routed send: row with targets and a notice",
                     e,
                     {"up|Copied Image PNG 300 KB, sending…"},
                     {"upsert 1 0 Image PNG 307200 0 folder.sending [5,6]", "meta 1"},
                     1});
  }
  {
    Event e = ev(EvSendStart);
    // A screenshot is labelled by its pixel size in both the row and the line. Only the line
    // carries the byte size, 5000 / 1024 = 4.9 shown as 5 KB, and the compression suffix.
    e.ID = 2, e.ItemKind = KindImage, e.Bytes = 5000, e.Shot = true, e.Width = 800, e.Height = 600, e.Comp = comp;
    cases.push_back({"screenshot: row, shot label and compression suffix",
                     e,
                     {"up|Screenshot · 800×600 (5 KB), sending… (original 977 KB, now 1%)"},
                     {"upsert 2 0 Screenshot · 800×600 5000 0 folder.sending -", "meta 2"},
                     0});
  }
  {
    Event e = ev(EvSendStart);
    // The line of a resend names the number of targets, here 2, in place of the size, while the
    // row gets the full target list.
    e.ID = 3, e.ItemKind = KindImage, e.Bytes = 5000, e.Resend = true, e.Targets = {7, 8};
    cases.push_back({"resend counts its targets",
                     e,
                     {"up|Resending Image to 2…"},
                     {"upsert 3 0 Image 5000 0 folder.sending [7,8]", "meta 3"},
                     0});
    // The targets {7, 8} and the size stay from the resend case. Within a batch the row alone
    // shows the file, which keeps many files from flooding the log and the desktop.
    e.Batch = true;
    e.Resend = false;
    e.ItemKind = KindFile;
    e.Text = "a/b.txt";
    cases.push_back({"batch file: row, no line, no notice",
                     e,
                     {},
                     {"upsert 3 0 a/b.txt 5000 0 folder.sending [7,8]", "meta 3"},
                     0});
  }
  {
    Event e = ev(EvSent);
    // With targets, the end of the upload is not the end of the send: the row goes to 100 and
    // waits for receipts, and no finish call is made. The 2 in countSent is the value of
    // KindImage.
    e.ID = 4, e.ItemKind = KindImage, e.Bytes = 2048, e.Targets = {9};
    cases.push_back({"routed sent waits for receipts",
                     e,
                     {},
                     {"progress 4 100 xfer.waitack", "traffic", "countSent 2 2048"},
                     0});
    // Without targets there is no receipt to wait for, so the row finishes at once, and as a
    // success, although the activity line warns that nobody got the item.
    e.Targets.clear();
    cases.push_back({"sent without a counterpart online",
                     e,
                     {"warn|Sent Image 2 KB, but no receiver is online — nobody received it"},
                     {"finish 4 true", "traffic", "countSent 2 2048"},
                     0});
  }
  {
    Event e = ev(EvRecvStart);
    e.ID = 5, e.ItemKind = KindImage, e.Bytes = 4096;
    cases.push_back({"receive start: row, line, notice",
                     e,
                     {"down|Receiving Image 4 KB…"},
                     {"upsert 5 1 Image 4096 0 folder.receiving -", "meta 5"},
                     1});
  }
  {
    Event e = ev(EvReceived);
    e.ID = 6, e.ItemKind = KindImage, e.Bytes = 4096;
    cases.push_back({"received image",
                     e,
                     {"down|Received ✓ Image 4 KB, ready to paste"},
                     {"finish 6 true", "hist 6", "traffic", "countRecv 2 4096"},
                     1});
  }
  {
    Event e = ev(EvRecvFile);
    // Two lines are written for one file. As the list is newest first, the expected "Saved to"
    // line is the one written last. The 3 in countRecv is the value of KindFile.
    e.ID = 7, e.ItemKind = KindFile, e.Bytes = 10, e.Text = "r.pdf", e.Path = "/home/u/in/r.pdf";
    cases.push_back({"received file, saved only",
                     e,
                     {"info|Saved to: /home/u/in/r.pdf", "down|Received ✓ file r.pdf (10 bytes), saved locally"},
                     {"finish 7 true", "hist 7", "traffic", "countRecv 3 10"},
                     1});
  }
  {
    Event e = ev(EvError);
    // No start event for id 8 came before, yet the finish call is still made: apply passes the id
    // on and leaves it to the pane to know its rows.
    e.ID = 8, e.Text = "boom";
    cases.push_back({"error ends its row", e, {"warn|boom"}, {"finish 8 false"}, 1});
    e = ev(EvAuthLost);
    e.Text = "unauthorized";
    cases.push_back({"lost login", e, {"warn|unauthorized"}, {"authLost"}, 1});
    e = ev(EvWarn);
    e.Text = "careful";
    cases.push_back({"warning", e, {"warn|careful"}, {}, 1});
    e = ev(EvLog);
    e.Text = "note";
    cases.push_back({"log line", e, {"info|note"}, {}, 0});
    e = ev(EvVoice);
    e.Voice = {3, 4, true};
    cases.push_back({"voice pairing", e, {}, {"voice 3 4 true"}, 0});
    // Kinds with no handling must pass through without a line, a pane call or a notice.
    e = ev(EventKind(0));
    cases.push_back({"kind 0 ignored", e, {}, {}, 0});
    e = ev(EventKind(20));
    cases.push_back({"kind 20 ignored", e, {}, {}, 0});
  }
  for (auto& c : cases) {
    reset();
    ui->apply(c.e);
    EXPECT_EQ(lines(), c.lines) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(notices.size(), c.notices) << c.name;
  }
}

TEST_F(ShellTest, RecvProgressOverwritesTheTrayStatusLine) {
  // SetUp builds no tray, so the status item is made by hand. The label gets the translated text
  // with the percentage, while the pane gets the bare key and the number.
  ui->trayStatus = std::make_shared<toolkit::MenuItem>();
  ui->trayStatus->label = "Connected";
  Event e = ev(EvRecvProgress);
  e.ID = 9, e.Percent = 42;
  ui->apply(e);
  EXPECT_EQ(ui->trayStatus->label, "Receiving 42%");
  EXPECT_EQ(calls, std::vector<std::string>{"progress 9 42 folder.receiving"});
}

TEST_F(ShellTest, RolesEventStoresThisDeviceAndHandsRolesToTheEngine) {
  // Applying the roles writes the configuration to disk, as the LoadConfig check below shows. The
  // temporary home keeps that write out of the real user's settings.
  testenv::TempHome home;
  Event e = ev(EvRoles);
  e.You = 11;
  e.Senders = {11};
  e.Receivers = {12, 13};
  ui->apply(e);
  EXPECT_EQ(ui->cfg.ServerDevID, 11);
  EXPECT_EQ(LoadConfig().ServerDevID, 11);
  EXPECT_EQ(ui->roles.SenderIDs, (DeviceIDs{11}));
  // Element 1 of the tuple holds the receivers. They must reach the engine as well as the UI,
  // because the two keep separate copies.
  EXPECT_EQ(std::get<1>(engine->Roles()), (DeviceIDs{12, 13}));

  Event pick = ev(EvPickRemembered);
  // Narrows the receivers from {12, 13} to {13} and turns the mode from ask to fixed. No account
  // information is loaded, so the line can only name the device by its number.
  pick.Targets = {13};
  ui->cfg.PickMode = "ask";
  ui->apply(pick);
  EXPECT_EQ(ui->cfg.PickMode, "fixed");
  EXPECT_EQ(ui->roles.ReceiverIDs, (DeviceIDs{13}));
  EXPECT_EQ(lines().front(), "info|Remembered: always send to #13");
}

// Devices 1 and 2 are always delivered and the third state decides the outcome: 3 / 3 when it is
// delivered, otherwise 2 / 3. The id 77 is the key under which the UI keeps the result for a
// resend.
std::shared_ptr<const SendResult> result3(bool late, bool batch, DeviceState third) {
  auto r = std::make_shared<SendResult>();
  r->ID = 77;
  r->Kind = KindImage;
  r->Late = late;
  r->Batch = batch;
  r->Results = {{1, StateDelivered, ""}, {2, StateDelivered, ""}, {3, third, ""}};
  return r;
}

TEST_F(ShellTest, DeliveryResults) {
  Event e = ev(EvSendResult);
  e.ItemKind = KindImage;
  // A partial delivery takes the full path: the row gets its result, the result window opens, a
  // notice goes out and the result is kept so that the missing device can be tried again.
  e.Result = result3(false, false, StateOffline);
  ui->apply(e);
  EXPECT_EQ(lines(), std::vector<std::string>{"warn|Image delivered to 2 / 3: #1 delivered · #2 delivered · #3 "
                                              "offline, skipped"});
  EXPECT_EQ(calls, (std::vector<std::string>{"result 77", "resultWin Image"}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("Delivered to 2 / 3 | ", 0), 0u) << notices[0];
  EXPECT_NE(notices[0].find("Click Resend in the main window for the rest"), std::string::npos);
  EXPECT_TRUE(ui->xferResult.count(77));

  reset();
  // A late receipt updates the result window instead of opening one. All three devices now have
  // the item, so the mark changes from warn to up.
  e.Result = result3(true, false, StateDelivered);
  ui->apply(e);
  EXPECT_EQ(lines(), std::vector<std::string>{"up|Late receipt: Image was delivered: #1 delivered · #2 delivered · "
                                              "#3 delivered"});
  EXPECT_EQ(calls, (std::vector<std::string>{"result 77", "updateWin Image"}));
  EXPECT_EQ(notices.size(), 1u);

  reset();
  // Even with a failed device, a batch item only gets its line and its row's result. A window and
  // a notice for each item of a batch would pile up.
  e.Result = result3(false, true, StateFailed);
  ui->apply(e);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind("warn|", 0), 0u);
  EXPECT_EQ(calls, std::vector<std::string>{"result 77"});
  EXPECT_TRUE(notices.empty());

  reset();
  // An event without a result must be ignored as a whole, without being dereferenced.
  e.Result = nullptr;
  ui->apply(e);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(ShellTest, ResendErrorsAndSuccess) {
  // Seeds the UI with a kept result in which only device 3 is missing. The resends below have
  // nothing to work from without it, and the reset that follows does not remove it.
  Event e = ev(EvSendResult);
  e.ItemKind = KindImage;
  e.Result = result3(false, false, StateOffline);
  ui->apply(e);
  reset();

  // Counts the calls that reach the operation. The expired case does not count itself, so the
  // final 2 is one full queue plus one success.
  std::atomic<int> sent{0};
  DeviceIDs asked;
  ui->ops.resend = [&](uint64_t, const DeviceIDs& d) -> base::Error {
    asked = d;
    sent++;
    return base::Error(T("engine.queuefull"));
  };
  ui->resend(77);
  // The outcome may arrive after resend has returned, so the test pumps the app until a line
  // appears and only then reads what was asked for.
  ASSERT_TRUE(waitUntil([&] {
    app->RunPending();
    return !ui->logs.empty();
  }));
  // Only the device that did not get the item is asked again, not the two that already have it.
  EXPECT_EQ(asked, DeviceIDs{3});
  EXPECT_EQ(lines()[0], "warn|" + T("engine.queuefull"));
  EXPECT_EQ(notices.size(), 1u);
  // A failed resend keeps the stored result, so the user can try once more.
  EXPECT_TRUE(ui->xferResult.count(77));

  // The engine's expired record is told in the user's words.
  reset();
  ui->ops.resend = [&](uint64_t, const DeviceIDs&) -> base::Error { return errResendExpired; };
  ui->resend(77);
  ASSERT_TRUE(waitUntil([&] {
    app->RunPending();
    return !ui->logs.empty();
  }));
  EXPECT_EQ(lines()[0], "warn|" + T("resend.expired"));

  reset();
  bool finished = true;
  // The pane reports the old row as finished, so a successful resend takes it away. The stored
  // result goes as well, which is why the second resend(77) below never reaches the operation.
  ui->panes.xferFinished = [&](uint64_t) { return finished; };
  ui->panes.xferRemove = [&](uint64_t id) { calls.push_back(base::Sprintf("remove %d", id)); };
  ui->ops.resend = [&](uint64_t, const DeviceIDs&) -> base::Error {
    sent++;
    return {};
  };
  ui->resend(77);
  ASSERT_TRUE(waitUntil([&] {
    app->RunPending();
    return !ui->xferResult.count(77);
  }));
  EXPECT_EQ(calls, std::vector<std::string>{"remove 77"});
  ui->resend(77);  // nothing kept any more
  app->RunPending();
  EXPECT_EQ(sent.load(), 2);
}

// The program's engine operations: the tray's recent items with their wall-clock times,
// newest first; copying again only what the engine still has; nothing once it is gone.
TEST_F(ShellTest, EngineOpsListRecentItemsAndCopyAgainOnlyWhatIsKept) {
  auto item = [&](uint64_t id, uint8_t kind, const std::string& name, bool sent) {
    RecentItem it;
    it.ID = id;
    it.Kind = kind;
    it.Name = name;
    it.Sent = sent;
    // The engine stamps items with the monotonic clock while the list shows wall-clock times. Item
    // 1 is stored at 0 s, item 2 at 90 s, and the list is read at 120 s, so their ages must come
    // out as 120 s and 30 s.
    it.At = clock.Now();
    it.data = std::make_shared<const base::Bytes>(base::Bytes{1, 2, 3});
    engine->rememberRecent(std::move(it));
  };
  item(1, KindImage, "PNG", true);
  clock.Advance(90s);
  item(2, KindFile, "a.txt", false);
  clock.Advance(30s);
  EngineOps ops = engineOps(engine);
  ASSERT_TRUE(ops.recent && ops.recopy && ops.resend);
  auto items = ops.recent();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::tuple(items[0].ID, items[0].Kind, items[0].Name, items[0].Sent),
            std::tuple(uint64_t(2), KindFile, std::string("a.txt"), false));
  EXPECT_EQ(std::tuple(items[1].ID, items[1].Kind, items[1].Name, items[1].Sent),
            std::tuple(uint64_t(1), KindImage, std::string("PNG"), true));
  EXPECT_EQ(clock.WallNow() - items[0].At, 30s);
  EXPECT_EQ(clock.WallNow() - items[1].At, 120s);
  EXPECT_FALSE(ops.recopy(7));  // no such item
  EXPECT_FALSE(ops.recopy(1));  // no clipboard before the engine's first start
  // Nothing was sent under id 1, so the engine has no record to repeat and answers with the
  // expired error.
  EXPECT_TRUE(isResendExpired(ops.resend(1, {3})));

  // The UI was handed the engine too, so both pointers must go before the engine can end. The
  // operations stay callable after that: an empty list, false, and a "not running" error.
  engine.reset();
  ui.reset();
  EXPECT_TRUE(ops.recent().empty());
  EXPECT_FALSE(ops.recopy(1));
  EXPECT_EQ(ops.resend(1, {3}).Text(), T("folder.notrunning"));
}

TEST_F(ShellTest, DeviceJoinedReactsEvenWhenTheRefreshDoesNotRun) {
  // This device is number 5 and the account's sender, the role in which a newly joined device
  // calls for a reaction.
  ui->cfg.ServerDevID = 5;
  ui->roles.SenderIDs = {5};
  ui->roles.ReceiverIDs = {6};
  ui->started = true;
  // Another refresh is running: the follow-up is never called.
  ui->panes.refreshAccountInfoThen = [](bool, std::function<void()>) { return false; };
  ui->onDeviceJoined(9);
  ASSERT_TRUE(waitUntil([&] {
    app->RunPending();
    return !calls.empty();
  }, 2s)) << "no reaction";
  EXPECT_EQ(calls, std::vector<std::string>{"joinedWin 9 #9"});
  EXPECT_EQ(lines(), std::vector<std::string>{"info|New PC #9 was added as a receiver"});
  EXPECT_EQ(notices.size(), 1u);

  // A receiver of an account that has a sender does nothing.
  reset();
  // Now this device is only a receiver and device 4 is the sender.
  ui->roles.SenderIDs = {4};
  ui->roles.ReceiverIDs = {5};
  ui->onDeviceJoined(9);
  // An absence cannot be waited for, so a short real pause gives a wrong reaction time to show up
  // before the check.
  std::this_thread::sleep_for(50ms);
  app->RunPending();
  EXPECT_TRUE(calls.empty());
}

TEST_F(ShellTest, DeviceJoinedAfterASuccessfulRefreshReactsOnce) {
  ui->started = true;
  ui->panes.refreshAccountInfoThen = [this](bool, std::function<void()> then) {
    auto info = std::make_shared<AccountInfo>();
    info->Devices.push_back(DeviceInfo{});
    info->Devices.back().ID = 9;
    info->Devices.back().Name = "Laptop";
    // The account information is stored before the follow-up runs, so the reaction finds the name
    // Laptop. The follow-up is captured by value because it runs after this hook has returned.
    app->RunOnMain([this, info, then] {
      ui->acctInfo = info;
      then();
    });
    return true;
  };
  ui->onDeviceJoined(9);
  ASSERT_TRUE(waitUntil([&] {
    app->RunPending();
    return !calls.empty();
  }));
  // A second reaction, from a fallback on top of the follow-up, would arrive late. The pause lets
  // it appear, and the exact comparison below would then fail.
  std::this_thread::sleep_for(50ms);
  app->RunPending();
  EXPECT_EQ(calls, std::vector<std::string>{"joinedWin 9 Laptop"});
}

TEST_F(ShellTest, UpdateCheckRunsOnTheGuiThread) {
  std::vector<std::thread::id> where;
  ui->panes.checkUpdate = [&](bool manual) {
    EXPECT_FALSE(manual);
    where.push_back(std::this_thread::get_id());
  };
  auto stop = base::Context::WithCancel(base::Context::Background());
  base::Task loop("test", [&] { ui->updateLoop(stop); });
  // Waits until the loop is asleep on the fake clock. Advancing earlier could pass the moment
  // before the loop has set its timer, and the loop would then sleep on.
  ASSERT_TRUE(clock.BlockUntil(1));
  // The first check is due after 30 s: nothing may happen at 29 s, and one more second sets it
  // off.
  clock.Advance(29s);
  app->RunPending();
  EXPECT_TRUE(where.empty());
  clock.Advance(1s);
  ASSERT_TRUE(clock.BlockUntil(1));
  // A check on the loop's task would have landed here without the GUI thread running.
  ASSERT_TRUE(waitUntil([&] {
    app->RunPending();
    return !where.empty();
  }, 2s));
  EXPECT_EQ(where, std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_TRUE(ui->lastUpdateCheck.has_value());

  // The loop keeps running with checks switched off. After another 30 minutes of fake time the
  // count must still be 1.
  ui->checkUpdates = false;
  clock.Advance(30min);
  ASSERT_TRUE(clock.BlockUntil(1));
  app->RunPending();
  EXPECT_EQ(where.size(), 1u);
  // The loop sleeps on a clock that no longer moves, so it has to be cancelled before Join, or
  // Join would wait for ever.
  stop.Cancel();
  loop.Join();
}

TEST_F(ShellTest, QuitEndsTheVoiceHelperAtOnce) {
  testenv::TempHome home;
  home.env().Set("FAKE_HELPER_MODE", "stubborn");
  const fs::path bin = home.root() / "bin";
  // A name of its own keeps voiceRunning from taking a helper of another test run for this one.
  const std::string name = testhelper::UniqueName("voicehelper");
  testhelper::CopyFakeHelper(bin, name);
  // The helper's process control gets a separate clock that never advances. Timeouts measured on
  // it cannot fire, so if the helper ends, the quit itself ended it.
  base::FakeClock voiceClock;
  VoiceEnv env;
  env.clock = &voiceClock;
  env.selfExe = [bin]() -> base::Result<fs::path> { return bin / "tandril"; };
  env.helperName = name;
  env.logPath = [l = home.root() / "voice.log"] { return l; };
  voiceProc vp(env);
  ASSERT_FALSE(vp.apply("send", std::string(64, 'a'), [](base::Duration) {}));
  ASSERT_TRUE(waitUntil([&] { return voiceRunning(env); }));
  ui->voice = &vp;

  std::atomic<bool> done{false};
  // The quit steps wait on the fixture's clock, which this thread has to move, so they run on a
  // task while the clock goes forward in 100 ms steps.
  base::Task quit("test", [&] {
    ui->quitSteps();
    done = true;
  });
  ASSERT_TRUE(clock.AdvanceUntil([&] { return done.load(); }, 100ms, 5s));
  quit.Join();
  // The helper's own 2 s kill never comes: the voice clock does not move.
  EXPECT_TRUE(waitUntil([&] { return !voiceRunning(env); }, 3s)) << "the voice helper outlived the quit";
}

TEST_F(ShellTest, DiagnosticsExportRunsOffTheGuiThread) {
  std::thread::id where;
  // The export sets the thread id first and this flag second. Once the flag reads true, the id has
  // been written and can be compared.
  std::atomic<bool> ran{false};
  ui->exportFn = [&]() -> base::Result<fs::path> {
    where = std::this_thread::get_id();
    ran = true;
    return base::Error("disk full");
  };
  ui->exportDiagnostics();
  ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
  EXPECT_NE(where, std::this_thread::get_id());
  // Handles what the failed export has posted back to the GUI thread by now.
  app->RunPending();
}

// A resend repeats a send the statistics counted already.
TEST_F(ShellTest, AResendIsNotCountedAsANewSend) {
  int counted = 0;
  ui->panes.countSent = [&](uint8_t, int64_t) { counted++; };
  Event start;
  start.Kind = EvSendStart;
  start.ID = 9;
  start.ItemKind = KindImage;
  start.Bytes = 4096;
  start.Targets = {6};
  start.Resend = true;
  ui->apply(start);
  Event sent = start;
  sent.Kind = EvSent;
  // The sent event itself does not say that it belongs to a resend, so the UI must remember that
  // from the start event with the same id. The mark serves one sent event only: id 9 is skipped
  // here and counted the next time.
  sent.Resend = false;
  ui->apply(sent);
  EXPECT_EQ(counted, 0);
  sent.ID = 10;
  ui->apply(sent);
  EXPECT_EQ(counted, 1);
  // The same id again (not a resend any more) counts.
  sent.ID = 9;
  ui->apply(sent);
  EXPECT_EQ(counted, 2);
}

TEST(HumanSize, Table) {
  SetLang("en");
  struct {
    int64_t n;
    // The unit changes at 1000 of the smaller one, not at 1024. 1023999 bytes round to 1000 KB and
    // one byte more gives 1.0 MB; 1048576000 bytes are 1000 MB and so read 0.98 GB. Negative
    // values stay in bytes.
    const char* want;
  } cases[] = {{0, "0 bytes"},        {1023, "1023 bytes"},       {1024, "1 KB"},
               {2000, "2 KB"},        {1023999, "1000 KB"},       {1024000, "1.0 MB"},
               {1048575999, "1000.0 MB"}, {1048576000, "0.98 GB"}, {-5, "-5 bytes"}};
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

TEST(CompLogSuffix, Table) {
  SetLang("en");
  struct {
    int64_t bytes, orig;
    compWhy why;
    bool comp;
    const char* want;
  } cases[] = {{5000, 1000000, compDone, true, " (original 977 KB, now 1%)"},
               {500000, 1000000, compDone, true, " (original 977 KB, now 50%)"},
               {500, 0, compDone, true, " (original 0 bytes, now 100%)"},
               {500, -3, compDone, true, " (original -3 bytes, now 100%)"},
               {500, 1000, compNoGain, true, ""},
               {500, 1000, compDone, false, ""}};
  for (const auto& c : cases) {
    Event e;
    e.Bytes = c.bytes;
    if (c.comp) {
      auto ci = std::make_shared<CompressInfo>();
      ci->OrigBytes = c.orig;
      ci->Why = c.why;
      e.Comp = ci;
    }
    EXPECT_EQ(compLogSuffix(e), c.want) << c.bytes << " of " << c.orig;
  }
}

TEST(DeviceStateText, Table) {
  SetLang("en");
  struct {
    DeviceState st;
    const char* err;
    const char* want;
  } cases[] = {{StateDelivered, "save", "delivered"},
               {StateOffline, "", "offline, skipped"},
               {StateUnconfirmed, "", "unconfirmed (no receipt)"},
               {StateFailed, "save", "couldn't be saved there"},
               {StateFailed, "digest", "couldn't be decrypted there (different password?)"},
               {StateFailed, "decrypt", "couldn't be decrypted there (different password?)"},
               {StateFailed, "notext", "text isn't accepted there"},
               {StateFailed, "paused", "paused on that PC"},
               {StateFailed, "ignored", "not receiving there"},
               {StateFailed, "weird", "failed"},
               {DeviceState(9), "", "failed"}};
  for (const auto& c : cases) EXPECT_EQ(deviceStateText({1, c.st, c.err}), c.want) << int(c.st) << c.err;
}

// A clock that stands near the start of the monotonic clock, as on a freshly booted machine.
class EarlyClock : public base::Clock {
 public:
  base::TimePoint Now() const override { return base::TimePoint{} + at; }
  base::WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  // Returns no timer, so this clock suits only code that reads the time and sets no timers.
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration, std::function<void()>) override { return nullptr; }
  // Less than the notifier's quiet time. If "nothing shown yet" were stored as time zero, the
  // first notice would look like one that follows too soon and be dropped.
  base::Duration at = 100ms;
};

TEST(NotifierTiming, QuietTimeImportantAndSwitchedOff) {
  base::FakeClock clock;
  std::vector<std::string> shown;
  Notifier n([&](const std::string& t, const std::string&) { shown.push_back(t); }, true, clock);
  // On a common scale a is at 0 ms, b at 300, c at 800, d at 900 and e at 1400. The dropped b does
  // not restart the quiet time, or c would come only 500 ms after it. The important d ignores the
  // quiet time but starts it anew, which drops e.
  n.push("a", "");
  clock.Advance(300ms);
  n.push("b", "");  // dropped
  clock.Advance(500ms);
  n.push("c", "");  // 800 ms after a
  clock.Advance(100ms);
  n.pushImportant("d", "");
  clock.Advance(500ms);
  n.push("e", "");  // 500 ms after the important one: dropped
  EXPECT_EQ(shown, (std::vector<std::string>{"a", "c", "d"}));

  n.SetEnabled(false);
  clock.Advance(1s);
  n.pushImportant("f", "");
  n.SetEnabled(true);
  n.push("g", "");  // `last` did not move while off
  EXPECT_EQ(shown.back(), "g");
}

// A notice the desktop did not take goes to the window when it is important; ordinary ones
// and notices the user switched off do not.
TEST(NotifierUnshown, OnlyImportantNoticesTheDesktopRefused) {
  SetLang("en");
  base::FakeClock clock;
  bool desktopTakes = false;
  std::vector<std::string> unshown;
  Notifier n(
      Notifier::reportsFailures{},
      [&](const std::string&, const std::string&, std::function<void()> failed) {
        // The callback can be empty, so it is tested before the call.
        if (!desktopTakes && failed) failed();
      },
      true, clock);
  n.SetUnshown([&](const Notice& x) { unshown.push_back(x.title() + " | " + x.body()); });
  n.push("ordinary", "x");
  clock.Advance(1s);
  n.Warn("\"clip.mov\" (200.0MB) exceeds the 128MB limit");
  desktopTakes = true;
  clock.Advance(1s);
  n.Error("shown on the desktop");
  desktopTakes = false;
  // With notices switched off nothing is offered to the desktop, so no refusal happens and the
  // window stays quiet too.
  n.SetEnabled(false);
  n.Error("switched off");
  EXPECT_EQ(unshown, (std::vector<std::string>{"Something wasn't sent | \"clip.mov\" (200.0MB) exceeds the 128MB limit"}));
}

TEST(NotifierTiming, FirstNoticeOnAClockNearZero) {
  EarlyClock clock;
  std::vector<std::string> shown;
  Notifier n([&](const std::string& t, const std::string&) { shown.push_back(t); }, true, clock);
  n.push("first", "");
  EXPECT_EQ(shown, std::vector<std::string>{"first"});
}

TEST(NotifierTexts, SendingSendDoneAndResults) {
  SetLang("en");
  base::FakeClock clock;
  std::vector<std::string> shown;
  Notifier n([&](const std::string& t, const std::string& b) { shown.push_back(t + " | " + b); }, true, clock);
  // 262144 is 256 * 1024: one byte less stays silent, the exact value is announced.
  n.Sending(KindImage, 262143, 2);
  EXPECT_TRUE(shown.empty());
  n.Sending(KindImage, 262144, 2);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Sending Image to 2… | 256 KB");
  clock.Advance(1s);
  // A finished image gives no notice, a finished file does. The file's notice follows with no time
  // between, so the silent call must not start the quiet time.
  n.SendDone(KindImage, 10);
  EXPECT_EQ(shown.size(), 1u);
  n.SendDone(KindFile, 10);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], "Sent ✓ | File 10 bytes synced to your other devices");
  clock.Advance(1s);
  SendResult r;
  // One of three devices is missing, so the hint about Resend is added below the device lines.
  r.Results = {{1, StateDelivered, ""}, {2, StateDelivered, ""}, {3, StateOffline, ""}};
  n.SendResult(r, {"A delivered", "B delivered", "C offline, skipped"});
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2],
            "Delivered to 2 / 3 | A delivered\nB delivered\nC offline, skipped\nClick Resend in the main window for "
            "the rest");
}

TEST(ActivityLog, KeepsTheNewest200) {
  base::FakeClock clock;
  toolkit::App app("test.activity", clock);
  UI ui(app, NewEngine(clock), std::make_shared<Notifier>(nullptr, false, clock), DefaultConfig());
  // 201 entries against a limit of 200 push out only the first, leaving 2 at the back. Odd numbers
  // get the mark "up", so 201 at the front has it; even ones get the unknown mark "odd".
  for (int i = 1; i <= 201; i++) ui.pushMarked(i % 2 ? "up" : "odd", std::to_string(i));
  ASSERT_EQ(ui.logs.size(), 200u);
  EXPECT_NE(ui.logs.front().find("  201"), std::string::npos);
  EXPECT_NE(ui.logs.back().find("  2"), std::string::npos);
  ActivityLine l = splitActivity(ui.logs.front());
  EXPECT_EQ(l.mark, "up");
  // "HH:MM  201" is 5 + 2 + 3 = 10 characters.
  ASSERT_EQ(l.text.size(), 10u);
  EXPECT_EQ(l.text[2], ':');
  // A line without a separator is taken whole as text, with the mark info.
  EXPECT_EQ(splitActivity("no separator").mark, "info");
  EXPECT_EQ(splitActivity("no separator").text, "no separator");
  // An unknown mark falls back to the placeholder colour.
  EXPECT_EQ(markIcon("odd").colorName, "placeholder");
  EXPECT_EQ(markIcon("warn").colorName, "error");
}

class LogTailTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& text) {
    const fs::path p = home.root() / "tandril.log";
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned. Each call replaces the earlier content, and binary mode keeps the byte
    // counts exact.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string numbered(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += "line " + std::to_string(i) + "\n";
    return s;
  }
  testenv::TempHome home;
};

TEST_F(LogTailTest, EmptyMissingAndShortFiles) {
  EXPECT_EQ(readLogTail(home.root() / "none.log").state, LogTail::Missing);
  EXPECT_EQ(readLogTail(write("")).state, LogTail::Empty);
  // A file of nothing but line breaks counts as empty, and blank lines at the end of a real log
  // are neither shown nor counted.
  EXPECT_EQ(readLogTail(write("\n\n\n")).state, LogTail::Empty);
  LogTail t = readLogTail(write(numbered(1, 12) + "\n\n\n"));
  EXPECT_EQ(t.state, LogTail::Lines);
  EXPECT_EQ(t.lines, 12u);
  // The returned text has no final line break, so one is added before comparing with numbered,
  // which ends each line with one.
  EXPECT_EQ(t.text + "\n", numbered(1, 12));
}

TEST_F(LogTailTest, ThousandLinesShowTheLast300) {
  LogTail t = readLogTail(write(numbered(1, 1000)));
  EXPECT_EQ(t.lines, 300u);
  EXPECT_EQ(t.text + "\n", numbered(701, 1000));
}

TEST_F(LogTailTest, ReadsOnlyTheCappedEndInWholeLines) {
  // "line 991\n" ... "line 1000\n" are 91 bytes, "line 990\n" 9 more: a cap of 95 starts
  // inside line 990, one of 100 at its start.
  const fs::path p = write(numbered(1, 1000));
  // The cap leaves "990\n", 4 bytes of a cut line, which is dropped, so 10 lines remain. With 100
  // bytes the read also starts inside the file but on a line's first byte, and that line must be
  // kept.
  LogTail t = readLogTail(p, 300, 95);
  EXPECT_EQ(t.state, LogTail::Lines);
  EXPECT_EQ(t.text + "\n", numbered(991, 1000));
  EXPECT_EQ(t.lines, 10u);
  EXPECT_EQ(readLogTail(p, 300, 100).text + "\n", numbered(990, 1000));
}

}  // namespace
}  // namespace tandril
