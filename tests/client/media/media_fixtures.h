#pragma once
// Small images in every format the client reads, made with the codec libraries.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "client/media/imagefmt.h"

namespace tandril::testing {

using Pixel = std::array<uint8_t, 4>;

Image makeImage(int w, int h, const std::function<Pixel(int x, int y)>& fn);
Pixel pixelAt(const Image& img, int x, int y);

base::Bytes pngOf(const Image& img);
base::Bytes jpegOf(const Image& img, int quality = 95);
base::Bytes gifOf(const Image& img);  // at most 255 colours; alpha 0 becomes transparent
base::Bytes webpOf(const Image& img);  // lossless
base::Bytes tiffOf(const Image& img);
base::Bytes bmpOf(const Image& img);  // 32-bit bottom-up BI_RGB with alpha

// libpng's own writer at its defaults (adaptive filters, level 6), RGB when opaque.
base::Bytes libpngOf(const Image& img);

// A PNG file taken apart: its chunk types in order ("IHDR sRGB IDAT IEND"), the colour
// type, and the filtered rows its IDAT chunks inflate to as one zlib stream. err says
// what is wrong: a bad CRC, a damaged stream, or data after the stream's end.
struct pngParts {
  std::string chunks;
  int colorType = -1;
  int idats = 0;
  base::Bytes filtered;
  std::string err;
};
pngParts parsePNG(const base::Bytes& png);

// libpng's own reader (its simplified API, to RGBA); nullopt when it refuses the file.
std::optional<Image> libpngDecode(const base::Bytes& png);
// One chunk: length, type, data and CRC.
base::Bytes pngChunk(const std::string& type, const base::Bytes& data);
// png with chunk put right after its first chunk of type after.
base::Bytes insertChunkAfter(const base::Bytes& png, const std::string& after, const base::Bytes& chunk);

// A PNG whose header claims w x h; its image data is empty.
base::Bytes pngHeaderClaiming(uint32_t w, uint32_t h);

base::Bytes bytesOf(const std::string& s);
std::shared_ptr<const base::Bytes> shared(base::Bytes b);

}  // namespace tandril::testing
