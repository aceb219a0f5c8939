// The main window and the settings window rendered to PNG under a private X display, in both
// languages and both theme variants: online, offline and paused, and each settings page. The
// PNGs are kept as artefacts; the asserts read the canvas tree.
#include "client/ui/theme.h"
#include "tests/client/shell/ui_fixture.h"
#include "tests/client/ui/render_fixture.h"
#include "toolkit/entry.h"
#include "toolkit/theme.h"

namespace tandril::shelltest {
namespace {

class RenderTest : public testhelper::RenderedOnXvfb<UIFixture> {
 protected:
  void TearDown() override {
    UIFixture::TearDown();
    toolkit::SetVariant(toolkit::kVariantLight);
  }
  void sender(bool online) {
    engine->SetRolesDuplex({1}, {2}, false);
    engine->SetMyDevice(1);
    std::lock_guard<std::mutex> l(engine->onlineMu);
    engine->onlineIDs.clear();
    if (online) engine->onlineIDs[2] = true;
  }
};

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
      keepPNG(*ui->win, base + "-online");

      ui->setStatus(StatusOff);
      EXPECT_TRUE(has(winTexts(), lang.offline));
      keepPNG(*ui->win, base + "-offline");

      ui->setStatus(StatusOnline);
      ui->togglePause();
      t = winTexts();
      EXPECT_TRUE(has(t, lang.paused)) << ::testing::PrintToString(t);
      EXPECT_FALSE(has(t, lang.online));
      keepPNG(*ui->win, base + "-paused");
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
      keepPNG(*ui->settingsWin, "settings-" + lang + "-" + names[size_t(i)]);
    }
    ui->settingsSelect(0);
    EXPECT_TRUE(has(settingsTexts(), T("set.hotkeys")));
    // While syncing, the server entry is disabled.
    ui->closeSettings();
    ui->setRunning(true);
    ui->showSettings();
    ui->settingsSelect(3);
    EXPECT_TRUE(ui->serverEntry->Disabled());
    keepPNG(*ui->settingsWin, "settings-" + lang + "-general-syncing");
    ui->closeSettings();
  }
}

}  // namespace
}  // namespace tandril::shelltest
