/*
 * Turns bitmap blocks and BMP files into RGBA images. parseDIBHeader checks the header first and
 * works out the masks, the row stride and where the pixels begin, counted from the start of the
 * block; the other functions rely on those checks when they index into it. Ordinary pixels then go
 * through decodePixels, while a block that wraps an encoded image is handed back as bytes by
 * decodeDIB or decoded by decodeBMPFile.
 */
#include "client/media/dib.h"

#include <bit>

namespace tandril {

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int.
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Callers check the length first.
uint16_t dibLE16(std::span<const uint8_t> b, size_t off) { return rd16(b.data() + off); }
uint32_t le32(std::span<const uint8_t> b, size_t off) { return rd32(b.data() + off); }

// One colour mask: where its bits start, how many there are, and the scaling to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int width = 0;

  // The mask 0x03E0 gives shift 5 and width 5; the set bits are taken to be contiguous.
  explicit Channel(uint32_t m) : mask(m) {
    if (m) {
      shift = std::countr_zero(m);
      width = std::popcount(m);
    }
  }
  uint8_t read(uint32_t pixel) const {
    // An absent channel reads as 0; with no bits, max would be 0 and the scaling would divide by
    // it.
    if (!mask) return 0;
    // Worked out in 64 bits because a mask may be 32 bits wide.
    const uint64_t max = (uint64_t{1} << width) - 1;
    const uint64_t v = (uint64_t{pixel} >> shift) & max;
    if (width == 8) return static_cast<uint8_t>(v);
    // Narrow channels are stretched to the full range: in 5 bits, 31 becomes 255 and 16 becomes
    // 131.
    if (width < 8) return static_cast<uint8_t>(v * 255 / max);
    return static_cast<uint8_t>(v >> (width - 8));
  }
};

// Decodes the pixels of a parsed bitmap whose rows start at pixelStart.
base::Result<Image> decodePixels(std::span<const uint8_t> block, const dibHeader& h, uint64_t pixelStart) {
  if (pixelStart > block.size() || h.stride == 0) return errMalformedDIB;
  const uint64_t stored = (block.size() - pixelStart) / h.stride;
  if (stored == 0) return errMalformedDIB;
  // Data that ends early still yields its whole rows: with stride 8 and height 10, 50 bytes give
  // an image 6 rows high.
  const int rows = static_cast<int>(std::min<uint64_t>(stored, static_cast<uint64_t>(h.height)));
  if (base::Error e = checkImageSize(h.width, rows)) return e;

  std::array<uint8_t, 4> palette[256] = {};
  const bool paletted = h.bitCount <= 8;
  if (paletted) {
    // The palette ends at h.pixelOffset, not at pixelStart, which can lie further on in a BMP
    // file.
    const uint64_t start = h.pixelOffset - uint64_t{4} * h.colorsUsed;
    for (uint32_t i = 0; i < h.colorsUsed; ++i) {
      const size_t o = static_cast<size_t>(start + 4 * i);
      // Entries are stored blue, green, red; the fourth byte is ignored.
      palette[i] = {block[o + 2], block[o + 1], block[o], 255};
    }
  }
  const Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alpha(h.masks[3]);
  const bool hasAlpha = !paletted && h.bitCount != 24 && h.masks[3] != 0;

  Image img(h.width, rows);
  bool anyAlpha = false;
  for (int y = 0; y < rows; ++y) {
    // Bottom-up bitmaps store the lowest row first, so with 6 rows output row 0 comes from stored
    // row 5.
    const int srow = h.topDown ? y : rows - 1 - y;
    const uint8_t* src = block.data() + pixelStart + static_cast<uint64_t>(srow) * h.stride;
    uint8_t* dst = img.at(0, y);
    for (int x = 0; x < h.width; ++x, dst += 4) {
      if (paletted) {
        unsigned idx;
        // The leftmost pixel sits in the high bits: at 1 bit per pixel, x = 10 is bit 5 of byte 1.
        if (h.bitCount == 1)
          idx = (src[x / 8] >> (7 - x % 8)) & 1;
        else if (h.bitCount == 4)
          idx = (x % 2 == 0) ? src[x / 2] >> 4 : src[x / 2] & 0x0F;
        else
          idx = src[x];
        if (idx >= h.colorsUsed) idx = 0;
        std::copy(palette[idx].begin(), palette[idx].end(), dst);
        continue;
      }
      if (h.bitCount == 24) {
        const uint8_t* p = src + 3 * x;
        dst[0] = p[2], dst[1] = p[1], dst[2] = p[0], dst[3] = 255;
        continue;
      }
      const uint32_t v = h.bitCount == 16 ? rd16(src + 2 * static_cast<size_t>(x)) : rd32(src + 4 * static_cast<size_t>(x));
      dst[0] = red.read(v);
      dst[1] = green.read(v);
      dst[2] = blue.read(v);
      if (hasAlpha) {
        dst[3] = alpha.read(v);
        anyAlpha |= dst[3] != 0;
      } else {
        dst[3] = 255;
      }
    }
  }
  // A bitmap whose alpha is zero everywhere was written without alpha: show it opaque.
  if (hasAlpha && !anyAlpha)
    for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  return img;
}

}  // namespace

