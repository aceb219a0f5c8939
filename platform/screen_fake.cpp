/*
 * Serves captures from a test's list of displays and a colour function, without any real screen.
 * The mutex covers the injected error and the capture counter, which a test may touch while
 * another thread captures; the displays and the colour function stay as constructed.
 */
#include "platform/screen.h"

#include <algorithm>

namespace platform {

FakeScreen::FakeScreen(std::vector<ScreenRect> displays, std::function<uint32_t(int, int)> rgba)
    : displays_(std::move(displays)), rgba_(std::move(rgba)) {}

void FakeScreen::FailCapture(base::Error err) {
  std::lock_guard<std::mutex> l(mu_);
  fail_ = std::move(err);
}

int FakeScreen::Captures() const {
  std::lock_guard<std::mutex> l(mu_);
  return captures_;
}

int FakeScreen::NumActiveDisplays() { return int(displays_.size()); }

ScreenRect FakeScreen::DisplayBounds(int i) {
  if (i < 0 || i >= int(displays_.size())) return {};
  return displays_[size_t(i)];
}

base::Result<ScreenImage> FakeScreen::Capture(ScreenRect r) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Counted before any check, so failed and empty captures count too.
    captures_++;
    if (fail_) return fail_;
  }
  if (r.Empty()) return base::Error("capture: empty rectangle");
  ScreenImage img;
  img.bounds = r;
  img.pix.resize(size_t(r.w) * size_t(r.h) * 4);
  for (int y = 0; y < r.h; y++)
    for (int x = 0; x < r.w; x++) {
      // Called outside the lock, with desktop coordinates rather than offsets in the image.
      const uint32_t c = rgba_ ? rgba_(r.x + x, r.y + y) : 0;
      uint8_t* p = &img.pix[(size_t(y) * size_t(r.w) + size_t(x)) * 4];
      // Red is the top byte: 0x11223344 gives 11, 22, 33 and alpha 44.
      p[0] = uint8_t(c >> 24);
      p[1] = uint8_t(c >> 16);
      p[2] = uint8_t(c >> 8);
      p[3] = uint8_t(c);
    }
  return img;
}

}  // namespace platform
