#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "toolkit/layouts.h"
#include "toolkit/paint.h"
#include "toolkit/text.h"
#include "toolkit/widgets.h"

// Font and type-system caches of the system libraries live until exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libglib\nleak:libgobject\nleak:libharfbuzz\n"
         "leak:libGLX\nleak:libGL\nleak:libgallium\nleak:swrast\nleak:libLLVM\nleak:libX11\nleak:libEGL\n";
}

namespace toolkit {
namespace {

// Pixels of a rendering, as non-premultiplied RGBA.
RGBAImage Render(const ObjectPtr& root, Size size, float scale = 1, Color bg = kWhite) {
  cairo_surface_t* s = RenderToSurface(root, size, scale, bg);
  RGBAImage img = Pixmap::Adopt(s)->ToRGBA();
  return img;
}

Color At(const RGBAImage& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(Render, RectanglesCirclesAndCorners) {
  auto rect = NewRectangle(Rgb(0x3F5BE8));
  rect->radius = 10;
  auto circle = NewCircle(Rgb(0xD9443A));
  auto root = NewWithoutLayout({rect, circle});
  rect->Move({10, 10});
  rect->Resize({60, 40});
  circle->Move({80, 10});
  circle->Resize({20, 20});
  RGBAImage img = Render(root, {120, 60});
  EXPECT_EQ(At(img, 40, 30), Rgb(0x3F5BE8));
  EXPECT_EQ(At(img, 11, 11), kWhite);  // outside the rounded corner
  EXPECT_EQ(At(img, 90, 20), Rgb(0xD9443A));
  EXPECT_EQ(At(img, 81, 11), kWhite);
}

// A wrapped paragraph aligned to the centre (or the end) has each line so aligned, and the
// ink it reports is where it is drawn.
TEST(Render, WrappedLinesFollowTheAlignment) {
  for (TextAlign align : {TextAlign::kLeading, TextAlign::kCenter, TextAlign::kTrailing}) {
    SCOPED_TRACE(int(align));
    auto t = NewText("Wwwwwwwwwwww Ww", Rgb(0x000000), 16);
    t->wrap_width = 150;
    t->align = align;
    auto root = NewWithoutLayout({t});
    t->Move({0, 0});
    t->Resize({200, 60});
    RGBAImage img = Render(root, {200, 60});
    // The ink of the second (short) line.
    const int top = int(t->MinSize().h / 2) + 2;
    int x0 = 200, x1 = -1;
    for (int y = top; y < 60; y++)
      for (int x = 0; x < 200; x++)
        if (At(img, x, y).r < 128) x0 = std::min(x0, x), x1 = std::max(x1, x);
    ASSERT_GE(x1, 0);
    const float mid = (x0 + x1) / 2.f;
    if (align == TextAlign::kCenter) {
      EXPECT_NEAR(mid, 100, 3);
    } else if (align == TextAlign::kLeading) {
      EXPECT_LT(x0, 30);
    } else {
      EXPECT_GT(x1, 170);
    }
    const Rect ink = t->InkRect();
    EXPECT_LE(ink.pos.x, x0 + 1.f);
    EXPECT_GE(ink.Right(), x1 - 1.f);
  }
}

TEST(Render, TextIsDrawnWithChineseGlyphsAndMeasuresAsDrawn) {
  // Every character of mixed text has a glyph (no missing-glyph boxes).
  PangoLayout* l = NewTextLayout("剪贴板同步 Tandril，已连接。", 13, {});
  EXPECT_EQ(pango_layout_get_unknown_glyphs_count(l), 0);
  g_object_unref(l);
  Size m = MeasureText("国Ag", 13, {});
  EXPECT_GT(m.h, 13);
  EXPECT_LT(m.h, 13 * 2);
  EXPECT_GT(MeasureText("Tandril", 13, {true}).w, MeasureText("Tandril", 13, {}).w);

  auto t = NewText("中文", Rgb(0x000000), 20);
  auto root = NewStack({t});
  RGBAImage img = Render(root, {100, 40});
  int dark = 0;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++)
      if (img.At(x, y)[0] < 100) dark++;
  EXPECT_GT(dark, 40);
  // Nothing is drawn right of the measured width.
  float w = t->MinSize().w;
  for (int y = 0; y < img.height; y++)
    for (int x = int(w) + 2; x < img.width; x++) ASSERT_GT(img.At(x, y)[0], 250) << x << "," << y;
}

// The ink of an image on white: how many fully dark pixels its greys add up to.
double InkOf(const RGBAImage& img) {
  double ink = 0;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) ink += (255 - img.At(x, y)[1]) / 255.0;
  return ink;
}

// Small text keeps its thin strokes: "一" is one thin stroke, "已" and "电" have several.
// Each is drawn with as much ink as its outline filled at that size holds, and none is blank.
// One text object serves every case, so that what it keeps of a drawing never outlives a
// change of text, size or scale.
TEST(Render, ThinStrokesOfSmallTextKeepTheirInk) {
  auto t = NewText("", Rgb(0x000000));
  auto root = NewStack({t});
  for (float scale : {1.f, 1.25f})
    for (float size : {11.f, 11.5f, 13.f})
      for (const char* ch : {"一", "已", "电"}) {
        SCOPED_TRACE(std::string(ch) + " at " + std::to_string(size) + " × " + std::to_string(scale));
        t->text = ch;
        t->text_size = size;
        const Size box{40, 24};
        const double drawn = InkOf(Render(root, box, scale));

        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(box.w * scale), int(box.h * scale));
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_scale(cr, scale, scale);
        cairo_set_source_rgb(cr, 0, 0, 0);
        PangoLayout* l = NewTextLayout(ch, size, {});
        pango_cairo_layout_path(cr, l);
        cairo_fill(cr);
        g_object_unref(l);
        cairo_destroy(cr);
        const double outline = InkOf(Pixmap::Adopt(s)->ToRGBA());

        EXPECT_GT(outline, 0.02 * size * size * scale * scale);
        EXPECT_GT(drawn, 0.85 * outline);
        EXPECT_LT(drawn, 1.15 * outline);
      }
}

