// Times a screenshot's way from the key to sealed frames on the X display given by
// $DISPLAY (its size is the screen's): capture of the primary display, crop + PNG encoding
// (beside plain libpng on the same pixels), compression + sealing into frames, and the
// receiver's clipboard write. Then the peak memory of 20 thumbnails of 4000 x 3000 JPEGs
// asked for at once, beside making one alone.
#include <png.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "client/clip/snip_overlay.h"
#include "client/clip/winclip.h"
#include "client/core/crypto.h"
#include "client/engine/protocol.h"
#include "client/media/imagefmt.h"
#include "client/ui/ui_thumb.h"
#include "platform/screen.h"
#include "platform/winclip.h"
#include "toolkit/app.h"
// Xlib's macros after every header of ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
using tandril::Image;

// Sorts its own copy. The list must not be empty; an even count gives the upper of the two middle
// values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times each call by itself. What fn assigns to outer variables stays after the last run, and main
// relies on that: the capture, the PNG and the frame count all come from such runs. runs must be
// at least 1.
double timeMs(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(t);
}

// Window panels, text-like strokes and a photo: a desktop as a screenshot sees it.
uint32_t desktopPixel(int x, int y) {
  // Splits the screen into panels of 480 x 270 and makes every third one along a row a photo: the
  // panel at x = 0, y = 0 sums to 0 and is one, its right neighbour sums to 1 and is not.
  if ((x / 480 + y / 270) % 3 == 0) {
    const double u = x / 300.0, v = y / 200.0;
    // The waves keep b within 20 to 220; the clamp matters for green, where b - 30 can fall below
    // 0.
    const int b = int(120 + 60 * std::sin(u * 3 + v) + 40 * std::cos(v * 2 - u));
    return uint32_t(std::clamp(b, 0, 255)) << 16 | uint32_t(std::clamp(b - 30, 0, 255)) << 8 | 0x50;
  }
  // Strokes lie in the first 11 of every 18 rows and the first 6 of every 9 columns, broken up by
  // the last test so that they are not solid blocks.
  if (y % 18 < 11 && x % 9 < 6 && (x * 7 + y * 3) % 11 < 6) return 0x202124;
  // Bands of 40 rows: rows 0 to 39 are white, 40 to 79 light grey.
  return (y / 40) % 2 ? 0xF3F4F6 : 0xFFFFFF;
}

