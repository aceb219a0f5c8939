#pragma once
// The kit's tests run with the program's theme in its light variant, on an offscreen canvas.
#include <gtest/gtest.h>

#include "client/ui/theme.h"
#include "toolkit/canvas.h"
#include "toolkit/paint.h"

namespace tandril {

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    toolkit::SetTheme(std::make_shared<zephraTheme>());
    toolkit::SetVariant(toolkit::kVariantLight);
  }
};

// A canvas showing one object laid out at a size.
struct Shown {
  toolkit::Canvas canvas;
  Shown(toolkit::ObjectPtr o, toolkit::Size size) {
    canvas.SetContent(std::move(o));
    canvas.Resize(size);
    canvas.LayoutAll();
  }
  void TapAt(const toolkit::ObjectPtr& o, float x, float y) {
    toolkit::Position p = o->AbsolutePos();
    canvas.Tap({p.x + x, p.y + y});
  }
};

inline toolkit::RGBAImage Pixels(const toolkit::ObjectPtr& root, toolkit::Size size, float scale = 1) {
  return toolkit::Pixmap::Adopt(toolkit::RenderToSurface(root, size, scale, toolkit::kWhite))->ToRGBA();
}

inline toolkit::Color PixelAt(const toolkit::RGBAImage& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace tandril
