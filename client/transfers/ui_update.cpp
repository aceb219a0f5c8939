/*
 * Takes an update check from the request to a running installer, or to a dialog or web page when
 * that is not possible. A worker fetches the release data, a second one downloads the installer,
 * and a third starts it; each posts its result to the main thread, where the flags that prevent
 * overlapping runs are changed. A newer release passes from the check through preparation to the
 * announcement, which either installs unasked or shows the dialog. Whether the user asked for the
 * check travels along as manual and decides how much is shown. An empty installer path means there
 * is nothing to run, so the dialog offers the download page.
 */
#include "client/transfers/ui_update.h"

#include <boost/url/parse.hpp>
#include <map>
#include <mutex>

#include "base/pathutf8.h"
#include "base/task.h"
#include "base/task_count.h"
#include "client/core/config.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/core/version.h"
#include "client/shell/notify.h"
#include "client/shell/pane_registry.h"
#include "client/shell/ui.h"
#include "client/transfers/transfers.h"
#include "toolkit/app.h"
#include "toolkit/dialog.h"
#include "toolkit/layouts.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tandril {

bool openableURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return u && u->scheme_id() == boost::urls::scheme::https && !u->encoded_host().empty();
}

namespace {

const std::string kOwnVersion(kVersionNumber);

std::shared_ptr<toolkit::Label> wrappedLabel(const std::string& text, bool bold = false) {
  auto l = toolkit::NewLabel(text);
  l->wrapping = toolkit::Wrapping::kWord;
  l->style.bold = bold;
  return l;
}

paneRegistry<updatePane> updatePanes;

// No browser took the download page: the user gets its address.
void tellNotOpened(UI& ui, const std::string& url, const base::Error& err) {
  Logf("打开下载页失败: %v", err.Text());
  if (ui.win) toolkit::ShowInformation(T("update.download"), Tf("update.openfail", url), *ui.win);
}

}  // namespace

// The UI must already be owned by a shared_ptr here. Otherwise weak_from_this() yields an empty
// pointer, and post() would drop every result as if the UI were gone.
updatePane::updatePane(UI& u) : ui(u), app_(&u.app), wui_(u.weak_from_this()) {
  fetch = [](const base::Context& ctx) { return fetchReleaseViaEntrance(ctx); };
  download = [](const base::Context& ctx, const ReleaseInfo& rel) { return downloadInstaller(ctx, rel); };
  runInstaller = [](const std::filesystem::path& p, const std::string& sha256) {
    return tandril::runInstaller(p, sha256);
  };
  toolkit::App* app = app_;
  std::weak_ptr<UI> wu = wui_;
  // Failure can surface twice over: as the returned error, which openDownloadPage handles, or
  // later through this callback, which moves to the main thread before it shows a dialog.
  openURL = [app, wu](const std::string& url) {
    return app->OpenURL(url, [app, wu, url](const base::Error& err) {
      app->RunOnMain([wu, url, err] {
        if (auto u = wu.lock()) tellNotOpened(*u, url, err);
      });
    });
  };
  quit = [wu] {
    if (auto u = wu.lock()) u->quit("启动了安装程序");
  };
}

// Workers start through here so that tasks_ covers them; one started with base::Go directly would
// escape it.
void updatePane::go(const std::string& label, std::function<void()> body) {
  base::Go(label, base::Counted(tasks_, std::move(body)));
}

// Runs fn on the main thread with the pane, or drops it when the pane or the UI has gone. The UI
// test matters because a worker's shared_ptr can keep the pane alive longer than the UI its ui
// reference points to.
void updatePane::post(std::function<void(updatePane&)> fn) {
  auto w = weak();
  app_->RunOnMain([w, fn = std::move(fn)] {
    auto p = w.lock();
    if (p && !p->wui_.expired()) fn(*p);
  });
}

// ---- the check ----

