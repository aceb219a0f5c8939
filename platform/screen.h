#pragma once
// The screen as the screenshot overlay needs it: the active displays with their bounds in
// physical pixels of the desktop, and a capture of a rectangle into straight RGBA.
//
// The X11 form reads the displays from XRandR (the whole root window when XRandR names
// none) and captures with XGetImage of the root window; the Win32 form reads the monitors
// and captures with BitBlt. FakeScreen holds displays and a picture given by a test.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace platform {

struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool Empty() const { return w <= 0 || h <= 0; }
  bool operator==(const ScreenRect&) const = default;
};

// 8-bit straight RGBA, rows from the top; bounds in desktop pixels.
struct ScreenImage {
  ScreenRect bounds;
  std::vector<uint8_t> pix;  // bounds.w * bounds.h * 4
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual int NumActiveDisplays() = 0;
  // Bounds of display i (0 ≤ i < NumActiveDisplays); empty outside that range.
  virtual ScreenRect DisplayBounds(int i) = 0;
  // The rectangle, clipped to the desktop; an error when nothing of it can be read.
  virtual base::Result<ScreenImage> Capture(ScreenRect r) = 0;
};

// The desktop's X display ($DISPLAY); without one an error that says so.
base::Result<std::unique_ptr<Screen>> OpenSystemScreen();

class FakeScreen : public Screen {
 public:
  // Displays in index order and the colour of each desktop pixel.
  FakeScreen(std::vector<ScreenRect> displays, std::function<uint32_t(int x, int y)> rgba);
  // Every later capture fails with this error (none: captures work again).
  void FailCapture(base::Error err);
  int Captures() const;

  int NumActiveDisplays() override;
  ScreenRect DisplayBounds(int i) override;
  base::Result<ScreenImage> Capture(ScreenRect r) override;

 private:
  std::vector<ScreenRect> displays_;
  std::function<uint32_t(int, int)> rgba_;
  mutable std::mutex mu_;
  base::Error fail_;
  int captures_ = 0;
};

}  // namespace platform
