/*
 * Takes a screenshot from the request to the sent clip item. StartSnip lets one flow run at a time
 * through snipBusy and gives snipTask a task of its own, which hides the window, captures, checks
 * the image format and hands the item to SendShot. The default capture tries the overlay and falls
 * back to the system's screen-clip tool. That fallback shares the clipboard with the watcher, so
 * it sets pollPaused and holds clipMu around its back end calls.
 */
#include "client/clip/snip.h"

#include <cstdlib>

#include "base/chan.h"
#include "base/task.h"
#include "client/clip/clipboard.h"
#include "client/clip/snip_overlay.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/engine/engine.h"
#include "client/engine/protocol.h"
#include "client/media/imagefmt.h"

namespace tandril {

namespace {

constexpr base::Duration kScreenClipDeadline = std::chrono::seconds(90);
constexpr base::Duration kScreenClipTick = std::chrono::milliseconds(150);
constexpr base::Duration kShotQueueWait = std::chrono::seconds(30);

// Runs fn once: at run(), or when it goes out of scope, whichever comes first.
class runOnce {
 public:
  explicit runOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~runOnce() { run(); }
  runOnce(const runOnce&) = delete;
  runOnce& operator=(const runOnce&) = delete;
  void run() {
    // fn_ is emptied before the call, so the destructor, or a run() made from inside fn, finds
    // nothing left to do. An empty function is accepted and does nothing.
    auto fn = std::move(fn_);
    fn_ = nullptr;
    if (fn) fn();
  }