void updatePane::checkUpdate(bool manual) {
  // A manual request during an automatic check starts no second fetch: it sets checkManual, and
  // the running check then answers as a manual one. The log line appears for the first such
  // request, not for repeated clicks.
  if (manual && !checkManual) ui.pushLog(T("update.checking"));
  checkManual = checkManual || manual;
  if (checking) return;
  checking = true;
  auto self = shared_from_this();
  // Copied on the calling thread, so the worker never reads a member that may be replaced
  // meanwhile.
  auto fetchFn = fetch;
  go("检查更新", [self, fetchFn] {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), kUpdateCheckTimeout);
    base::Result<ReleaseInfo> got = fetchFn(ctx);
    ctx.Cancel();
    self->post([got = std::move(got)](updatePane& p) {
      // Both flags are cleared before the result is handled, so a check requested from then on
      // starts afresh.
      const bool manual = std::exchange(p.checkManual, false);
      p.checking = false;
      p.onChecked(got, manual);
    });
  });
}

void updatePane::onChecked(const base::Result<ReleaseInfo>& got, bool manual) {
  // A manual check's answer shows on the settings window it was asked from, else on the
  // main window, brought up from the tray.
  auto answer = [this]() -> toolkit::Window* {
    if (ui.settingsWin) return ui.settingsWin.get();
    if (!ui.winShown) ui.showWindow();
    return ui.win.get();
  };
  // A failed automatic check leaves just a log entry; a manual one gets a dialog.
  if (!got) {
    Logf("检查更新失败: %v", got.error().Text());
    if (manual)
      if (toolkit::Window* w = answer()) toolkit::ShowError(Tf("update.failed", got.error().Text()), *w);
    return;
  }
  const ReleaseInfo& rel = *got;
  if (!rel.IsNewer()) {
    if (manual)
      if (toolkit::Window* w = answer()) toolkit::ShowInformation(T("update.check"), Tf("update.latest", kOwnVersion), *w);
    return;
  }
  // An automatic check stays quiet about a version the user skipped or one already announced by
  // this pane. A manual check or a mandatory release passes regardless, so a mandatory one is
  // announced again at each check.
  if (!manual && !rel.Mandatory() && (rel.Version == ui.cfg.SkipUpdate || rel.Version == updateNotified)) return;
  updateNotified = rel.Version;
  ui.pushMarked("warn", Tf("update.avail", rel.Version, kOwnVersion));
  prepareUpdate(rel, manual);
}

void updatePane::prepareUpdate(const ReleaseInfo& rel, bool manual) {
  // An installer downloaded earlier is reused only for the same version; a newer release needs its
  // own download.
  if (updateReadyVer == rel.Version && !updateReady.empty()) {
    announceUpdate(rel, updateReady, manual);
    return;
  }
  if (rel.Windows.empty()) {
    announceUpdate(rel, "", manual);
    return;
  }
  // The running download announces when it ends.
  if (updateDownloading) return;
  updateDownloading = true;
  ui.pushLog(Tf("update.downloading", rel.Version));
  auto self = shared_from_this();
  auto downloadFn = download;
  go("下载更新", [self, downloadFn, rel, manual] {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), kUpdateDownloadTimeout);
    base::Result<std::filesystem::path> got = downloadFn(ctx, rel);
    ctx.Cancel();
    self->post([got = std::move(got), rel, manual](updatePane& p) {
      // Cleared on failure too, so a later check can try the download again. The failed attempt is
      // still announced, with an empty path.
      p.updateDownloading = false;
      if (!got) {
        Logf("下载新版本失败: %v", got.error().Text());
        p.ui.pushMarked("warn", Tf("update.dlfail", got.error().Text()));
        p.announceUpdate(rel, "", manual);
        return;
      }
      p.updateReady = base::PathToUTF8(*got);
      p.updateReadyVer = rel.Version;
      p.announceUpdate(rel, p.updateReady, manual);
    });
  });
}

// ---- the announcement ----

