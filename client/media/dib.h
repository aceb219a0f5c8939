#pragma once
// Device-independent bitmaps as other programs put them on the clipboard (CF_DIB and
// CF_DIBV5 blocks: header, optional masks and palette, pixels), and BMP files.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "client/media/imagefmt.h"

namespace tandril {

inline const base::Error errMalformedDIB = base::Error::Sentinel("dib: malformed bitmap");

// The longest side of a clipboard bitmap, read or written. Other formats hold longer
// sides: an image beyond this goes on the clipboard as PNG only.
inline constexpr int kMaxDIBSide = 32767;

struct dibHeader {
  uint32_t headerSize = 0;
  int width = 0;   // 1..kMaxDIBSide
  int height = 0;  // 1..kMaxDIBSide
  bool topDown = false;
  uint16_t bitCount = 0;     // 1, 4, 8, 16, 24 or 32
  uint32_t compression = 0;  // 0 BI_RGB, 3 BI_BITFIELDS, 4 BI_JPEG, 5 BI_PNG
  uint32_t colorsUsed = 0;   // palette entries (1, 4 and 8 bits)
  std::array<uint32_t, 4> masks{};  // red, green, blue, alpha
  uint64_t pixelOffset = 0;
  uint64_t stride = 0;
  uint32_t imageSize = 0;
  bool embedded = false;  // compression 4 or 5: the pixel data is an encoded image
};

base::Result<dibHeader> parseDIBHeader(std::span<const uint8_t> block);

struct DecodedDIB {
  std::optional<Image> image;            // the pixels, straight RGBA
  std::optional<base::Bytes> embedded;   // or the embedded encoded image
};

base::Result<DecodedDIB> decodeDIB(std::span<const uint8_t> block);

// A BMP file: the bitmap after its 14-byte file header, pixels where that header says.
base::Result<Image> decodeBMPFile(std::span<const uint8_t> data);
base::Result<ImageDims> bmpFileDims(std::span<const uint8_t> data);

}  // namespace tandril
