// The confirmation card, the quick-pick window, the result window and the joined window in
// both languages, rendered to PNG under a private X display; the PNGs stay in the build
// folder.
#include <cairo.h>

#include "tests/client/transfers/dialogs_fixture.h"
#include "tests/client/ui/render_fixture.h"
#include "toolkit/theme.h"

namespace tandril::dialogtest {
namespace {

class DialogsRender : public testhelper::RenderedOnXvfb<DialogFixture> {
 protected:
  // Writes the window's PNG and returns the colour at (x, y) in canvas units.
  toolkit::Color keep(toolkit::Window& w, const std::string& name, float x, float y) {
    keepPNG(w, name);
    auto& canvas = w.GetCanvas();
    cairo_surface_t* s = canvas.RenderSurface();
    cairo_surface_flush(s);
    const int stride = cairo_image_surface_get_stride(s);
    const float scale = canvas.Scale();
    const uint8_t* p = cairo_image_surface_get_data(s) + int(y * scale) * stride + int(x * scale) * 4;
    toolkit::Color c{p[2], p[1], p[0], p[3]};
    cairo_surface_destroy(s);
    return c;
  }
};

TEST_F(DialogsRender, EveryWindowInBothLanguages) {
  for (const std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    SetLang(lang);
    devices(3, {2, 4});
    ui->showWindow();

    const SendAsk a = threeFilesAsk();
    auto hook = ui->panes.confirmSend;
    auto c = onTask([hook, a] { return hook(base::Context::Background(), a); });
    ASSERT_TRUE(pump([&] { return overlay() != nullptr; }));
    // The card's header is the send colour.
    ui->win->GetCanvas().LayoutAll();
    auto box = std::dynamic_pointer_cast<toolkit::Container>(overlay())->Objects()[1];
    const toolkit::Position cardAt = std::dynamic_pointer_cast<toolkit::Container>(box)->Objects()[0]->Pos();
    EXPECT_EQ(keep(*ui->win, "confirm-" + lang, cardAt.x + 120, cardAt.y + 8), cc("zephra.heroSend"));

    picker()->pickTargetsWindow(true, [](const PickResult&) {}, pickFor(a));
    auto pw = picker()->pickWin;
    EXPECT_EQ(keep(*pw, "quickpick-" + lang, 510, 5), cc("zephra.heroSend"));
    pw->Close();
    key(*ui->win, "Escape");
    finish(c);

    SendResult r;
    r.ID = 5;
    r.Kind = KindFile;
    r.Name = "photos.zip";
    r.Targets = {2, 3, 4};
    r.Results = {{2, StateDelivered, ""}, {3, StateOffline, ""}, {4, StateUnconfirmed, ""}};
    r.Resendable = true;
    feedback()->showResultWindow("photos.zip", r);
    EXPECT_EQ(keep(*feedback()->resultWin, "result-" + lang, 2, 2), cc("zephra.bg"));
    feedback()->resultWin->Close();

    auto jw = feedback()->showJoinedWindow(3, "Den");
    EXPECT_EQ(keep(*jw, "joined-" + lang, 2, 2), cc("zephra.bg"));
    jw->Close();
  }
}

}  // namespace
}  // namespace tandril::dialogtest
