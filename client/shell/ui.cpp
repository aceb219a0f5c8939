// The UI record, the long-lived tasks of the started callback and the orderly quit.
#include "client/shell/ui.h"

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/task.h"
#include "base/task_count.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/engine/engine_relay.h"
#include "client/services/setup.h"
#include "client/services/voice.h"
#include "client/shell/startup_os.h"
#include "toolkit/app.h"
#include "toolkit/appearance.h"
#include "toolkit/dialog.h"
#include "toolkit/tray.h"
#include "toolkit/window.h"

namespace tandril {

namespace {
// Cairo may hand over the PNG in several pieces, so each is appended to the string that closure
// points to. The success status tells it to go on.
cairo_status_t appendPNG(void* closure, const unsigned char* data, unsigned int len) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), len);
  return CAIRO_STATUS_SUCCESS;
}

// The program's logo: two overlapping rounded sheets on the accent square.
std::string drawIcon(int size) {
  // A new ARGB32 surface starts fully transparent, so the corners outside the rounded square stay
  // see-through.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  // The drawing is laid out on a grid of 16 by 16 units. At size 1024 a unit is 64 pixels, and the
  // square's corner radius of 3.5 units is 224.
  const double u = size / 16.0;
  // Four quarter circles, clockwise from the top right; cairo joins each arc to the end of the
  // last by a straight line, which gives the sides.
  auto rounded = [cr](double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
  };
  rounded(0, 0, size, size, 3.5 * u);
  cairo_set_source_rgb(cr, 0x3F / 255.0, 0x5B / 255.0, 0xE8 / 255.0);
  cairo_fill(cr);
  rounded(3 * u, 3 * u, 7 * u, 8 * u, 1.2 * u);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
  cairo_fill(cr);
  // Drawn last, so it covers the translucent sheet where they overlap: from 6 to 10 units across
  // and from 5 to 11 down.
  rounded(6 * u, 5 * u, 7 * u, 8 * u, 1.2 * u);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(s, appendPNG, &png);
  cairo_surface_destroy(s);
  return png;
}
}  // namespace

bool isResendExpired(const base::Error& err) { return err.Is(errResendExpired); }

// Each size is kept for the life of the program. The lock is held while drawing, so a second
// caller waits for the picture and does not draw it again.
toolkit::ResourcePtr appIcon(int size) {
  static std::mutex mu;
  static std::map<int, toolkit::ResourcePtr> made;
  std::lock_guard<std::mutex> l(mu);
  auto& r = made[size];
  if (!r) r = toolkit::NewStaticResource(size == 1024 ? "icon.png" : base::Sprintf("icon-%d.png", size), drawIcon(size));
  return r;
}

UI::UI(toolkit::App& a, std::shared_ptr<Engine> e, std::shared_ptr<Notifier> n, Config c)
    : app(a), engine(std::move(e)), notify(std::move(n)), cfg(std::move(c)), clock(a.Clock()) {
  // Read from cfg, since c has been moved from. The atomic copy lets the update loop read the
  // setting off the GUI thread.
  checkUpdates = cfg.CheckUpdates;
  forceExit = [] { endProcess(0); };
}

bool UI::trayReachable() const { return desk && desk->HostRegistered(); }

// Defined here because scheme_ is a unique_ptr to a type the header merely declares; its deletion
// needs the full type.
UI::~UI() = default;

void UI::go(const std::string& label, std::function<void()> body) {
  base::Go(label, base::Counted(tasks_, std::move(body)));
}

// ---- start-up ----