bool updatePane::transferBusy() const {
  // Busy means that the newest unfinished transfer showed activity less than kTransferBusyFor ago.
  // A stalled row therefore stops holding back the installation once that time has passed.
  if (!ui.panes.xferLastActive) return false;
  const std::optional<base::TimePoint> last = ui.panes.xferLastActive();
  return last && ui.clock.Now() - *last < kTransferBusyFor;
}

void updatePane::announceUpdate(const ReleaseInfo& rel, const std::string& path, bool manual) {
  // Installing unasked needs an automatic check, a downloaded file, no earlier automatic attempt
  // at this version and no skip by the user. A mandatory release that was skipped still gets here,
  // but ends in the dialog.
  const bool automatic =
      !manual && !path.empty() && rel.Version != autoInstallTried && rel.Version != ui.cfg.SkipUpdate;
  if (!automatic) {
    if (!manual)
      ui.notify->pushImportant(Notice{[] { return T("notify.update.title"); },
                                      [v = rel.Version] { return Tf("notify.update.body", v); }, ""});
    showUpdateDialog(rel, path);
    return;
  }
  if (transferBusy()) {
    // One announcement waits at a time: a later check only brings newer arguments.
    const bool waiting = pending_.has_value();
    pending_ = announcement{rel, path, manual};
    if (waiting) return;
    auto w = weak();
    toolkit::App* app = app_;
    pendingTimer_ = ui.clock.AfterFunc(kInstallPostpone, [app, w] {
      app->RunOnMain([w] {
        auto p = w.lock();
        if (!p || p->wui_.expired() || !p->pending_) return;
        // Taken out before announcing again: if transfers are still busy, announceUpdate must find
        // pending_ empty, or it would take the timer for running and never arm a new one. The
        // repeat also tests the skip and the earlier attempt anew.
        announcement a = std::move(*p->pending_);
        p->pending_.reset();
        p->pendingTimer_ = nullptr;
        p->announceUpdate(a.rel, a.path, a.manual);
      });
    });
    return;
  }
  // Set before the start, so after a failure or a cancellation the next announcement of this
  // version shows the dialog instead of launching the installer again.
  autoInstallTried = rel.Version;
  ui.notify->pushImportant(
      Notice{[] { return T("notify.update.title"); }, [v = rel.Version] { return Tf("update.autoinst", v); }, ""});
  ui.pushMarked("warn", Tf("update.autoinst", rel.Version));
  auto w = weak();
  installUpdate(path, rel.WindowsSHA256, [w, rel, path] {
    if (auto p = w.lock()) p->showUpdateDialog(rel, path);
  });
}

