// The main window: created once, closing hides it; its content (the login page or the main
// page with header, roles card and transfer list), the header's status pill, pausing and
// resuming, rebuilds, starting sync, the running state and status, and hiding it for a
// screenshot.
#include <atomic>

#include "base/chan.h"
#include "base/utf.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/shell/ui.h"
#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/app.h"
#include "toolkit/dialog.h"
#include "toolkit/entry.h"
#include "toolkit/layouts.h"
#include "toolkit/tray.h"
#include "toolkit/window.h"

namespace tandril {

namespace {
constexpr base::Duration kSnipHideWait = std::chrono::milliseconds(150);
constexpr base::Duration kUpdateOnOnline = std::chrono::minutes(10);

std::shared_ptr<toolkit::Button> iconBtn(const std::string& icon, std::function<void()> tap) {
  auto b = toolkit::NewButtonWithIcon("", lineRes(icon, "zephra.text2"), std::move(tap));
  b->SetImportance(toolkit::Importance::kLow);
  return b;
}
}  // namespace

std::shared_ptr<toolkit::Text> sectionTitle(const std::string& text) { return txt(text, "zephra.text3", true, 11.5); }

ObjectPtr capsule(ObjectPtr content, const std::string& colorName) {
  auto bg = toolkit::NewRectangle(cc(colorName));
  bg->radius = 999;
  return newStack({bg, insets(std::move(content), 3, 10, 3, 8)});
}

void UI::buildWindow() {
  win = app.NewWindow(std::string(kAppName));
  win->Resize({kMainWidth, kMainHeight});
  auto w = weak();
  win->SetOnDropped([w](toolkit::Position, const std::vector<std::string>& paths) {
    auto ui = w.lock();
    if (!ui || !ui->panes.onDropped) return;
    std::vector<std::string> uris;
    for (const auto& p : paths) uris.push_back("file://" + p);
    ui->panes.onDropped(uris);
  });
  win->SetCloseIntercept([w] {
    if (auto ui = w.lock()) ui->onCloseRequest();
  });
  win->SetContent(buildContent());
}

toolkit::ObjectPtr UI::buildContent() {
  buildSettings();
  // Until a login page exists the main page stands in for it. Paired by a code, the program
  // syncs without an account: its page is the main page too.
  if (cfg.LoggedIn() || isPairingCode(cfg.Code) || !panes.loginPage) return mainPage();
  headerPill = nullptr;
  heroTop = nullptr;
  pauseBtn = nullptr;
  noticeBox = nullptr;
  return panes.loginPage();
}

toolkit::ObjectPtr UI::mainPage() {
  auto w = weak();
  phoneEntry = nullptr;
  headerPill = nullptr;
  heroTop = nullptr;
  pauseBtn = iconBtn("pause", [w] {
    if (auto ui = w.lock()) ui->togglePause();
  });
  auto gear = iconBtn("gear", [w] {
    if (auto ui = w.lock()) ui->showSettings();
  });
  auto header = insets(hrow(2, 1, {txt(std::string(kAppName), "zephra.text", true, 15), spacer(), pauseBtn, gear}),
                       10, 8, 2, 16);

  ObjectPtr rolesCard;
  if (panes.buildRolesCard && !codeMode()) {
    rolesCard = panes.buildRolesCard();
  } else {
    // Paired by a code the account's roles do not apply: the page lists what is sent and
    // what is received.
    if (codeMode()) pageMode = pageDuplex;
    // This device's name and the status pill until the roles card fills the place.
    headerPill = newStack({});
    std::string name = cfg.DeviceName.empty() ? std::string(kAppName) : cfg.DeviceName;
    heroTop = hrow(10, 2, {txt(name, "zephra.text", true, 15), headerPill, spacer()});
    rolesCard = card(heroTop);
  }

  xferTitle = sectionTitle(T("xfer.title"));
  auto all = newClickable(inset(txt(T("ui.recent.all"), "zephra.accent", true, 12), 2), [w] {
    if (auto ui = w.lock()) ui->showActivity();
  });
  xferHead = insets(hrow(8, 1, {xferTitle, spacer(), all}), 0, 6, 0, 6);
  xferBox = vgap(0, {});
  recvBox = vgap(0, {});
  auto list = vgap(0, {xferBox, recvBox});
  xferWrap = toolkit::NewVScroll(list);
  xferCard = shadowCard(xferWrap);
  // The card is as tall as its rows (plus its insets), at most the room there is; never so
  // short that fewer than two rows show.
  xferLower = newBox(std::make_shared<hugLayout>(list, 12, kRecentMinHeight), {xferCard});
  xferEmpty = newStack({});
  xferLowerPage = vfill(6, {xferHead, newStack({xferEmpty, xferLower})});
  noticeBox = vgap(0, {});
  pageBody = vfill(14, {noticeBox, rolesCard, xferLowerPage});
  paintNoticeBox();
  // Taller than the window (many devices, a notice), the page body scrolls: every part
  // stays within reach. The top inset leaves room for the first card's shadow.
  auto body = toolkit::NewVScroll(insets(pageBody, 4, 12, 12, 12));
  auto page = newStack({toolkit::NewRectangle(cc("zephra.bg")), vfill(0, {header, body})});
  refreshHeader();
  // The new transfer area shows what the panes hold.
  if (panes.paintEmptyView) panes.paintEmptyView();
  if (panes.paintRecvHist) panes.paintRecvHist();
  if (panes.xferRepaint) panes.xferRepaint();
  return page;
}

pillSpec UI::heroPillSpec() const {
  const pillSpec muted{"", "zephra.onDark16", "zephra.onDark", "zephra.muted"};
  auto ok = [](std::string w) { return pillSpec{std::move(w), "zephra.ok", "zephra.onDark", "zephra.okDot"}; };
  auto warn = [](std::string w) { return pillSpec{std::move(w), "zephra.warn", "zephra.warnInk", "zephra.warnDot"}; };
  auto with = [](pillSpec p, std::string w) {
    p.words = std::move(w);
    return p;
  };
  if (engine->Paused()) return with(muted, T("status.paused"));
  switch (lastStatus) {
    case StatusOff:
      return with(muted, T("status.off"));
    case StatusDeriving:
    case StatusConnecting:
      return warn(T("status.connecting"));
    case StatusRetrying:
      return pillSpec{T("status.unreachable"), "zephra.err", "zephra.onDark", "zephra.errBg"};
    default:
      break;
  }
  // Connected, but not yet told who is online.
  if (!presenceKnown()) return warn(T("status.connecting"));
  // Paired by a code, the engine is online while the other device is there.
  if (codeMode()) return lastStatus == StatusOnline ? ok(T("hero.pill.peeron")) : warn(T("hero.pill.peeroff"));
  auto [onlineRecv, allRecv, senderOnline] = peerSummary();
  switch (pageMode) {
    case pageSender:
      if (allRecv == 0) return warn(T("hero.pill.nopick"));
      if (onlineRecv > 0) return ok(Tf("hero.pill.can", onlineRecv));
      return warn(T("hero.pill.alloff"));
    case pageReceiver: {
      const Roles r = shownRoles();
      if (r.SenderIDs.empty()) return warn(T("hero.pill.nosender"));
      return senderOnline ? ok(T("status.senderon")) : warn(T("status.senderoff"));
    }
    case pageDuplex: {
      const int64_t partner = shownRoles().Partner(myDevID());
      return peerOnline(partner) ? ok(T("hero.pill.peeron")) : warn(T("hero.pill.peeroff"));
    }
    default:
      return {};
  }
}

void UI::refreshHeader() {
  if (!headerPill) return;
  headerPill->RemoveAll();
  const pillSpec p = heroPillSpec();
  if (!p.words.empty())
    headerPill->Add(capsule(hrow(6, -1, {dot(p.dot, 6), txt(p.words, p.fg, true, 11.5)}), p.bg));
  headerPill->Refresh();
  if (heroTop) heroTop->Refresh();
  if (pauseBtn) {
    pauseBtn->SetIcon(lineRes(engine->Paused() ? "play" : "pause", "zephra.text2"));
    pauseBtn->Refresh();
  }
}

void UI::setPaused(bool paused, base::Duration d) {
  if (pauseTimer) {
    pauseTimer->Stop();
    pauseTimer = nullptr;
  }
  // A resume already on its way to the GUI thread belongs to an older pause.
  const uint64_t gen = ++pauseGen;
  engine->SetPaused(paused);
  if (!paused) {
    pushMarked("info", T("ui.resumed"));
  } else if (d <= base::Duration::zero()) {
    pushMarked("info", T("ui.paused"));
  } else {
    auto w = weak();
    toolkit::App* a = &app;
    pauseTimer = clock.AfterFunc(d, [a, w, gen] {
      a->RunOnMain([w, gen] {
        auto ui = w.lock();
        if (ui && ui->pauseGen == gen) ui->setPaused(false, base::Duration::zero());
      });
    });
    pushMarked("info", Tn("ui.paused.for", int(std::chrono::duration_cast<std::chrono::hours>(d).count())));
  }
  refreshHeader();
  buildTray();
}

void UI::togglePause() { setPaused(!engine->Paused(), base::Duration::zero()); }

void UI::rebuild() {
  const bool running = engine->Running();
  const std::string server = serverEntry ? serverEntry->GetText() : "";
  const std::string ask = askEntry ? askEntry->GetText() : "";
  const std::string phone = phoneEntry ? phoneEntry->GetText() : "";
  const bool hadServer = serverEntry != nullptr, hadAsk = askEntry != nullptr;
  if (win) win->SetContent(buildContent());
  if (phoneEntry && !phone.empty()) phoneEntry->SetText(phone);
  if (serverEntry && hadServer) serverEntry->SetText(server);
  if (askEntry && hadAsk) askEntry->SetText(ask);
  buildTray();
  setRunning(running);
  setStatus(lastStatus);
  if (panes.refreshRolesCard) panes.refreshRolesCard();
}

void UI::rebuildAll() {
  // An open settings window holds the controls of the build it was opened with.
  const bool open = settingsWin != nullptr;
  const int page = settingsPage;
  if (open) closeSettings();
  rebuild();
  for (const auto& fn : panes.restyle) fn();
  if (!open) return;
  showSettings();
  if (settingsSelect) settingsSelect(page);
}

void UI::startSync() {
  if (!cfg.LoggedIn() && !isPairingCode(cfg.Code)) return;
  if (serverEntry) cfg.ServerURL = std::string(base::TrimSpace(serverEntry->GetText()));
  if (base::Error err = SaveConfig(cfg)) pushMarked("info", T("ui.savefailed") + err.Text());
  if (base::Error err = engine->Start(cfg)) {
    if (win) toolkit::ShowError(err.Text(), *win);
    return;
  }
  setRunning(true);
}

void UI::setRunning(bool running) {
  if (serverEntry) {
    if (running)
      serverEntry->Disable();
    else
      serverEntry->Enable();
  }
  if (!running) {
    setStatus(StatusOff);
    if (panes.xferClear) panes.xferClear();
  }
  if (panes.setSendEnabled) panes.setSendEnabled(running);
  buildTray();
}

void UI::setStatus(Status s) {
  if (s == StatusOnline && lastStatus != StatusOnline && started && checkUpdates.load() &&
      (!lastUpdateCheck || clock.Now() - *lastUpdateCheck > kUpdateOnOnline)) {
    lastUpdateCheck = clock.Now();
    if (panes.checkUpdate) panes.checkUpdate(false);
  }
  if (s != lastStatus) Logf("[状态] %s", String(s));
  lastStatus = s;
  // Connected again, the relay is reachable; online, a peer is there.
  if (s == StatusWaiting || s == StatusOnline) endUnshown(kCauseRelay);
  if (s == StatusOnline) endUnshown(kCauseNoPeer);
  // A presence change repaints the device list with the pill, both from the engine's map.
  std::map<int64_t, bool> online = engine->OnlineIDs();
  const bool known = presenceKnown();
  if (online != statusOnline || known != statusKnown) {
    statusOnline = std::move(online);
    statusKnown = known;
    if (panes.refreshRolesCard) panes.refreshRolesCard();
  }
  refreshHeader();
  if (trayStatus) {
    trayStatus->label = trayStatusText();
    if (desk) desk->RefreshMenu();
  }
}

void UI::showWindow() {
  winShown = true;
  if (!win) return;
  win->Show();
  win->RequestFocus();
  win->GetCanvas().MarkDirty();
}

void UI::hideWindow() {
  winShown = false;
  if (win) win->Hide();
}

void UI::showUnshown(const Notice& n) {
  unshown = n;
  if (unshownTimer) unshownTimer->Stop();
  const uint64_t gen = ++unshownGen;
  auto w = weak();
  toolkit::App* a = &app;
  unshownTimer = clock.AfterFunc(kNoticeShowFor, [a, w, gen] {
    a->RunOnMain([w, gen] {
      auto ui = w.lock();
      if (!ui || ui->unshownGen != gen || !ui->unshown) return;
      ui->unshown.reset();
      ui->paintNoticeBox();
    });
  });
  paintNoticeBox();
}

void UI::endUnshown(std::string_view cause) {
  if (!unshown || cause.empty() || unshown->cause != cause) return;
  unshown.reset();
  if (unshownTimer) unshownTimer->Stop();
  unshownTimer = nullptr;
  paintNoticeBox();
}

void UI::paintNoticeBox() {
  if (!noticeBox) return;
  if (!unshown) {
    noticeBox->RemoveAll();
    noticeBox->Hide();
    noticeBox->Refresh();
    if (pageBody) pageBody->Refresh();
    return;
  }
  auto w = weak();
  auto close = iconBtn("x", [w] {
    auto ui = w.lock();
    if (!ui) return;
    ui->unshown.reset();
    ui->paintNoticeBox();
  });
  const std::string title = unshown->title ? unshown->title() : "", body = unshown->body ? unshown->body() : "";
  auto text = vgap(2, {newFit(title, "zephra.warnFg", true, 13), newFlow(body, "zephra.warnFg", false, 12)});
  noticeBox->SetObjects({solidBox(insets(hrow(8, 0, {text, close}), 8, 4, 8, 12), "zephra.warnRow", 11)});
  noticeBox->Show();
  noticeBox->Refresh();
  if (pageBody) pageBody->Refresh();
}

void UI::onCloseRequest() {
  // Hidden without a tray icon to bring it back, the program would run on unseen.
  if (!trayReachable()) {
    Logf("[托盘] 没有托盘宿主,关闭主窗口即退出");
    quit("关闭了主窗口(没有托盘)");
    return;
  }
  hideWindow();
  if (!cfg.HintShown) {
    cfg.HintShown = true;
    (void)SaveConfig(cfg);
    notify->HiddenToTray();
  }
}

std::function<void()> UI::hideForSnip() {
  if (!started || app.OnMainThread()) return [] {};
  // 0 waiting, 1 taken by the GUI thread, 2 given up by this task.
  auto state = std::make_shared<std::atomic<int>>(0);
  auto shown = std::make_shared<base::Chan<bool>>(1);
  auto w = weak();
  app.RunOnMain([w, shown, state] {
    int waiting = 0;
    if (!state->compare_exchange_strong(waiting, 1)) return;
    auto ui = w.lock();
    const bool was = ui && ui->winShown;
    if (was) ui->hideWindow();
    shown->TryPush(was);
  });
  // The GUI thread may be gone (the loop ended) or stuck: the screenshot goes on unhidden.
  std::optional<bool> was;
  {
    base::Timer limit(clock, kSnipHideLimit);
    bool late = false;
    base::Select().Recv(*shown, [&](std::optional<bool> v) { was = v; }).Recv(limit.C(), [&](auto) { late = true; }).Wait();
    if (late) {
      int waiting = 0;
      if (state->compare_exchange_strong(waiting, 2)) return [] {};
      was = shown->Pop();  // taken just now: its answer is on the way
    }
  }
  if (!was || !*was) return [] {};
  base::Timer t(clock, kSnipHideWait);
  t.C().Pop();
  toolkit::App* a = &app;
  return [a, w] {
    a->RunOnMain([w] {
      if (auto ui = w.lock()) ui->showWindow();
    });
  };
}

}  // namespace tandril
