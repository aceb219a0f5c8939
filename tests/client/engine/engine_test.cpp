/*
 * Tests the engine through its public calls and its seams, the replaceable functions for
 * clipboard, collector, keeper and key derivation. Start launches a run whose tasks receive a
 * RunArgs and wait on its context; Stop cancels that context and clears the run fields. Results
 * come back through the Events queue and the Status slot, which the tests read directly. Mode
 * flags, the manual gate and the loop guards are tested without a run, with a fake clock where
 * time matters.
 */
#include "client/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/pathutf8.h"
#include "base/task.h"
#include "client/media/filesave.h"
#include "client/core/i18n.h"

namespace tandril {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 64 hex digits decode to the 32 bytes of an account key.
const std::string kKeyHex(64, 'a');

// With a token and key the run needs no derivation, and its room stays empty.
Config loggedIn() {
  Config c = DefaultConfig();
  c.Token = "token";
  c.Phone = "13800000000";
  c.E2EKey = kKeyHex;
  return c;
}

// Without a login, Start has to derive both room and key from the code.
Config withCode(const std::string& code) {
  Config c = DefaultConfig();
  c.Code = code;
  return c;
}

// A clipboard stand-in: the engine only keeps and hands on the pointer.
std::shared_ptr<Clipboard> fakeClipboard() {
  // The aliasing constructor shares ownership of the int but presents its address as a Clipboard.
  // It must not be dereferenced; it is good for comparing identity and lifetime.
  auto holder = std::make_shared<int>(0);
  return std::shared_ptr<Clipboard>(holder, reinterpret_cast<Clipboard*>(holder.get()));
}

// Takes what is queued now and does not wait, so anything still to be emitted by another task is
// missed.
std::vector<Event> drain(Engine& e) {
  std::vector<Event> out;
  while (auto ev = e.Events.TryPop()) out.push_back(std::move(*ev));
  return out;
}

// A gate a test opens once.
class Latch {
 public:
  void Open() {
    // Changing the flag under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(m_);
    // Returns the flag's value, so a timeout gives false instead of hanging the test.
    return cv_.wait_for(l, d, [&] { return open_; });
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits in real time for a condition set by an engine task.
bool eventually(const std::function<bool()>& pred) {
  // At most 1000 sleeps of 5 ms, about five seconds, then one last check after the final sleep.
  for (int i = 0; i < 1000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return pred();
}

// ---- modes ----

TEST(EngineModes, EffectiveModeAndDerivedFlags) {
  struct Case {
    const char* name;
    DeviceIDs senders, receivers;
    bool duplex;
    int64_t me;
    std::string cfgMode;
    bool paused;
    std::string mode;
    bool sendOff, recvOff, notPart, manual;
  };
  // Known roles override the configured mode: device 5 as sole sender with no receivers becomes
  // "both" although "compat" is configured. With no roles or no own id the configuration decides,
  // and a value such as "none" or "BOTH" falls back to "compat". Pausing switches both directions
  // off but leaves the mode as it is.
  const std::vector<Case> cases = {
      {"no roles", {}, {}, false, 5, "compat", false, "compat", false, false, false, true},
      {"no roles, paused", {}, {}, false, 5, "compat", true, "compat", true, true, false, true},
      {"own id unknown", {1}, {2}, false, 0, "recv", false, "recv", true, false, false, false},
      {"only sender, no receivers", {5}, {}, false, 5, "compat", false, "both", false, false, false, true},
      {"duplex sender", {5}, {6}, true, 5, "compat", false, "both", false, false, false, true},
      {"duplex receiver", {6}, {5}, true, 5, "compat", false, "both", false, false, false, true},
      {"sender", {5}, {6, 7}, false, 5, "compat", false, "send", false, true, false, true},
      {"receiver", {6}, {5}, false, 5, "compat", false, "recv", true, false, false, false},
      {"not taking part", {6}, {7}, false, 5, "both", false, "none", true, false, true, false},
      {"not taking part, paused", {6}, {7}, false, 5, "both", true, "none", true, true, true, false},
      {"both, paused", {5}, {}, false, 5, "compat", true, "both", true, true, false, true},
      {"configured both", {}, {}, false, 0, "both", false, "both", false, false, false, true},
      {"configured none", {}, {}, false, 0, "none", false, "compat", false, false, false, true},
      {"configured in capitals", {}, {}, false, 0, "BOTH", false, "compat", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewEngine();
    Config cfg = DefaultConfig();
    cfg.Mode = c.cfgMode;
    // Set for every case, so the manual column shows the mode's effect alone: it is off for "recv"
    // and "none", which have nothing to send.
    cfg.ManualSync = true;
    e->SetPrefs(cfg);
    e->SetRolesDuplex(c.senders, c.receivers, c.duplex);
    e->SetMyDevice(c.me);
    e->SetPaused(c.paused);
    EXPECT_EQ(e->effectiveMode(), c.mode);
    EXPECT_EQ(e->SelfRole(), c.mode);
    EXPECT_EQ(e->sendOff.load(), c.sendOff);
    EXPECT_EQ(e->recvOff.load(), c.recvOff);
    EXPECT_EQ(e->notPart.load(), c.notPart);
    EXPECT_EQ(e->manualMode.load(), c.manual);
  }
}

TEST(EngineModes, RolesAreCopiesAndDuplexNeedsBothSides) {
  auto e = NewEngine();
  DeviceIDs senders = {1, 2}, receivers = {3};
  e->SetRolesDuplex(senders, receivers, true);
  // Changing the caller's vector after the call must not add device 9 to the engine's senders.
  senders.push_back(9);
  EXPECT_EQ(e->Senders(), (DeviceIDs{1, 2}));
  EXPECT_TRUE(e->Duplex());
  // Roles gives the first sender, the receivers and the own id, here 0 because none was set.
  auto [first, recv, me] = e->Roles();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(recv, (DeviceIDs{3}));
  EXPECT_EQ(me, 0);
  // In duplex a sender's targets are the receivers and a receiver's are the senders; device 4 is
  // in neither list and gets none.
  EXPECT_EQ(e->duplexTargets(2), (DeviceIDs{3}));
  EXPECT_EQ(e->duplexTargets(3), (DeviceIDs{1, 2}));
  EXPECT_EQ(e->duplexTargets(4), DeviceIDs{});
  EXPECT_FALSE(e->isSender(0));
  EXPECT_TRUE(e->isSender(2));
  EXPECT_TRUE(e->isReceiver(3));

  // Duplex is requested, but with one side empty it does not take effect.
  e->SetRolesDuplex({1}, {}, true);
  EXPECT_FALSE(e->Duplex());
  EXPECT_EQ(e->duplexTargets(1), DeviceIDs{});

  // In the single-id form 0 means "no device", so it must not end up in a list as an id.
  e->SetRoles(4, 0);
  EXPECT_EQ(e->Senders(), (DeviceIDs{4}));
  EXPECT_EQ(std::get<1>(e->Roles()), DeviceIDs{});
  e->SetRoles(0, 0);
  EXPECT_EQ(e->Senders(), DeviceIDs{});
  e->SetRolesMulti({7, 8}, {9});
  EXPECT_FALSE(e->Duplex());
  EXPECT_EQ(std::get<0>(e->Roles()), 7);
}

TEST(EngineModes, PreferencesAndWarningRearm) {
  auto e = NewEngine();
  EXPECT_EQ(e->askOverMB.load(), 10);  // the defaults
  EXPECT_TRUE(e->syncImages.load());
  EXPECT_EQ(e->effectiveMode(), "compat");

  // An optional tells "the seam was not called" apart from "called with false".
  std::optional<bool> marks;
  e->seams.setMarkReceived = [&](bool on) { marks = on; };

  Config cfg = DefaultConfig();
  cfg.AskOverMB = 3;
  cfg.SyncImages = false;
  cfg.SyncFiles = false;
  cfg.CompressImages = false;
  cfg.AutoShot = false;
  cfg.ShotToClipboard = true;
  cfg.MarkReceivedClip = false;
  const std::string in = base::PathToUTF8(std::filesystem::temp_directory_path() / "in");  // absolute on every system
  cfg.RecvDir = in;
  cfg.PickMode = "ask";
  cfg.ServerDevID = 42;
  e->SetPrefs(cfg);
  EXPECT_EQ(e->askOverMB.load(), 3);
  EXPECT_FALSE(e->syncImages.load());
  EXPECT_FALSE(e->syncFiles.load());
  EXPECT_FALSE(e->compressImages.load());
  EXPECT_FALSE(e->autoShot.load());
  EXPECT_TRUE(e->shotToClip.load());
  EXPECT_EQ(marks, false);
  // Read through a free function that takes no engine, so this preference lives outside the engine
  // object.
  EXPECT_EQ(configuredReceiveDir(), in);
  EXPECT_TRUE(e->pickAsk.load());
  EXPECT_EQ(e->myDev.load(), 42);

  cfg.ServerDevID = 0;  // keeps the id learned before
  // The comparison is exact: "Ask" is not "ask" and turns picking off again.
  cfg.PickMode = "Ask";
  e->SetPrefs(cfg);
  EXPECT_EQ(e->myDev.load(), 42);
  EXPECT_FALSE(e->pickAsk.load());
  e->SetMyDevice(0);
  EXPECT_EQ(e->myDev.load(), 42);

  // Raises all five "already warned" flags to see which call clears which. Reapplying the mode
  // rearms the three that depend on it, SetPaused rearms the pause warning, and neither touches
  // the no-peer one.
  e->sendOffWarned = e->recvOffWarned = e->notPartWarned = e->pausedWarned = e->nopeerWarned = true;
  e->applyMode();
  EXPECT_FALSE(e->sendOffWarned || e->recvOffWarned || e->notPartWarned);
  EXPECT_TRUE(e->pausedWarned && e->nopeerWarned);
  e->SetPaused(true);
  EXPECT_TRUE(e->Paused());
  EXPECT_FALSE(e->pausedWarned.load());
  EXPECT_TRUE(e->nopeerWarned.load());
}

// ---- manual gate ----

TEST(EngineGate, OneItemPerOpening) {
  // The clock is declared before the engine that reads it, so it is destroyed after it.
  base::FakeClock clock;
  auto e = NewEngine(clock);
  EXPECT_FALSE(e->manualGateOpen());
  EXPECT_FALSE(e->consumeManualGate());
  // An opening ends with the first consumed item or when its time is up, whichever comes first.
  e->OpenManualGate(seconds(4));
  EXPECT_TRUE(e->manualGateOpen());
  EXPECT_TRUE(e->consumeManualGate());
  EXPECT_FALSE(e->consumeManualGate());

  e->OpenManualGate(seconds(4));
  // The limit is inclusive: at exactly four seconds the gate is still open, one nanosecond later
  // it is shut.
  clock.Advance(seconds(4));
  EXPECT_TRUE(e->manualGateOpen());
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(e->manualGateOpen());
  EXPECT_FALSE(e->consumeManualGate());
}

// Testing and closing the gate must be one atomic step; otherwise two threads could both see it
// open and send two items for one opening.
TEST(EngineGate, RacingItemsPassOnce) {
  base::FakeClock clock;
  auto e = NewEngine(clock);
  for (int round = 0; round < 20; round++) {
    e->OpenManualGate(seconds(4));
    std::atomic<int> passed{0};
    std::vector<std::thread> ts;
    // The bool adds 1 for each thread let through, so the sum must be 1 in every round.
    for (int i = 0; i < 4; i++) ts.emplace_back([&] { passed += e->consumeManualGate(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(passed.load(), 1);
  }
}

// ---- reports ----

// Behind a busy UI only progress reports are dropped, once 128 reports wait: a row's
// start, end or change of state and the log lines are kept, in order.
TEST(EngineReports, OnlyProgressIsDroppedWhenTheQueueIsFullAndOrderIsKept) {
  auto e = NewEngine();
  const auto progress = [&](EventKind kind, int i) {
    Event ev;
    ev.Kind = kind;
    ev.ID = uint64_t(i);
    e->emit(std::move(ev));
  };
  // 100 progress reports stay under the limit of 128, so all of them are kept.
  for (int i = 0; i < 100; i++) progress(EvSendProgress, i);
  // These go far past 128 and must all stay, as losing one would leave a row in a wrong state.
  for (int i = 0; i < 500; i++) {
    Event ev;
    ev.Kind = EvQueued;
    ev.ID = uint64_t(1000 + i);
    e->emit(std::move(ev));
  }
  // With 600 reports waiting, this one and the progress report after the log line are dropped.
  progress(EvRecvProgress, 7);
  e->log("line %d", 1);
  progress(EvSendProgress, 8);
  e->warn("%s", "kept too");
  auto evs = drain(*e);
  // 100 progress reports, 500 queued rows, one log line and one warning.
  ASSERT_EQ(evs.size(), 602u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(evs[i].ID, uint64_t(i));
  for (int i = 0; i < 500; i++) {
    EXPECT_EQ(evs[100 + i].Kind, EvQueued);
    EXPECT_EQ(evs[100 + i].ID, uint64_t(1000 + i));
  }
  EXPECT_EQ(evs[600].Text, "line 1");
  EXPECT_EQ(evs[601].Kind, EvWarn);
  progress(EvRecvProgress, 9);
  auto more = drain(*e);
  ASSERT_EQ(more.size(), 1u) << "room again";
  EXPECT_EQ(more[0].ID, 9u);
}

// Status is a slot for one value, not a queue: each set replaces an unread one, so a slow reader
// sees the current state. A value outside the enum gets the text for "off".
TEST(EngineReports, StatusHoldsTheNewest) {
  auto e = NewEngine();
  e->setStatus(StatusConnecting);
  e->setStatus(StatusWaiting);
  e->setStatus(StatusOnline);
  EXPECT_EQ(e->Status.TryPop(), StatusOnline);
  EXPECT_FALSE(e->Status.TryPop());
  EXPECT_EQ(String(StatusOnline), T("status.online"));
  EXPECT_EQ(String(static_cast<Status>(9)), T("status.off"));
}

// ---- lifecycle ----

struct Stands {
  // Guards runs, which the keeper task appends to while the test reads.
  std::mutex m;
  std::vector<RunArgs> runs;
  std::atomic<int> clipboards{0};

  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return runs.size();
  }
  bool waitRuns(size_t n) {
    return eventually([&] { return count() >= n; });
  }
  // Returns a copy, so the result stays valid when a later run makes the vector grow. at() throws
  // if that run was not recorded.
  RunArgs run(size_t i) {
    std::lock_guard<std::mutex> l(m);
    return runs.at(i);
  }
};

// Installs stand-ins for the collector and the keeper that record their arguments and
// wait for the end of the run.
void installStands(Engine& e, Stands& s) {
  // The seams hold a reference to s. Tests declare s after the engine, so it is destroyed first
  // and the run must be stopped before that.
  e.seams.newClipboard = [&s]() -> base::Result<std::shared_ptr<Clipboard>> {
    s.clipboards++;
    return fakeClipboard();
  };
  e.seams.collect = [](Engine&, const RunArgs& a) { a.ctx.Wait(); };
  // The arguments are recorded before waiting, and the lock is released first; otherwise count()
  // would block until the run ended.
  e.seams.connect = [&s](Engine&, const RunArgs& a) {
    {
      std::lock_guard<std::mutex> l(s.m);
      s.runs.push_back(a);
    }
    a.ctx.Wait();
  };
  e.seams.derive = [](const std::string& code) -> base::Result<DerivedKeys> {
    return DerivedKeys{"room-of-" + code, base::Bytes(32, 1)};
  };
}

TEST(EngineLifecycle, StartRefusals) {
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  Config noKey = loggedIn();
  // Leaves 63 digits, one short of a full key.
  noKey.E2EKey.pop_back();
  // A code must be exactly six digits: five, seven and a letter among six are refused, just like
  // no login at all and the short key.
  for (const Config& c : {DefaultConfig(), withCode("12345"), withCode("1234567"), withCode("12a456"), noKey}) {
    base::Error err = e->Start(c);
    EXPECT_EQ(err.Text(), T("engine.needlogin"));
    EXPECT_FALSE(e->Running());
  }
  // Refusal comes before the clipboard is created, so a failed Start leaves nothing behind.
  EXPECT_EQ(s.clipboards.load(), 0);

  ASSERT_FALSE(e->Start(withCode("123456")));
  EXPECT_EQ(e->Start(loggedIn()).Text(), T("engine.running"));
  e->Stop();
  EXPECT_FALSE(e->Running());
  e->Stop();  // a second Stop does nothing
}

TEST(EngineLifecycle, StopWithoutStartReturns) {
  auto e = NewEngine();
  e->Stop();
  EXPECT_FALSE(e->Running());
}

TEST(EngineLifecycle, ClipboardFailureIsRetriedByTheNextStart) {
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  // A sentinel has an identity, so Is() can find it inside the error that Start wraps around it.
  const base::Error layer = base::Error::Sentinel("no clipboard here");
  // Captured by reference, so clearing it later makes the same seam succeed.
  bool fail = true;
  auto made = fakeClipboard();
  int calls = 0;
  e->seams.newClipboard = [&]() -> base::Result<std::shared_ptr<Clipboard>> {
    calls++;
    if (fail) return layer;
    return made;
  };
  base::Error err = e->Start(loggedIn());
  EXPECT_EQ(err.Text(), Tf("engine.clipfailed", layer));
  EXPECT_TRUE(err.Is(layer));
  EXPECT_FALSE(e->Running());

  fail = false;
  ASSERT_FALSE(e->Start(loggedIn()));
  EXPECT_EQ(e->clipboard(), made);
  e->Stop();
  ASSERT_FALSE(e->Start(loggedIn()));
  e->Stop();
  // One failed call and one that succeeded; the third Start reuses the clipboard and does not call
  // the seam.
  EXPECT_EQ(calls, 2);  // kept for the life of the engine
}

TEST(EngineLifecycle, StartStopStartRunsTheTasksWithTheRunFields) {
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  // The second pass shows that Stop leaves the engine ready for a new run with its own
  // configuration.
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    Config cfg = loggedIn();
    cfg.DeviceName = "run " + std::to_string(run);
    ASSERT_FALSE(e->Start(cfg));
    EXPECT_TRUE(e->Running());
    ASSERT_TRUE(s.waitRuns(run + 1));
    // A copy of the arguments, which keeps the context and channels usable after Stop for the
    // checks below.
    RunArgs a = s.run(run);
    EXPECT_EQ(a.room, "");
    EXPECT_EQ(a.cfg.DeviceName, cfg.DeviceName);
    EXPECT_EQ(a.outbound->Cap(), 2u);
    EXPECT_EQ(a.ctrl->Cap(), 32u);
    EXPECT_FALSE(a.ctx.Done());
    auto f = e->runFields();
    ASSERT_TRUE(f.ctx);
    EXPECT_EQ(f.box, a.box);
    EXPECT_EQ(f.outbound, a.outbound);
    EXPECT_EQ(f.ctrl, a.ctrl);
    EXPECT_EQ(a.clip, e->clipboard());

    // The run's box uses the account's key.
    auto own = NewBox(base::FromHex(kKeyHex).value());
    // Sealed with a box made separately from the same key. Opening it succeeds just when the run
    // decoded the account key to the same bytes.
    auto sealed = own->Seal({}, {}, base::AsBytes("x"));
    EXPECT_TRUE(a.box->Open({}, *sealed).ok());

    e->Stop();
    EXPECT_FALSE(e->Running());
    EXPECT_TRUE(a.ctx.Done());
    auto cleared = e->runFields();
    EXPECT_FALSE(cleared.ctx);
    EXPECT_FALSE(cleared.box || cleared.outbound || cleared.ctrl);
  }
  EXPECT_EQ(s.run(0).clip, s.run(1).clip);
  // Each run gets new channels, so items left from an old run cannot leak into the next. The
  // recorded copies keep both alive, so their addresses are sure to differ.
  EXPECT_NE(s.run(0).outbound, s.run(1).outbound);
  EXPECT_EQ(s.clipboards.load(), 1);
}

// With no seams set there is no collector, keeper or clipboard, yet the run must hold its fields
// until Stop.
TEST(EngineLifecycle, UnsetTasksWaitForTheEndOfTheRun) {
  auto e = NewEngine();
  ASSERT_FALSE(e->Start(loggedIn()));
  ASSERT_TRUE(eventually([&] { return e->runFields().ctx.has_value(); }));
  EXPECT_FALSE(e->clipboard());
  e->Stop();
  EXPECT_FALSE(e->runFields().ctx);
}

TEST(EngineLifecycle, BadKeyEndsTheRunButNotTheStart) {
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  Config cfg = loggedIn();
  // The length passes Start's check, but 'z' is not a hex digit, so decoding fails later, inside
  // the run.
  cfg.E2EKey = std::string(63, 'a') + "z";
  ASSERT_FALSE(e->Start(cfg));
  ASSERT_TRUE(eventually([&] { return e->Events.Size() > 0; }));
  auto evs = drain(*e);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, EvError);
  // rfind from position 0 tests for a prefix; the length check after it requires that the cause
  // follows the general text.
  EXPECT_EQ(evs[0].Text.rfind(T("engine.keyfailed"), 0), 0u) << evs[0].Text;
  EXPECT_GT(evs[0].Text.size(), T("engine.keyfailed").size());
  // The status is set just after the event/peer count it goes with.
  std::optional<Status> shown;
  EXPECT_TRUE(eventually([&] {
    // TryPop empties the slot, so the last status seen is kept for the polls that follow.
    if (auto got = e->Status.TryPop()) shown = got;
    return shown == StatusOff;
  }));
  EXPECT_TRUE(e->Running());  // until the UI stops it
  EXPECT_EQ(e->Start(loggedIn()).Text(), T("engine.running"));
  EXPECT_FALSE(e->runFields().ctx);
  // The keeper was not started, because there was no key to give it.
  EXPECT_EQ(s.count(), 0u);
  e->Stop();
  ASSERT_FALSE(e->Start(loggedIn()));
  e->Stop();
}

TEST(EngineLifecycle, PairingCodeIsDerivedOffTheCallersTask) {
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  Latch release;
  std::atomic<bool> entered{false};
  e->seams.derive = [&](const std::string& code) -> base::Result<DerivedKeys> {
    entered = true;
    // Holds the derivation open. If Start did the work on the caller's thread, it would hang here
    // and not return.
    release.Wait();
    return DerivedKeys{"room-" + code, base::Bytes(32, 2)};
  };
  ASSERT_FALSE(e->Start(withCode("654321")));  // returns while the key is derived
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_EQ(e->Status.TryPop(), StatusDeriving);
  // The run fields are published after the key exists, so nobody sees a run without a box.
  EXPECT_FALSE(e->runFields().ctx);
  release.Open();
  ASSERT_TRUE(s.waitRuns(1));
  EXPECT_EQ(s.run(0).room, "room-654321");
  e->Stop();
}

TEST(EngineLifecycle, StopDuringDerivationReturnsPromptly) {
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  // Shared and captured by value, because Stop returns while the derivation is still blocked and
  // its thread may outlive this test's locals.
  auto release = std::make_shared<Latch>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  e->seams.derive = [release, entered](const std::string&) -> base::Result<DerivedKeys> {
    *entered = true;
    release->Wait();
    return DerivedKeys{"late", base::Bytes(32, 3)};
  };
  ASSERT_FALSE(e->Start(withCode("111111")));
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  auto t0 = std::chrono::steady_clock::now();
  e->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
  EXPECT_EQ(e->Status.TryPop(), StatusOff);
  // Lets the abandoned derivation finish; its late keys must not start a keeper.
  release->Open();
  EXPECT_EQ(s.count(), 0u);
}

TEST(EngineLifecycle, RealDerivationGivesTheCodesRoom) {
  // Lowers the derivation cost for this scope. The run and the direct Derive call below both fall
  // inside it, as different costs would give different rooms.
  ScopedKdfCostForTest cheap(KdfCost{1, 64, 4});
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  // An unset seam makes the engine use the real derivation.
  e->seams.derive = nullptr;
  ASSERT_FALSE(e->Start(withCode("246810")));
  ASSERT_TRUE(s.waitRuns(1));
  auto want = Derive("246810");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(s.run(0).room, want->id);
  e->Stop();
}

TEST(EngineLifecycle, StopReturnsWhileAHookIsBlocked) {
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  Latch inHook;
  // Starts as true, so false at the end proves that confirm returned and reported a refusal.
  std::atomic<bool> confirmed{true};
  e->ConfirmSend = [&](const base::Context& ctx, const SendAsk&) -> std::pair<DeviceIDs, bool> {
    // No engine lock is held while the hook runs.
    EXPECT_TRUE(e->Running());
    // These calls would deadlock if the engine kept a lock while waiting for the user's answer.
    e->SetPaused(false);
    e->SetPrefs(loggedIn());
    e->SetRoles(1, 2);
    (void)e->Roles();
    (void)e->runFields();
    (void)e->clipboard();
    e->log("%s", "from the hook");
    inHook.Open();
    // Stop cancels the run's context, which is what releases this wait. A hook that ignored its
    // context would block the end of the run.
    ctx.Wait();  // the user never answers
    return {{}, false};
  };
  e->seams.collect = [&](Engine& eng, const RunArgs& a) {
    SendAsk ask;
    ask.Targets = DeviceIDs{2};
    confirmed = eng.confirm(a.ctx, ask).second;
  };
  ASSERT_FALSE(e->Start(loggedIn()));
  ASSERT_TRUE(inHook.WaitFor(milliseconds(5000)));
  auto t0 = std::chrono::steady_clock::now();
  e->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
  // Depends on Stop waiting for the collector: by now its confirm call has returned.
  EXPECT_FALSE(confirmed.load());
}

TEST(EngineLifecycle, ConfirmWithoutHookProceeds) {
  auto e = NewEngine();
  SendAsk ask;
  ask.Targets = DeviceIDs{3, 4};
  // Without a hook nobody can be asked, so the request's own targets are approved unchanged.
  auto [targets, ok] = e->confirm(base::Context::Background(), ask);
  EXPECT_TRUE(ok);
  EXPECT_EQ(targets, (DeviceIDs{3, 4}));
  // A request without targets is also approved, and the result is an empty list.
  SendAsk broadcast;
  auto r = e->confirm(base::Context::Background(), broadcast);
  EXPECT_TRUE(r.second);
  EXPECT_TRUE(r.first.empty());
}

TEST(EngineLifecycle, RunWaitsForBothTasks) {
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  std::atomic<bool> keeperDone{false};
  e->seams.connect = [&](Engine&, const RunArgs&) { keeperDone = true; };  // as after a refused login
  // An exception in one task must not bring down the process or the other task.
  e->seams.collect = [](Engine&, const RunArgs&) { throw std::runtime_error("collector fault"); };
  ASSERT_FALSE(e->Start(loggedIn()));
  ASSERT_TRUE(eventually([&] { return keeperDone.load(); }));
  // The fields are cleared once both tasks are over, while Running stays true until Stop is
  // called.
  ASSERT_TRUE(eventually([&] { return !e->runFields().ctx; }));  // a fault ends only that task
  EXPECT_TRUE(e->Running());
  e->Stop();

  // With the collector still running, the run goes on after the keeper ended.
  keeperDone = false;
  e->seams.collect = [](Engine&, const RunArgs& a) { a.ctx.Wait(); };
  ASSERT_FALSE(e->Start(loggedIn()));
  ASSERT_TRUE(eventually([&] { return keeperDone.load(); }));
  // Gives the run time to end wrongly; without the pause the next check could pass before the
  // keeper's end had been handled.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(e->runFields().ctx);
  e->Stop();
  EXPECT_FALSE(e->runFields().ctx);
}

TEST(EngineLifecycle, ReportsArriveInOrder) {
  auto e = NewEngine();
  Stands s;
  installStands(*e, s);
  e->seams.connect = [](Engine& eng, const RunArgs& a) {
    for (tandril::Status st : {StatusConnecting, StatusWaiting, StatusOnline}) {
      eng.setStatus(st);
      eng.log("status %d", int(st));
    }
    a.ctx.Wait();
    eng.setStatus(StatusOff);
  };
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<tandril::Status> statuses;
  // The consumer has its own context, apart from the run's, so it is still reading when the keeper
  // reports StatusOff after Stop.
  auto consumerCtx = base::Context::WithCancel(base::Context::Background());
  base::Task consumer("events", [&] {
    for (;;) {
      bool stop = false;
      base::Select()
          .Recv(e->Events,
                [&](std::optional<Event> ev) {
                  std::lock_guard<std::mutex> l(m);
                  lines.push_back(ev->Text);
                })
          .Recv(e->Status,
                [&](std::optional<tandril::Status> st) {
                  std::lock_guard<std::mutex> l(m);
                  statuses.push_back(*st);
                })
          .Done(consumerCtx, [&] { stop = true; })
          .Wait();
      if (stop) return;
    }
  });
  ASSERT_FALSE(e->Start(loggedIn()));
  // Waits for all three lines before Stop, so that stopping cannot cut the sequence short.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(m);
    return lines.size() == 3;
  }));
  e->Stop();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(m);
    return !statuses.empty() && statuses.back() == StatusOff;
  }));
  // Cancel and join come before the lists are read below without the lock.
  consumerCtx.Cancel();
  consumer.Join();
  EXPECT_EQ(lines, (std::vector<std::string>{"status 2", "status 4", "status 5"}));
  ASSERT_FALSE(statuses.empty());
  // The slot may skip statuses, so just their order is checked. The final StatusOff is left out
  // because it ends the run and does not continue the climb.
  EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end() - 1));  // newest wins, never older
}

