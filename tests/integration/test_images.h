// Test images for the integration suites: PNGs of noise, and PNGs of an exact size.
#pragma once
#include <zlib.h>

#include <algorithm>
#include <string>

#include "base/bytes.h"
#include "base/crypto.h"
#include "client/media/imagefmt.h"

namespace tandril::testing {

inline std::string sha(const base::Bytes& b) { return base::ToHex(base::Sha256Sum(b)); }

inline base::Bytes noisyPNG(int w, int h, uint32_t seed) {
  Image img(w, h);
  uint32_t s = seed;
  for (auto& p : img.pix) {
    s = s * 1664525u + 1013904223u;
    p = uint8_t(s >> 24);
  }
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  return *encodePNG(img);
}

// A small PNG grown to exactly n bytes with private ancillary chunks that decoders skip.
inline base::Bytes pngOfSize(size_t n, uint32_t seed) {
  base::Bytes png = noisyPNG(16, 16, seed);
  base::Bytes iend(png.end() - 12, png.end());
  png.resize(png.size() - 12);
  size_t need = n - png.size() - iend.size();
  png.reserve(n);
  while (need > 0) {
    size_t len = std::min<size_t>(need - 12, 4'000'000);
    if (need - (12 + len) > 0 && need - (12 + len) < 12) len -= 12;  // room for one more chunk
    const uint8_t head[8] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 'p', 'r', 'V', 't'};
    png.insert(png.end(), head, head + 8);
    size_t at = png.size();
    png.resize(at + len, uint8_t(seed));
    uLong crc = crc32(0, head + 4, 4);
    crc = crc32(crc, png.data() + at, uInt(len));
    const uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    png.insert(png.end(), c, c + 4);
    need -= 12 + len;
  }
  png.insert(png.end(), iend.begin(), iend.end());
  return png;
}

}  // namespace tandril::testing
