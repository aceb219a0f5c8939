// The screen on X11: displays from XRandR, pixels from XGetImage of the root window.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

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
    // Channels narrower than 8 bits are stretched to the full range, wider ones lose their low
    // bits. Mask 0xF800 gives shift 11 and 5 bits: a value of 31 becomes 255, and 16 becomes 16 *
    // 255 / 31 = 131. In a 10-bit channel 1023 >> 2 is 255.
    unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    if (bits >= 8) return uint8_t(v >> (bits - 8));
    return uint8_t(v * 255 / ((1ul << bits) - 1));
  }
};

// Converts rows of 32-bit little-endian xRGB pixels.
void xrgbRows(const uint8_t* in, size_t inStride, ScreenImage& img) {
  for (int y = 0; y < img.bounds.h; y++) {
    // The source advances by inStride and the target by its own row size; img.pix must already
    // have its full size.
    const uint8_t* p = in + size_t(y) * inStride;
    uint8_t* out = &img.pix[size_t(y) * size_t(img.bounds.w) * 4];
    for (int x = 0; x < img.bounds.w; x++, p += 4, out += 4) {
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
      out[3] = 255;
    }
  }
}

// Owns the X connection, used through both Xlib and XCB. Displays and pixel format are read once,
// at construction. A capture tries the shared memory segment first and falls back to XGetImage,
// which works for other pixel formats and for servers that cannot share memory.
class X11Screen : public Screen {
 public:
  explicit X11Screen(Display* d) : d_(d), c_(XGetXCBConnection(d)), root_(DefaultRootWindow(d)) {
    readDisplays();
    xrgb_ = isXRGB();
  }
  ~X11Screen() override {
    // Must come before the connection closes, as detaching the segment sends a request over it.
    dropShm();
    XCloseDisplay(d_);
  }

  int NumActiveDisplays() override { return int(displays_.size()); }
  ScreenRect DisplayBounds(int i) override {
    if (i < 0 || i >= int(displays_.size())) return {};
    return displays_[size_t(i)];
  }

  base::Result<ScreenImage> Capture(ScreenRect r) override {
    const int sw = DisplayWidth(d_, DefaultScreen(d_)), sh = DisplayHeight(d_, DefaultScreen(d_));
    // The root window starts at 0,0, so a request for x = -10, w = 100 yields columns 0 to 89. The
    // returned bounds tell the caller what was really read.
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.w, sw), y1 = std::min(r.y + r.h, sh);
    if (x1 <= x0 || y1 <= y0) return base::Error("capture: the rectangle lies outside the screen");
    // The shared memory path assumes this one pixel layout. When it fails, nothing is reported and
    // the plain read below takes over.
    if (xrgb_) {
      ScreenImage img;
      img.bounds = {x0, y0, x1 - x0, y1 - y0};
      if (captureShm(img)) return img;
    }
    XImage* xi = XGetImage(d_, root_, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
    if (!xi) return base::Error("capture: XGetImage failed");
    ScreenImage img;
    img.bounds = {x0, y0, x1 - x0, y1 - y0};
    img.pix.resize(size_t(img.bounds.w) * size_t(img.bounds.h) * 4);
    const Channel red(xi->red_mask), green(xi->green_mask), blue(xi->blue_mask);
    // The common layout is copied byte by byte; anything else goes through XGetPixel, which
    // handles byte order and pixel size but costs a call per pixel.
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
    // Frees the pixel data along with the image, so it has to follow the last read.
    XDestroyImage(xi);
    return img;
  }

 private:
  // The default visual is 24-bit xRGB in 32-bit little-endian pixels.
  bool isXRGB() {
    Visual* v = DefaultVisual(d_, DefaultScreen(d_));
    if (!v || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF) return false;
    if (ImageByteOrder(d_) != LSBFirst) return false;
    int n = 0;
    bool bpp32 = false;
    // Depth alone does not settle the size of a pixel: depth 24 may be stored in 24 or 32 bits, so
    // the server's format list decides.
    if (XPixmapFormatValues* f = XListPixmapFormats(d_, &n)) {
      for (int i = 0; i < n; i++)
        if (f[i].depth == DefaultDepth(d_, DefaultScreen(d_))) bpp32 = f[i].bits_per_pixel == 32;
      XFree(f);
    }
    return bpp32;
  }