void UI::setUp() {
  engine->SetLastPick(cfg.LastPick);
  buildWindow();
  buildTray();
  // The hooks are installed before the engine's start further down, so they are in place for its
  // first send.
  if (panes.confirmSend) engine->ConfirmSend = panes.confirmSend;
  if (panes.pickTargets) engine->PickTargets = panes.pickTargets;
  auto w = weak();
  // The engine gets a callable even when the UI is gone: calling an empty std::function would
  // throw.
  engine->SnipHide = [w]() -> std::function<void()> {
    auto ui = w.lock();
    if (!ui) return [] {};
    return ui->hideForSnip();
  };
  // Without a notice service an important notice is shown in the window instead.
  std::weak_ptr<toolkit::App*> handle = app.Handle();
  // The notice is carried to the GUI thread. App and UI are both held weakly, so a notice that
  // comes late in the shutdown is dropped.
  notify->SetUnshown([handle, w](const Notice& n) {
    if (auto a = handle.lock())
      (*a)->RunOnMain([w, n] {
        if (auto ui = w.lock()) ui->showUnshown(n);
      });
  });
  SetCrashReporter([w](const std::string& text) {
    if (auto ui = w.lock()) ui->pushLogAsync(text);
  });
  if (prevCrashed()) pushMarked("warn", Tf("log.prevcrash", prevCrashLine()));
  showWindow();
  // Asked after showWindow, since the dialog sits over the main window; the answer decides below
  // whether the window may be hidden.
  const bool told = tellConfigReset() != nullptr;
  // With neither a login nor a valid pairing code the engine is not started, and the window stays
  // open.
  if (cfg.LoggedIn() || isPairingCode(cfg.Code)) {
    if (base::Error err = engine->Start(cfg)) {
      pushMarked("info", T("ui.startfailed") + err.Text());
    } else {
      setRunning(true);
      // Hidden, the program lives only in the tray: without a tray host it would be unseen.
      // A notice of reset settings keeps it shown until read.
      if (told)
        Logf("[配置] 设置已重置,主窗口保持显示");
      else if (trayReachable())
        hideWindow();
      else
        Logf("[托盘] 会话总线上没有 StatusNotifier 托盘宿主,主窗口保持显示");
    }
  }
}

std::shared_ptr<toolkit::Dialog> UI::tellConfigReset() {
  if (resetCopy.empty() || !win) return nullptr;
  // Taking the path out leaves resetCopy empty, so a second call tells nothing.
  const std::string where = std::exchange(resetCopy, std::string());
  return toolkit::ShowInformation(T("config.reset.title"), Tf("config.reset", where), *win);
}

void UI::onStarted() {
  started = true;
  // The event loop task and the two periodic loops hold this strong reference and keep the UI
  // alive while they run; the hotkey and notification callbacks hold it weakly.
  auto self = shared_from_this();
  base::Go("事件循环", [self] { self->consumeEvents(); });
  toolkit::App* a = &app;
  auto w = weak();
  StartHotkeys(engine, [w](const hotkeyResult& r) {
    if (auto ui = w.lock()) ui->onHotkeyResultAsync(r);
  });
  go("通知注册", [a, w] {
    if (base::Error err = EnsureNotificationSetup(kAppID, kAppName))
      a->RunOnMain([w, err] {
        if (auto ui = w.lock()) ui->pushMarked("info", T("ui.notifyfailed") + err.Text());
      });
  });
  if (cfg.LoggedIn()) refreshThen(nullptr);
  // The background context is not cancelled, so both loops go on until the process ends.
  base::Go("流量刷新", [self] { self->refreshLoop(base::Context::Background()); });
  base::Go("检查更新", [self] { self->updateLoop(base::Context::Background()); });
}

void UI::refreshLoop(const base::Context& ctx) {
  // Copied once when the loop starts: a hook set later is not seen here, unlike the two below,
  // which are looked up each round.
  auto fn = panes.refreshAccountInfoThen;
  auto w = weak();
  // Sleeps first, as onStarted has already asked for a refresh. The refresh blocks this task, so a
  // round lasts the period plus the time of the fetch.
  while (sleepCtx(ctx, kRefreshPeriod, clock)) {
    if (fn) fn(false, nullptr);
    app.RunOnMain([w] {
      auto ui = w.lock();
      if (!ui) return;
      if (ui->panes.xferSweepStale) ui->panes.xferSweepStale();
      if (ui->panes.paintRecvHist) ui->panes.paintRecvHist();
    });
  }
}

// The first check comes 30 seconds after the start, the next at about 30 and a half minutes. The
// setting is read anew each round, so switching it off skips checks without ending the loop.
void UI::updateLoop(const base::Context& ctx) {
  auto w = weak();
  if (!sleepCtx(ctx, kUpdateFirstDelay, clock)) return;
  do {
    if (checkUpdates.load()) {
      // checkUpdate belongs to the GUI thread, like the time of the last check.
      app.RunOnMain([w] {
        auto ui = w.lock();
        if (!ui) return;
        ui->lastUpdateCheck = ui->clock.Now();
        if (ui->panes.checkUpdate) ui->panes.checkUpdate(false);
      });
    }
  } while (sleepCtx(ctx, kUpdatePeriod, clock));
}