 private:
  std::function<void()> fn_;
};

void snipTask(Engine& e) {
  // A fault anywhere below still ends the flow.
  struct clearBusy {
    // Declared before restore, so it is destroyed after it: snipBusy falls only when the window
    // has been shown again, and a new snip cannot start in between.
    Engine& e;
    ~clearBusy() { e.snipBusy = false; }
  } clear{e};

  if (const std::string reason = e.snipBlocked(); !reason.empty()) {
    e.warnKey(reason);
    return;
  }
  std::function<void()> show;
  if (e.SnipHide) show = e.SnipHide();
  // The hidden window comes back on every way out, a faulting capture included.
  runOnce restore(std::move(show));

  // A second read of the run fields after snipBlocked. If the engine stopped in between, the
  // capture runs under a background context, and SendShot still checks for a running engine.
  base::Context ctx = e.runFields().ctx.value_or(base::Context::Background());
  captureShotFn capture = e.captureShot ? e.captureShot : captureShotFn(platformCaptureShot);
  auto got = capture(ctx, [&e](const std::string& key) { e.log("%s", T(key)); });
  restore.run();

  if (!got.ok()) {
    if (got.error().Is(errSnipCanceled)) return;
    Logf("截图直发失败: %v", got.error().Text());
    e.warnKey("engine.shot.fail");
    return;
  }
  // The format is read before the bytes are moved into item.Data below; afterwards got holds
  // nothing usable.
  const std::string format = sniffImageFormat(*got);
  if (format.empty()) {
    e.warnKey("engine.shot.fail");
    return;
  }
  ClipItem item;
  item.Kind = KindImage;
  item.Data = std::make_shared<const base::Bytes>(std::move(got).value());
  item.Format = format;
  item.Shot = true;
  item.Direct = true;
  e.SendShot(item);
}

}  // namespace

// ---- the engine's operations ----

void Engine::StartSnip() {
  bool idle = false;
  if (!snipBusy.compare_exchange_strong(idle, true)) {
    // The overlay is open: a second press brings it back in front.
    raiseSnipOverlay();
    return;
  }
  std::shared_ptr<Engine> self;
  try {
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    // No task will run to clear the flag, so it is cleared here; left set, it would block later
    // snips.
    snipBusy = false;
    return;
  }
  base::Go("截图直发", [self] { snipTask(*self); });
}

std::string Engine::snipBlocked() {
  if (!runFields().ctx) return "engine.shot.notrunning";
  if (paused.load()) return "engine.paused";
  if (notPart.load()) return "engine.notpart";
  if (sendOff.load()) return "engine.recvonly";
  return "";
}

base::Error Engine::SendShot(const ClipItem& item) {
  const RunFields rf = runFields();
  const std::shared_ptr<Clipboard> cb = clipboard();
  if (!rf.ctx || !rf.box || !rf.outbound) {
    warnKey("engine.shot.notrunning");
    return base::Error("not running");
  }
  // Asked again because the engine can be paused or switched off while the user is still
  // selecting.
  if (const std::string reason = snipBlocked(); !reason.empty()) {
    warnKey(reason);
    return base::Error(reason);
  }
  if (!syncImages.load()) {
    warnKey("engine.imagesoff");
    return base::Error("images off");
  }
  if (peerAbsent()) {
    warnKey("engine.nopeer");
    return base::Error("no peer");
  }
  if (!seams.sendItem) return base::Error("item sending is not available");
  if (base::Error err = seams.sendItem(*this, *rf.ctx, rf.box, rf.outbound, true, kShotQueueWait, item)) return err;
  if (shotToClip.load() && cb && item.Data) cb->WriteOwn(KindImage, *item.Data);
  return {};
}

// ---- capture ----

base::Result<base::Bytes> platformCaptureShot(const base::Context& ctx,
                                              const std::function<void(const std::string& key)>& log) {
  const char* env = std::getenv(kSnipFallbackEnv);
  if (!env || !*env) {
    auto got = overlayCapture(ctx);
    // Only a failure to start leads on to the fallback. A cancel is returned as it is, or the user
    // who pressed Escape would face a second tool.
    if (got.ok() || !got.error().Is(errSnipOverlayFailed)) return got;
    Logf("截图框选层起不来,退回系统截图: %v", got.error().Text());
  }
  if (log) log("engine.shot.fallback");
  return screenClipCapture(ctx);
}

base::Error launchScreenClip(platform::ShellExec& shell) {
  const platform::ShellExecResult r = shell.Open("open", platform::kScreenClipURI, "", platform::kSwShowNormal);
  if (r.result > 32) return {};
  return base::Error(base::Sprintf("ShellExecute(ms-screenclip:) = %d", r.result));
}

base::Result<base::Bytes> screenClipCapture(const base::Context& ctx, const screenClipDeps& deps) {
  platform::ShellExec& shell = deps.shell ? *deps.shell : platform::ShellExec::System();
  nativeBackend& backend = deps.backend ? *deps.backend : NativeBackend();
  base::Clock& clock = deps.clock ? *deps.clock : base::Clock::Real();

  pollPaused = true;
  struct resumePolls {
    ~resumePolls() { pollPaused = false; }
  } resume;

  nativeClip snap;
  uint32_t seen;
  {
    std::lock_guard<std::mutex> l(clipMu);
    snap = backend.snapshotClipboard();
    // Taken before the tool is launched, so the tool's own write shows up as a different number.
    seen = backend.sequenceNumber();
  }
  if (base::Error err = launchScreenClip(shell)) return err;

  base::Timer deadline(clock, kScreenClipDeadline);
  base::Ticker tick(clock, kScreenClipTick);
  for (;;) {
    bool ticked = false;
    base::Select()
        .Done(ctx, [] {})
        .Recv(deadline.C(), [](std::optional<base::TimePoint>) {})
        .Recv(tick.C(), [&](std::optional<base::TimePoint>) { ticked = true; })
        .Wait();
    // The deadline and an ended context both leave ticked false. The clipboard then stays as it
    // stands, without restoring snap.
    if (!ticked) return errSnipCanceled;
    std::lock_guard<std::mutex> l(clipMu);
    // Read the number first: a change made while the content is read is seen next tick.
    const uint32_t now = backend.sequenceNumber();
    if (now == seen) continue;
    base::Bytes img = backend.readClipboardImage();
    if (!img.empty()) {
      backend.restoreClipboard(snap);
      return img;
    }
    // A change without a picture, such as copied text, is noted and the waiting goes on: with seen
    // 41 and now 42, the next look comes when the number is no longer 42.
    seen = now;
  }
}

}  // namespace tandril