// Shows the release with its notes and up to three choices. A mandatory release loses the skip
// button but can still be put off.
void updatePane::showUpdateDialog(const ReleaseInfo& rel, const std::string& path) {
  ui.showWindow();
  if (!ui.win) return;
  // A newer announcement takes the place of one still open.
  if (auto old = dialog.lock()) old->Hide();

  std::vector<ObjectPtr> lines;
  lines.push_back(wrappedLabel(path.empty() ? Tf("update.body", rel.Version, kOwnVersion)
                                            : Tf("update.body.ready", rel.Version, kOwnVersion)));
  const bool mandatory = rel.Mandatory();
  if (mandatory) lines.push_back(wrappedLabel(T("update.mandatory"), true));
  if (!rel.Notes.empty()) {
    lines.push_back(wrappedLabel(T("update.notes"), true));
    lines.push_back(wrappedLabel(rel.Notes));
  }
  auto content = toolkit::NewPadded({toolkit::NewVBox(std::move(lines))});

  // The buttons are built before the dialog exists, so they share this slot, filled once it does.
  // It holds a weak pointer because a strong one would form a cycle from dialog to button to
  // closure and back.
  auto holder = std::make_shared<std::weak_ptr<toolkit::Dialog>>();
  auto close = [holder] {
    if (auto d = holder->lock()) d->Hide();
  };
  auto w = weak();
  std::vector<ObjectPtr> buttons;
  if (!mandatory) {
    auto skip = toolkit::NewButton(T("update.skip"), [w, close, version = rel.Version] {
      auto p = w.lock();
      if (!p || p->wui_.expired()) return;
      // Saved in the configuration, so the skip also silences automatic checks after a restart.
      p->ui.cfg.SkipUpdate = version;
      (void)SaveConfig(p->ui.cfg);
      close();
    });
    skip->SetImportance(toolkit::Importance::kLow);
    buttons.push_back(skip);
  }
  buttons.push_back(toolkit::NewLabel(""));
  buttons.push_back(toolkit::NewButton(T("update.later"), close));
  std::shared_ptr<toolkit::Button> action;
  if (!path.empty()) {
    action = toolkit::NewButtonWithIcon(T("update.install"), toolkit::ThemeIcon("download"), [w, close, rel, path] {
      close();
      auto p = w.lock();
      if (!p || p->wui_.expired()) return;
      std::weak_ptr<updatePane> again = p;
      // If the installer cannot be started from the dialog, the download page is opened; the
      // automatic path falls back to the dialog instead.
      p->installUpdate(path, rel.WindowsSHA256, [again, rel] {
        if (auto q = again.lock()) q->openDownloadPage(rel);
      });
    });
  } else {
    action = toolkit::NewButtonWithIcon(T("update.download"), toolkit::ThemeIcon("download"), [w, close, rel] {
      auto p = w.lock();
      if (p && !p->wui_.expired()) p->openDownloadPage(rel);
      close();
    });
  }
  action->SetImportance(toolkit::Importance::kHigh);
  buttons.push_back(action);

  auto body = toolkit::NewBorder(nullptr, toolkit::NewHBox(std::move(buttons)), nullptr, nullptr, {content});
  auto d = toolkit::NewCustomWithoutButtons(T("update.title"), body, &ui.win->GetCanvas());
  *holder = d;
  d->Resize({360, 280});
  d->Show();
  dialog = d;
}

void updatePane::openDownloadPage(const ReleaseInfo& rel) {
  const std::string url = rel.DownloadURL();
  // The address comes from the version file: only a web page is opened.
  if (!openableURL(url)) {
    Logf("下载地址不是 https 网址,不打开: %s", url);
    return;
  }
  if (base::Error err = openURL(url)) tellNotOpened(ui, url, err);
}

// ---- installing ----

void updatePane::installUpdate(const std::string& path, const std::string& sha256, std::function<void()> onFailure) {
  ui.pushLog(T("update.installing"));
  auto self = shared_from_this();
  auto run = runInstaller;
  // A successful start ends the program so that the installer can replace its files. A
  // cancellation is the user's answer and leaves onFailure uncalled; any other error is reported
  // and then handed to it.
  go("安装更新", [self, run, path, sha256, onFailure = std::move(onFailure)] {
    base::Error err = run(base::PathFromUTF8(path), sha256);
    self->post([err, path, onFailure](updatePane& p) {
      if (!err) {
        Logf("已启动安装程序 %s,退出让它替换文件", path);
        if (p.quit) p.quit();
        return;
      }
      if (err.Is(errInstallCanceled)) {
        p.ui.pushLog(T("update.installcancel"));
        return;
      }
      Logf("自动安装失败: %v", err.Text());
      p.ui.pushMarked("warn", Tf("update.installfail", err.Text()));
      if (onFailure) onFailure();
    });
  });
}

// ---- installation ----

std::shared_ptr<updatePane> updatePaneOf(UI& ui) {
  return updatePanes.findOrMake(ui, [](UI& u) { return std::make_shared<updatePane>(u); });
}

// The hook owns a reference to the pane and so keeps it alive. The pane holds the UI weakly, which
// avoids an ownership cycle.
void installUpdate(UI& ui) {
  auto p = updatePaneOf(ui);
  // Any thread may ask for a check.
  ui.panes.checkUpdate = [p](bool manual) { p->checkUpdate(manual); };
}

}  // namespace tandril