// ---- loop guards ----

TEST(EngineLoopGuard, FourthSendWithinTheWindowIsRefused) {
  base::FakeClock clock;
  auto e = NewEngine(clock);
  base::Bytes image = {0x89, 'P', 'N', 'G', 1, 2, 3};
  // Sends at 0, 20 and 40 seconds pass. The fourth, at 60 seconds, has three before it within the
  // window and is refused with one warning.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(e->noteOutgoing(KindImage, image)) << i;
    clock.Advance(seconds(20));
  }
  EXPECT_TRUE(drain(*e).empty());
  EXPECT_FALSE(e->noteOutgoing(KindImage, image));
  auto evs = drain(*e);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, EvWarn);
  EXPECT_EQ(evs[0].Text, T("engine.loopbreak"));
  EXPECT_FALSE(e->noteOutgoing(KindImage, image));
  EXPECT_TRUE(drain(*e).empty());  // the fifth is refused silently
  // One second more than the 180-second window, after which counting starts again.
  clock.Advance(seconds(181));
  EXPECT_TRUE(e->noteOutgoing(KindImage, image));
}

TEST(EngineLoopGuard, ReceivedContentIsNotSentBack) {
  base::FakeClock clock;
  auto e = NewEngine(clock);
  // The two payloads differ just in the file name; their contents are the same bytes.
  auto sent = EncodeFilePayload("mine.txt", base::Bytes{1, 2, 3});
  auto back = EncodeFilePayload("renamed there.txt", base::Bytes{1, 2, 3});
  base::Bytes image = {7, 7, 7};

  // Content received a moment ago is not sent back, and the refusals do not count.
  EXPECT_TRUE(e->noteIncomingDigest(contentDigest(KindImage, image)));
  // Each refused echo is logged, unlike the repeat limit, which warns once and then stays silent.
  for (int i = 0; i < 5; i++) EXPECT_FALSE(e->noteOutgoing(KindImage, image));
  auto evs = drain(*e);
  ASSERT_EQ(evs.size(), 5u);
  for (auto& ev : evs) {
    EXPECT_EQ(ev.Kind, EvLog);
    EXPECT_EQ(ev.Text, T("engine.echoskip"));
  }
  clock.Advance(seconds(181));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(e->noteOutgoing(KindImage, image));

  // Our own file coming back under another name is dropped.
  EXPECT_TRUE(e->noteOutgoing(KindFile, *sent));
  drain(*e);
  // contentDigest leaves the name out, so the renamed file matches what was sent and is recognised
  // as a loop.
  EXPECT_FALSE(e->noteIncomingDigest(contentDigest(KindFile, *back)));
  evs = drain(*e);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Text, T("engine.loopdrop"));
}

