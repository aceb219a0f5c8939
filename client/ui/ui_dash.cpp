/*
 * Draws a dashed rounded rectangle by moving a round brush along its outline, and wraps that
 * drawing in a raster that is generated for the pixel size asked for. dashRaster turns canvas
 * units into pixels and calls drawDashed, which walks four edges and four corners with one
 * dashPen. The pen carries the distance covered so far from piece to piece, so the pieces must be
 * drawn in path order for the dashes to run on evenly.
 */
#include "client/ui/ui_dash.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"

namespace tandril {

namespace {

// One brush and its place in the dash pattern; hw is half the stroke width, and pos is the path
// length finished before the current piece.
struct dashPen {
  toolkit::RGBAImage& img;
  uint8_t r, g, b, a;
  double hw, dash, gap;
  double pos = 0;

  void stamp(double x, double y) {
    const int i0 = int(std::trunc(y - hw - 1)), i1 = int(std::trunc(y + hw + 1));
    const int j0 = int(std::trunc(x - hw - 1)), j1 = int(std::trunc(x + hw + 1));
    for (int i = std::max(i0, 0); i <= i1 && i < img.height; i++) {
      for (int j = std::max(j0, 0); j <= j1 && j < img.width; j++) {
        const double d = std::hypot(j + 0.5 - x, i + 0.5 - y);
        // Coverage falls from full to none over one pixel at the brush's rim. With hw 1 and alpha
        // 255, a pixel centre 1.2 away gets 0.3, stored as alpha 76.
        const double c = hw + 0.5 - d;
        if (c <= 0) continue;
        const uint8_t cov = uint8_t(std::trunc(std::min(c, 1.0) * a));
        uint8_t* p = img.At(j, i);
        // Stamps overlap heavily at half-pixel steps; keeping the strongest coverage instead of
        // blending stops the soft rim from building up to solid.
        if (p[3] < cov) {
          p[0] = r;
          p[1] = g;
          p[2] = b;
          p[3] = cov;
        }
      }
    }
  }
  // With dash 5 and gap 4 the pattern repeats every 9: distance 12 leaves 3 and is painted, 15
  // leaves 6 and is a gap.
  bool on(double s) const { return std::fmod(pos + s, dash + gap) < dash; }

  void segment(double x0, double y0, double x1, double y1) {
    const double L = std::hypot(x1 - x0, y1 - y0);
    for (double s = 0; s < L; s += 0.5)
      if (on(s)) stamp(x0 + (x1 - x0) * s / L, y0 + (y1 - y0) * s / L);
    // Advances by the exact length, not by the last half-pixel step, so no rounding gathers around
    // the outline. A piece of zero length draws nothing and divides by nothing.
    pos += L;
  }
  // A quarter circle from angle a0; y grows downwards, so a growing angle runs clockwise on
  // screen.
  void arc(double cx, double cy, double rad, double a0) {
    const double A = std::numbers::pi * rad / 2;
    for (double s = 0; s < A; s += 0.5)
      if (on(s)) stamp(cx + rad * std::cos(a0 + s / rad), cy + rad * std::sin(a0 + s / rad));
    pos += A;
  }
};

}  // namespace

void drawDashed(toolkit::RGBAImage& img, toolkit::Color color, double radius, double width, double dash, double gap) {
  const double hw = width / 2;
  const double lw = img.width - hw, lh = img.height - hw;
  // Nothing is drawn when the stroke is at least as wide as the image in either direction, or when
  // the pattern has no length to repeat.
  if (hw >= lw || hw >= lh || dash + gap <= 0) return;
  // The path lies half a stroke inside the image edge, and the radius is cut to half the shorter
  // side so that opposite corners cannot overlap.
  const double r = std::max(0.0, std::min(radius, std::min(lw - hw, lh - hw) / 2));
  // Straight channels: the image is not premultiplied.
  dashPen pen{img, color.r, color.g, color.b, color.a, hw, dash, gap};
  const double o = hw + r;
  const double pi = std::numbers::pi;
  pen.segment(o, hw, lw - r, hw);
  if (r > 0) pen.arc(lw - r, o, r, -pi / 2);
  pen.segment(lw, o, lw, lh - r);
  if (r > 0) pen.arc(lw - r, lh - r, r, 0);
  pen.segment(lw - r, lh, o, lh);
  if (r > 0) pen.arc(o, lh - r, r, pi / 2);
  pen.segment(hw, lh - r, hw, o);
  if (r > 0) pen.arc(o, o, r, pi);
}

std::shared_ptr<toolkit::Raster> dashRaster(const std::string& colorName, float radius, float stroke) {
  // The generator reads the raster's own width, so it holds the raster weakly.
  auto self = std::make_shared<std::weak_ptr<toolkit::Raster>>();
  auto raster = std::make_shared<toolkit::Raster>([self, colorName, radius, stroke](int w, int h) {
    toolkit::RGBAImage img(w, h);
    float units = 0;
    if (auto r = self->lock()) units = r->GetSize().w;
    // Pixels per canvas unit: 300 pixels for a width of 200 gives 1.5, so a dash of 5 is drawn 7.5
    // pixels long. Without a known width the scale is 1.
    const double s = units > 0 ? double(w) / units : 1.0;
    drawDashed(img, cc(colorName), radius * s, stroke * s, kDashLen * s, kDashGap * s);
    return img;
  });
  *self = raster;
  return raster;
}

toolkit::ObjectPtr dashedBox(toolkit::ObjectPtr content, const std::string& colorName, float radius, float stroke) {
  return newStack({dashRaster(colorName, radius, stroke), std::move(content)});
}

}  // namespace tandril
