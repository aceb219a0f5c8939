/*
 * Runs the folder page and sends a whole folder as one batch. A tap goes to onSendFolder, which
 * checks on the GUI thread and starts folderTask; the task scans, asks through confirmFolder,
 * logs, and hands the files to sendBatch by way of sendLogged. Tasks leave widgets and config
 * alone: they take copies at the start and post their GUI steps with RunOnMain, where pane and UI
 * are looked up weakly because either may be gone. The error, log and confirmation helpers also
 * serve dropped files.
 */
#include "client/transfers/ui_folder.h"

#include <climits>
#include <map>
#include <mutex>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/task_count.h"
#include "client/core/config.h"
#include "client/core/i18n.h"
#include "client/shell/notify.h"
#include "client/shell/pane_registry.h"
#include "client/shell/ui.h"
#include "client/transfers/transfers.h"
#include "client/ui/ui_kit.h"
#include "toolkit/app.h"
#include "toolkit/dialog.h"
#include "toolkit/layouts.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tandril {

// Saturates instead of overflowing: 100 gives 104857600, while 8796093022208, the first value
// whose product no longer fits, gives INT64_MAX. The check divides, since testing the product
// itself would come after the overflow.
int64_t mibBytes(int64_t mb) {
  constexpr int64_t kMiB = 1048576;
  if (mb > INT64_MAX / kMiB) return INT64_MAX;
  if (mb < INT64_MIN / kMiB) return INT64_MIN;
  return mb * kMiB;
}

std::vector<std::string> droppedPaths(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  constexpr std::string_view kFile = "file://";
  for (const auto& u : uris)
    if (u.size() > kFile.size() && u.compare(0, kFile.size(), kFile) == 0) out.push_back(u.substr(kFile.size()));
  return out;
}

namespace {

// Answers a waiting confirmation once; when the last copy goes without an answer (the
// dialog gone, the posted step never run) it answers no. The waiter holds only the channel.
class answerOnce {
 public:
  explicit answerOnce(std::shared_ptr<base::Chan<bool>> ch) : ch_(std::move(ch)) {}
  // No copies, so that all holders share one given_ flag through a shared_ptr; two copies could
  // each answer.
  answerOnce(const answerOnce&) = delete;
  answerOnce& operator=(const answerOnce&) = delete;
  ~answerOnce() { give(false); }
  void give(bool v) {
    // The exchange lets just the first caller through, whichever thread it is on, so a later no
    // from a close or the destructor cannot override a yes.
    if (!given_.exchange(true)) ch_->TryPush(v);
  }

 private:
  std::atomic<bool> given_{false};
  std::shared_ptr<base::Chan<bool>> ch_;
};


int64_t totalOf(const std::vector<BatchFile>& files) {
  int64_t t = 0;
  for (const auto& f : files) t += f.Size;
  return t;
}

std::vector<std::string> relsOf(const std::vector<BatchFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Rel);
  return out;
}

std::shared_ptr<toolkit::Label> pathLabel() {
  auto l = toolkit::NewLabel("");
  l->truncate = true;
  return l;
}

paneRegistry<filesPane> filesPanes;

}  // namespace

// app_ is kept apart from the UI so a task can still post steps after the UI is gone; wui_ tells
// those steps whether ui may be used.
filesPane::filesPane(UI& u) : ui(u), app_(&u.app), wui_(u.weak_from_this()) {
  std::weak_ptr<Engine> we = ui.engine;
  sendBatch = [we](const std::vector<BatchFile>& files) -> std::pair<int, base::Error> {
    auto e = we.lock();
    if (!e) return {0, base::Error(T("folder.notrunning"))};
    return SendBatch(*e, files);
  };
  std::weak_ptr<UI> wu = wui_;
  // The qualified name in the body picks the free function; a plain pickFolder would mean this
  // member and call itself.
  pickFolder = [wu](const std::string& start, std::function<void(const std::string&)> done) {
    auto u = wu.lock();
    // The toolkit's dialog shows inside a window: the settings window, where the choice is made.
    if (u) tandril::pickFolder(u->app, u->dialogWindow(), start, std::move(done), u->folderDialog);
  };
}

void filesPane::go(const std::string& label, std::function<void()> body) {
  ui.go(label, base::Counted(tasks_, std::move(body)));
}

void filesPane::showError(const std::string& text) {
  // The main window usually lives hidden in the tray, or behind the settings window the
  // button is on: a dialog on it must bring it up and forward.
  ui.showWindow();
  if (ui.win) toolkit::ShowError(text, *ui.win);
}

// For use from tasks. Both checks matter: a running task can keep the pane alive past the UI, and
// showError would then use a dangling ui reference.
void filesPane::postError(const std::string& text) {
  auto w = weak();
  app_->RunOnMain([w, text] {
    auto p = w.lock();
    if (p && !p->wui_.expired()) p->showError(text);
  });
}

void filesPane::pushMarkedAsync(const std::string& mark, const std::string& line) {
  std::weak_ptr<UI> wu = wui_;
  app_->RunOnMain([wu, mark, line] {
    if (auto u = wu.lock()) u->pushMarked(mark, line);
  });
}