base::Result<dibHeader> parseDIBHeader(std::span<const uint8_t> block) {
  if (block.size() < 40) return errMalformedDIB;
  dibHeader h;
  h.headerSize = le32(block, 0);
  if (h.headerSize < 40 || h.headerSize > block.size()) return errMalformedDIB;
  const int32_t width = static_cast<int32_t>(le32(block, 4));
  const int32_t height = static_cast<int32_t>(le32(block, 8));
  h.bitCount = dibLE16(block, 14);
  h.compression = le32(block, 16);
  h.imageSize = le32(block, 20);
  h.colorsUsed = le32(block, 32);
  if (width < 1 || width > kMaxDIBSide) return errMalformedDIB;
  // The range check comes before the negation below, which would overflow for the smallest
  // int32_t.
  if (height == 0 || height < -kMaxDIBSide || height > kMaxDIBSide) return errMalformedDIB;
  h.width = width;
  h.topDown = height < 0;
  h.height = height < 0 ? -height : height;

  uint64_t offset = h.headerSize;
  switch (h.compression) {
    case 0:
      break;
    case 3:
      if (h.headerSize >= 56) {
        h.masks = {le32(block, 40), le32(block, 44), le32(block, 48), le32(block, 52)};
      } else if (h.headerSize >= 52) {
        h.masks = {le32(block, 40), le32(block, 44), le32(block, 48), 0};
      } else {
        // Shorter headers have their three masks behind them, which moves the palette and pixels
        // on by 12 bytes.
        if (block.size() < uint64_t{h.headerSize} + 12) return errMalformedDIB;
        h.masks = {le32(block, h.headerSize), le32(block, h.headerSize + 4), le32(block, h.headerSize + 8), 0};
        offset += 12;
      }
      break;
    case 4:
    case 5:
      // Returns before the bit count is checked and leaves stride at 0, which decodePixels
      // refuses.
      h.embedded = true;
      h.pixelOffset = h.headerSize;
      return h;
    default:
      return errMalformedDIB;
  }

  switch (h.bitCount) {
    case 1:
    case 4:
    case 8: {
      const uint32_t full = 1u << h.bitCount;
      // Zero or too many colours mean a full palette: at 8 bits, 256 entries or 1024 bytes.
      if (h.colorsUsed < 1 || h.colorsUsed > full) h.colorsUsed = full;
      offset += uint64_t{4} * h.colorsUsed;
      break;
    }
    case 16:
    case 24:
    case 32:
      if (h.compression == 3 && h.bitCount == 24) return errMalformedDIB;
      if (h.compression == 0) {
        if (h.bitCount == 16)
          h.masks = {0x7C00, 0x03E0, 0x001F, 0};
        else if (h.bitCount == 24)
          h.masks = {0xFF0000, 0xFF00, 0xFF, 0};
        else
          h.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
      }
      if (h.masks[0] == 0 && h.masks[1] == 0 && h.masks[2] == 0) return errMalformedDIB;
      break;
    default:
      return errMalformedDIB;
  }
  h.pixelOffset = offset;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, so the stride is 16 bytes.
  h.stride = ((uint64_t(h.width) * h.bitCount + 31) / 32) * 4;
  if (block.size() < h.pixelOffset) return errMalformedDIB;
  return h;
}

base::Result<DecodedDIB> decodeDIB(std::span<const uint8_t> block) {
  auto h = parseDIBHeader(block);
  if (!h) return h.error();
  DecodedDIB out;
  if (h->embedded) {
    // An imageSize that fits cuts off the bytes after the image; otherwise the rest of the block
    // is taken.
    if (h->imageSize > 0 && block.size() >= h->pixelOffset + h->imageSize) block = block.first(h->pixelOffset + h->imageSize);
    auto rest = block.subspan(h->pixelOffset);
    if (sniffImageFormat(rest).empty()) return errMalformedDIB;
    out.embedded = base::Bytes(rest.begin(), rest.end());
    return out;
  }
  auto img = decodePixels(block, *h, h->pixelOffset);
  if (!img) return img.error();
  out.image = std::move(*img);
  return out;
}

base::Result<Image> decodeBMPFile(std::span<const uint8_t> data) {
  constexpr size_t kFileHeader = 14;
  if (data.size() < kFileHeader || data[0] != 'B' || data[1] != 'M') return errMalformedDIB;
  const auto block = data.subspan(kFileHeader);
  auto h = parseDIBHeader(block);
  if (!h) return h.error();
  if (h->embedded) {
    // Only the formats a BMP may carry, so a bitmap cannot nest bitmaps.
    auto inner = block.subspan(h->pixelOffset);
    const std::string fmt = sniffImageFormat(inner);
    if (fmt != "png" && fmt != "jpeg") return errMalformedDIB;
    DecodedImage d = decodeImage(inner);
    if (d.err) return d.err;
    return std::move(d.image);
  }
  // The file header says where the pixels are; a gap may follow the palette.
  const uint64_t fileOffset = le32(data, 10);
  uint64_t start = h->pixelOffset;
  // The offset counts from the start of the file and is used only when it lies past the palette
  // and within the block: a 40-byte header with 256 colours needs at least 1078. Otherwise the
  // pixels follow the palette directly.
  if (fileOffset >= kFileHeader + h->pixelOffset && fileOffset - kFileHeader <= block.size())
    start = fileOffset - kFileHeader;
  return decodePixels(block, *h, start);
}

base::Result<ImageDims> bmpFileDims(std::span<const uint8_t> data) {
  if (data.size() < 14 || data[0] != 'B' || data[1] != 'M') return errMalformedDIB;
  // Only the header is read, so the height can exceed that of the image decodeBMPFile returns for
  // data that ends early.
  auto h = parseDIBHeader(data.subspan(14));
  if (!h) return h.error();
  return ImageDims{h->width, h->height};
}

}  // namespace tandril
