// Dashed outlines: the rasteriser's rules and the rendered outline at two scales.
#include "client/ui/ui_dash.h"

#include <gtest/gtest.h>

#include "client/ui/theme.h"
#include "ui_fixture.h"

namespace tandril {
namespace {

using toolkit::RGBAImage;

int maxAlpha(const RGBAImage& img) {
  int m = 0;
  for (size_t i = 3; i < img.pix.size(); i += 4) m = std::max(m, int(img.pix[i]));
  return m;
}

TEST_F(KitTest, DashedOutlinesKeepStraightColoursAndTheirGeometry) {
  // A translucent colour keeps its own channels; only the alpha carries the coverage.
  const toolkit::Color onDark28 = cc("zephra.onDark28");
  ASSERT_EQ(onDark28, toolkit::Rgb(0xFFFFFF, 71));
  RGBAImage img(40, 20);
  drawDashed(img, onDark28, 4, 1.5, 5, 4);
  EXPECT_EQ(maxAlpha(img), 71);
  int drawn = 0;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) {
      const uint8_t* p = img.At(x, y);
      if (p[3] == 0) continue;
      drawn++;
      EXPECT_EQ(p[0], 255) << x << "," << y;
      EXPECT_EQ(p[1], 255);
      EXPECT_EQ(p[2], 255);
    }
  EXPECT_GT(drawn, 40);

  // A stroke as wide as the smaller side draws nothing.
  RGBAImage thin(30, 4);
  drawDashed(thin, toolkit::Rgb(0x000000), 2, 4, 5, 4);
  EXPECT_EQ(maxAlpha(thin), 0);

  // A radius larger than half the box is cut to fit: a 20-pixel square with a 2-pixel
  // stroke gets radius 9 however large the radius asked for.
  RGBAImage big(20, 20), nine(20, 20), eight(20, 20);
  drawDashed(big, toolkit::Rgb(0x000000), 100, 2, 5, 4);
  drawDashed(nine, toolkit::Rgb(0x000000), 9, 2, 5, 4);
  drawDashed(eight, toolkit::Rgb(0x000000), 8, 2, 5, 4);
  EXPECT_EQ(big.pix, nine.pix);
  EXPECT_NE(big.pix, eight.pix);
  // The top edge begins where the corner ends: hw + r = 10.
  EXPECT_EQ(big.At(3, 0)[3], 0);
  EXPECT_GT(big.At(10, 0)[3], 0);
}

// Columns of row y whose pixel is not the white background.
std::vector<bool> inked(const RGBAImage& img, int y) {
  std::vector<bool> out;
  for (int x = 0; x < img.width; x++) {
    const uint8_t* p = img.At(x, y);
    out.push_back(p[0] != 255 || p[1] != 255 || p[2] != 255);
  }
  return out;
}

// Starts of the inked runs.
std::vector<int> runStarts(const std::vector<bool>& row) {
  std::vector<int> out;
  for (size_t x = 0; x < row.size(); x++)
    if (row[x] && (x == 0 || !row[x - 1])) out.push_back(int(x));
  return out;
}

TEST_F(KitTest, DashedBoxScalesDashGapAndStrokeWithTheCanvas) {
  for (float scale : {1.f, 2.f}) {
    SCOPED_TRACE(scale);
    auto box = dashedBox(toolkit::NewRectangle(toolkit::kTransparent), "zephra.primary", 0);
    RGBAImage px = Pixels(box, {100, 40}, scale);
    ASSERT_EQ(px.width, int(100 * scale));
    const std::vector<int> starts = runStarts(inked(px, 0));
    ASSERT_GE(starts.size(), 4u);
    for (size_t i = 1; i < 4; i++) EXPECT_EQ(starts[i] - starts[i - 1], int(9 * scale)) << i;
    // The stroke is 1.5 units: rows reached by the brush in the middle of the first dash.
    int rows = 0;
    for (int y = 0; y < px.height / 2; y++) rows += inked(px, y)[size_t(2 * scale)] ? 1 : 0;
    EXPECT_EQ(rows, scale == 1 ? 2 : 3);
  }
  // Both argument orders make the same outline.
  auto a = dashedBox(toolkit::NewRectangle(toolkit::kTransparent), "zephra.dash", 8, 3);
  auto b = dashedBox(toolkit::NewRectangle(toolkit::kTransparent), 8, 3, "zephra.dash");
  auto c = dashedBox(toolkit::NewRectangle(toolkit::kTransparent), "zephra.dash", 8);
  EXPECT_EQ(Pixels(a, {60, 30}).pix, Pixels(b, {60, 30}).pix);
  EXPECT_NE(Pixels(a, {60, 30}).pix, Pixels(c, {60, 30}).pix);
  EXPECT_EQ(Pixels(dashRaster("zephra.dash", 8, 3), {60, 30}).pix, Pixels(dashRaster(8, 3, "zephra.dash"), {60, 30}).pix);
}

}  // namespace
}  // namespace tandril
