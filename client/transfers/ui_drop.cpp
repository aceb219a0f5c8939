// Files and folders dropped on the main window, sent as one batch.
#include "client/core/i18n.h"
#include "client/shell/notify.h"
#include "client/shell/ui.h"
#include "client/transfers/transfers.h"
#include "client/transfers/ui_folder.h"
#include "toolkit/app.h"

namespace tandril {

void filesPane::onDropped(const std::vector<std::string>& uris) {
  std::vector<std::string> paths = droppedPaths(uris);
  if (paths.empty()) return;
  if (!ui.cfg.LoggedIn() || !ui.engine->Running()) {
    ui.showWindow();
    showError(T("drop.notrunning"));
    return;
  }
  // With mode "recv" or "none" the send waits for the callback of the confirmBecomeSender hook;
  // with another mode, or no hook set, it starts right away.
  const std::string mode = ui.engine->effectiveMode();
  if ((mode == "recv" || mode == "none") && ui.panes.confirmBecomeSender) {
    auto w = weak();
    ui.panes.confirmBecomeSender([w, paths] {
      if (auto p = w.lock()) p->sendDropped(paths);
    });
    return;
  }
  sendDropped(paths);
}

void filesPane::sendDropped(const std::vector<std::string>& paths) {
  if (ui.engine->BatchBusy()) {
    showError(T("folder.busy"));
    return;
  }
  // The setting is read here, before the task starts, so dropTask works from a plain number and
  // does not touch ui.cfg from its own thread.
  const int64_t limit = mibBytes(ui.cfg.AskOverMB);
  auto self = shared_from_this();
  go("拖放发送", [self, paths, limit] { self->dropTask(paths, limit); });
}

// Runs as a task, off the GUI thread: confirmFolder blocks until its dialog is answered, and the
// GUI thread has to stay free to show it.
void filesPane::dropTask(const std::vector<std::string>& paths, int64_t limit) {
  auto [files, skipped] = GatherDropped(paths);
  logSkipped(skipped);
  if (files.empty()) {
    postError(T("drop.nothing"));
    return;
  }
  int64_t total = 0;
  std::vector<std::string> rels;
  for (const auto& f : files) {
    total += f.Size;
    rels.push_back(f.Rel);
  }
  // Small drops go at once; both bounds count as small.
  const bool small = files.size() <= kDropAskFiles && total <= limit;
  // With AskOverMB at 100 the limit is 104857600 bytes: a total of just that goes without asking,
  // one byte more asks, and so does one file above kDropAskFiles.
  if (!small && !confirmFolder(int(files.size()), total, rels)) return;
  std::weak_ptr<UI> wu = wui_;
  const std::string line = Tn("drop.log", int(files.size()), humanSize(total));
  app_->RunOnMain([wu, line] {
    if (auto u = wu.lock()) u->pushLog(line);
  });
  sendLogged(files);
}

void installDrop(UI& ui) {
  auto p = filesPaneOf(ui);
  ui.panes.onDropped = [p](const std::vector<std::string>& uris) { p->onDropped(uris); };
}

}  // namespace tandril
