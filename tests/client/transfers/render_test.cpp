// The files page, the batch confirmation and the update dialog rendered to PNG under a
// private X display; the PNGs stay in the build folder.
#include "client/ui/theme.h"
#include "tests/client/transfers/files_fixture.h"
#include "tests/client/ui/render_fixture.h"
#include "toolkit/theme.h"
#include "toolkit/window.h"

namespace tandril::filestest {
namespace {

using FilesRender = testhelper::RenderedOnXvfb<FilesFixture>;

// Renders three screens per language: the files page, the folder question and the update dialog.
// Each pass drops the objects of the pass before and builds new ones from a config whose long send
// folder has to be cut on the page. A screen is opened, kept as a PNG and then hidden, so that the
// next picture of the main window shows its own dialog alone.
TEST_F(FilesRender, FolderPageQuestionAndUpdateDialogInBothLanguages) {
  for (const std::string lang : {"en", "zh"}) {
    SetLang(lang);
    Config c = loggedInConfig();
    c.SendDir = "/home/someone/Documents/a folder with a name long enough to be cut at the end";
    c.RecvDir = "/srv/in";
    if (ui) {
      files.reset();
      upd.reset();
      ui->closeSettings();
      ui.reset();
    }
    makeFiles(c);
    ui->showSettings();
    ASSERT_TRUE(ui->settingsSelect);
    ui->settingsSelect(2);
    keepPNG(*ui->settingsWin, "files-page-" + lang);

    std::vector<std::string> rels;
    for (int i = 0; i < 30; i++) rels.push_back("photos/2024/trip/IMG_" + std::to_string(4000 + i) + ".jpg");
    std::atomic<bool> answered{false};
    // confirmFolder returns once its dialog is gone, so it needs a thread of its own while this
    // one pumps. Hide() below ends the wait, and join() comes after.
    std::thread asker([&] {
      files->confirmFolder(30, 123456789, rels);
      answered = true;
    });
    ASSERT_TRUE(pump([&] { return files->askDialog.lock() != nullptr; }));
    keepPNG(*ui->win, "folder-ask-" + lang);
    files->askDialog.lock()->Hide();
    ASSERT_TRUE(pump([&] { return answered.load(); }));
    asker.join();

    ReleaseInfo r;
    r.Version = "4.3.4";
    r.Notes = lang == "en" ? "Faster folder sending.\nFixes for dropped files." : "文件夹发送更快。\n修复拖放文件的问题。";
    r.MinVersion = "4.4";
    upd->showUpdateDialog(r, "/cache/Tandril-4.3.4-setup.exe");
    keepPNG(*ui->win, "update-dialog-" + lang);
    upd->dialog.lock()->Hide();
  }
}

}  // namespace
}  // namespace tandril::filestest
