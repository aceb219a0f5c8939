// The screen on Win32: the monitors and a BitBlt of the desktop.
#include <windows.h>

#include <algorithm>

#include "base/format.h"
#include "platform/screen.h"
#include "platform/win32_error.h"

namespace platform {

namespace {

// Runs once per monitor, with data carrying the vector to fill. Returning TRUE keeps the
// enumeration going, so a monitor whose details cannot be read is left out without ending the
// list.
BOOL CALLBACK addMonitor(HMONITOR m, HDC, LPRECT, LPARAM data) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!::GetMonitorInfoW(m, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  auto* out = reinterpret_cast<std::vector<ScreenRect>*>(data);
  // The primary monitor first, as display 0.
  const ScreenRect s{int(r.left), int(r.top), int(r.right - r.left), int(r.bottom - r.top)};
  if (info.dwFlags & MONITORINFOF_PRIMARY)
    out->insert(out->begin(), s);
  else
    out->push_back(s);
  return TRUE;
}

class Win32Screen : public Screen {
 public:
  int NumActiveDisplays() override { return int(displays().size()); }

  ScreenRect DisplayBounds(int i) override {
    // The monitors are listed afresh on each call, so an index is only good as long as the
    // arrangement stays the same.
    const auto d = displays();
    if (i < 0 || i >= int(d.size())) return {};
    return d[size_t(i)];
  }

  base::Result<ScreenImage> Capture(ScreenRect r) override {
    // The virtual screen spans all monitors, and its origin is negative when one lies left of or
    // above the primary. With desk.x = -1920, a request for x = -2000, w = 200 is clipped to -1920
    // up to -1800, so 120 pixels wide.
    const ScreenRect desk{::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
                          ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    const int x0 = std::max(r.x, desk.x), y0 = std::max(r.y, desk.y);
    const int x1 = std::min(r.x + r.w, desk.x + desk.w), y1 = std::min(r.y + r.h, desk.y + desk.h);
    if (r.Empty() || x1 <= x0 || y1 <= y0) return base::Error("screen: the rectangle is outside the desktop");
    ScreenImage img;
    img.bounds = {x0, y0, x1 - x0, y1 - y0};
    const int w = img.bounds.w, h = img.bounds.h;

    // From here on errors are kept in err instead of returned at once, so that each path reaches
    // the release of the bitmap and both device contexts below.
    HDC screen = ::GetDC(nullptr);
    if (!screen) return base::Error("screen: GetDC failed");
    HDC mem = ::CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // rows from the top
    bi.bmiHeader.biPlanes = 1;
    // At 32 bits a row is exactly w * 4 bytes without padding, which lets the copy loop below
    // treat the bitmap as one flat array.
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = mem ? ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    base::Error err;
    if (!bmp || !bits) {
      err = base::Error("screen: cannot make a bitmap for the capture");
    } else {
      // The previous object is kept and selected back before the cleanup: GDI does not delete a
      // bitmap that is still selected into a device context.
      HGDIOBJ old = ::SelectObject(mem, bmp);
      // CAPTUREBLT brings layered windows into the picture as well.
      if (!::BitBlt(mem, 0, 0, w, h, screen, x0, y0, SRCCOPY | CAPTUREBLT)) {
        err = base::Error(base::Sprintf("screen: BitBlt failed: %s", Win32ErrorText(::GetLastError())));
      } else {
        ::GdiFlush();
        // GDI may batch drawing calls; the flush before this makes sure the blit has reached the
        // memory read here directly.
        const auto* p = static_cast<const uint8_t*>(bits);
        img.pix.resize(size_t(w) * size_t(h) * 4);
        for (size_t i = 0; i < size_t(w) * size_t(h); i++) {
          // The bitmap stores blue, green, red and an unused byte, so red and blue swap places and
          // alpha is set to opaque.
          img.pix[i * 4 + 0] = p[i * 4 + 2];
          img.pix[i * 4 + 1] = p[i * 4 + 1];
          img.pix[i * 4 + 2] = p[i * 4 + 0];
          img.pix[i * 4 + 3] = 255;
        }
      }
      ::SelectObject(mem, old);
    }
    if (bmp) ::DeleteObject(bmp);
    if (mem) ::DeleteDC(mem);
    ::ReleaseDC(nullptr, screen);
    if (err) return err;
    return img;
  }

 private:
  static std::vector<ScreenRect> displays() {
    std::vector<ScreenRect> out;
    ::EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out));
    // Callers thus find at least display 0, the primary screen's size at the origin, even when no
    // monitor was listed.
    if (out.empty())
      out.push_back({0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)});
    return out;
  }
};

}  // namespace

base::Result<std::unique_ptr<Screen>> OpenSystemScreen() {
  // Bounds and captures in physical pixels.
  ::SetProcessDPIAware();
  return std::unique_ptr<Screen>(new Win32Screen());
}

}  // namespace platform
