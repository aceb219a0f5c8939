/*
 * Checks the decoding of device-independent bitmaps against blocks put together field by field. A
 * test sets the fields of a Dib, build() lays them out as bytes, decodeOK() runs the decoder, and
 * row() or pixelAt() reads the colours back as R, G, B, A. Malformed blocks go to the parser and
 * the decoder directly, because decodeOK() expects success. The last test wraps a block in a file
 * header and goes through the general image decoder.
 */
#include "client/media/dib.h"

#include <gtest/gtest.h>

#include "tests/client/media/media_fixtures.h"

namespace tandril {
namespace {

using testing::makeImage;
using testing::Pixel;
using testing::pixelAt;

// Writes v in little-endian order, growing the buffer when the four bytes do not fit. With at
// equal to the size it appends, which le32s() and the BMP file test rely on.
void put32(base::Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A bitmap block: header, then `after` (masks, palette), then the pixel rows.
struct Dib {
  // The defaults describe a 1 x 1 bitmap of 24 bits with no pixel rows, so a test that wants a
  // picture has to fill pixels itself.
  uint32_t headerSize = 40;
  // A positive height stores the bottom row first, a negative one the top row first.
  int32_t w = 1, h = 1;
  uint16_t bpp = 24;
  uint32_t comp = 0;
  uint32_t imageSize = 0;
  uint32_t colorsUsed = 0;
  std::array<uint32_t, 4> headerMasks{};  // written at 40.. when the header is large enough
  base::Bytes after;
  base::Bytes pixels;

  // Nothing is checked for consistency, which lets tests produce contradictory blocks. The header
  // has to be at least 36 bytes, or writing colorsUsed would grow the block past its stated header
  // size.
  base::Bytes build() const {
    base::Bytes b(headerSize, 0);
    put32(b, 0, headerSize);
    put32(b, 4, static_cast<uint32_t>(w));
    put32(b, 8, static_cast<uint32_t>(h));
    // The number of planes, which the bitmap format fixes at 1.
    b[12] = 1;
    b[14] = static_cast<uint8_t>(bpp);
    b[15] = static_cast<uint8_t>(bpp >> 8);
    put32(b, 16, comp);
    put32(b, 20, imageSize);
    put32(b, 32, colorsUsed);
    // Writes just the masks that fit: none in a 40-byte header, three in one of 52 bytes (offsets
    // 40, 44 and 48), four in one of 124.
    for (size_t i = 0; i < 4 && 40 + 4 * i + 4 <= headerSize; ++i) put32(b, 40 + 4 * i, headerMasks[i]);
    b.insert(b.end(), after.begin(), after.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
  }
};

base::Bytes le32s(std::initializer_list<uint32_t> vs) {
  base::Bytes b;
  for (uint32_t v : vs) put32(b, b.size(), v);
  return b;
}

// A failed decode is reported without ending the test and yields an empty image, so the caller's
// comparison fails too instead of reading a missing result.
Image decodeOK(const Dib& d) {
  auto r = decodeDIB(d.build());
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  EXPECT_FALSE(r->embedded);
  EXPECT_TRUE(r->image);
  return r->image ? *r->image : Image();
}

std::vector<Pixel> row(const Image& img, int y) {
  std::vector<Pixel> out;
  for (int x = 0; x < img.w; ++x) out.push_back(pixelAt(img, x, y));
  return out;
}

TEST(DecodeDIB, AlphaOfThirtyTwoBitBitmaps) {
  Dib d;
  d.w = 2, d.bpp = 32;
  // Pixels are stored B, G, R, A, so 10, 20, 30 reads back as {30, 20, 10}. One non-zero fourth
  // byte in the bitmap turns that byte into alpha for the other pixels as well: the same first
  // pixel is opaque here and fully transparent below.
  d.pixels = {10, 20, 30, 0, 40, 50, 60, 0};
  EXPECT_EQ(row(decodeOK(d), 0), (std::vector<Pixel>{{30, 20, 10, 255}, {60, 50, 40, 255}})) << "all zero: opaque";
  d.pixels = {10, 20, 30, 0, 40, 50, 60, 128};
  EXPECT_EQ(row(decodeOK(d), 0), (std::vector<Pixel>{{30, 20, 10, 0}, {60, 50, 40, 128}})) << "kept as alpha";
}

TEST(DecodeDIB, TruncatedBitmapKeepsItsFirstStoredRows) {
  Dib d;
  d.w = 1, d.h = 4, d.bpp = 24;
  // Three bytes per row are padded to four. The differing byte is red, so it tells which stored
  // row ended up where.
  d.pixels = {0, 0, 1, 0, /**/ 0, 0, 2, 0};  // stored rows 0 and 1 of 4, stride 4
  Image up = decodeOK(d);
  ASSERT_EQ(up.h, 2);
  EXPECT_EQ(pixelAt(up, 0, 0)[0], 2) << "bottom-up: the last stored row is on top";
  EXPECT_EQ(pixelAt(up, 0, 1)[0], 1);
  d.h = -4;
  Image down = decodeOK(d);
  ASSERT_EQ(down.h, 2);
  EXPECT_EQ(pixelAt(down, 0, 0)[0], 1);
  EXPECT_EQ(pixelAt(down, 0, 1)[0], 2);
  // Nine bytes hold two whole rows of four, so the height stays 2.
  d.pixels.push_back(9);  // a partial third row does not count
  EXPECT_EQ(decodeOK(d).h, 2);
}

TEST(DecodeDIB, Masks) {
  struct Case {
    const char* name;
    Dib dib;
    std::vector<Pixel> want;
  };
  Dib after565;  // 40-byte header: the three masks follow it
  after565.w = 3, after565.bpp = 16, after565.comp = 3;
  after565.after = le32s({0xF800, 0x07E0, 0x001F});
  // Little-endian 16-bit pixels: 0xFFFF is white, 0xF800 full red, and 0x0400 green 32 of 63,
  // which scales to 32 * 255 / 63 = 129. The last two bytes pad the row from six to eight.
  after565.pixels = {0xFF, 0xFF, 0x00, 0xF8, 0x00, 0x04, 0, 0};

  Dib v5;  // 124-byte header: all four masks inside it, here in R, G, B, A byte order
  v5.headerSize = 124, v5.w = 1, v5.bpp = 32, v5.comp = 3;
  v5.headerMasks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
  v5.pixels = {11, 22, 33, 44};

  Dib wide;  // ten bits per colour
  wide.w = 2, wide.bpp = 32, wide.comp = 3, wide.headerSize = 52;
  wide.headerMasks = {0x3FF00000, 0x000FFC00, 0x000003FF};
  // The expected green of 128 is 0x200 without its two low bits (512 >> 2); scaling by 255 / 1023
  // in integers would give 127. Blue 1 drops to 0 the same way.
  wide.pixels = le32s({0x3FF00000 | (0x200 << 10) | 0x001, 0});

  Dib rgb555;
  rgb555.w = 2, rgb555.bpp = 16;
  // No masks are given, so five bits per colour apply: 0x7C00 is full red, and 0x0001 is blue 1 of
  // 31, or 255 / 31 = 8.
  rgb555.pixels = {0x00, 0x7C, 0x01, 0x00};

  Dib noGreen;  // a missing colour mask reads as 0
  noGreen.w = 1, noGreen.bpp = 32, noGreen.comp = 3;
  noGreen.after = le32s({0xFF0000, 0, 0xFF});
  // Blue comes from byte 5 and red from byte 7. The green byte 6 has no mask to select it, and
  // without an alpha mask the 8 is ignored and the pixel is opaque.
  noGreen.pixels = {5, 6, 7, 8};

  Case cases[] = {
      {"565 after the header", after565, {{255, 255, 255, 255}, {255, 0, 0, 255}, {0, 32 * 255 / 63, 0, 255}}},
      {"v5 masks in the header", v5, {{11, 22, 33, 44}}},
      {"ten-bit channels", wide, {{255, 128, 0, 255}, {0, 0, 0, 255}}},
      {"555 default", rgb555, {{255, 0, 0, 255}, {0, 0, 8, 255}}},
      {"zero green mask", noGreen, {{7, 0, 5, 255}}},
  };
  for (const auto& c : cases) EXPECT_EQ(row(decodeOK(c.dib), 0), c.want) << c.name;

}

TEST(DecodeDIB, Palettes) {
  Dib one;
  one.w = 10, one.bpp = 1;
  one.after = {0, 0, 0, 0, /**/ 255, 255, 255, 0};
  // The leftmost pixel is the highest bit. Pixel 9 is the second bit of the second byte, and the
  // last two bytes pad the row to four.
  one.pixels = {0b10100000, 0b01000000, 0, 0};
  Image img = decodeOK(one);
  EXPECT_EQ(pixelAt(img, 0, 0), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixelAt(img, 1, 0), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixelAt(img, 2, 0), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixelAt(img, 9, 0), (Pixel{255, 255, 255, 255}));

  Dib four;  // three entries; index 5 is beyond them and takes entry 0
  four.w = 3, four.bpp = 4, four.colorsUsed = 3;
  four.after = {1, 2, 3, 0, /**/ 4, 5, 6, 0, /**/ 7, 8, 9, 0};
  // The high half of a byte comes first, so the indices are 2, 5 and 1. Palette entries are stored
  // B, G, R, which is why entry 2 (7, 8, 9) reads as {9, 8, 7}.
  four.pixels = {0x25, 0x10, 0, 0};
  EXPECT_EQ(row(decodeOK(four), 0), (std::vector<Pixel>{{9, 8, 7, 255}, {3, 2, 1, 255}, {6, 5, 4, 255}}));

  Dib eight;
  eight.w = 2, eight.bpp = 8, eight.colorsUsed = 300;  // out of range: the full 256
  eight.after.assign(256 * 4, 0);
  // The red byte of the last entry: the pixel with index 255 shows 77 only if the whole palette is
  // read.
  eight.after[255 * 4 + 2] = 77;
  eight.pixels = {255, 0, 0, 0};
  auto h = parseDIBHeader(eight.build());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->colorsUsed, 256u);
  EXPECT_EQ(h->pixelOffset, 40u + 1024u);
  EXPECT_EQ(row(decodeOK(eight), 0), (std::vector<Pixel>{{77, 0, 0, 255}, {0, 0, 0, 255}}));
}

TEST(ParseDIBHeader, Malformed) {
  // Starts from a valid 2 x 2 bitmap of 24 bits, whose two rows of six bytes padded to eight make
  // 16 bytes, and applies one change, so a refusal can be traced to that change.
  auto with = [](auto change) {
    Dib d;
    d.w = 2, d.h = 2;
    d.pixels.assign(16, 0);
    change(d);
    return d.build();
  };
  // The two truncation cases replace the pixels with three bytes: bit fields after a 40-byte
  // header need 12 bytes of masks, and four palette entries need 16.
  struct Case {
    const char* name;
    base::Bytes block;
  } cases[] = {
      {"height 0", with([](Dib& d) { d.h = 0; })},
      {"width 0", with([](Dib& d) { d.w = 0; })},
      {"width 40000", with([](Dib& d) { d.w = 40000; })},
      {"negative width", with([](Dib& d) { d.w = -2; })},
      {"height -40000", with([](Dib& d) { d.h = -40000; })},
      {"2 bits per pixel", with([](Dib& d) { d.bpp = 2; })},
      {"24 bits with bit fields", with([](Dib& d) { d.bpp = 24, d.comp = 3, d.after = le32s({0xFF, 0xFF00, 0xFF0000}); })},
      {"run-length compression", with([](Dib& d) { d.bpp = 8, d.comp = 1; })},
      {"masks missing after a 40-byte header", with([](Dib& d) { d.bpp = 16, d.comp = 3, d.pixels = {1, 2, 3}; })},
      {"all colour masks 0", with([](Dib& d) { d.bpp = 32, d.comp = 3, d.after = le32s({0, 0, 0}); })},
      {"palette cut short", with([](Dib& d) { d.bpp = 8, d.colorsUsed = 4, d.pixels = {1, 2, 3}; })},
  };
  for (auto& c : cases) {
    auto r = parseDIBHeader(c.block);
    EXPECT_TRUE(!r && r.error().Is(errMalformedDIB)) << c.name;
    EXPECT_TRUE(decodeDIB(c.block).error().Is(errMalformedDIB)) << c.name;
  }
  EXPECT_FALSE(parseDIBHeader(base::Bytes(39, 0)));
  base::Bytes shortHeader = Dib().build();
  // Only the stated size changes; the block still holds 40 bytes.
  put32(shortHeader, 0, 39);
  EXPECT_FALSE(parseDIBHeader(shortHeader));
  base::Bytes longHeader = Dib().build();
  put32(longHeader, 0, 200);  // larger than the block
  EXPECT_FALSE(parseDIBHeader(longHeader));
  // A cut bitmap keeps its whole rows, but one without any whole row is an error rather than an
  // empty picture.
  Dib noRows;
  EXPECT_TRUE(decodeDIB(noRows.build()).error().Is(errMalformedDIB)) << "header only";
}

TEST(DecodeDIB, EmbeddedImages) {
  const base::Bytes png = testing::pngOf(makeImage(2, 2, [](int, int) -> Pixel { return {1, 2, 3, 255}; }));
  Dib d;
  // Compression 5 marks the pixel area as a PNG stream, for which the bit count is 0.
  d.comp = 5;
  d.w = 2, d.h = 2;
  d.bpp = 0;
  d.imageSize = static_cast<uint32_t>(png.size());
  d.pixels = png;
  // Bytes past the stated image size must not become part of the extracted image.
  d.pixels.insert(d.pixels.end(), {'j', 'u', 'n', 'k'});
  auto r = decodeDIB(d.build());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->image);
  ASSERT_TRUE(r->embedded);
  EXPECT_EQ(*r->embedded, png) << "cut at the image size, not decoded";
  // With no size given there is nothing to cut at, and data that is not an image still has to be
  // refused.
  d.pixels = {'n', 'o', 'p', 'e'};
  d.imageSize = 0;
  EXPECT_TRUE(decodeDIB(d.build()).error().Is(errMalformedDIB));
}

TEST(DecodeDIB, RefusesMorePixelsThanTheCap) {
  Dib d;
  // A row of 32767 one-bit pixels takes 4096 bytes, so 3100 of the 4000 declared rows are present.
  // That is 101,577,700 pixels even when counting stored rows alone.
  d.w = 32767, d.h = 4000, d.bpp = 1;
  d.after = {0, 0, 0, 0, 255, 255, 255, 0};
  d.pixels.assign(4096u * 3100, 0);  // 32767 x 3100 pixels from 12.7 MB
  EXPECT_TRUE(decodeDIB(d.build()).error().Is(errImageTooLarge));
}

TEST(DecodeBMPFile, PixelsWhereTheFileHeaderSays) {
  Dib d;
  d.w = 2, d.bpp = 8, d.colorsUsed = 2;
  // Taking the pixels straight after the two palette entries would read the 0xEE filler instead of
  // the indices 1 and 0.
  d.after = {0, 0, 200, 0, /**/ 0, 100, 0, 0, /**/ 0xEE, 0xEE, 0xEE, 0xEE};  // 4-byte gap
  d.pixels = {1, 0, 0, 0};
  base::Bytes file = {'B', 'M'};
  base::Bytes block = d.build();
  // These three writes grow the file from 2 to 6, 10 and 14 bytes, the exact length of the file
  // header, so the block can be appended after them.
  put32(file, 2, static_cast<uint32_t>(14 + block.size()));
  put32(file, 6, 0);
  // The pixel offset counts from the start of the file: 14 + 40 + 8 + 4 = 66, gap included.
  put32(file, 10, 14 + 40 + 8 + 4);
  file.insert(file.end(), block.begin(), block.end());
  DecodedImage img = decodeImage(file);
  ASSERT_FALSE(img.err) << img.err.Text();
  EXPECT_EQ(img.format, "bmp");
  EXPECT_EQ(row(img.image, 0), (std::vector<Pixel>{{0, 100, 0, 255}, {200, 0, 0, 255}}));
}

}  // namespace
}  // namespace tandril
