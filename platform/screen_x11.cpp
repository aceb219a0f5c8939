// The screen on X11: displays from XRandR, pixels from XGetImage of the root window.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "base/format.h"
#include "platform/screen.h"

namespace platform {

namespace {

// Shift that brings a channel mask down to its lowest bit, and the mask's width.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (!mask) return;
    shift = std::countr_zero(mask);
    bits = std::popcount(mask);
  }
  uint8_t Of(unsigned long pixel) const {
    if (bits == 0) return 0;
    unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    if (bits >= 8) return uint8_t(v >> (bits - 8));
    return uint8_t(v * 255 / ((1ul << bits) - 1));
  }
};

class X11Screen : public Screen {
 public:
  explicit X11Screen(Display* d) : d_(d), root_(DefaultRootWindow(d)) { readDisplays(); }
  ~X11Screen() override { XCloseDisplay(d_); }

  int NumActiveDisplays() override { return int(displays_.size()); }
  ScreenRect DisplayBounds(int i) override {
    if (i < 0 || i >= int(displays_.size())) return {};
    return displays_[size_t(i)];
  }

  base::Result<ScreenImage> Capture(ScreenRect r) override {
    const int sw = DisplayWidth(d_, DefaultScreen(d_)), sh = DisplayHeight(d_, DefaultScreen(d_));
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.w, sw), y1 = std::min(r.y + r.h, sh);
    if (x1 <= x0 || y1 <= y0) return base::Error("capture: the rectangle lies outside the screen");
    XImage* xi = XGetImage(d_, root_, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
    if (!xi) return base::Error("capture: XGetImage failed");
    ScreenImage img;
    img.bounds = {x0, y0, x1 - x0, y1 - y0};
    img.pix.resize(size_t(img.bounds.w) * size_t(img.bounds.h) * 4);
    const Channel red(xi->red_mask), green(xi->green_mask), blue(xi->blue_mask);
    const bool fast = xi->bits_per_pixel == 32 && xi->byte_order == LSBFirst && xi->red_mask == 0xFF0000 &&
                      xi->green_mask == 0xFF00 && xi->blue_mask == 0xFF;
    for (int y = 0; y < img.bounds.h; y++) {
      uint8_t* out = &img.pix[size_t(y) * size_t(img.bounds.w) * 4];
      if (fast) {
        const uint8_t* in = reinterpret_cast<const uint8_t*>(xi->data) + size_t(y) * size_t(xi->bytes_per_line);
        for (int x = 0; x < img.bounds.w; x++, in += 4, out += 4) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
          out[3] = 255;
        }
        continue;
      }
      for (int x = 0; x < img.bounds.w; x++, out += 4) {
        const unsigned long p = XGetPixel(xi, x, y);
        out[0] = red.Of(p);
        out[1] = green.Of(p);
        out[2] = blue.Of(p);
        out[3] = 255;
      }
    }
    XDestroyImage(xi);
    return img;
  }

 private:
  // The CRTCs that drive a connected output, in output order; the whole root window when
  // XRandR names none.
  void readDisplays() {
    int ev = 0, err = 0;
    if (XRRQueryExtension(d_, &ev, &err)) {
      if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, root_)) {
        for (int i = 0; i < res->noutput; i++) {
          XRROutputInfo* out = XRRGetOutputInfo(d_, res, res->outputs[i]);
          if (!out) continue;
          if (out->connection == RR_Connected && out->crtc) {
            if (XRRCrtcInfo* ci = XRRGetCrtcInfo(d_, res, out->crtc)) {
              ScreenRect r{ci->x, ci->y, int(ci->width), int(ci->height)};
              if (ci->mode != None && !r.Empty() && std::find(displays_.begin(), displays_.end(), r) == displays_.end())
                displays_.push_back(r);
              XRRFreeCrtcInfo(ci);
            }
          }
          XRRFreeOutputInfo(out);
        }
        XRRFreeScreenResources(res);
      }
    }
    if (displays_.empty())
      displays_.push_back({0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))});
  }

  Display* d_;
  ::Window root_;
  std::vector<ScreenRect> displays_;
};

}  // namespace

base::Result<std::unique_ptr<Screen>> OpenSystemScreen() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return base::Error("screen: no X display (DISPLAY is not set)");
  Display* d = XOpenDisplay(name);
  if (!d) return base::Error(base::Sprintf("screen: cannot open X display %s", name));
  return std::unique_ptr<Screen>(new X11Screen(d));
}

}  // namespace platform