  // Through a shared memory segment: no copy of the pixels over the connection. False
  // when the server cannot (another machine's server): the caller reads them plainly.
  bool captureShm(ScreenImage& img) {
    const size_t bytes = size_t(img.bounds.w) * size_t(img.bounds.h) * 4;
    // The server is asked about the extension once. A later failure in attachShm also clears
    // shmOK_, and since shmTried_ stays set, that turns shared memory off for the life of this
    // object.
    if (!shmTried_) {
      shmTried_ = true;
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
      shmOK_ = ext && ext->present;
    }
    if (!shmOK_) return false;
    // The segment is only replaced to grow. After a 1920x1080 capture (8294400 bytes), a 100x100
    // one needs 40000 and reuses it, with its pixels packed at the start.
    if (bytes > shmSize_ && !attachShm(bytes)) return false;
    XFlush(d_);
    xcb_generic_error_t* err = nullptr;
    // Waiting for the reply is what makes the segment readable: the server has written the pixels
    // by then. An error leaves the reply null, and only this capture falls back, as shmOK_ is
    // unchanged.
    xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(
        c_,
        xcb_shm_get_image(c_, root_, int16_t(img.bounds.x), int16_t(img.bounds.y), uint16_t(img.bounds.w),
                          uint16_t(img.bounds.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        &err);
    std::free(err);
    if (!r) return false;
    std::free(r);
    img.pix.resize(bytes);
    xrgbRows(static_cast<const uint8_t*>(shmAddr_), size_t(img.bounds.w) * 4, img);
    return true;
  }

  bool attachShm(size_t bytes) {
    // The old segment goes first, so a failure below leaves none attached and shmSize_ at 0.
    dropShm();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return shmOK_ = false;
    // This side only reads; the server is given write access in the attach request below, whose
    // last argument 0 means not read-only.
    void* addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
      // A System V segment outlives the process unless it is removed, so each path after shmget
      // marks it for removal.
      shmctl(id, IPC_RMID, nullptr);
      return shmOK_ = false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c_);
    XFlush(d_);
    // The check waits for the server's answer. Without it the removal below could come before the
    // server has attached, and the id would no longer be found.
    xcb_generic_error_t* e = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, uint32_t(id), 0));
    // The segment goes once both sides have let go of it.
    shmctl(id, IPC_RMID, nullptr);
    if (e) {
      std::free(e);
      shmdt(addr);
      return shmOK_ = false;
    }
    // Set only once both sides are attached: a non-null shmAddr_ means that seg_ and shmSize_
    // describe a live segment.
    seg_ = seg;
    shmAddr_ = addr;
    shmSize_ = bytes;
    return true;
  }

  void dropShm() {
    // Makes the call harmless when no segment is held, as on the first attach or after a failed
    // one.
    if (!shmAddr_) return;
    xcb_shm_detach(c_, seg_);
    xcb_flush(c_);
    shmdt(shmAddr_);
    shmAddr_ = nullptr;
    shmSize_ = 0;
  }

  // The CRTCs that drive a connected output, in output order; the whole root window when
  // XRandR names none.
  void readDisplays() {
    int ev = 0, err = 0;
    if (XRRQueryExtension(d_, &ev, &err)) {
      // The Current form returns what the server already knows instead of probing the hardware
      // again, which can be slow.
      if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, root_)) {
        for (int i = 0; i < res->noutput; i++) {
          XRROutputInfo* out = XRRGetOutputInfo(d_, res, res->outputs[i]);
          if (!out) continue;
          // A connected output that is switched off has no CRTC and shows nothing.
          if (out->connection == RR_Connected && out->crtc) {
            if (XRRCrtcInfo* ci = XRRGetCrtcInfo(d_, res, out->crtc)) {
              ScreenRect r{ci->x, ci->y, int(ci->width), int(ci->height)};
              // Mirrored outputs cover the same rectangle, which is listed only once; displays
              // that overlap merely in part stay separate.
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
  xcb_connection_t* c_;
  ::Window root_;
  std::vector<ScreenRect> displays_;
  bool xrgb_ = false;
  bool shmTried_ = false, shmOK_ = false;
  xcb_shm_seg_t seg_ = 0;
  void* shmAddr_ = nullptr;
  size_t shmSize_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Screen>> OpenSystemScreen() {
  const char* name = std::getenv("DISPLAY");
  // An empty DISPLAY is treated like a missing one.
  if (!name || !*name) return base::Error("screen: no X display (DISPLAY is not set)");
  Display* d = XOpenDisplay(name);
  if (!d) return base::Error(base::Sprintf("screen: cannot open X display %s", name));
  // The connection now belongs to the screen object, whose destructor closes it.
  return std::unique_ptr<Screen>(new X11Screen(d));
}

}  // namespace platform