void filesPane::logSkipped(const std::vector<std::string>& skipped) {
  if (skipped.empty()) return;
  pushMarkedAsync("warn", Tn("engine.someskipped", int(skipped.size()), base::Join(skipped, "; ")));
}

// ---- folder page ----

void filesPane::buildFolderControls() {
  sendDirLbl = pathLabel();
  recvDirLbl = pathLabel();
  refreshFolderLabels();
  auto w = weak();
  sendBtn = toolkit::NewButtonWithIcon(T("folder.sendbtn"), toolkit::ThemeIcon("upload"), [w] {
    if (auto p = w.lock()) p->onSendFolder();
  });
  sendBtn->SetImportance(toolkit::Importance::kHigh);
  if (!ui.engine->Running() || folderBusy_) sendBtn->Disable();
}

ObjectPtr filesPane::folderPane() {
  // Controls already built are laid out again rather than replaced, so refreshFolderLabels and
  // setSendEnabled keep acting on the ones shown.
  if (!sendDirLbl) buildFolderControls();
  auto w = weak();
  auto act = [w](void (filesPane::*fn)()) {
    return [w, fn] {
      if (auto p = w.lock()) ((*p).*fn)();
    };
  };
  auto caption = [](const char* key) { return toolkit::NewCenter({txt(T(key), "zephra.text", true, 13)}); };
  auto chooseSend = toolkit::NewButton(T("folder.choose"), act(&filesPane::chooseSendDir));
  auto chooseRecv = toolkit::NewButton(T("folder.choose"), act(&filesPane::chooseRecvDir));
  auto reset = toolkit::NewButton(T("folder.reset"), act(&filesPane::resetRecvDir));
  reset->SetImportance(toolkit::Importance::kLow);
  auto sendRow = toolkit::NewPadded(
      {toolkit::NewBorder(nullptr, nullptr, caption("folder.send"), toolkit::NewCenter({chooseSend}), {sendDirLbl})});
  auto recvRow = toolkit::NewPadded({toolkit::NewBorder(nullptr, nullptr, caption("folder.recv"),
                                                        toolkit::NewHBox({reset, chooseRecv}), {recvDirLbl})});
  auto buttonRow = toolkit::NewPadded({toolkit::NewHBox({sendBtn})});
  auto group = settingGroup(T("folder.title"), {sendRow, recvRow, buttonRow});
  return shadowScroll(toolkit::NewVBox({group, hintLabel("folder.hint"), hintLabel("folder.drophint")}));
}

void filesPane::refreshFolderLabels() {
  // There are no labels before the page is built, and chooseRecvDir, which is also a hook of its
  // own, can get here earlier.
  if (!sendDirLbl) return;
  sendDirLbl->SetText(ui.cfg.SendDir.empty() ? T("folder.none") : shortPath(ui.cfg.SendDir));
  if (recvDirLbl) recvDirLbl->SetText(ui.recvDirText());
}

// onSendFolder reads the folder from the config at each send, so unlike in chooseRecvDir nothing
// has to be passed to the engine here.
void filesPane::chooseSendDir() {
  auto w = weak();
  pickFolder(ui.cfg.SendDir, [w](const std::string& path) {
    auto p = w.lock();
    // The dialog answers later, when the pane or the UI may be gone; p->ui is valid only while
    // wui_ is.
    if (!p || p->wui_.expired()) return;
    p->ui.cfg.SendDir = path;
    (void)SaveConfig(p->ui.cfg);
    p->refreshFolderLabels();
    p->ui.pushLog(Tf("folder.log.setsend", path));
  });
}

void filesPane::chooseRecvDir() {
  auto w = weak();
  pickFolder(ui.cfg.RecvDir, [w](const std::string& path) {
    auto p = w.lock();
    if (!p || p->wui_.expired()) return;
    p->ui.cfg.RecvDir = path;
    (void)SaveConfig(p->ui.cfg);
    p->ui.engine->SetPrefs(p->ui.cfg);
    p->refreshFolderLabels();
    p->ui.pushLog(Tf("folder.log.setrecv", path));
  });
}

void filesPane::resetRecvDir() {
  if (ui.cfg.RecvDir.empty()) return;
  ui.cfg.RecvDir.clear();
  (void)SaveConfig(ui.cfg);
  ui.engine->SetPrefs(ui.cfg);
  refreshFolderLabels();
  ui.pushMarked("info", T("folder.log.resetrecv"));
}

void filesPane::setSendEnabled(bool running) {
  if (!sendBtn) return;
  // A folder send in progress keeps its button off.
  if (running && !folderBusy_)
    sendBtn->Enable();
  else
    sendBtn->Disable();
}

void filesPane::onSendFolder() {
  std::string refusal;
  if (!ui.engine->Running())
    refusal = T("folder.notrunning");
  else if (ui.engine->BatchBusy())
    refusal = T("folder.busy");
  else if (ui.cfg.SendDir.empty())
    refusal = T("folder.nosend");
  if (!refusal.empty()) {
    showError(refusal);
    return;
  }
  if (sendBtn) sendBtn->Disable();
  // Set before the task starts: setSendEnabled and buildFolderControls look at it and keep the
  // button off until the last step of folderTask clears it.
  folderBusy_ = true;
  auto self = shared_from_this();
  const std::string folder = ui.cfg.SendDir;
  go("文件夹发送", [self, folder] { self->folderTask(folder); });
}

