// Times compressImageWhy on a screenshot-like 3840x2160 PNG and a photo-like 4000x3000 PNG
// against ImageMagick doing the same work (Catmull-Rom to a 1440-pixel short side, JPEG 85),
// file to file, in the same run. Prints the medians and our time as a ratio of ImageMagick's.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/files.h"
#include "client/media/imagefmt.h"

namespace {

using tandril::Image;
using Clock = std::chrono::steady_clock;

// Draws two synthetic pictures, stores each as a PNG, and times two ways of turning that file into
// a JPEG: a call within this process and a child process running the given program. Both timers
// span reading the input to having the output written, and the child's also covers its start. The
// drawing code shares one generator with a fixed seed, so its calls must keep their order for the
// pictures to stay the same from run to run.
uint32_t rng = 2463534242u;
// A xorshift step. The state must never be zero, since zero would only produce zero again.
uint32_t next() {
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  return rng;
}

// Paints the half-open rectangle from (x0, y0) up to but not including (x1, y1), clipped to the
// image, so callers may pass corners outside it.
void fill(Image& img, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = std::max(0, y0); y < std::min(img.h, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(img.w, x1); ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
}

// Smooth light and colour with grain, as a camera gives.
void paintPhoto(Image& img, int x0, int y0, int x1, int y1) {
  for (int y = std::max(0, y0); y < std::min(img.h, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(img.w, x1); ++x) {
      // The scale is fixed and not taken from `img`, so a small panel shows a cut-out of the same
      // pattern as the full photo.
      const double u = x / 4000.0, v = y / 3000.0;
      const double base = 110 + 60 * std::sin(u * 7 + v * 3) + 40 * std::cos(v * 11 - u * 2);
      // Grain runs from -8 to 8 and is shared by the three channels, so it changes brightness more
      // than hue.
      const int grain = static_cast<int>(next() % 17) - 8;
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(std::clamp(base + 30 * u + grain, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(base * 0.9 + 20 * v + grain, 0.0, 255.0));
      // `base` lies within 10 to 210, so blue can reach 255 - 7 + 8 = 256, which the clamp keeps
      // within a byte.
      p[2] = static_cast<uint8_t>(std::clamp(255 - base * 0.7 + grain, 0.0, 255.0));
      p[3] = 255;
    }
}

// Window panels, buttons, pictures and lines of small anti-aliased glyphs.
Image screenshot() {
  Image img(3840, 2160);
  fill(img, 0, 0, 3840, 2160, 243, 244, 246);
  fill(img, 0, 0, 3840, 80, 40, 44, 52);
  fill(img, 0, 80, 560, 2160, 228, 231, 236);
  for (int i = 0; i < 40; ++i) {
    const int x = static_cast<int>(next() % 3400), y = 100 + static_cast<int>(next() % 1900);
    // Panels may run over the edge: x can be 3399 and the width 799, giving 4198 in a 3840-pixel
    // image, and `fill` cuts off the rest.
    fill(img, x, y, x + 200 + static_cast<int>(next() % 600), y + 40 + static_cast<int>(next() % 300),
         static_cast<uint8_t>(next()), static_cast<uint8_t>(next()), static_cast<uint8_t>(next()));
  }
  // Drawn after the panels so that none covers the photos; the text below goes on top of both.
  paintPhoto(img, 700, 200, 1900, 900);
  paintPhoto(img, 2600, 1200, 3500, 1900);
  for (int line = 0; line < 90; ++line) {
    const int y = 120 + line * 22;
    // Every third line starts in the left sidebar, the others to the right of it.
    const int x0 = line % 3 == 0 ? 30 : 620;
    // The limit is drawn anew on each pass, so a line ends at the first x beyond a fresh random
    // bound, at least 1200 pixels from its start.
    for (int x = x0; x < x0 + 1200 + static_cast<int>(next() % 1800); x += 9) {
      if (next() % 6 == 0) continue;  // a blank between words
      for (int k = 0; k < 40; ++k) {
        const int gx = x + static_cast<int>(next() % 8), gy = y + static_cast<int>(next() % 15);
        // Ink stays within 30 to 229, so the blue value, 4 higher, still fits a byte.
        const uint8_t ink = static_cast<uint8_t>(30 + next() % 200);  // anti-aliased edges
        fill(img, gx, gy, gx + 1, gy + 1, ink, ink, static_cast<uint8_t>(ink + 4));
      }
    }
  }
  return img;
}

Image photo() {
  Image img(4000, 3000);
  paintPhoto(img, 0, 0, img.w, img.h);
  return img;
}

// Sorts its own copy. An even count gives the upper middle value: of 4 runs, the third smallest.
// `v` must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<uint8_t> readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double oursOnce(const std::string& in, const std::string& out, bool flatten, tandril::CompressResult* res) {
  const auto t0 = Clock::now();
  auto data = std::make_shared<const base::Bytes>(readAll(in));
  *res = tandril::compressImageWhy(data, flatten);
  if (base::Error e = base::WriteFileAtomic(out, *res->data, 0644)) {
    std::fprintf(stderr, "write %s: %s\n", out.c_str(), e.Text().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double magickOnce(const std::string& convert, const std::string& in, const std::string& out) {
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // `x1440` fixes the height, which is the short side as both pictures are wider than tall.
    execl(convert.c_str(), convert.c_str(), in.c_str(), "-filter", "Catrom", "-resize", "x1440", "-quality", "85",
          out.c_str(), static_cast<char*>(nullptr));
    // Reached only when the exec fails. `_exit` leaves the stdio buffers copied from the parent
    // unflushed, and the parent sees 127 as a failure.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", convert.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s /path/to/convert [runs]\n", argv[0]);
    return 2;
  }
  const std::string convert = argv[1];
  // Text that is not a number parses as 0 and becomes one run, so `median` always has a value.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto dir = std::filesystem::temp_directory_path() / ("bench-compress-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  struct Case {
    const char* name;
    Image (*make)();
    bool flatten;
  } cases[] = {{"screenshot 3840x2160", screenshot, true}, {"photo 4000x3000", photo, false}};

  double oursTotal = 0, magickTotal = 0;
  for (const auto& c : cases) {
    const std::string in = (dir / "in.png").string(), ours = (dir / "ours.jpg").string(),
                      theirs = (dir / "magick.jpg").string();
    auto png = tandril::encodePNG(c.make());
    if (!png || base::WriteFileAtomic(in, *png, 0644)) return 1;
    std::vector<double> a, b;
    tandril::CompressResult res;
    // The two sides take turns, so a slow spell on the machine tends to touch both.
    for (int i = 0; i < runs; ++i) {
      a.push_back(oursOnce(in, ours, c.flatten, &res));
      b.push_back(magickOnce(convert, in, theirs));
    }
    const double ma = median(a), mb = median(b);
    oursTotal += ma;
    magickTotal += mb;
    auto dims = tandril::imageHeaderDims(*res.data);
    std::printf("%-22s png %6.1f MB  ours %7.1f ms -> %5.0f KB %dx%d (why %d)  imagemagick %7.1f ms -> %5.0f KB  ratio %.2f\n",
                c.name, png->size() / 1e6, ma * 1e3, res.data->size() / 1e3, dims ? dims->w : 0, dims ? dims->h : 0,
                static_cast<int>(res.why), mb * 1e3, std::filesystem::file_size(theirs) / 1e3, ma / mb);
  }
  // Summing first gives the slower picture more weight: 100 against 200 ms and 300 against 300 ms
  // give 400 / 500 = 0.80, while the mean of the ratios would be 0.75.
  std::printf("ratio (ours / imagemagick, sum of medians): %.2f\n", oursTotal / magickTotal);
  std::filesystem::remove_all(dir);
  return 0;
}
