// The main window and the settings window rendered to PNG under a private X display, in both
// languages and both theme variants: online, offline and paused, and each settings page. The
// PNGs are kept as artefacts; the asserts read the canvas tree.
#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "client/ui/theme.h"
#include "tests/client/shell/ui_fixture.h"
#include "tests/client/ui/render_fixture.h"
#include "toolkit/entry.h"
#include "toolkit/theme.h"

namespace tandril::shelltest {
namespace {

// Each test builds a UI from a logged-in config, drives it through the calls its controls use, and
// reads the shown captions back before a picture is kept. Language and theme variant are set
// before the UI is made, and the engine is renewed between passes of a loop. The last test reads
// rendered pixels instead of captions.
class RenderTest : public testhelper::RenderedOnXvfb<UIFixture> {
 protected:
  // The variant is set through a free function, so a test that ends in dark would hand it on to
  // the next one.
  void TearDown() override {
    UIFixture::TearDown();
    toolkit::SetVariant(toolkit::kVariantLight);
  }
  // This device is 1 and its one peer is 2. With 2 present the main window counts "1 can receive";
  // the empty list means nobody is there.
  void sender(bool online) {
    engine->SetRolesDuplex({1}, {2}, false);
    engine->SetMyDevice(1);
    presence(online ? std::vector<int64_t>{2} : std::vector<int64_t>{});
  }
};

TEST_F(RenderTest, MainWindowInBothLanguagesAndVariants) {
  // The captions are spelled out, not taken from T(), which would compare the catalogue with
  // itself.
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
      // A fresh engine drops the roles and presence that sender() set in the previous pass.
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
    // Must follow the page order of settingsSelect. The names go only into the PNG file names, so
    // a wrong order would mislabel pictures without failing an assert.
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
    // Set while the window is closed, so the reopened window has to take over a state that was
    // there before it.
    ui->setRunning(true);
    ui->showSettings();
    ui->settingsSelect(3);
    EXPECT_TRUE(ui->serverEntry->Disabled());
    keepPNG(*ui->settingsWin, "settings-" + lang + "-general-syncing");
    ui->closeSettings();
  }
}

// A received name with a line break is one entry of the recent activity on one line, the
// break shown as in the rows.
TEST_F(RenderTest, RecentActivityShowsALineBreakInANameAsTheRowsDo) {
  for (const std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    SetLang(lang);
    engine = NewEngine(clock);
    make(loggedInConfig());
    ui->showWindow();
    Event got;
    got.Kind = EvRecvFile;
    got.ID = 4;
    got.ItemKind = KindFile;
    got.Bytes = 2048;
    got.Text = "minutes\nfinal.docx";
    got.Path = "/home/me/Downloads/Tandril/minutes\nfinal.docx";
    got.PasteOK = true;
    ui->apply(got);
    ASSERT_NE(ui->showActivity(), nullptr);
    const auto shown = texts(ui->win->GetCanvas().TopOverlay());
    // Counts the lines that carry the name; without it, a dialog that showed no name at all would
    // pass the loop.
    int named = 0;
    for (const std::string& t : shown) {
      if (t.find("minutes") == std::string::npos) continue;
      named++;
      EXPECT_EQ(t.find('\n'), std::string::npos) << t;
      // A break that was simply dropped would pass the check above, so the visible mark is looked
      // for too.
      EXPECT_NE(t.find("minutes⏎final.docx"), std::string::npos) << t;
    }
    EXPECT_EQ(named, 2) << ::testing::PrintToString(shown);  // the receipt and where it was saved
    keepPNG(*ui->win, "recent-activity-" + lang);
    dismissDialogs(*ui->win);
  }
}

// The settings cards' shadows fade out inside the scroll area that holds them: no hard step
// where the scroll area cuts them off.
TEST_F(RenderTest, CardShadowsFadeInsideTheirScrollArea) {
  make(loggedInConfig());
  ui->showSettings();
  auto& canvas = ui->settingsWin->GetCanvas();
  canvas.LayoutAll();
  std::shared_ptr<toolkit::Scroll> scroll;
  // Depth first, ending at the first visible scroll area; scroll is both the result and the stop
  // flag.
  std::function<void(const toolkit::ObjectPtr&)> find = [&](const toolkit::ObjectPtr& o) {
    if (!o || scroll) return;
    if (auto s = std::dynamic_pointer_cast<toolkit::Scroll>(o); s && s->Visible()) scroll = s;
    for (const auto& c : o->Children()) find(c);
  };
  find(ui->settingsWin->Content());
  ASSERT_TRUE(scroll);
  cairo_surface_t* surf = canvas.RenderSurface();
  cairo_surface_flush(surf);
  const int stride = cairo_image_surface_get_stride(surf), w = cairo_image_surface_get_width(surf);
  const float k = canvas.Scale();
  const uint8_t* px = cairo_image_surface_get_data(surf);
  // Four bytes a pixel. Only x is clamped, so a scroll area at the left border reads column 0;
  // rows must lie inside the surface.
  auto at = [&](int x, int y) { return px + y * stride + std::clamp(x, 0, w - 1) * 4; };
  const toolkit::Position p = scroll->AbsolutePos();
  int worst = 0;
  for (float y = p.y + 20; y < p.y + 200; y += 4) {
    // Just inside and just outside the left edge: with p.x 180 and scale 1, columns 181 and 178.
    const uint8_t *in = at(int(p.x * k) + 1, int(y * k)), *out = at(int(p.x * k) - 2, int(y * k));
    for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(int(in[c]) - int(out[c])));
  }
  // px points into this surface and must not be read after this.
  cairo_surface_destroy(surf);
  keepPNG(*ui->settingsWin, "settings-shadows");
  // The compared columns are three pixels apart, so even a smooth shadow differs slightly.
  EXPECT_LE(worst, 3) << "a step of " << worst << " at the scroll area's edge";
}

}  // namespace
}  // namespace tandril::shelltest