// Gives the capture real content by making the pattern the root window's background. Returns false
// only when the display cannot be opened.
bool paintRoot() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const int scr = DefaultScreen(d);
  const int W = DisplayWidth(d, scr), H = DisplayHeight(d, scr);
  // The 0 at the end lets Xlib work out the bytes per line, which the allocation below needs; that
  // is why the data pointer starts as null.
  XImage* img = XCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, 0, nullptr,
                             unsigned(W), unsigned(H), 32, 0);
  // Must come from malloc, because XDestroyImage frees the pixels along with the image.
  img->data = static_cast<char*>(malloc(size_t(img->bytes_per_line) * size_t(H)));
  for (int y = 0; y < H; y++) {
    // Rows are found through bytes_per_line and written as 32-bit values, so the screen's format
    // must use 32 bits per pixel.
    auto* row = reinterpret_cast<uint32_t*>(img->data + size_t(y) * size_t(img->bytes_per_line));
    for (int x = 0; x < W; x++) row[x] = desktopPixel(x, y);
  }
  Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), unsigned(W), unsigned(H), unsigned(DefaultDepth(d, scr)));
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, unsigned(W), unsigned(H));
  XSetWindowBackgroundPixmap(d, DefaultRootWindow(d), pm);
  // Setting a background does not repaint the window; clearing it does.
  XClearWindow(d, DefaultRootWindow(d));
  XFreeGC(d, gc);
  // The server keeps the pixmap's content for as long as the window's background uses it, so our
  // handle can go.
  XFreePixmap(d, pm);
  XDestroyImage(img);
  // Waits until the server has handled all requests, so that the capture, made after this
  // connection closes, sees the pattern.
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// Plain libpng with its defaults, into memory.
std::vector<uint8_t> plainPNG(const uint8_t* rgba, int w, int h, size_t stride) {
  std::vector<uint8_t> out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng reports an error by jumping back to this point; the caller then gets an empty vector.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return {};
  }
  // Each block libpng hands over is appended to out, so no file is involved in the timing.
  png_set_write_fn(
      p, &out,
      [](png_structp s, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(s));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(p, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  // stride is that of the full image, so a crop is encoded straight from the larger capture
  // without a copy.
  for (int y = 0; y < h; y++) png_write_row(p, rgba + size_t(y) * stride);
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// The peak resident size in KiB, or -1 when the line is missing. substr(6) skips the label, and
// stol stops at the unit.
long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
// Writing 5 sets the kernel's peak mark back to the present resident size, so a peakKiB right
// after it reads the baseline.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Must come before the first capture, which would otherwise show whatever the screen held.
  if (!paintRoot()) {
    std::fprintf(stderr, "bench_snip: no X display\n");
    return 1;
  }
  auto opened = platform::OpenSystemScreen();
  if (!opened.ok()) {
    std::fprintf(stderr, "bench_snip: %s\n", opened.error().Text().c_str());
    return 1;
  }
  platform::Screen& screen = **opened;
  const auto display = tandril::primaryDisplay(screen);
  if (!display) return 1;
  std::printf("display %d x %d, median of %d runs\n", display->w, display->h, runs);

  platform::ScreenImage shot;
  const double capture = timeMs(runs, [&] { shot = std::move(screen.Capture(*display).value()); });
  // A selection of all but a 10-pixel border: the work grows with the area.
  const platform::ScreenRect sel{10, 10, display->w - 20, display->h - 20};
  base::Bytes png;
  const double crop = timeMs(runs, [&] { png = std::move(tandril::cropPNG(shot, sel).value()); });
  // Four bytes per pixel over the width of the whole capture, not of the selection.
  const size_t stride = size_t(shot.bounds.w) * 4;
  // The first selected pixel: on a screen 1920 wide, row 10 and column 10 give 10 x 7680 + 40 =
  // 76840.
  const uint8_t* first = &shot.pix[size_t(sel.y) * stride + size_t(sel.x) * 4];
  size_t plainSize = 0;
  // Encodes the same rectangle as cropPNG, so the two times and sizes can be compared.
  const double plain = timeMs(runs, [&] { plainSize = plainPNG(first, sel.w, sel.h, stride).size(); });

  auto box = tandril::NewBox(base::Bytes(32, 7));
  auto data = std::make_shared<const base::Bytes>(png);
  size_t frames = 0;
  // Compression is inside the timed part, since the frames are built from its output.
  const double seal = timeMs(runs, [&] {
    tandril::CompressResult c = tandril::compressImageWhy(data, true);
    auto f = tandril::BuildFramesFlags(*box, tandril::KindImage, 0, 42, *c.data);
    frames = f->size();
  });

  auto shared = platform::SharedClipboard::Create();
  auto handle = shared->Handle();
  tandril::nativeBackend backend(*handle, base::Clock::Real());
  backend.Init();
  const double write = timeMs(runs, [&] { backend.writeImageNative(*data, {}); });

  // Only the sender's steps count; the receiver's clipboard write is printed apart.
  const double total = capture + crop + seal;
  // The limit depends on area: 1920 x 1080 itself still has 150 ms, while 2560 x 1440 gets 500 ms.
  const double target = display->w * display->h > 1920 * 1080 ? 500 : 150;
  std::printf("capture                 %8.1f ms\n", capture);
  std::printf("crop + PNG encode       %8.1f ms  (plain libpng %.1f ms: %.2f x; %zu vs %zu bytes)\n", crop, plain,
              crop / plain, png.size(), plainSize);
  std::printf("compress + seal         %8.1f ms  (%zu frames)\n", seal, frames);
  std::printf("key to sealed frames    %8.1f ms  (target <= %.0f ms)\n", total, target);
  std::printf("receiver clipboard write%8.1f ms\n", write);

  // The word is read as the second argument, so the number of runs has to be given before it.
  if (argc > 2 && std::string(argv[2]) == "thumbs") {
    // A photo-like 4000 x 3000 JPEG.
    Image photo(4000, 3000);
    for (int y = 0; y < photo.h; y++)
      for (int x = 0; x < photo.w; x++) {
        uint8_t* p = photo.at(x, y);
        const int b = int(120 + 60 * std::sin(x / 300.0) + 40 * std::cos(y / 200.0));
        p[0] = uint8_t(std::clamp(b, 0, 255)), p[1] = uint8_t(std::clamp(b - 20, 0, 255)), p[2] = 0x60, p[3] = 255;
      }
    auto jpeg = std::make_shared<const base::Bytes>(tandril::encodeJPEG(photo, 85).value());
    // Drops the decoded photo, 4000 x 3000 x 4 = 48,000,000 bytes, before the baseline is taken;
    // only the JPEG is still needed.
    photo = Image();
    resetPeak();
    const long before = peakKiB();
    tandril::makeThumb(*jpeg, 96);
    const long one = peakKiB() - before;

    toolkit::App app("bench.thumbs");
    // The callbacks hold done and app by reference; both outlive app.Run(), which the last
    // callback ends.
    std::atomic<int> done{0};
    resetPeak();
    const long base20 = peakKiB();
    auto t0 = Clock::now();
    // Asking from the start callback puts all 20 requests in at once, with the app already
    // running.
    app.SetOnStarted([&] {
      for (int i = 0; i < 20; i++)
        tandril::thumbAsync(app, jpeg, 96, [&](const Image&) {
          if (++done == 20) app.Quit();
        });
    });
    app.Run();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Read after the loop has ended, so it covers the highest point of all 20 together.
    const long twenty = peakKiB() - base20;
    std::printf("20 thumbnails at once   %8.1f MiB peak above the start, %.0f ms  (one alone %.1f MiB; target <= 300 MiB)\n",
                twenty / 1024.0, ms, one / 1024.0);
  }
  return 0;
}
