#pragma once
// A UI with the folder, drop and update panes installed, on a fake clock, with a fake folder
// dialog, a recording batch sender and helpers for dialogs and background tasks.
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/transfers/transfers.h"
#include "client/transfers/ui_folder.h"
#include "client/transfers/ui_update.h"
#include "platform/folderdialog.h"
#include "tests/client/shell/ui_fixture.h"
#include "toolkit/dialog.h"

namespace tandril::filestest {

using namespace tandril::shelltest;

inline std::shared_ptr<toolkit::Button> findButton(const toolkit::ObjectPtr& o, const std::string& text) {
  if (!o || !o->Visible()) return nullptr;
  if (auto b = std::dynamic_pointer_cast<toolkit::Button>(o)) return b->GetText() == text ? b : nullptr;
  for (const auto& c : o->Children())
    if (auto b = findButton(c, text)) return b;
  return nullptr;
}

inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class FilesFixture : public UIFixture {
 protected:
  void makeFiles(Config cfg) {
    applyHotkeyLabels(cfg);
    ui = std::make_shared<UI>(*app, engine, notifier, cfg);
    installFolder(*ui);
    installDrop(*ui);
    installUpdate(*ui);
    files = filesPaneOf(*ui);
    upd = updatePaneOf(*ui);
    files->sendBatch = [this](const std::vector<BatchFile>& f) {
      std::lock_guard<std::mutex> l(mu);
      batches.push_back(f);
      return std::make_pair(int(f.size()), batchAnswer);
    };
    ui->folderDialog = &folderDlg;
    ui->desk = &app->GetTray();
    ui->buildWindow();
    ui->buildTray();
  }

  void startEngine() {
    ASSERT_FALSE(engine->Start(ui->cfg));
    ui->setRunning(true);
  }

  // Runs the GUI thread's queue until pred holds, at most limit.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      app->RunPending();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app->RunPending();
    return pred();
  }
  // Until the panes' background tasks have ended and their last posts ran, the tasks those
  // posts started included.
  bool settle() {
    return shelltest::settleWhile(*app, [&] { return files->busy() || upd->busy(); }, std::chrono::seconds(10));
  }

  toolkit::ObjectPtr top() const { return ui->win->GetCanvas().TopOverlay(); }
  std::vector<std::string> topTexts() const { return texts(top()); }
  // Taps the button of the top dialog; false when there is none.
  bool tapTop(const std::string& text) {
    auto b = findButton(top(), text);
    if (!b) return false;
    b->Tapped({});
    return true;
  }
  // Waits for the batch confirmation and answers it.
  bool answerAsk(bool yes) {
    if (!pump([&] { return has(topTexts(), "Send the whole folder?"); })) return false;
    return tapTop(yes ? "Send" : "Don't send");
  }
  std::vector<std::vector<BatchFile>> sent() {
    std::lock_guard<std::mutex> l(mu);
    return batches;
  }

  void TearDown() override {
    if (files) {
      // A question left open must not hold its task.
      if (auto d = files->askDialog.lock()) d->Hide();
      settle();
    }
    // A shown dialog keeps itself until it closes.
    if (upd)
      if (auto d = upd->dialog.lock()) d->Hide();
    if (engine) engine->Stop();
    files.reset();
    upd.reset();
    UIFixture::TearDown();
  }

  std::shared_ptr<filesPane> files;
  std::shared_ptr<updatePane> upd;
  platform::FakeFolderDialog folderDlg;
  std::mutex mu;  // guards batches and batchAnswer
  std::vector<std::vector<BatchFile>> batches;
  base::Error batchAnswer;
  // A folder for the test's files, inside the temporary home.
  std::filesystem::path work() const { return home->root() / "work"; }
};

}  // namespace tandril::filestest