TEST(EngineLoopGuard, FourthReceiptWithinTheWindowIsRefused) {
  base::FakeClock clock;
  auto e = NewEngine(clock);
  Digest d = payloadDigest(KindImage, base::AsBytes("again"));
  // Three receipts of the same digest are accepted; the fourth warns and the fifth is refused
  // without a report.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(e->noteIncomingDigest(d));
  EXPECT_FALSE(e->noteIncomingDigest(d));
  auto evs = drain(*e);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, EvWarn);
  EXPECT_EQ(evs[0].Text, T("engine.recvloopbreak"));
  EXPECT_FALSE(e->noteIncomingDigest(d));
  EXPECT_TRUE(drain(*e).empty());

  // Two batch files with equal contents at other paths are two items.
  auto a = EncodeFilePayload("x/a.txt", base::Bytes{5});
  auto b = EncodeFilePayload("y/a.txt", base::Bytes{5});
  // payloadDigest covers the path too, so equal contents under x/ and y/ count separately. With
  // contentDigest the second would be a repeat of the first.
  EXPECT_TRUE(e->noteIncomingDigest(payloadDigest(KindFile, *a)));
  EXPECT_TRUE(e->noteIncomingDigest(payloadDigest(KindFile, *b)));
}

}  // namespace
}  // namespace tandril
