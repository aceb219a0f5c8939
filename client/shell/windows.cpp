// The main window as the shell needs it now: created once, closing hides it, a page with
// the title, the connection status and the link to the activity log; and the tray menu with
// the status line, the window and quit. The panes replace the page's inside.
#include "base/chan.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/shell/ui.h"
#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/app.h"
#include "toolkit/tray.h"
#include "toolkit/window.h"

namespace tandril {

namespace {
constexpr base::Duration kSnipHideWait = std::chrono::milliseconds(150);
constexpr base::Duration kUpdateOnOnline = std::chrono::minutes(10);
}  // namespace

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
  if (!cfg.LoggedIn() && panes.loginPage) return panes.loginPage();
  statusLabel_ = txt(trayStatusText(), "zephra.text2", false, 13);
  auto w = weak();
  auto all = newClickable(inset(txt(T("ui.recent.all"), "zephra.accent", true, 12), 2), [w] {
    if (auto ui = w.lock()) ui->showActivity();
  });
  std::vector<ObjectPtr> body{hrow(2, 1, {txt(std::string(kAppName), "zephra.text", true, 15), spacer()}),
                              statusLabel_};
  if (cfg.LoggedIn() && panes.buildRolesCard) body.push_back(panes.buildRolesCard());
  body.push_back(hrow(8, 1, {txt(T("xfer.title"), "zephra.text3", true, 11.5), spacer(), all}));
  auto page = insets(vgap(14, std::move(body)), 10, 12, 12, 16);
  return newStack({toolkit::NewRectangle(cc("zephra.bg")), page});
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

void UI::onCloseRequest() {
  hideWindow();
  if (!cfg.HintShown) {
    cfg.HintShown = true;
    (void)SaveConfig(cfg);
    notify->HiddenToTray();
  }
}

void UI::rebuild() {
  if (win) win->SetContent(buildContent());
  buildTray();
  setRunning(engine->Running());
  setStatus(lastStatus);
  if (panes.refreshRolesCard) panes.refreshRolesCard();
}

void UI::refreshHeader() {
  if (statusLabel_) {
    statusLabel_->text = trayStatusText();
    statusLabel_->Refresh();
  }
}

void UI::setRunning(bool running) {
  if (!running) {
    setStatus(StatusOff);
    if (panes.xferClear) panes.xferClear();
  }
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
  refreshHeader();
  if (trayStatus) {
    trayStatus->label = trayStatusText();
    if (desk) desk->RefreshMenu();
  }
}

std::function<void()> UI::hideForSnip() {
  if (!started || app.OnMainThread()) return [] {};
  auto shown = std::make_shared<base::Chan<bool>>(1);
  auto w = weak();
  app.RunOnMain([w, shown] {
    auto ui = w.lock();
    const bool was = ui && ui->winShown;
    if (was) ui->hideWindow();
    shown->TryPush(was);
  });
  auto was = shown->Pop();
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

std::string UI::trayStatusText() const {
  if (!cfg.LoggedIn() && !isPairingCode(cfg.Code)) return T("acct.needlogin");
  if (engine->Paused()) return T("status.paused");
  switch (lastStatus) {
    case StatusOff:
      return T("status.off");
    case StatusDeriving:
    case StatusConnecting:
      return T("status.connecting");
    case StatusRetrying:
      return T("status.unreachable");
    default:
      return String(lastStatus);
  }
}

void UI::buildTray() {
  if (!desk) return;
  trayStatus = toolkit::NewMenuItem(trayStatusText(), nullptr);
  trayStatus->disabled = true;
  std::vector<toolkit::MenuItemPtr> items{trayStatus};
  if (panes.xferCurrentText) {
    std::string cur = panes.xferCurrentText();
    if (!cur.empty()) {
      auto it = toolkit::NewMenuItem(cur, nullptr);
      it->disabled = true;
      items.push_back(it);
    }
  }
  auto w = weak();
  items.push_back(toolkit::NewMenuItemSeparator());
  items.push_back(toolkit::NewMenuItem(T("ui.showwindow"), [w] {
    if (auto ui = w.lock()) ui->showWindow();
  }));
  items.push_back(toolkit::NewMenuItemSeparator());
  auto q = toolkit::NewMenuItem(T("ui.quit"), [w] {
    if (auto ui = w.lock()) ui->quit();
  });
  q->is_quit = true;
  items.push_back(q);
  trayMenu = toolkit::NewMenu(std::string(kAppName), std::move(items));
  desk->SetMenu(trayMenu);
  desk->SetIcon(icon);
  desk->SetWindow(win);
}

}  // namespace tandril
