// The main window and the settings window rendered to PNG under a private X display, in both
// languages and both theme variants: online, offline and paused, and each settings page. The
// PNGs are kept as artefacts; the asserts read the canvas tree.
#include <filesystem>

#include "client/ui/theme.h"
#include "tests/client/shell/ui_fixture.h"
#include "tests/platform/xvfb.h"
#include "toolkit/entry.h"
#include "toolkit/theme.h"

// Font and type-system caches of the system libraries live until exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libglib\nleak:libgobject\nleak:libharfbuzz\nleak:librsvg\n";
}

namespace tandril::shelltest {
namespace {

namespace fs = std::filesystem;

class RenderTest : public UIFixture {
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
  void TearDown() override {
    UIFixture::TearDown();
    toolkit::SetVariant(toolkit::kVariantLight);
  }
  // Renders the window's canvas to <name>.png beside the others.
  static void keep(toolkit::Window& w, const std::string& name) {
    const std::string path = std::string(TANDRIL_ARTIFACT_DIR) + "/" + name + ".png";
    ASSERT_TRUE(w.GetCanvas().RenderToPNG(path)) << path;
    EXPECT_GT(fs::file_size(path), 1000u) << path;
  }
  void sender(bool online) {
    engine->SetRolesDuplex({1}, {2}, false);
    engine->SetMyDevice(1);
    std::lock_guard<std::mutex> l(engine->onlineMu);
    engine->onlineIDs.clear();
    if (online) engine->onlineIDs[2] = true;
  }
  static testhelper::Xvfb* xvfb;
};
testhelper::Xvfb* RenderTest::xvfb = nullptr;

TEST_F(RenderTest, MainWindowInBothLanguagesAndVariants) {
  struct Lang {
    std::string code, online, offline, paused, recent;
  };
  const std::vector<Lang> langs = {{"en", "1 can receive", "Not connected", "Paused", "RECENT"},
                                   {"zh", "1 台能收到", "未连接", "已暂停", "最近传输"}};
  for (const auto& lang : langs)
    for (toolkit::Variant v : {toolkit::kVariantLight, toolkit::kVariantDark}) {
      SCOPED_TRACE(lang.code + (v == toolkit::kVariantDark ? " dark" : " light"));
      SetLang(lang.code);
      toolkit::SetVariant(v);
      engine = NewEngine(clock);
      make(loggedInConfig());
      ui->showWindow();
      const std::string base = "main-" + lang.code + (v == toolkit::kVariantDark ? "-dark" : "-light");

      sender(true);
      ui->setStatus(StatusOnline);
      auto t = winTexts();
      EXPECT_TRUE(has(t, "Tandril"));
      EXPECT_TRUE(has(t, lang.online)) << ::testing::PrintToString(t);
      EXPECT_TRUE(has(t, lang.recent));
      keep(*ui->win, base + "-online");

      ui->setStatus(StatusOff);
      EXPECT_TRUE(has(winTexts(), lang.offline));
      keep(*ui->win, base + "-offline");

      ui->setStatus(StatusOnline);
      ui->togglePause();
      t = winTexts();
      EXPECT_TRUE(has(t, lang.paused)) << ::testing::PrintToString(t);
      EXPECT_FALSE(has(t, lang.online));
      keep(*ui->win, base + "-paused");
      ui->togglePause();
    }
}

TEST_F(RenderTest, SettingsWindowOnEachPage) {
  for (const std::string lang : {"en", "zh"}) {
    SetLang(lang);
    engine = NewEngine(clock);
    make(loggedInConfig());
    ui->showSettings();
    ASSERT_NE(ui->settingsWin, nullptr);
    const std::vector<std::string> names = {"sync", "account", "files", "general", "about"};
    for (int i = 0; i < 5; i++) {
      ui->settingsSelect(i);
      auto t = settingsTexts();
      EXPECT_TRUE(has(t, T("ui.settings")));
      EXPECT_TRUE(has(t, "Tandril 4.3.3"));
      for (const char* k : {"ui.tab.sync", "ui.tab.account", "ui.tab.files", "ui.tab.general", "ui.tab.about"})
        EXPECT_TRUE(has(t, T(k))) << k;
      keep(*ui->settingsWin, "settings-" + lang + "-" + names[size_t(i)]);
    }
    ui->settingsSelect(0);
    EXPECT_TRUE(has(settingsTexts(), T("set.hotkeys")));
    // While syncing, the server entry is disabled.
    ui->closeSettings();
    ui->setRunning(true);
    ui->showSettings();
    ui->settingsSelect(3);
    EXPECT_TRUE(ui->serverEntry->Disabled());
    keep(*ui->settingsWin, "settings-" + lang + "-general-syncing");
    ui->closeSettings();
  }
}

}  // namespace
}  // namespace tandril::shelltest