void filesPane::folderTask(const std::string& folder) {
  // The last step on every way out: the button back on while the engine runs.
  struct reenable {
    filesPane& p;
    // The object is declared ahead of the scan, so this runs on each return below and after the
    // final send. folderBusy_ is cleared even with the engine stopped; the next
    // setSendEnabled(true) then turns the button on.
    ~reenable() {
      auto w = p.weak();
      p.app_->RunOnMain([w] {
        auto p = w.lock();
        if (!p || p->wui_.expired()) return;
        p->folderBusy_ = false;
        if (p->sendBtn && p->ui.engine->Running()) p->sendBtn->Enable();
      });
    }
  } last{*this};
  scanResult scan = ScanFolder(folder);
  if (scan.err) {
    postError(Tf("folder.scanfail", scan.err.Text()));
    return;
  }
  // Logged before the empty check, so a folder of which nothing is left to send still says what
  // was skipped.
  logSkipped(scan.skipped);
  if (scan.files.empty()) {
    postError(Tf("folder.empty", shortPath(folder)));
    return;
  }
  const int64_t total = totalOf(scan.files);
  if (!confirmFolder(int(scan.files.size()), total, relsOf(scan.files))) return;
  std::weak_ptr<UI> wu = wui_;
  const std::string line = Tn("folder.log.start", shortPath(folder), int(scan.files.size()), humanSize(total));
  app_->RunOnMain([wu, line] {
    if (auto u = wu.lock()) u->pushLog(line);
  });
  sendLogged(scan.files);
}

void filesPane::sendLogged(const std::vector<BatchFile>& files) {
  auto [queued, err] = sendBatch(files);
  (void)queued;
  // A stop of the engine meanwhile is no failure to show.
  if (err && !err.Is(base::kCanceled)) postError(err.Text());
}

// ---- the batch confirmation ----

bool filesPane::confirmFolder(int count, int64_t total, const std::vector<std::string>& rels) {
  // Room for one answer, so the GUI thread can leave it there whether or not this task is waiting
  // yet.
  auto ch = std::make_shared<base::Chan<bool>>(1);
  auto answer = std::make_shared<answerOnce>(ch);
  auto w = weak();
  toolkit::App* app = app_;
  const std::string body = Tn("folder.ask.body", count, humanSize(total));
  // The move matters: this task keeps no copy of answer, so when the step is dropped or returns
  // early the last copy goes, answers no and wakes Pop. A copy kept here would leave Pop waiting
  // for good.
  app->RunOnMain([w, app, answer = std::move(answer), body, rels] {
    auto p = w.lock();
    auto keep = p ? p->wui_.lock() : nullptr;
    if (!keep) return;
    UI& u = *keep;
    u.showWindow();
    if (!u.win) return;
    auto head = toolkit::NewLabel(body);
    head->wrapping = toolkit::Wrapping::kWord;
    head->alignment = toolkit::TextAlign::kCenter;
    std::vector<ObjectPtr> rows;
    for (const auto& r : rels) {
      auto l = toolkit::NewLabel(r);
      l->truncate = true;
      rows.push_back(l);
    }
    auto list = toolkit::NewVScroll(toolkit::NewVBox(std::move(rows)));
    list->SetMinSize({300, 180});
    auto content = toolkit::NewBorder(head, nullptr, nullptr, nullptr, {list});
    auto d = toolkit::NewCustomConfirm(
        T("folder.ask.title"), T("ui.ask.yes"), T("ui.ask.no"), content, [answer](bool yes) { answer->give(yes); },
        &u.win->GetCanvas());
    // Closing runs before a button's answer: the no of a close comes a step later.
    d->SetOnClosed([app, answer] { app->RunOnMain([answer] { answer->give(false); }); });
    d->Resize({400, 400});
    d->Show();
    p->askDialog = d;
  });
  // Blocks, so it must not run on the GUI thread, where the posted step would never get its turn.
  // A channel that yields no value counts as no.
  return ch->Pop().value_or(false);
}

// ---- installation ----

std::shared_ptr<filesPane> filesPaneOf(UI& ui) {
  // Find or make: installFolder and installDrop get the same pane, whichever runs first.
  return filesPanes.findOrMake(ui, [](UI& u) { return std::make_shared<filesPane>(u); });
}

void installFolder(UI& ui) {
  auto p = filesPaneOf(ui);
  PaneHooks& h = ui.panes;
  // The hooks hold the pane; the pane refers back to the UI that holds the hooks.
  h.buildFolderControls = [p] { p->buildFolderControls(); };
  h.folderPane = [p] { return p->folderPane(); };
  h.setSendEnabled = [p](bool running) { p->setSendEnabled(running); };
  h.chooseRecvDir = [p] { p->chooseRecvDir(); };
}

}  // namespace tandril