// ---- quit ----

void UI::quit(const std::string& why) {
  // The first request wins: a later signal or tray click adds no second exit line and no second
  // quit task.
  if (quitting) return;
  quitting = true;
  LogExit(why);
  auto self = shared_from_this();
  // Runs as a task because quitSteps blocks, while the GUI thread must stay free to carry out the
  // quit posted at its end.
  go("退出", [self] {
    self->quitSteps();
    // Counted from the posted quit: the event loop should end well within it.
    sleepCtx(base::Context::Background(), kQuitWatchdog, self->clock);
    Logf("!!! 退出流程 3 秒还没结束,强制结束进程");
    self->forceExit();
  });
}

void UI::quitSteps() {
  voiceProc* vp = voice;
  // Taken before the stops, so the time engine->Stop needs counts towards the helpers' grace. If
  // the stops take 120 ms of the 300, 180 are slept; if they take 500, none.
  const base::TimePoint asked = clock.Now();
  if (vp) vp->stopAll();
  engine->Stop();
  // A stopped helper's kill is 2 s away and would die with this process: after a short
  // grace to end by itself, it is killed now.
  if (vp) {
    const base::Duration waited = clock.Now() - asked;
    if (waited < kVoiceQuitGrace) sleepCtx(base::Context::Background(), kVoiceQuitGrace - waited, clock);
    vp->stopAllNow();
  }
  // The posted call captures the app alone, so it does not depend on the UI still being there.
  toolkit::App* a = &app;
  app.RunOnMain([a] { a->Quit(); });
}

// ---- account view helpers ----

bool UI::codeMode() const { return !cfg.LoggedIn() && isPairingCode(cfg.Code); }

bool UI::presenceKnown() const {
  // Without a presence notice, a connection the engine took as paired (StatusOnline) knows
  // its peer is there.
  return engine->online.load() && (engine->sawPeerMsg.load() || lastStatus == StatusOnline);
}

// The number of receivers stays known without presence, just nobody counts as online: 2 of 3 with
// the sender online becomes 0 of 3 and false.
std::tuple<int, int, bool> UI::peerSummary() const {
  auto s = engine->PeerSummary();
  if (!presenceKnown()) s = {0, std::get<1>(s), false};
  return s;
}

// The id in the settings goes first, then the account snapshot's, then the engine's. The result
// can still be 0, which callers must take as unknown.
int64_t UI::myDevID() const {
  if (cfg.ServerDevID != 0) return cfg.ServerDevID;
  if (acctInfo && acctInfo->DeviceID != 0) return acctInfo->DeviceID;
  return std::get<2>(engine->Roles());
}

Roles UI::shownRoles() const {
  if (roles.Set()) return roles.Normalize();
  Roles r;
  r.SenderID = myDevID();
  if (panes.otherDevices) {
    const std::vector<int64_t> others = panes.otherDevices();
    if (!others.empty()) r.ReceiverID = others.front();
    // Returns even when the list was empty: with the hook set, the snapshot below is not
    // consulted.
    return r.Normalize();
  }
  if (acctInfo)
    for (const auto& d : acctInfo->Devices)
      if (d.ID != 0 && d.ID != r.SenderID) {
        r.ReceiverID = d.ID;
        break;
      }
  return r.Normalize();
}

// The roles card's list goes before the account snapshot. An id found in neither is still shown,
// 42 as "#42", and 0 reads as not set.
std::string UI::devName(int64_t id) const {
  if (id == 0) return T("roles.unset");
  for (const auto& d : roleOpts)
    if (d.ID == id) return d.Name;
  if (acctInfo)
    for (const auto& d : acctInfo->Devices)
      if (d.ID == id) return d.Name;
  // Appended, not "#" + std::to_string(id): GCC 12 at -O3 wrongly sees a copy of over
  // PTRDIFF_MAX bytes in that concatenation (-Wstringop-overflow).
  return std::string("#").append(std::to_string(id));
}

std::string UI::devNames(const DeviceIDs& ids) const {
  if (ids.empty()) return T("roles.unset");
  std::string out;
  for (size_t i = 0; i < ids.size(); i++) {
    // The separator goes before each name but the first.
    if (i) out += "、";
    out += devName(ids[i]);
  }
  return out;
}

}  // namespace tandril
