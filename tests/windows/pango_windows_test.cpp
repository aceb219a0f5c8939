// The GUI libraries built for Windows: Pango over Cairo's win32 fonts lays out and draws
// mixed Latin, CJK and Arabic text.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Lays one line of Latin, CJK and Arabic text out on an in-memory cairo image and checks it both
// as Pango's structures and as pixels. SetUp gives each test a white 400x200 surface, a context on
// it and a layout of the text, so a test can narrow or ellipsize its layout without touching
// another's. Layout questions are answered without drawing; Draw renders the layout in its current
// state and counts the ink.
const char kText[] = "Tandril 剪贴板同步 1.2 — مرحبا MB";

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct ObjectFree {
  void operator()(void* o) const { g_object_unref(o); }
};

class PangoWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    surface_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 200));
    cr_.reset(cairo_create(surface_.get()));
    cairo_set_source_rgb(cr_.get(), 1, 1, 1);
    // A new ARGB32 surface is all zero, so without this white ground Draw would count all 400 x
    // 200 = 80000 pixels as dark.
    cairo_paint(cr_.get());
    layout_.reset(pango_cairo_create_layout(cr_.get()));
    PangoFontDescription* font = pango_font_description_from_string("Noto Sans CJK SC, DejaVu Sans 14");
    pango_layout_set_font_description(layout_.get(), font);
    // The layout keeps a copy of the description, so this one is freed here.
    pango_font_description_free(font);
    pango_layout_set_text(layout_.get(), kText, -1);
  }
  PangoLayout* layout() { return layout_.get(); }

  // Dark pixels after drawing the layout in black at the origin.
  int Draw() {
    cairo_set_source_rgb(cr_.get(), 0, 0, 0);
    pango_cairo_show_layout(cr_.get(), layout());
    cairo_surface_flush(surface_.get());
    const unsigned char* data = cairo_image_surface_get_data(surface_.get());
    int stride = cairo_image_surface_get_stride(surface_.get()), dark = 0;
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 400; ++x) {
        // On a little-endian machine a pixel's bytes are B, G, R, A, so +1 is green. The picture
        // is only black on white, so one channel is enough: paper reads 255, full ink 0, and an
        // antialiased edge counts when it is more than half covered.
        if (data[y * stride + x * 4 + 1] < 128) ++dark;
      }
    }
    return dark;
  }

  // Members go in reverse order: the layout first, then the context, then the surface they draw
  // on.
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface_;
  std::unique_ptr<cairo_t, CairoFree> cr_;
  std::unique_ptr<PangoLayout, ObjectFree> layout_;
};

TEST_F(PangoWindows, MixedScriptsHaveGlyphsAndInk) {
  EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout()), 0);
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout(), &ink, &logical);
  EXPECT_GT(ink.width, 150);
  EXPECT_GT(ink.height, 8);
  EXPECT_EQ(pango_layout_get_line_count(layout()), 1);
  EXPECT_GT(Draw(), 200);
}

// The CJK characters are shaped in a font that has them, and the Arabic word runs right to left.
TEST_F(PangoWindows, RunsKeepTheirScriptAndDirection) {
  bool cjk = false, rtl = false;
  PangoLayoutIter* it = pango_layout_get_iter(layout());
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    // The iterator gives a null run at the end of a line; continue still evaluates the loop's
    // condition, so the iterator moves on.
    if (!run) continue;
    // Item offsets and lengths are bytes of the UTF-8 text, not characters, so they index kText
    // directly.
    std::string piece(kText + run->item->offset, run->item->length);
    if (piece.find("剪贴板") != std::string::npos) {
      cjk = true;
      for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
        EXPECT_EQ(run->glyphs->glyphs[i].glyph & PANGO_GLYPH_UNKNOWN_FLAG, 0u);
      }
    }
    if (piece.find("مرحبا") != std::string::npos) {
      rtl = true;
      // Bidi levels are odd for right-to-left runs and even for left-to-right ones.
      EXPECT_EQ(run->item->analysis.level % 2, 1);
    }
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  EXPECT_TRUE(cjk);
  EXPECT_TRUE(rtl);
}

TEST_F(PangoWindows, ANarrowWidthWrapsAndEllipsizes) {
  // Pango measures in 1/1024 of a pixel, hence PANGO_SCALE: 120 pixels are 122880 units.
  pango_layout_set_width(layout(), 120 * PANGO_SCALE);
  pango_layout_set_wrap(layout(), PANGO_WRAP_WORD_CHAR);
  EXPECT_GE(pango_layout_get_line_count(layout()), 3);
  PangoRectangle ink;
  pango_layout_get_pixel_extents(layout(), &ink, nullptr);
  // Two pixels over the 120 are allowed, since a glyph's ink may reach past its logical box.
  EXPECT_LE(ink.x + ink.width, 122);
  EXPECT_GT(Draw(), 200);

  pango_layout_set_ellipsize(layout(), PANGO_ELLIPSIZE_MIDDLE);
  // A negative height counts lines per paragraph: -1 keeps one line of this single paragraph, and
  // the 120 pixel width set above forces the ellipsis.
  pango_layout_set_height(layout(), -1);
  EXPECT_EQ(pango_layout_get_line_count(layout()), 1);
  EXPECT_TRUE(pango_layout_is_ellipsized(layout()));
}

}  // namespace
