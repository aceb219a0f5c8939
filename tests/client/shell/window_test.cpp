// The main window's header pill, pausing on the fake clock, hiding for a screenshot, rebuilds
// and the running state, and the tray menu over states and roles.
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "client/core/crashlog.h"
#include "tests/client/shell/ui_fixture.h"
#include "toolkit/entry.h"
#include "toolkit/testing/fake_desktop.h"

namespace tandril::shelltest {
namespace {

using namespace std::chrono_literals;

// Roles of one case: senders, receivers, duplex, this device.
struct RoleSet {
  // A default RoleSet leaves both lists empty and me at 0: no device has a role. An ID absent from
  // both lists, such as 9 below, is a device that takes no part.
  DeviceIDs senders, receivers;
  bool duplex = false;
  int64_t me = 0;
};

// Tests put state straight into the engine and the UI instead of running a relay. Both helpers
// dereference ui, so make() comes first; devices() reads what roles() wrote, so roles() comes
// before it.
class WindowTest : public UIFixture {
 protected:
  // The engine and the UI each hold their own copy of the roles, so both are set here; with only
  // one set, a pill or menu line that draws on both would see two different states.
  void roles(const RoleSet& r, const std::vector<int64_t>& online) {
    engine->SetRolesDuplex(r.senders, r.receivers, r.duplex);
    engine->SetMyDevice(r.me);
    ui->cfg.ServerDevID = r.me;
    Roles x;
    x.SenderIDs = r.senders;
    x.ReceiverIDs = r.receivers;
    x.Duplex = r.duplex;
    ui->roles = x.Normalize();
    presence(online);
  }
  // IDs run from 1 to n in the order of the names, so 2 is Laptop and 3 is Phone. n may be at most
  // 6, the length of the table; 0 leaves the list empty.
  void devices(int n) {
    const char* names[] = {"Desk", "Laptop", "Phone", "Den", "Attic", "Office"};
    ui->roleOpts.clear();
    for (int i = 1; i <= n; i++) {
      deviceOpt d;
      d.ID = i;
      d.Name = names[i - 1];
      // Compares with the ID that roles() stored. Called before it, this would mark the wrong
      // device, or none.
      d.IsMe = i == ui->cfg.ServerDevID;
      // onlineIDs is guarded by onlineMu, here as in presence(). The lock is taken anew for each
      // device and held to the end of that pass.
      std::lock_guard<std::mutex> l(engine->onlineMu);
      d.Online = engine->onlineIDs.count(i) > 0;
      ui->roleOpts.push_back(d);
    }
  }
};

TEST_F(WindowTest, HeroPillTable) {
  make(loggedInConfig());
  // The three specs fix the colours and leave the words empty; w() fills the words into a copy, so
  // the shared ones stay unchanged from row to row.
  const pillSpec ok{"", "zephra.ok", "zephra.onDark", "zephra.okDot"};
  const pillSpec warn{"", "zephra.warn", "zephra.warnInk", "zephra.warnDot"};
  const pillSpec muted{"", "zephra.onDark16", "zephra.onDark", "zephra.muted"};
  auto w = [](pillSpec p, const std::string& words) {
    p.words = words;
    return p;
  };
  struct Case {
    std::string name;
    Status st;
    bool paused;
    int page;
    RoleSet r;
    std::vector<int64_t> online;
    pillSpec want;
  };
  // send and recv are the same kind of one-way setup seen from either end: me is 1, the sender, in
  // the first and 2, the receiver, in the second. In pair both sides send and receive.
  const RoleSet send{{1}, {2, 3}, false, 1}, recv{{1}, {2}, false, 2}, pair{{1}, {2}, true, 1};
  // The first row pairs a pause with StatusRetrying to show which one wins. The count in "2 can
  // receive" is of receivers that are online, here 2 and 3. The last row has me at 9, in neither
  // list, and expects an empty spec.
  const std::vector<Case> cases = {
      {"paused beats every state", StatusRetrying, true, pageSender, send, {2}, w(muted, "Paused")},
      {"off", StatusOff, false, pageSender, send, {2}, w(muted, "Not connected")},
      {"deriving", StatusDeriving, false, pageSender, send, {}, w(warn, "Connecting…")},
      {"connecting", StatusConnecting, false, pageSender, send, {}, w(warn, "Connecting…")},
      {"retrying", StatusRetrying, false, pageSender, send, {},
       {"Can't reach server", "zephra.err", "zephra.onDark", "zephra.errBg"}},
      {"sender, two of two online", StatusOnline, false, pageSender, send, {2, 3}, w(ok, "2 can receive")},
      {"sender, receivers offline", StatusWaiting, false, pageSender, send, {}, w(warn, "Picked PCs are offline")},
      {"sender without receivers", StatusOnline, false, pageSender, {{1}, {}, false, 1}, {},
       w(warn, "No receiver picked")},
      {"receiver, sender online", StatusOnline, false, pageReceiver, recv, {1}, w(ok, "Sender online")},
      {"receiver, sender offline", StatusOnline, false, pageReceiver, recv, {}, w(warn, "Sender offline")},
      {"receiver without senders", StatusOnline, false, pageReceiver, {{}, {2}, false, 2}, {},
       w(warn, "No sender yet")},
      {"duplex, partner online", StatusOnline, false, pageDuplex, pair, {2}, w(ok, "Other PC online")},
      {"duplex, partner offline", StatusWaiting, false, pageDuplex, pair, {}, w(warn, "Other PC offline")},
      {"not taking part", StatusOnline, false, pageNone, {{1}, {2}, false, 9}, {1, 2}, {}},
  };
  // The rows share one UI and one engine, so each pass sets roles, presence, pause, page and
  // status again; an input left out would carry over from the row before.
  for (const auto& c : cases) {
    roles(c.r, c.online);
    engine->SetPaused(c.paused);
    ui->pageMode = c.page;
    ui->lastStatus = c.st;
    EXPECT_EQ(ui->heroPillSpec(), c.want) << c.name;
  }
  // The header shows the pill's words and the pause button's icon follows the pause.
  roles(send, {2});
  // The table left its last state behind, so the pause is set again here. Then setStatus() is used
  // instead of writing lastStatus, because the drawn header has to change too; one of the two
  // receivers is online, hence "1 can receive".
  engine->SetPaused(false);
  ui->pageMode = pageSender;
  ui->setStatus(StatusOnline);
  EXPECT_TRUE(has(winTexts(), "1 can receive")) << ::testing::PrintToString(winTexts());
  // With no role page the pill has no words, and the old ones must leave the header instead of
  // lingering.
  ui->pageMode = pageNone;
  ui->refreshHeader();
  EXPECT_FALSE(has(winTexts(), "1 can receive"));
}

// A timed pause takes two steps to end: advancing the clock fires the timer, which posts the
// resume, and RunPending() runs it. That is why each Advance here is followed by RunPending().
TEST_F(WindowTest, PauseForAnHourResumesOnceAndUntilResumedNever) {
  make(loggedInConfig());
  ui->setPaused(true, kPauseHour);
  EXPECT_TRUE(engine->Paused());
  EXPECT_EQ(activity(), (std::vector<std::string>{"info|Sync paused for 1 hour; resumes automatically"}));
  EXPECT_NE(findItem(ui->trayMenu, "Resume sync"), nullptr);
  // Checked on both sides of the limit: still paused at 59 minutes, resumed at exactly 60.
  clock.Advance(59min);
  app->RunPending();
  EXPECT_TRUE(engine->Paused());
  clock.Advance(1min);
  app->RunPending();
  EXPECT_FALSE(engine->Paused());
  // New lines go in at the front of the log, so front() is the latest one.
  EXPECT_EQ(activity().front(), "info|Sync resumed");
  EXPECT_NE(findItem(ui->trayMenu, "Pause sync"), nullptr);
  // Three more hours must add nothing: the log keeps its two lines, one for the pause and one for
  // the resume.
  clock.Advance(3h);
  app->RunPending();
  EXPECT_EQ(activity().size(), 2u);

  // Until resumed: no timer at all.
  ui->logs.clear();
  // An empty duration means a pause without an end, so even 48 hours do not lift it.
  ui->setPaused(true, {});
  clock.Advance(48h);
  app->RunPending();
  EXPECT_TRUE(engine->Paused());
  EXPECT_EQ(activity(), (std::vector<std::string>{"info|Sync paused until you resume"}));

  // Resumed by hand after 10 minutes: the hour's timer never adds a second line.
  ui->setPaused(false, {});
  ui->setPaused(true, kPauseHour);
  clock.Advance(10min);
  // The hour's timer would be due 50 minutes from here. The log is cleared after the manual
  // resume, so a single line from that timer would show up in the check below.
  ui->togglePause();
  ui->logs.clear();
  clock.Advance(2h);
  app->RunPending();
  EXPECT_FALSE(engine->Paused());
  EXPECT_TRUE(ui->logs.empty());

  // 90 minutes read as 1 hour; a second timed pause replaces the first.
  ui->setPaused(true, 90min);
  // The text counts whole hours, so 90 minutes is cut down to 1.
  EXPECT_EQ(activity().front(), "info|Sync paused for 1 hour; resumes automatically");
  // The second pause starts at minute 30 and lasts 60, so it is due at minute 90: still paused at
  // 89, resumed at 90.
  clock.Advance(30min);
  ui->setPaused(true, kPauseHour);
  clock.Advance(59min);
  app->RunPending();
  EXPECT_TRUE(engine->Paused());
  clock.Advance(1min);
  app->RunPending();
  EXPECT_FALSE(engine->Paused());
}

// Stopping the timer is not enough once it has fired, since its resume already sits in the GUI
// queue. That task has to notice, when it runs, that the pause it belonged to has been replaced.
TEST_F(WindowTest, AResumeAlreadyPostedDoesNotEndANewerPause) {
  make(loggedInConfig());
  ui->setPaused(true, kPauseHour);
  clock.Advance(kPauseHour);  // the resume is posted, not yet run
  ui->setPaused(true, {});    // the user pauses until resumed before it runs
  app->RunPending();
  EXPECT_TRUE(engine->Paused());
}

// Once the loop has started, hideForSnip() blocks its caller until the GUI thread has answered.
// The test therefore calls it from a second thread and plays the GUI thread itself through
// RunPending().
TEST_F(WindowTest, HideForSnip) {
  make(loggedInConfig());
  // Before the loop has started nothing is hidden and nothing waits.
  ui->showWindow();
  // Called on the test's own thread, which is also the one that runs the queue: if it waited here,
  // nothing could ever wake it.
  auto restore = ui->hideForSnip();
  EXPECT_TRUE(ui->winShown);
  restore();
  app->RunPending();

  ui->started = true;
  // Shown: hidden on the GUI thread, 150 ms, and the restore shows it again.
  std::atomic<bool> done{false};
  // Written by the thread and read after join(), which orders the two; done is atomic because it
  // is polled while the thread still runs.
  std::function<void()> back;
  std::thread t([&] {
    back = ui->hideForSnip();
    done = true;
  });
  // Waits until the thread is blocked on the fake clock. The test counts on the hide being queued
  // by then, so that the single RunPending() below finds it.
  ASSERT_TRUE(clock.BlockUntil(1));  // the 1 s limit
  app->RunPending();
  EXPECT_FALSE(ui->winShown);
  // The pause of 150 ms after hiding passes in fake time, in steps of 50 ms, until the call has
  // returned.
  ASSERT_TRUE(clock.AdvanceUntil([&] { return done.load(); }, 50ms, 1s));
  t.join();
  // The restore may go through the GUI queue, so the window is checked after RunPending().
  back();
  app->RunPending();
  EXPECT_TRUE(ui->winShown);

  // Hidden: answers at once, restores nothing.
  ui->hideWindow();
  done = false;
  std::thread t2([&] {
    back = ui->hideForSnip();
    done = true;
  });
  ASSERT_TRUE(clock.BlockUntil(1));
  app->RunPending();
  // Joined without moving the clock: with a window already hidden there must be no 150 ms pause,
  // which on a fake clock would never end.
  t2.join();
  back();
  app->RunPending();
  EXPECT_FALSE(ui->winShown);
}

TEST_F(WindowTest, HideForSnipGivesUpWhenTheLoopIsGone) {
  make(loggedInConfig());
  ui->started = true;
  ui->showWindow();
  // Shared with the detached thread by value, so the flag still exists if the test gives up and
  // returns before the thread does.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread is detached, since a join would hang the test if the call never returned. The weak
  // pointer lets it skip the call when the UI has already gone.
  auto weak = std::weak_ptr<UI>(ui);
  // Nothing runs the GUI queue any more.
  std::thread([done, weak] {
    // The locked pointer keeps the UI alive for the length of the call.
    if (auto u = weak.lock()) (void)u->hideForSnip();
    *done = true;
  }).detach();
  // The thread has to be waiting before the clock moves. An advance made earlier would not count
  // towards its limit, and the call would then wait for good.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(kSnipHideLimit);
  // The thread finishes in real time, so this polls in real time: 500 rounds of 5 ms, about 2.5
  // seconds at most.
  for (int i = 0; i < 500 && !*done; i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(*done) << "hideForSnip still waits for the GUI thread";
  // The hide that arrives late does not hide the window behind the screenshot's back.
  app->RunPending();
  EXPECT_TRUE(ui->winShown);
}

// A rebuild, as after a language switch, must not lose what the user has typed but not yet saved.
TEST_F(WindowTest, RebuildKeepsTypedTextsAndRunningStateFollows) {
  make(loggedInConfig());
  ui->serverEntry->SetText("wss://typed.example/ws");
  ui->askEntry->SetText("42");
  ui->rebuild();
  EXPECT_EQ(ui->serverEntry->GetText(), "wss://typed.example/ws");
  EXPECT_EQ(ui->askEntry->GetText(), "42");
  int cleared = 0;
  std::vector<bool> send;
  // The callbacks are set after the rebuild, so only calls made by setRunning() are counted.
  ui->panes.xferClear = [&] { cleared++; };
  ui->panes.setSendEnabled = [&](bool on) { send.push_back(on); };
  // Starts from a status other than off, so that the reset to StatusOff on stopping can be seen.
  ui->lastStatus = StatusOnline;
  ui->setRunning(true);
  EXPECT_TRUE(ui->serverEntry->Disabled());
  ui->setRunning(false);
  EXPECT_FALSE(ui->serverEntry->Disabled());
  EXPECT_EQ(ui->lastStatus, StatusOff);
  // Once over the start and the stop together; send records both calls in order, true then false.
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(send, (std::vector<bool>{true, false}));
}

// Whether the engine accepts the address is left open: the test checks what has to hold in either
// case, then handles both outcomes.
TEST_F(WindowTest, StartSyncSavesTheServerAndShowsARefusal) {
  Config c = DefaultConfig();
  make(c);
  ui->startSync();  // neither logged in nor a code: nothing
  EXPECT_FALSE(engine->Running());
  // A pairing code is enough to try a start without a login.
  ui->cfg.Code = "123456";
  ui->serverEntry->SetText("  not a url  ");
  ui->startSync();
  // The address is trimmed and saved before the outcome is known, so it is on disk even when the
  // start is refused.
  EXPECT_EQ(LoadConfig().ServerURL, "not a url");
  if (engine->Running()) {
    engine->Stop();
  } else {
    // Refused: an error dialog over the main window, the running state unchanged.
    EXPECT_NE(ui->win->GetCanvas().TopOverlay(), nullptr);
  }
}

// Compares the whole menu as text, so order, separators, check marks and disabled items all count,
// not just the presence of a label.
TEST_F(WindowTest, TrayMenuTable) {
  struct Case {
    std::string name;
    bool loggedIn;
    RoleSet r;
    std::vector<int64_t> online;
    int devs;
    Status st;
    bool paused;
    bool manual;
    std::vector<std::string> want;
  };
  const std::vector<std::string> tail = {"Show window", "Settings…", "---", "Quit Tandril"};
  // The two leading blanks are the indent menuLines() gives to a submenu: both choices hang under
  // "Pause sync".
  const std::vector<std::string> pause = {"Pause sync", "  1 hour", "  Until I resume"};
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> roleHead = {"-This PC"};
  // One of the three flags is true in each use, and its item gets the check mark.
  auto roleChoice = [](bool s, bool b, bool r) {
    return std::vector<std::string>{std::string(s ? "[x] " : "") + "Sender · Send only",
                                    std::string(b ? "[x] " : "") + "Both · Both ways",
                                    std::string(r ? "[x] " : "") + "Receiver · Receive only", "---"};
  };
  auto shotAndWhen = [](bool manual) {
    return std::vector<std::string>{"Screenshot & send  Ctrl+Shift+A",
                                    "---",
                                    "-When to send",
                                    std::string(manual ? "" : "[x] ") + "On copy",
                                    std::string(manual ? "[x] " : "") + "On hotkey  Ctrl+Shift+A / Ctrl+Shift+C",
                                    "---"};
  };
  // Device 1 sends to four others. With six devices listed, 1 itself is left out of the choices
  // and 6, Office, appears without a check mark.
  const RoleSet sender{{1}, {2, 3, 4, 5}, false, 1};
  // The number picked comes from the roles and the rows from the device list: the paused sender
  // has no devices listed, yet its heading still says 4. In the receiver row the first Desk is
  // this PC's configured name and the second is the name of device 1. A pause replaces the submenu
  // with a single "Resume sync".
  const std::vector<Case> cases = {
      {"pairing code, logged out",
       false, {}, {}, 0, StatusOnline, false, false,
       join({{"-Please log in first", "---", "-Recent · click to copy again", "↑ Image Beach  14:07", "---"}, pause,
             tail})},
      {"sender with four receivers among six",
       true, sender, {2, 3}, 6, StatusOnline, false, false,
       join({{"-Connected · 2 online", "-This PC Desk sends · to 4", "---"}, roleHead, roleChoice(true, false, false),
             shotAndWhen(false),
             {"-Send to · 4 picked (max 5)", "[x] Laptop", "[x] Phone", "[x] Den · offline", "[x] Attic · offline",
              "Office · offline", "---", "-Recent · click to copy again", "↑ Image Beach  14:07", "---"},
             pause, tail})},
      {"duplex pair",
       true, {{1}, {2}, true, 1}, {2}, 3, StatusWaiting, false, true,
       join({{"-Connected · Other PC online", "-This PC Desk syncs both ways with Laptop", "---"}, roleHead,
             roleChoice(false, true, false), shotAndWhen(true),
             {"-SYNC WITH", "[x] Laptop", "Phone · offline", "---", "-Recent · click to copy again",
              "↑ Image Beach  14:07", "---"},
             pause, tail})},
      {"receiver",
       true, {{1}, {2}, false, 2}, {}, 2, StatusOnline, false, false,
       join({{"-Connected · Sender offline", "-This PC Desk receives · from Desk", "---"}, roleHead,
             roleChoice(false, false, true), {"-Recent · click to copy again", "↑ Image Beach  14:07", "---"}, pause,
             tail})},
      {"paused sender",
       true, sender, {2}, 0, StatusOnline, true, false,
       join({{"-Paused", "-This PC Desk sends · to 4", "---"}, roleHead, roleChoice(true, false, false),
             shotAndWhen(false),
             {"-Send to · 4 picked (max 5)", "---", "-Recent · click to copy again", "↑ Image Beach  14:07", "---",
              "Resume sync"},
             tail})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = c.loggedIn ? loggedInConfig() : DefaultConfig();
    if (!c.loggedIn) cfg.Code = "246810";
    cfg.ManualSync = c.manual;
    // A new engine for each row, made before make() because that hands it to the UI; pause,
    // presence and roles of the row before go with the old one.
    engine = NewEngine(clock);
    make(cfg);
    roles(c.r, c.online);
    devices(c.devs);
    engine->SetPaused(c.paused);
    ui->lastStatus = c.st;
    trayRecent beach;
    beach.ID = 7;
    beach.Kind = 2;
    beach.Name = "Beach";
    beach.Sent = true;
    // tm_year counts from 1900 and tm_mon from 0, so this is 1 June 2024, 14:07 local time. With
    // tm_isdst at -1 mktime() works out summer time itself, so the menu reads 14:07 in whatever
    // zone the test runs.
    std::tm tm{};
    tm.tm_year = 124, tm.tm_mon = 5, tm.tm_mday = 1, tm.tm_hour = 14, tm.tm_min = 7, tm.tm_isdst = -1;
    beach.At = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    // Captured by value: the callback stays in the UI after this pass, when the local beach is
    // gone.
    ui->ops.recent = [beach] { return std::vector<trayRecent>{beach}; };
    // make() already built a menu, but before the roles, devices and recent items were in place,
    // so it is built again.
    ui->buildTray();
    EXPECT_EQ(menuLines(ui->trayMenu), c.want);
    EXPECT_EQ(ui->trayMenu->label, "Tandril");
    // The app's tray must hold this very menu, not one from an earlier build.
    EXPECT_EQ(app->GetTray().GetMenu(), ui->trayMenu);
  }
}

// The tray's menu is rebuilt after every transfer; its 1024 px icon is decoded and scaled once.
TEST_F(WindowTest, TrayRebuildsDecodeTheIconOnce) {
  make(loggedInConfig());
  ui->icon = appIcon(1024);
  // make() has built the tray already and may have decoded an icon, so the test counts from here.
  const int before = app->GetTray().IconDecodes();
  for (int i = 0; i < 5; i++) ui->buildTray();
  // Five builds with the new icon cost one decode: the first does it and the other four reuse the
  // result. A rebuild of the window adds none.
  EXPECT_EQ(app->GetTray().IconDecodes(), before + 1);
  ui->rebuild();
  EXPECT_EQ(app->GetTray().IconDecodes(), before + 1);
}

// With no tray host on the session bus the user would see nothing of a program that starts
// hidden: the main window stays up and the log says why.
TEST_F(WindowTest, WithoutATrayHostTheWindowShowsAtStartAndTheLogSaysWhy) {
  // Both options are off so that the test process keeps its own stderr and its own handling of
  // fatal signals.
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  Config cfg = loggedInConfig();
  applyHotkeyLabels(cfg);
  // Built by hand instead of with make(), since setUp() is the start path under test and brings up
  // the window itself.
  ui = std::make_shared<UI>(*app, engine, notifier, cfg);
  ui->desk = &app->GetTray();
  // The precondition: the bus address set by the fixture leads nowhere, so no host can be found.
  ASSERT_FALSE(ui->desk->HostRegistered());
  ui->setUp();
  ASSERT_TRUE(engine->Running());
  EXPECT_TRUE(ui->winShown);
  EXPECT_TRUE(ui->win->Visible());
  std::ifstream in(LogPath());
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("StatusNotifier"), std::string::npos) << log;
}

// A damaged settings file read at start is told once, over the window, with where its copy
// is, in either language; the window stays up for it though the program could hide.
TEST_F(WindowTest, SettingsResetAtStartAreToldOnceOverTheWindow) {
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  for (const char* lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    SetLang(lang);
    Config saved = loggedInConfig();
    saved.Lang = lang;
    saved.ServerURL = "wss://127.0.0.1:9/ws";  // nothing listens: the engine only retries
    // SaveConfig() returns an error that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(SaveConfig(saved));
    std::string text;
    {
      // The inner scope closes the file before it is written again below.
      std::ifstream in(ConfigPath(), std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Losing its last three bytes leaves the file damaged at the end while the login fields stay
    // readable. The temporary stream is closed at the end of the statement, so LoadConfig() sees
    // the shortened file in full.
    std::ofstream(ConfigPath(), std::ios::binary) << text.substr(0, text.size() - 3);
    ConfigReset reset;
    const Config cfg = LoadConfig(&reset);
    ASSERT_TRUE(cfg.LoggedIn()) << "the login was read whole";
    // Both rounds expect the same name, so a copy left by the first must not push the second
    // elsewhere.
    ASSERT_EQ(reset.badCopy, ConfigPath().string() + ".bad");
    ui = std::make_shared<UI>(*app, engine, notifier, cfg);
    ui->desk = &app->GetTray();
    // Set before setUp(), which is what shows the notice.
    ui->resetCopy = reset.badCopy;
    ui->setUp();
    EXPECT_TRUE(ui->winShown);
    auto top = ui->win->GetCanvas().TopOverlay();
    ASSERT_NE(top, nullptr) << "no notice over the window";
    const auto t = texts(top);
    // T() and Tf() look the words up in the round's language, so the same two checks serve both.
    EXPECT_TRUE(has(t, T("config.reset.title"))) << ::testing::PrintToString(t);
    EXPECT_TRUE(has(t, Tf("config.reset", reset.badCopy))) << ::testing::PrintToString(t);
    dismissDialogs(*ui->win);
    EXPECT_EQ(ui->win->GetCanvas().TopOverlay(), nullptr);
    // A null result means there is nothing left to tell; the rebuild below must not bring the
    // notice back either.
    EXPECT_EQ(ui->tellConfigReset(), nullptr) << "told once";
    ui->rebuild();
    EXPECT_EQ(ui->win->GetCanvas().TopOverlay(), nullptr);
    // The order matters: the engine stops, the tasks run out, then the window closes and the UI
    // goes. The fixture settles only the UI it still holds at the end, so this one is settled
    // here, before the next round replaces it.
    engine->Stop();
    EXPECT_TRUE(shelltest::settleUIs(*app, {ui}));
    ui->win->Close();
    ui.reset();
  }
}

TEST_F(WindowTest, TrayStatusLineOverStates) {
  struct Case {
    std::string name;
    bool loggedIn;
    Status st;
    bool paused;
    RoleSet r;
    std::string mode;
    std::vector<int64_t> online;
    std::string want, sub;
  };
  // devices() is not called here, so a peer has no name and appears as "#1". Without roles the
  // mode decides: "send" gives the line "sends · to 0", "compat" gives none. For the online sender
  // the first line counts receivers online, 1, and the second those picked, 2.
  const std::vector<Case> cases = {
      {"off", true, StatusOff, false, {}, "compat", {}, "Not connected", ""},
      {"deriving", true, StatusDeriving, false, {}, "compat", {}, "Connecting…", ""},
      {"connecting", true, StatusConnecting, false, {}, "compat", {}, "Connecting…", ""},
      {"retrying", true, StatusRetrying, false, {}, "compat", {}, "Can't reach server", ""},
      {"waiting, no receivers", true, StatusWaiting, false, {}, "compat", {},
       "Connected · waiting for the other device…", ""},
      {"online, no receivers, sending", true, StatusOnline, false, {}, "send", {}, "Connected · other device online",
       "This PC Desk sends · to 0"},
      {"online sender", true, StatusOnline, false, {{1}, {2, 3}, false, 1}, "compat", {3}, "Connected · 1 online",
       "This PC Desk sends · to 2"},
      {"paused", true, StatusOnline, true, {{1}, {2}, false, 1}, "compat", {2}, "Paused", "This PC Desk sends · to 1"},
      {"not taking part", true, StatusOnline, false, {{1}, {2}, false, 9}, "compat", {1, 2},
       "Connected · This PC not taking part", "This PC Desk is not taking part"},
      {"receiver, sender online", true, StatusOnline, false, {{1}, {2}, false, 2}, "compat", {1},
       "Connected · Sender online", "This PC Desk receives · from #1"},
      {"duplex, partner offline", true, StatusOnline, false, {{1}, {2}, true, 2}, "compat", {},
       "Connected · Other PC offline", "This PC Desk syncs both ways with #1"},
      {"pairing code while logged out", false, StatusOnline, false, {}, "compat", {}, "Please log in first", ""},
  };
  for (const auto& c : cases) {
    Config cfg = c.loggedIn ? loggedInConfig() : DefaultConfig();
    cfg.Mode = c.mode;
    if (!c.loggedIn) cfg.Code = "246810";
    engine = NewEngine(clock);
    // The engine gets the same settings as the UI, so that the mode is known to both.
    engine->SetPrefs(cfg);
    make(cfg);
    roles(c.r, c.online);
    engine->SetPaused(c.paused);
    ui->setStatus(c.st);
    EXPECT_EQ(ui->trayStatusText(), c.want) << c.name;
    // The label of the menu item must follow setStatus() without the test building the menu again.
    EXPECT_EQ(ui->trayStatus->label, c.want) << c.name;
    EXPECT_EQ(ui->traySubline(), c.sub) << c.name;
  }
}

TEST_F(WindowTest, TrayActions) {
  make(loggedInConfig());
  roles({{1}, {2}, false, 1}, {2});
  devices(3);
  std::vector<std::string> calls;
  // These callbacks only record, so the list shows both which action each menu item leads to and
  // in what order.
  ui->panes.setReceiver = [&](int64_t id) { calls.push_back("receiver " + std::to_string(id)); };
  ui->panes.onTriggerPick = [&](int i) { calls.push_back("trigger " + std::to_string(i)); };
  ui->panes.takeOver = [&] { calls.push_back("takeOver"); };
  // Atomic because the recopy reads and writes them from a task's thread. The test's own thread
  // counts as the GUI thread, and its ID is kept to prove that the recopy ran elsewhere.
  std::atomic<bool> recopied{true};
  std::atomic<int> recopies{0};
  std::atomic<bool> onGuiThread{false};
  const auto gui = std::this_thread::get_id();
  ui->ops.recent = [] {
    trayRecent t;
    t.ID = 5, t.Kind = 1, t.Name = "hello";
    return std::vector<trayRecent>{t};
  };
  ui->ops.recopy = [&](uint64_t id) {
    EXPECT_EQ(id, 5u);
    if (std::this_thread::get_id() == gui) onGuiThread = true;
    recopies++;
    return recopied.load();
  };
  // The recopy runs on a task; its log line comes back to the GUI thread.
  auto recopyDone = [&](int n) {
    for (int i = 0; i < 2000 && recopies.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 20; i++) {
      app->RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return recopies.load() == n;
  };
  ui->buildTray();
  // Looks the item up in the current menu each time, since an action may have rebuilt it. A failed
  // ASSERT leaves only this lambda, not the test.
  auto click = [&](const std::string& label) {
    auto it = findItem(ui->trayMenu, label);
    ASSERT_NE(it, nullptr) << label;
    ASSERT_TRUE(it->action) << label;
    it->action();
  };
  click("Laptop");  // already a receiver: nothing
  // Phone has ID 3 and is no receiver yet, so this records "receiver 3". The hotkey is the second
  // of the two triggers, index 1.
  click("Phone · offline");
  click("On hotkey  Ctrl+Shift+A / Ctrl+Shift+C");
  click("Sender · Send only");
  const std::string text = ui->recentLine(ui->ops.recent()[0]);
  // The line ends in a five-character time that depends on the zone, as the item has no time set.
  // It is cut off for the comparison but stays in text, which is the label to click.
  EXPECT_EQ(text.substr(0, text.size() - 5), "↓ Text “hello”  ");
  click(text);
  ASSERT_TRUE(recopyDone(1));
  EXPECT_EQ(activity(), (std::vector<std::string>{"info|Copied again: hello"}));
  // Now the recopy reports failure: it still runs, but the log must not claim a second copy.
  recopied = false;
  click(text);
  ASSERT_TRUE(recopyDone(2));
  EXPECT_FALSE(onGuiThread.load());
  EXPECT_EQ(calls, (std::vector<std::string>{"receiver 3", "trigger 1", "takeOver"}));
  EXPECT_EQ(activity(), (std::vector<std::string>{"info|Copied again: hello"}));
  // This item sits in the submenu of "Pause sync"; findItem() searches children too.
  click("1 hour");
  EXPECT_TRUE(engine->Paused());
  click("Resume sync");
  EXPECT_FALSE(engine->Paused());
  ui->hideWindow();
  click("Show window");
  EXPECT_TRUE(ui->winShown);
  click("Settings…");
  ASSERT_NE(ui->settingsWin, nullptr);
  EXPECT_EQ(ui->settingsWin->Title(), "Settings");
  // Only the flag is read; the item is not clicked.
  EXPECT_TRUE(findItem(ui->trayMenu, "Quit Tandril")->is_quit);
}

// With a tray icon to bring it back, closing hides the window.
TEST_F(WindowTest, ClosingHidesAndTheFirstTimeSavesAndTellsOnce) {
  // The fixture's bus address leads nowhere, so this test starts a session bus of its own; where
  // none can be started it is skipped, not failed.
  auto bus = toolkit::testing::PrivateSessionBus::Start();
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon: " << bus.error().Text();
  auto host = toolkit::testing::FakeTrayHost::Start();
  ASSERT_TRUE(host.ok()) << host.error().Text();
  make(loggedInConfig());
  ASSERT_FALSE(app->GetTray().Start());
  // The tray registers with the host over the bus in real time, so the wait is up to 5 real
  // seconds. Closing before that would find no tray to hide into.
  ASSERT_EQ((*host)->WaitForItem(std::chrono::milliseconds(5000)), app->GetTray().ServiceName());
  ASSERT_TRUE(ui->trayReachable());
  ui->showWindow();
  ui->win->InjectCloseRequest();
  EXPECT_FALSE(ui->winShown);
  // Read back from disk: the hint has to be saved, or the next start would tell it again.
  EXPECT_TRUE(LoadConfig().HintShown);
  EXPECT_EQ(notices.size(), 1u);
  clock.Advance(1s);
  ui->showWindow();
  ui->win->InjectCloseRequest();
  EXPECT_EQ(notices.size(), 1u);
  // Hidden is not closed: the same window has to come back when it is shown again.
  EXPECT_FALSE(ui->win->Closed());
}

// Without a tray host a hidden window could not be brought back: closing it quits in order
// (engine stopped, the toolkit's quit posted, the exit marker with the reason) instead.
TEST_F(WindowTest, WithoutATrayHostClosingQuitsInOrder) {
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  make(loggedInConfig());
  ASSERT_FALSE(ui->trayReachable());
  std::atomic<bool> ended{false};
  // Replaced by a flag, so the process lives on and the results can be checked; atomic because it
  // may be set from another thread.
  ui->forceExit = [&] { ended = true; };
  ui->showWindow();
  ui->win->InjectCloseRequest();
  EXPECT_TRUE(ui->quitting);
  // The path that hides is not taken at all: the window stays shown, no hint appears and none is
  // marked as told.
  EXPECT_TRUE(ui->winShown);
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(LoadConfig().HintShown);
  // The quit task's watchdog runs on the fake clock.
  ASSERT_TRUE(clock.AdvanceUntil([&] { return ended.load(); }, 100ms, 10s));
  EXPECT_FALSE(engine->Running());
  std::ifstream in(LogPath());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The reason is logged in Chinese although the UI language is English here.
  EXPECT_NE(log.find("关闭了主窗口(没有托盘)"), std::string::npos) << log;
}

// On a desktop without a notice service a refusal the user must see (a copied file over the
// limit, a copied folder) is shown in the main window until dismissed; the rows stay below.
TEST_F(WindowTest, WithoutANoticeServiceARefusalShowsInTheWindow) {
  auto bus = toolkit::testing::PrivateSessionBus::Start();
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon: " << bus.error().Text();
  // Replaces the fixture's recording notifier with one that uses the desktop, before the UI takes
  // it. The private bus has no notice service, so its notices fail.
  notifier = NewNotifier(*app, true);
  ui = std::make_shared<UI>(*app, engine, notifier, loggedInConfig());
  ui->desk = &app->GetTray();
  ui->setUp();
  const std::string why = Tf("engine.someskipped", 2,
                             Tf("engine.filetoobig", "film.mkv", 200.0, 128) + "; " + Tf("engine.fileisdir", "Photos"));
  for (int i = 0; i < 2; i++) {
    Event warn;
    warn.Kind = EvWarn;
    warn.Text = why;
    ui->apply(warn);
    // The failure comes back over the bus in real time, which the fake clock cannot hurry, so the
    // deadline is 10 seconds on the steady clock.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ui->unshown && std::chrono::steady_clock::now() < until) {
      app->RunPending();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ui->unshown) << "attempt " << i;
    ASSERT_TRUE(ui->noticeBox && ui->noticeBox->Visible());
    const auto t = texts(ui->noticeBox);
    EXPECT_TRUE(has(t, "Something wasn't sent")) << ::testing::PrintToString(t);
    // Dismissed with its button; the second warning goes the bus's queued way.
    std::shared_ptr<toolkit::Button> dismiss;
    std::function<void(const toolkit::ObjectPtr&)> find = [&](const toolkit::ObjectPtr& o) {
      if (auto b = std::dynamic_pointer_cast<toolkit::Button>(o)) dismiss = b;
      for (const auto& c : o->Children()) find(c);
    };
    find(ui->noticeBox);
    ASSERT_TRUE(dismiss);
    dismiss->Tapped({});
    // Dismissing must clear the kept notice as well as hide the box; otherwise the wait in the
    // second round would be satisfied by the old one.
    EXPECT_FALSE(ui->unshown);
    EXPECT_FALSE(ui->noticeBox->Visible());
  }
}

// Where the desktop has no notice service an important notice stays in the window as its keys
// and arguments: drawn in the language of the moment, and gone when its cause ends (connected
// again, a peer online, a resend on its way) or once the time a notice shows has passed.
TEST_F(WindowTest, AKeptNoticeFollowsItsCauseTheLanguageAndTheClock) {
  // This sender reports failure at once for each notice, so all of them take the path into the
  // window with no bus needed.
  notifier = std::make_shared<Notifier>(
      Notifier::reportsFailures{},
      [](const std::string&, const std::string&, std::function<void()> failed) {
        if (failed) failed();
      },
      true, clock);
  make(loggedInConfig());
  // make() does not go through setUp(), so the link from the notifier to the window is made here.
  notifier->SetUnshown([this](const Notice& n) { ui->showUnshown(n); });
  ui->showWindow();
  // Empty when there is no kept notice or the box is hidden, so the checks below need not tell the
  // two apart.
  auto shown = [&] {
    return ui->unshown && ui->noticeBox && ui->noticeBox->Visible() ? texts(ui->noticeBox) : std::vector<std::string>{};
  };
  // The event carries its key besides the finished text; the key is what lets the notice be drawn
  // again in another language.
  auto warnKey = [&](const char* key) {
    Event e;
    e.Kind = EvWarn;
    e.Key = key;
    e.Text = T(key);
    ui->apply(e);
  };
  // One target, device 2, which was offline: that gives "Delivered to 0 / 1". Marked resendable so
  // that the resend further down has something to act on.
  auto missed = [&] {
    auto r = std::make_shared<SendResult>();
    r->ID = 9;
    r->Kind = KindImage;
    r->Targets = {2};
    r->Results = {{2, StateOffline, ""}};
    r->Resendable = true;
    Event e;
    e.Kind = EvSendResult;
    e.ID = 9;
    e.ItemKind = KindImage;
    e.Result = r;
    ui->apply(e);
  };
  // For work that ends on another thread: runs the queue for up to 10 real seconds and returns
  // whether the condition was met.
  auto runGUI = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      app->RunPending();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  // An empty error means the resend was accepted.
  ui->ops.resend = [](uint64_t, const DeviceIDs&) -> base::Error { return {}; };
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::string en, zh;  // the title in each language
    std::function<void()> keeps, ends;
  };
  // Each row has a change that must leave the notice and one that must end it. Waiting ends "relay
  // out of reach", since the relay answers again, but keeps "no receiver online", which ends only
  // when a peer is online.
  const Case cases[] = {
      {"relay out of reach", [&] { warnKey("engine.cantreach"); }, "Something wasn't sent", "有内容没能发出去",
       [&] { ui->setStatus(StatusRetrying); }, [&] { ui->setStatus(StatusWaiting); }},
      {"no receiver online", [&] { warnKey("engine.nopeer"); }, "Something wasn't sent", "有内容没能发出去",
       [&] { ui->setStatus(StatusWaiting); }, [&] { ui->setStatus(StatusOnline); }},
      {"devices missed", missed, "Delivered to 0 / 1", "已送到 0 / 1 台", [&] { ui->setStatus(StatusOnline); },
       [&] {
         // The resend is finished when its old result has left xferResult; the notice has to go
         // with it.
         ui->resend(9);
         EXPECT_TRUE(runGUI([&] { return !ui->xferResult.count(9); }));
       }},
      {"no cause", [&] { notifier->Warn("\"film.mkv\" is too big"); }, "Something wasn't sent", "有内容没能发出去",
       [&] {
         // With no cause to end it, coming online changes nothing. The notice is still there one
         // second before its time is up, and the next row entry adds that last second.
         ui->setStatus(StatusOnline);
         clock.Advance(kNoticeShowFor - 1s);
         app->RunPending();
       },
       [&] {
         clock.Advance(1s);
         EXPECT_TRUE(runGUI([&] { return !ui->unshown; }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row before leaves its own status behind; starting from off keeps it from ending the new
    // notice.
    ui->setStatus(StatusOff);
    c.raise();
    ASSERT_TRUE(has(shown(), c.en)) << ::testing::PrintToString(shown());
    // A language switch rebuilds the page: the notice is drawn in the new language.
    SetLang("zh");
    ui->rebuildAll();
    EXPECT_TRUE(has(shown(), c.zh)) << ::testing::PrintToString(shown());
    EXPECT_FALSE(has(shown(), c.en));
    SetLang("en");
    ui->rebuildAll();
    // Both languages have been drawn by now, so this also shows that a rebuilt notice is still
    // tied to its cause.
    c.keeps();
    EXPECT_TRUE(has(shown(), c.en)) << "gone too soon";
    c.ends();
    EXPECT_TRUE(shown().empty()) << ::testing::PrintToString(shown());
    EXPECT_FALSE(ui->noticeBox->Visible());
  }
  // The timer of a notice taken away early does not end the next one.
  warnKey("engine.cantreach");
  // With F for kNoticeShowFor: the first notice is due at F but ends at F/2, where "later" is
  // raised and becomes due at 1.5 F. The clock then stops at F plus one second, past the first
  // timer and before the second, so "later" must still be shown.
  clock.Advance(kNoticeShowFor / 2);
  ui->setStatus(StatusWaiting);
  notifier->Warn("later");
  clock.Advance(kNoticeShowFor / 2 + 1s);
  app->RunPending();
  EXPECT_TRUE(has(shown(), "later")) << ::testing::PrintToString(shown());
}

}  // namespace
}  // namespace tandril::shelltest
