// The files page, the batch confirmation and the update dialog rendered to PNG under a
// private X display; the PNGs stay in the build folder.
#include <filesystem>

#include "client/ui/theme.h"
#include "tests/client/transfers/files_fixture.h"
#include "tests/platform/xvfb.h"
#include "toolkit/theme.h"
#include "toolkit/window.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libglib\nleak:libgobject\nleak:libharfbuzz\nleak:librsvg\n";
}

namespace tandril::filestest {
namespace {

namespace fs = std::filesystem;

class FilesRender : public FilesFixture {
 protected:
  static void SetUpTestSuite() {
    xvfb = testhelper::Xvfb::Start().release();
    if (xvfb) ::setenv("DISPLAY", xvfb->Name().c_str(), 1);
    fs::create_directories(TANDRIL_ARTIFACT_DIR);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    if (!xvfb) GTEST_SKIP() << "no Xvfb";
    UIFixture::SetUp();
    toolkit::SetTheme(std::make_shared<zephraTheme>());
  }
  void keep(toolkit::Window& w, const std::string& name) {
    const std::string path = std::string(TANDRIL_ARTIFACT_DIR) + "/" + name + ".png";
    ASSERT_TRUE(w.GetCanvas().RenderToPNG(path)) << path;
    EXPECT_GT(fs::file_size(path), 1000u) << path;
  }
  static testhelper::Xvfb* xvfb;
};
testhelper::Xvfb* FilesRender::xvfb = nullptr;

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
    keep(*ui->settingsWin, "files-page-" + lang);

    std::vector<std::string> rels;
    for (int i = 0; i < 30; i++) rels.push_back("photos/2024/trip/IMG_" + std::to_string(4000 + i) + ".jpg");
    std::atomic<bool> answered{false};
    std::thread asker([&] {
      files->confirmFolder(30, 123456789, rels);
      answered = true;
    });
    ASSERT_TRUE(pump([&] { return files->askDialog.lock() != nullptr; }));
    keep(*ui->win, "folder-ask-" + lang);
    files->askDialog.lock()->Hide();
    ASSERT_TRUE(pump([&] { return answered.load(); }));
    asker.join();

    ReleaseInfo r;
    r.Version = "4.3.4";
    r.Notes = lang == "en" ? "Faster folder sending.\nFixes for dropped files." : "文件夹发送更快。\n修复拖放文件的问题。";
    r.MinVersion = "4.4";
    upd->showUpdateDialog(r, "/cache/Tandril-4.3.4-setup.exe");
    keep(*ui->win, "update-dialog-" + lang);
    upd->dialog.lock()->Hide();
  }
}

}  // namespace
}  // namespace tandril::filestest
