/*
 * Runs one synchronisation session at a time and decides what this device may send or receive.
 * Start sets up the clipboard and preferences, then launches runLoop, which obtains the key,
 * publishes the run fields under mu and runs a collecting and a connecting task until both return;
 * Stop cancels and waits. Preferences, roles and the pause meet in applyMode, which turns them
 * into flags. The role lists have their own mutex, which must be free when applyMode is called.
 * The loop guards compare digests of sent and received content to stop the same content from going
 * round.
 */
#include "client/engine/engine.h"

#include <algorithm>

#include "base/task.h"
#include "client/media/filesave.h"
#include "client/core/i18n.h"

namespace tandril {

namespace {

// baseMode values.
enum : int { modeCompat = 0, modeBoth = 1, modeSend = 2, modeRecv = 3 };

int modeIndex(std::string_view m) {
  if (m == "both") return modeBoth;
  if (m == "send") return modeSend;
  if (m == "recv") return modeRecv;
  return modeCompat;
}

const char* modeName(int m) {
  switch (m) {
    case modeBoth:
      return "both";
    case modeSend:
      return "send";
    case modeRecv:
      return "recv";
    default:
      return "compat";
  }
}

bool contains(const DeviceIDs& ids, int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Runs fn when the scope ends, also while a fault unwinds it.
template <class F>
class onExit {
 public:
  explicit onExit(F f) : f_(std::move(f)) {}
  ~onExit() { f_(); }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  F f_;
};

}  // namespace

std::string String(Status s) {
  switch (s) {
    case StatusDeriving:
      return T("status.deriving");
    case StatusConnecting:
      return T("status.connecting");
    case StatusRetrying:
      return T("status.retrying");
    case StatusWaiting:
      return T("status.waiting");
    case StatusOnline:
      return T("status.online");
    default:
      return T("status.off");
  }
}

bool isPairingCode(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Engine::Engine(base::Clock& clock)
    : sentLog(clock), recvLog(clock), picLog(clock), recent(clock), resends(clock), clock_(clock), recvFiles(clock) {}

// The loop task uses this engine through a plain pointer, so it must have ended before the members
// go.
Engine::~Engine() { Stop(); }

std::shared_ptr<Engine> NewEngine(base::Clock& clock) {
  auto e = std::make_shared<Engine>(clock);
  e->SetPrefs(DefaultConfig());
  return e;
}

// ---- lifecycle ----

base::Error Engine::Start(const Config& given) {
  Config cfg = given;
  if (!cfg.LoggedIn() && !isPairingCode(cfg.Code)) return base::Error(T("engine.needlogin"));

  std::shared_ptr<Clipboard> c;
  {
    std::lock_guard<std::mutex> l(mu);
    // starting covers the stretch below where mu is free and cancel not yet set; without it two
    // calls could both launch a loop.
    if (cancel || starting) return base::Error(T("engine.running"));
    starting = true;
    c = clip;
  }
  // The clipboard service and the preferences are set up without holding mu.
  if (!c && seams.newClipboard) {
    auto made = seams.newClipboard();
    if (!made) {
      std::lock_guard<std::mutex> l(mu);
      // Must be reset on failure, or each later Start would be answered as already running.
      starting = false;
      return base::Error::Wrap(Tf("engine.clipfailed", made.error()), made.error());
    }
    c = std::move(made).value();
  }
  SetPrefs(cfg);

  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Not a cancellation but the end signal: runLoop cancels it when it is through, and Stop waits
  // on it.
  auto ended = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard<std::mutex> l(mu);
    if (!clip) clip = c;
    c = clip;
    cancel = ctx;
    done = ended;
    starting = false;
  }
  base::Go("同步主循环", [this, cfg = std::move(cfg), ctx, ended, c]() mutable {
    runLoop(std::move(cfg), ctx, ended, std::move(c));
  });
  return {};
}

void Engine::Stop() {
  std::optional<base::Context> c, d;
  {
    std::lock_guard<std::mutex> l(mu);
    // Taken out under mu but waited for without it, because runLoop's cleanup locks mu before it
    // signals the end. A second Stop finds nothing and returns at once. Calling Stop from a task
    // that runLoop joins would wait forever.
    c.swap(cancel);
    d.swap(done);
  }
  if (!c) return;
  c->Cancel();
  if (d) d->Wait();
}

bool Engine::Running() const {
  std::lock_guard<std::mutex> l(mu);
  // runLoop does not reset cancel: a run that ended by itself, for example on a bad key, still
  // counts as running until Stop.
  return cancel.has_value();
}

Engine::RunFields Engine::runFields() const {
  std::lock_guard<std::mutex> l(mu);
  return RunFields{runCtx, runBox, outbound, ctrl};
}

std::shared_ptr<Clipboard> Engine::clipboard() const {
  std::lock_guard<std::mutex> l(mu);
  return clip;
}

void Engine::runLoop(Config cfg, base::Context ctx, base::Context ended, std::shared_ptr<Clipboard> c) {
  bool stored = false;
  // On every way out: clear the run fields, then signal the end.
  onExit cleanup([&] {
    if (stored) {
      std::lock_guard<std::mutex> l(mu);
      runCtx.reset();
      runBox.reset();
      outbound.reset();
      ctrl.reset();
    }
    ended.Cancel();
  });

  std::string room;
  base::Bytes key;
  base::Error err;
  if (cfg.LoggedIn()) {
    auto k = base::FromHex(cfg.E2EKey);
    if (k)
      key = std::move(k).value();
    else
      err = k.error();
  } else {
    setStatus(StatusDeriving);
    // The derivation takes a while; run it apart so that Stop need not wait for it.
    auto result = std::make_shared<base::Chan<base::Result<DerivedKeys>>>(1);
    // The task captures no part of the engine, which may be gone when the derivation ends; the
    // channel is shared and has room for the result even if nobody reads it.
    auto derive = seams.derive;
    base::Go("同步主循环", [result, derive, code = cfg.Code] {
      result->TryPush(derive ? derive(code) : Derive(code));
    });
    std::optional<base::Result<DerivedKeys>> got;
    base::Select()
        .Recv(*result, [&](std::optional<base::Result<DerivedKeys>> r) { got = std::move(r); })
        .Done(ctx, [] {})
        .Wait();
    if (!got) {
      setStatus(StatusOff);
      return;
    }
    if (*got) {
      room = got->value().id;
      key = std::move(got->value().key);
    } else {
      err = got->error();
    }
  }

  std::shared_ptr<const Box> box;
  if (!err) {
    auto b = NewBox(key);
    if (b)
      box = std::make_shared<const Box>(std::move(b).value());
    else
      err = b.error();
  }
  // Comes after NewBox, which copies the key; the copy in this buffer is not needed again.
  std::fill(key.begin(), key.end(), 0);
  if (err) {
    Event ev;
    ev.Kind = EvError;
    ev.Text = T("engine.keyfailed") + err.Text();
    emit(std::move(ev));
    setStatus(StatusOff);
    return;
  }
  // Stop may have come during the key setup; nothing is stored yet, so the cleanup just signals
  // the end.
  if (ctx.Done()) return;

  auto ob = std::make_shared<OutboundQueue>(2);
  auto cq = std::make_shared<CtrlQueue>(32);
  {
    std::lock_guard<std::mutex> l(mu);
    runCtx = ctx;
    runBox = box;
    outbound = ob;
    ctrl = cq;
  }
  stored = true;

  const RunArgs args{ctx, std::move(room), box, std::move(c), ob, cq, std::move(cfg)};
  // Without a seam the task waits for the cancellation, so that a run lasts until Stop. Both tasks
  // hold args by reference, which is why they are joined before this function returns.
  auto body = [this, &args](const std::function<void(Engine&, const RunArgs&)>& fn) {
    if (fn)
      fn(*this, args);
    else
      args.ctx.Wait();
  };
  base::Task collector("剪贴板采集", [&] { body(seams.collect); });
  base::Task keeper("连接维持", [&] { body(seams.connect); });
  collector.Join();
  keeper.Join();
}

// ---- preferences ----

void Engine::SetPrefs(const Config& cfg) {
  askOverMB = cfg.AskOverMB;
  syncImages = cfg.SyncImages;
  syncFiles = cfg.SyncFiles;
  compressImages = cfg.CompressImages;
  autoShot = cfg.AutoShot;
  shotToClip = cfg.ShotToClipboard;
  if (seams.setMarkReceived) seams.setMarkReceived(cfg.MarkReceivedClip);
  SetReceiveDir(cfg.RecvDir);
  baseMode = modeIndex(cfg.Mode);
  manualPref = cfg.ManualSync;
  pickAsk = cfg.PickMode == kPickAsk;
  // 0 means the configuration knows no device id; one set earlier is kept.
  if (cfg.ServerDevID != 0) myDev = cfg.ServerDevID;
  applyMode();
}

void Engine::SetPaused(bool p) {
  paused = p;
  pausedWarned = false;
  applyMode();
}

// ---- roles ----

void Engine::SetRolesDuplex(const DeviceIDs& senders, const DeviceIDs& receivers, bool duplex) {
  {
    // The lock ends before applyMode, which takes rolesMu again through effectiveMode; the mutex
    // is not recursive.
    std::lock_guard<std::mutex> l(rolesMu);
    rSenders = senders;
    rRecv = receivers;
    rDuplex = duplex && !senders.empty() && !receivers.empty();
  }
  applyMode();
}

void Engine::SetRoles(int64_t sender, int64_t receiver) {
  DeviceIDs s, r;
  if (sender != 0) s.push_back(sender);
  if (receiver != 0) r.push_back(receiver);
  SetRolesDuplex(s, r, false);
}

void Engine::SetRolesMulti(const DeviceIDs& senders, const DeviceIDs& receivers) {
  SetRolesDuplex(senders, receivers, false);
}

void Engine::SetMyDevice(int64_t id) {
  if (id == 0) return;
  myDev = id;
  applyMode();
}

std::tuple<int64_t, DeviceIDs, int64_t> Engine::Roles() const {
  std::lock_guard<std::mutex> l(rolesMu);
  return {rSenders.empty() ? 0 : rSenders.front(), rRecv, myDev.load()};
}

DeviceIDs Engine::Senders() const {
  std::lock_guard<std::mutex> l(rolesMu);
  return rSenders;
}

bool Engine::Duplex() const {
  std::lock_guard<std::mutex> l(rolesMu);
  return rDuplex;
}

bool Engine::isSender(int64_t id) const {
  if (id == 0) return false;
  std::lock_guard<std::mutex> l(rolesMu);
  return contains(rSenders, id);
}

bool Engine::isReceiver(int64_t id) const {
  std::lock_guard<std::mutex> l(rolesMu);
  return contains(rRecv, id);
}

DeviceIDs Engine::duplexTargets(int64_t me) const {
  std::lock_guard<std::mutex> l(rolesMu);
  if (!rDuplex) return {};
  if (me != 0 && contains(rSenders, me)) return rRecv;
  if (contains(rRecv, me)) return rSenders;
  return {};
}

std::string Engine::effectiveMode() const {
  // One snapshot of the roles, so that the rules below see a single state.
  DeviceIDs senders, receivers;
  bool duplex;
  {
    std::lock_guard<std::mutex> l(rolesMu);
    senders = rSenders;
    receivers = rRecv;
    duplex = rDuplex;
  }
  int64_t me = myDev.load();
  bool known = (!senders.empty() || !receivers.empty()) && me != 0;
  // Until this device's id and at least one side of the roles are known, the configured mode
  // decides; afterwards it no longer matters.
  if (!known) return modeName(baseMode.load());
  bool sender = contains(senders, me);
  bool receiver = contains(receivers, me);
  // With senders {1} and receivers {2}, device 1 gets send, device 2 recv and device 3 none;
  // duplex makes the first two both. A sender without any receiver also gets both.
  if (sender && receivers.empty()) return "both";
  if (duplex && (sender || receiver)) return "both";
  if (sender) return "send";
  if (receiver) return "recv";
  return "none";
}

void Engine::applyMode() {
  std::string m = effectiveMode();
  bool p = paused.load();
  bool quiet = m == "recv" || m == "none";
  // Pausing turns off what the mode leaves on: send mode keeps recvOff true either way, while recv
  // and none keep sendOff true. In none, recvOff follows the pause alone and notPart marks the
  // case.
  sendOff = quiet ? true : p;
  recvOff = m == "send" ? true : p;
  notPart = m == "none";
  manualMode = quiet ? false : manualPref.load();
  sendOffWarned = false;
  recvOffWarned = false;
  notPartWarned = false;
}

// ---- manual gate ----

int64_t Engine::unixNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
}

// A new call replaces the old deadline instead of adding to it.
void Engine::OpenManualGate(base::Duration d) { manualGateUntil = unixNanos() + d.count(); }

bool Engine::manualGateOpen() const {
  int64_t until = manualGateUntil.load();
  return until != 0 && until >= unixNanos();
}

bool Engine::consumeManualGate() {
  int64_t until = manualGateUntil.load();
  // The exchange lets exactly one item through an open gate.
  while (until != 0 && until >= unixNanos()) {
    // A failed exchange reloads until, so the loop checks again: if another caller took the gate
    // it reads 0 and ends with false.
    if (manualGateUntil.compare_exchange_weak(until, 0)) return true;
  }
  return false;
}

// ---- targets ----

std::pair<std::optional<DeviceIDs>, bool> Engine::targetsFor(const base::Context& ctx, bool forced, PickRequest req) {
  auto [first, receivers, me] = Roles();
  (void)first;
  const bool sender = isSender(me);
  if (me != 0 && Duplex() && !sender && isReceiver(me)) return {duplexTargets(me), true};
  // true without a list means that the roles name no targets; false comes only from a pick that
  // was refused or left empty.
  if (me == 0 || !sender || receivers.empty()) return {std::nullopt, true};
  auto pick = PickTargets;
  if (pickAsk.load() && forced && pick) {
    req.Default = defaultPick(receivers);
    PickResult res = pick(ctx, req);
    if (!res.OK || res.Targets.empty()) return {std::nullopt, false};
    SetLastPick(res.Targets);
    // Remembering is left to whoever reads the event; pickAsk is not changed here.
    if (res.Remember) {
      Event ev;
      ev.Kind = EvPickRemembered;
      ev.Targets = res.Targets;
      emit(std::move(ev));
    }
    return {std::move(res.Targets), true};
  }
  return {std::move(receivers), true};
}

DeviceIDs Engine::defaultPick(const DeviceIDs& receivers) const {
  std::lock_guard<std::mutex> l(lastPickMu);
  return lastPick.empty() ? receivers : lastPick;
}

void Engine::SetLastPick(const DeviceIDs& ids) {
  std::lock_guard<std::mutex> l(lastPickMu);
  lastPick = ids;
}

// ---- confirmation ----

std::pair<DeviceIDs, bool> Engine::confirm(const base::Context& ctx, const SendAsk& ask) {
  if (!ConfirmSend) return {ask.Targets.value_or(DeviceIDs{}), true};
  return ConfirmSend(ctx, ask);
}

// ---- reporting ----

void Engine::emit(Event ev) {
  // Progress reports give way when the UI falls behind; the others start, end or change
  // what it shows and are kept, up to a bound only a UI that stopped reading reaches.
  if (ev.Kind == EvSendProgress || ev.Kind == EvRecvProgress)
    Events.TryPush(std::move(ev));
  else
    Events.TryPushUpTo(std::move(ev), kEventsKept);
}

void Engine::report(EventKind kind, std::string text) {
  Event ev;
  ev.Kind = kind;
  ev.Text = std::move(text);
  emit(std::move(ev));
}

void Engine::warnKey(std::string_view key, Words says) {
  Event ev;
  ev.Kind = EvWarn;
  // Made now in the current language; says is also kept for a later one, so it must be called
  // before it is moved.
  ev.Text = says();
  ev.Key = std::string(key);
  ev.Says = std::move(says);
  emit(std::move(ev));
}

void Engine::warnKey(std::string_view key) {
  // The lambda outlives this call, so it owns a copy of the key.
  warnKey(key, [k = std::string(key)] { return T(k); });
}

// The member Status hides the type of that name, hence the qualified parameter.
void Engine::setStatus(tandril::Status s) { Status.Set(s); }

// ---- loop guards ----

namespace {
// The send or receipt of the same content that makes this many within the window is refused.
constexpr int kLoopRepeats = 4;
}  // namespace

// Check and count in one step. Callers of checkOutgoing itself must call countOutgoing after an
// accepted send, since acceptance leaves sentLog unchanged.
bool Engine::noteOutgoing(uint8_t kind, std::span<const uint8_t> payload) {
  const Digest d = contentDigest(kind, payload);
  if (!checkOutgoing(d)) return false;
  countOutgoing(d);
  return true;
}

bool Engine::checkOutgoing(const Digest& d, int64_t bytes, const base::Context& ctx) {
  // A receipt of content of this length still being digested is on record first.
  if (!recvLog.awaitReleased(bytes, ctx)) return false;
  if (recvLog.seen(d)) {
    log("%s", T("engine.echoskip"));
    return false;
  }
  // The send that would make the fourth within the window is refused, and counted, so
  // that only the first refusal warns.
  if (sentLog.count(d) + 1 < kLoopRepeats) return true;
  // With three on record the next send is refused and bump gives 4, which warns; the one after
  // gives 5 and is refused silently.
  if (sentLog.bump(d, bytes) == kLoopRepeats) warnKey("engine.loopbreak");
  return false;
}

void Engine::countOutgoing(const Digest& d, int64_t bytes) { sentLog.bump(d, bytes); }

bool Engine::outgoingClear(int64_t bytes) const {
  // Judges by length before there is a digest. One receipt is enough for checkOutgoing to refuse,
  // while it takes three sends, hence 1 and kLoopRepeats - 1.
  return !recvLog.mayHold(bytes, 1) && !sentLog.mayHold(bytes, kLoopRepeats - 1);
}

bool Engine::noteIncomingDigest(const Digest& d, int64_t bytes) {
  if (sentLog.seen(d)) {
    log("%s", T("engine.loopdrop"));
    return false;
  }
  // Receipts one to three pass, the fourth is refused with a warning, later ones without.
  int c = recvLog.bump(d, bytes);
  if (c < kLoopRepeats) return true;
  if (c == kLoopRepeats) warnKey("engine.recvloopbreak");
  return false;
}

bool Engine::incomingClear(int64_t bytes) {
  // recvFiles is asked too, because recentRecvFile needs a digest to find an earlier file.
  return !sentLog.mayHold(bytes, 1) && !recvLog.mayHold(bytes, kLoopRepeats - 1) && !recvFiles.mayHold(bytes);
}

std::optional<std::filesystem::path> Engine::recentRecvFile(const Digest& d) { return recvFiles.recent(d); }

void Engine::rememberRecvFile(const std::filesystem::path& path, const Digest& d, int64_t bytes) {
  recvFiles.remember(path, d, bytes);
}

}  // namespace tandril