// Alpha of a standard icon rendered at 48 × 48.
std::vector<uint8_t> IconMask(const char* name) {
  auto res = ThemeIcon(name);
  if (!res) return {};
  auto pm = Pixmap::FromSVG(res->content, 48, 48);
  if (!pm) return {};
  RGBAImage img = pm->ToRGBA();
  std::vector<uint8_t> a;
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 48; x++) a.push_back(img.At(x, y)[3]);
  return a;
}

TEST(Render, ReplayAndComputerAreStandardIconsOfTheirOwn) {
  const char* others[] = {"info", "warning", "error", "question", "upload", "download", "mailSend",
                          "confirm", "cancel", "folder", "folderUp", "file", "home"};
  auto replay = IconMask("replay"), computer = IconMask("computer");
  ASSERT_EQ(replay.size(), 48u * 48u);
  ASSERT_EQ(computer.size(), 48u * 48u);
  auto inked = [](const std::vector<uint8_t>& m) { return std::count_if(m.begin(), m.end(), [](uint8_t a) { return a > 128; }); };
  auto differing = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    long n = 0;
    for (size_t i = 0; i < a.size(); i++) n += (a[i] > 128) != (b[i] > 128);
    return n;
  };
  EXPECT_GT(inked(replay), 150);
  EXPECT_GT(inked(computer), 150);
  EXPECT_GT(differing(replay, computer), 100);
  for (const char* o : others) {
    SCOPED_TRACE(o);
    auto m = IconMask(o);
    ASSERT_EQ(m.size(), 48u * 48u);
    EXPECT_GT(differing(replay, m), 100);
    EXPECT_GT(differing(computer, m), 100);
  }
  // The replay's play mark is solid; the computer's screen is an outline.
  EXPECT_GT(replay[24 * 48 + 25], 200);
  EXPECT_LT(computer[21 * 48 + 24], 50);
  EXPECT_GT(computer[9 * 48 + 24], 200);
}

TEST(Render, TintedIconsAndRastersAtTheirPixelSize) {
  auto icon = std::make_shared<Image>(NewStaticResource(
      "sq.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\"><rect x=\"4\" y=\"4\" "
                "width=\"16\" height=\"16\" fill=\"#000\"/></svg>"));
  icon->tint = Rgb(0x12A065);
  std::vector<std::pair<int, int>> asked;
  auto raster = std::make_shared<Raster>([&](int w, int h) {
    asked.emplace_back(w, h);
    RGBAImage img(w, h);
    for (auto& b : img.pix) b = 255;
    return img;
  });
  auto root = NewWithoutLayout({icon, raster});
  icon->Resize({24, 24});
  raster->Move({30, 0});
  raster->Resize({10, 8});
  RGBAImage img = Render(root, {48, 24}, 2);
  EXPECT_EQ(At(img, 24, 24), Rgb(0x12A065));
  EXPECT_EQ(At(img, 2, 2), kWhite);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<int, int>{20, 16}));
  // The same size again reuses the pixels.
  Render(root, {48, 24}, 2);
  EXPECT_EQ(asked.size(), 1u);
}

TEST(Render, ShadowFallsOffOutsideTheCard) {
  auto card = NewRectangle(kWhite);
  card->radius = 16;
  card->shadow = Shadow{Rgb(0x171A26, 120), 18, 0, {0, 6}};
  auto root = NewWithoutLayout({card});
  card->Move({30, 30});
  card->Resize({100, 60});
  RGBAImage img = Render(root, {160, 130}, 1, Rgb(0xEDEFF5));
  uint8_t near = At(img, 80, 93).r, far = At(img, 80, 105).r, none = At(img, 80, 125).r;
  EXPECT_LT(near, far);
  EXPECT_LT(far, none);
  EXPECT_EQ(At(img, 80, 60), kWhite);
}

TEST(Render, WidgetTreeToPNG) {
  auto path = std::filesystem::temp_directory_path() / "toolkit_render_test.png";
  auto root = NewPadded({NewVBox({NewLabel("Label"), NewButton("Button", nullptr), NewCheck("Check", nullptr),
                                  NewSelect({"One"}, nullptr), NewProgressBar(), NewSeparator()})});
  ASSERT_TRUE(RenderToPNG(root, {200, 240}, 1, path.string(), kWhite));
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  f.close();  // Windows removes no open file
  std::filesystem::remove(path);
  auto pm = Pixmap::FromPNG(data);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->Width(), 200);
}

}  // namespace
}  // namespace toolkit
