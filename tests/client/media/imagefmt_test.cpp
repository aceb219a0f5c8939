/*
 * Takes image bytes through the path of the media code: the format is sniffed from the first
 * bytes, the size is read from the header and checked against the pixel cap, and the pixels are
 * decoded, shrunk, flattened or written as PNG or JPEG. The tests build pictures from formulas,
 * encode them with the fixtures and compare pixels, formats and errors. PNG writing, PNG reading
 * and resampling are held against libpng and stb run on the same input. One test flips a global
 * switch that makes resampling fail and must put it back.
 */
#include "client/media/imagefmt.h"

#include <gtest/gtest.h>
#include <stb_image_resize.h>
#include <zlib.h>

#include <optional>

#include "tests/client/media/media_fixtures.h"

namespace tandril {
namespace {

using testing::bytesOf;
using testing::makeImage;
using testing::Pixel;
using testing::pixelAt;
using testing::shared;

TEST(Sniff, MagicBytes) {
  // Rows with zero bytes give their length, because a string built from the bare literal would end
  // at the first zero. TIFF comes in both byte orders: the number 42, which is the asterisk, has
  // its zero byte after it in II files and before it in MM files.
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n", "png"},
      {"\x89PNG\r\n\x1a", ""},
      {"\xFF\xD8\xFF", "jpeg"},
      {"\xFF\xD8", ""},
      {"GIF87a", "gif"},
      {"GIF89a...", "gif"},
      {"GIF88a", ""},
      {std::string("RIFF\0\0\0\0WEBP", 12), "webp"},
      {std::string("RIFF\0\0\0\0WEB", 11), ""},
      {std::string("RIFF\0\0\0\0WAVE", 12), ""},
      {std::string("II*\0", 4), "tiff"},
      {std::string("MM\0*", 4), "tiff"},
      {std::string("II+\0", 4), ""},
      {"BM", "bmp"},
      {"B", ""},
      {"", ""},
      {"hello", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffImageFormat(bytesOf(c.data)), c.want) << c.data;
}

TEST(PickBestImage, WeighsPngAgainstTheSmallestJpegOrWebp) {
  auto cand = [](std::string fmt, size_t n) { return imageCandidate{fmt, shared(base::Bytes(n, 1))}; };
  // The smallest JPEG or WebP wins when three times its length is still below the PNG's: 3 x 299 =
  // 897 beats 900, while 3 x 300 = 900 does not. With both present the shorter is the one
  // compared: a WebP of 400 makes 1200, which beats a PNG of 1300 but not one of 1100, where the
  // JPEG's 1500 would have lost to either.
  struct Case {
    const char* name;
    std::vector<imageCandidate> cands;
    std::string wantFormat;
    size_t wantLen;
  } cases[] = {
      {"jpeg a third of png", {cand("png", 900), cand("jpeg", 299)}, "jpeg", 299},
      {"jpeg exactly a third", {cand("png", 900), cand("jpeg", 300)}, "png", 900},
      {"webp smaller than jpeg is weighed", {cand("png", 1300), cand("jpeg", 500), cand("webp", 400)}, "webp", 400},
      {"webp weighed and loses", {cand("png", 1100), cand("jpeg", 500), cand("webp", 400)}, "png", 1100},
      {"equal lengths: the earlier", {cand("png", 9000), cand("webp", 10), cand("jpeg", 10)}, "webp", 10},
      {"gif anywhere wins", {cand("png", 900), cand("jpeg", 10), cand("gif", 5000)}, "gif", 5000},
      {"first png only", {cand("png", 50), cand("png", 10)}, "png", 50},
      {"only jpeg", {cand("jpeg", 70)}, "jpeg", 70},
      {"none known: the first", {cand("tiff", 7), cand("bmp", 3)}, "tiff", 7},
  };
  for (const auto& c : cases) {
    PickedImage got = pickBestImage(c.cands);
    EXPECT_EQ(got.format, c.wantFormat) << c.name;
    ASSERT_TRUE(got.data) << c.name;
    EXPECT_EQ(got.data->size(), c.wantLen) << c.name;
  }
  PickedImage none = pickBestImage({});
  EXPECT_EQ(none.format, "");
  EXPECT_FALSE(none.data);
}

Image sample() {
  // Distinct opaque colours, one half-transparent and one clear pixel.
  return makeImage(5, 3, [](int x, int y) -> Pixel {
    if (x == 4 && y == 2) return {0, 0, 0, 0};
    if (x == 3 && y == 2) return {200, 10, 30, 128};
    return {static_cast<uint8_t>(x * 60), static_cast<uint8_t>(y * 100), static_cast<uint8_t>(255 - x * 40), 255};
  });
}

// Flat panels, strokes, gradients and noise, so that rows pick every filter; holes puts
// half-transparent and clear pixels in.
Image screenLike(int w, int h, bool holes) {
  uint32_t s = 777;
  return makeImage(w, h, [&](int x, int y) -> Pixel {
    // A linear congruential step from a fixed seed gives repeatable noise. The top byte is taken
    // because the low bits of such a generator repeat after short periods.
    s = s * 1664525u + 1013904223u;
    const uint8_t n = static_cast<uint8_t>(s >> 24);
    // Pixel (0, 0) gets alpha 0 when holes is set, so even a 1 x 1 picture has transparency and
    // must be written as RGBA.
    const uint8_t a = holes && (x + y) % 7 == 0 ? static_cast<uint8_t>((x * 13) % 256) : 255;
    switch ((x / 64 + y / 48) % 4) {
      case 0: return {0xF3, 0xF4, 0xF6, a};
      case 1: return y % 9 < 5 && x % 5 < 3 ? Pixel{0x20, 0x21, 0x24, a} : Pixel{255, 255, 255, a};
      case 2: return {static_cast<uint8_t>(x), static_cast<uint8_t>(y * 3), static_cast<uint8_t>(x + y), a};
      default: return {n, static_cast<uint8_t>(n / 2 + y), static_cast<uint8_t>(x * 7), a};
    }
  });
}

// Opaque pixels must match exactly, half-transparent ones within 2 per channel. Of a clear pixel
// just the alpha is compared, since its colour is invisible and may be lost. With alpha false,
// pixels that are not opaque are left out. A failed ASSERT leaves this helper, not the test that
// called it.
void expectSamePixels(const Image& got, const Image& want, bool alpha, const std::string& what) {
  ASSERT_EQ(got.w, want.w) << what;
  ASSERT_EQ(got.h, want.h) << what;
  for (int y = 0; y < want.h; ++y)
    for (int x = 0; x < want.w; ++x) {
      Pixel g = pixelAt(got, x, y), w = pixelAt(want, x, y);
      if (!alpha && w[3] != 255) continue;
      if (w[3] == 0) {
        EXPECT_EQ(g[3], 0) << what << " at " << x << "," << y;
        continue;
      }
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(g[c], w[c], w[3] == 255 ? 0 : 2) << what << " at " << x << "," << y << " channel " << c;
    }
}

TEST(DecodeImage, EveryLosslessFormat) {
  const Image img = sample();
  struct Case {
    std::string format;
    base::Bytes data;
    // False for GIF: its pixels are either opaque or clear, so the half-transparent one cannot
    // survive.
    bool alpha;
  } cases[] = {
      {"png", testing::pngOf(img), true},   {"gif", testing::gifOf(img), false},
      {"webp", testing::webpOf(img), true}, {"tiff", testing::tiffOf(img), true},
      {"bmp", testing::bmpOf(img), true},
  };
  for (const auto& c : cases) {
    DecodedImage d = decodeImage(c.data);
    ASSERT_FALSE(d.err) << c.format << ": " << d.err.Text();
    EXPECT_EQ(d.format, c.format);
    expectSamePixels(d.image, img, c.alpha, c.format);
    auto dims = imageHeaderDims(c.data);
    ASSERT_TRUE(dims) << c.format;
    EXPECT_EQ(*dims, (ImageDims{5, 3})) << c.format;
  }
}

TEST(DecodeImage, JpegRoundTrip) {
  const Image img = makeImage(16, 8, [](int x, int) -> Pixel { return {static_cast<uint8_t>(x * 16), 128, 64, 255}; });
  base::Bytes jpeg = testing::jpegOf(img, 95);
  DecodedImage d = decodeImage(jpeg);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.format, "jpeg");
  ASSERT_EQ(d.image.w, 16);
  ASSERT_EQ(d.image.h, 8);
  for (int x = 0; x < 16; ++x) {
    Pixel p = pixelAt(d.image, x, 4);
    EXPECT_NEAR(p[0], x * 16, 12);
    EXPECT_NEAR(p[1], 128, 6);
    EXPECT_EQ(p[3], 255);
  }
  EXPECT_EQ(*imageHeaderDims(jpeg), (ImageDims{16, 8}));
  EXPECT_FALSE(hasTransparency(d.image));
}

TEST(DecodeImage, FailuresKeepTheSniffedFormat) {
  base::Bytes png = testing::pngOf(sample());
  png.resize(png.size() / 2);
  struct Case {
    base::Bytes data;
    std::string format;
  } cases[] = {
      {png, "png"},
      {bytesOf("\xFF\xD8\xFF\xE0garbage"), "jpeg"},
      {bytesOf("GIF89a\1"), "gif"},
      {bytesOf(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "webp"},
      {bytesOf(std::string("II*\0\xFF\xFF\0\0", 8)), "tiff"},
      {bytesOf("BMxxxxxxxxxxxxxxxx"), "bmp"},
      {bytesOf("plain text"), ""},
  };
  for (const auto& c : cases) {
    DecodedImage d = decodeImage(c.data);
    EXPECT_TRUE(d.err) << c.format;
    EXPECT_EQ(d.format, c.format);
    // The damaged PNG is left out here because toPNG hands PNG bytes back as they came, damage
    // included; the check after the loop covers it.
    if (c.format != "png") {
      EXPECT_FALSE(toPNG(c.data)) << c.format;
    }
  }
  EXPECT_EQ(*toPNG(png), png) << "PNG bytes are passed on without decoding";
  EXPECT_TRUE(decodeImage(bytesOf("plain text")).err.Is(errUnrecognizedImage));
}

// A few bytes must not make the decoder allocate gigabytes.
TEST(DecodeImage, RefusesHugeImagesFromTheHeader) {
  // A JPEG frame header stores the height before the width, high byte first: 0x75 0x30 is 30000
  // for both.
  base::Bytes jpegHuge = bytesOf(std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x75\x30\x75\x30\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21));
  // GIF and this TIFF store their sides low byte first. The TIFF has 0x40 0x9c for 40000 and 0x28
  // 0x0a for 2600, which makes 104000000 pixels, just above the cap.
  struct Case {
    const char* name;
    base::Bytes data;
    ImageDims dims;
  } cases[] = {
      {"png 20000 x 20000", testing::pngHeaderClaiming(20000, 20000), {20000, 20000}},
      {"png 400000 x 300", testing::pngHeaderClaiming(400000, 300), {400000, 300}},
      {"jpeg 30000 x 30000", jpegHuge, {30000, 30000}},
      {"gif 30000 x 30000", bytesOf(std::string("GIF89a\x30\x75\x30\x75\x00\x00\x00;", 14)), {30000, 30000}},
      {"tiff 40000 x 2600",
       bytesOf(std::string("II*\0\x08\0\0\0\x02\0"
                           "\x00\x01\x04\0\x01\0\0\0\x40\x9c\0\0"
                           "\x01\x01\x03\0\x01\0\0\0\x28\x0a\0\0", 34)),
       {40000, 2600}},
  };
  for (const auto& c : cases) {
    DecodedImage d = decodeImage(c.data);
    EXPECT_TRUE(d.err.Is(errImageTooLarge)) << c.name << ": " << d.err.Text();
    auto dims = imageHeaderDims(c.data);
    ASSERT_TRUE(dims) << c.name;
    EXPECT_EQ(*dims, c.dims) << c.name;
  }
  // The returned error converts to true when there is one, so EXPECT_FALSE means accepted. Exactly
  // 100000000 pixels still pass; 10000 x 10001 makes 100010000 and does not.
  EXPECT_FALSE(checkImageSize(10000, 10000));
  EXPECT_TRUE(checkImageSize(10000, 10001).Is(errImageTooLarge));
  EXPECT_EQ(checkImageSize(10000, 10001).Text(), "image too large: 10000 x 10001 pixels, more than 100000000");
  EXPECT_FALSE(checkImageSize(40000, 10)) << "only the number of pixels is capped, not a side";
  EXPECT_FALSE(checkImageSize(1, 100'000'000));
  EXPECT_TRUE(checkImageSize(0, 5));
}

// A JPEG whose frame header claims w x h; no image data follows.
base::Bytes jpegHeaderClaiming(uint16_t w, uint16_t h) {
  std::string s("\xFF\xD8\xFF\xC0\x00\x11\x08\0\0\0\0\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21);
  // Bytes 7 to 10 hold height and width, high byte first: a width of 10001 is 0x2711 and goes in
  // as 0x27, 0x11.
  s[7] = char(h >> 8), s[8] = char(h), s[9] = char(w >> 8), s[10] = char(w);
  return bytesOf(s);
}

// Long images (a side beyond what a clipboard bitmap holds) decode and convert to PNG;
// the cap on the number of pixels still refuses huge ones, long or not.
TEST(ToPNG, SizesUpToThePixelCap) {
  const Image tall = makeImage(10, 40000, [](int x, int y) -> Pixel {
    return {uint8_t(x * 20), uint8_t(y / 160), uint8_t(y % 251), 255};
  });
  const Image wide = makeImage(40000, 10, [](int x, int y) -> Pixel {
    return {uint8_t(x % 253), uint8_t(y * 20), 90, 255};
  });
  const Image banded = makeImage(10, 40000, [](int x, int y) -> Pixel {  // 100 colours, for GIF
    return {uint8_t(x * 20), uint8_t(y / 4000 * 20), 0, 255};
  });
  const Image normal = makeImage(64, 48, [](int x, int y) -> Pixel { return {uint8_t(x * 4), uint8_t(y * 5), 7, 255}; });
  struct Case {
    const char* name;
    base::Bytes data;
    std::optional<ImageDims> want;  // none: refused as too large
  } cases[] = {
      {"jpeg 10 x 40000", testing::jpegOf(tall), ImageDims{10, 40000}},
      {"png 10 x 40000", testing::pngOf(tall), ImageDims{10, 40000}},
      {"tiff 10 x 40000", testing::tiffOf(tall), ImageDims{10, 40000}},
      {"jpeg 40000 x 10", testing::jpegOf(wide), ImageDims{40000, 10}},
      {"jpeg 64 x 48", testing::jpegOf(normal), ImageDims{64, 48}},
      {"gif 10 x 40000", testing::gifOf(banded), ImageDims{10, 40000}},
      {"png 64 x 48", testing::pngOf(normal), ImageDims{64, 48}},
      {"jpeg 10001 x 10000", jpegHeaderClaiming(10001, 10000), std::nullopt},
      {"jpeg 65000 x 1600", jpegHeaderClaiming(65000, 1600), std::nullopt},
  };
  for (const auto& c : cases) {
    DecodedImage d = decodeImage(c.data);
    auto png = toPNG(c.data);
    // The refusal has to come out of both calls as the same error, so that a caller of toPNG can
    // tell too large from broken. 10001 x 10000 is 100010000 pixels.
    if (!c.want) {
      EXPECT_TRUE(d.err.Is(errImageTooLarge)) << c.name << ": " << d.err.Text();
      ASSERT_FALSE(png) << c.name;
      EXPECT_TRUE(png.error().Is(errImageTooLarge)) << c.name << ": " << png.error().Text();
      continue;
    }
    ASSERT_FALSE(d.err) << c.name << ": " << d.err.Text();
    EXPECT_EQ((ImageDims{d.image.w, d.image.h}), *c.want) << c.name;
    ASSERT_TRUE(png) << c.name << ": " << png.error().Text();
    DecodedImage back = decodeImage(*png);
    ASSERT_EQ(back.format, "png") << c.name;
    ASSERT_FALSE(back.err) << c.name << ": " << back.err.Text();
    // The result is compared with the decoded input, not with the source picture, because the JPEG
    // cases have already lost exact colours.
    EXPECT_EQ(back.image.pix, d.image.pix) << c.name << ": the PNG holds the decoded pixels";
  }
}

TEST(ToPNG, PngUnchangedOthersConverted) {
  const Image img = sample();
  base::Bytes png = testing::pngOf(img);
  auto same = toPNG(png);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, png);
  auto conv = toPNG(testing::webpOf(img));
  ASSERT_TRUE(conv);
  EXPECT_EQ(sniffImageFormat(*conv), "png");
  expectSamePixels(decodeImage(*conv).image, img, true, "webp to png");
}

TEST(EncodePNG, OneStreamOfLibpngsFilteredRowsAtAnySize) {
  // Single rows and columns, less than one stripe, and enough data for several stripes.
  struct Case {
    int w, h;
  } cases[] = {{1, 1}, {1, 300}, {300, 1}, {7, 5}, {100, 100}, {1, 250000}, {200000, 2}, {1200, 900}, {901, 1201}};
  for (const auto& c : cases)
    for (bool holes : {false, true}) {
      const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + (holes ? " with alpha" : "");
      const Image img = screenLike(c.w, c.h, holes);
      auto png = encodePNG(img);
      ASSERT_TRUE(png) << what << ": " << png.error().Text();

      DecodedImage d = decodeImage(*png);
      ASSERT_FALSE(d.err) << what << ": " << d.err.Text();
      ASSERT_EQ(d.image.w, c.w) << what;
      ASSERT_EQ(d.image.h, c.h) << what;
      EXPECT_TRUE(d.image.pix == img.pix) << what << ": pixels differ";

      const testing::pngParts got = testing::parsePNG(*png);
      ASSERT_EQ(got.err, "") << what;
      // Colour type 6 is RGBA and 2 is RGB, so the writer has to look at the pixels: the same
      // Image type yields both.
      EXPECT_EQ(got.colorType, holes ? 6 : 2) << what << ": RGB when opaque";
      EXPECT_EQ(got.chunks.substr(0, 15), "IHDR sRGB IDAT ") << what;
      EXPECT_EQ(got.chunks.substr(got.chunks.size() - 5), " IEND") << what;
      // The same filter for every row as libpng's own writer, stripe edges included.
      const base::Bytes ref = testing::libpngOf(img);
      const testing::pngParts want = testing::parsePNG(ref);
      ASSERT_EQ(want.err, "") << what;
      // The inflated rows with their filter bytes are compared, not the files, because two correct
      // deflate streams of the same rows can differ.
      EXPECT_TRUE(got.filtered == want.filtered) << what << ": filtered rows differ from libpng's";
      // Three percent of a small file is a few bytes, 30 for one of 1000, which chunk headers and
      // block boundaries could use up, so the size is weighed on larger ones.
      if (ref.size() > 10000) {
        EXPECT_LT(double(png->size()), 1.03 * double(ref.size())) << what;
      }
    }
}

TEST(DecodePNG, EveryFileAsLibpngDecodesIt) {
  // Plain files take a quicker way than libpng's; the pixels, and what is refused, must
  // stay libpng's.
  const base::Bytes rgb = *encodePNG(screenLike(150, 90, false));
  const base::Bytes rgba = *encodePNG(screenLike(150, 90, true));
  const base::Bytes theirs = testing::libpngOf(screenLike(150, 90, false));
  auto replaced = [](base::Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // The file's rows with row 3's filter byte made 7, in one IDAT.
  auto badFilter = [&] {
    base::Bytes rows = testing::parsePNG(rgb).filtered;
    // A row is its filter byte and 150 x 3 colour bytes, 451 in all, so row 3 starts at 1353. PNG
    // defines filters 0 to 4, which makes 7 invalid.
    rows[3 * (150 * 3 + 1)] = 7;
    base::Bytes z(compressBound(uLong(rows.size())));
    uLongf n = z.size();
    compress(z.data(), &n, rows.data(), uLong(rows.size()));
    z.resize(n);
    base::Bytes out(rgb.begin(), rgb.begin() + 33);  // signature and IHDR
    for (const auto& c : {testing::pngChunk("IDAT", z), testing::pngChunk("IEND", {})}) out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  // The sRGB chunk is one data byte plus 12 bytes of length, type and checksum.
  const size_t firstIdat = 33 + 13;  // after IHDR and sRGB
  // A chunk starts with a four-byte length; its two low bytes are enough while the IDAT holds less
  // than 65536 bytes. The further 8 skip length and type, and the data length then leads to the
  // checksum.
  const size_t idatCrc = firstIdat + 8 + (size_t(rgb[firstIdat + 2]) << 8 | rgb[firstIdat + 3]);
  const base::Bytes gamma1{0, 1, 0x86, 0xA0};  // 1.0: linear
  // tRNS names one RGB colour as three 16-bit values; white, which the picture contains, turns
  // clear.
  const base::Bytes whiteClear{0, 255, 0, 255, 0, 255};
  // prVt begins with a lower-case letter, which marks a chunk a decoder may skip. The case without
  // IEND drops the last 12 bytes, the full size of a chunk that has no data.
  struct Case {
    const char* name;
    base::Bytes data;
  } cases[] = {
      {"ours, RGB", rgb},
      {"ours, RGBA", rgba},
      {"libpng's", theirs},
      {"text after the pixels", testing::insertChunkAfter(rgb, "IDAT", testing::pngChunk("tEXt", bytesOf("k\0v")))},
      {"gamma to convert", testing::insertChunkAfter(theirs, "IHDR", testing::pngChunk("gAMA", gamma1))},
      {"a clear colour", testing::insertChunkAfter(rgb, "IHDR", testing::pngChunk("tRNS", whiteClear))},
      {"an unknown chunk before the pixels", testing::insertChunkAfter(rgb, "IHDR", testing::pngChunk("prVt", {1}))},
      {"a damaged IDAT CRC", replaced(rgb, idatCrc, uint8_t(rgb[idatCrc] ^ 1))},
      {"a damaged stream", replaced(rgb, firstIdat + 8 + 40, uint8_t(rgb[firstIdat + 8 + 40] ^ 0x55))},
      {"no IEND", base::Bytes(rgb.begin(), rgb.end() - 12)},
      {"cut in the pixels", base::Bytes(rgb.begin(), rgb.begin() + ptrdiff_t(rgb.size() / 2))},
      {"data after the stream", testing::insertChunkAfter(rgb, "IDAT", testing::pngChunk("IDAT", {1, 2, 3}))},
      {"a bad filter", badFilter()},
  };
  for (const auto& c : cases) {
    const std::optional<Image> want = testing::libpngDecode(c.data);
    DecodedImage got = decodeImage(c.data);
    // libpng decides both ways: a file it refuses must be refused here, and one it reads must be
    // read. Pixels are compared where both succeed.
    EXPECT_EQ(!got.err, want.has_value()) << c.name << ": " << got.err.Text();
    if (!want || got.err) continue;
    EXPECT_EQ(got.image.w, want->w) << c.name;
    EXPECT_EQ(got.image.h, want->h) << c.name;
    EXPECT_TRUE(got.image.pix == want->pix) << c.name << ": pixels differ from libpng's";
  }
}

TEST(EncodePNG, RefusesAnImageWithoutPixels) {
  EXPECT_FALSE(encodePNG(Image()));
  EXPECT_FALSE(encodePNG(Image(0, 5)));
  // A 4 x 4 picture needs 64 bytes at four per pixel; with 10 the encoder has to refuse, or it
  // would read past the end.
  Image cut(4, 4);
  cut.pix.resize(10);
  EXPECT_FALSE(encodePNG(cut)) << "fewer bytes than w x h pixels";
}

TEST(Shrink, ShorterSideToTheLimit) {
  // The longer side is scaled by limit / shorter side and cut to a whole number: 2000 x 1440 /
  // 1441 = 1998.6 gives 1998. A shorter side already within the limit leaves the size alone,
  // however long the other is.
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {
      {3000, 2000, 2160, 1440}, {1000, 5000, 1000, 5000}, {1441, 2000, 1440, 1998},
      {1440, 1440, 1440, 1440}, {20000, 1441, 19986, 1440}, {30000, 2, 30000, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fitSize(c.w, c.h, 1440), (ImageDims{c.wantW, c.wantH})) << c.w << "x" << c.h;
  // A limit of 0 leaves the size as it is, though the shorter side is above it.
  EXPECT_EQ(fitSize(5000, 1, 0), (ImageDims{5000, 1}));
  EXPECT_EQ(fitSize(32767, 2, 1), (ImageDims{16383, 1}));
  Image out = shrinkToFit(Image(30, 20), 10);
  EXPECT_EQ(out.w, 15);
  EXPECT_EQ(out.h, 10);
  EXPECT_EQ(out.pix.size(), 15u * 10 * 4);
}

TEST(Shrink, KeepsColourAndUsesStraightAlpha) {
  // Catmull-Rom interpolates: a flat area stays exactly its colour, and a transparent
  // neighbour does not darken the colour of the pixels beside it.
  Image img = makeImage(40, 40, [](int x, int) -> Pixel {
    // The clear half is red, so mixing it in without regard to alpha would show as a loss of green
    // at the border.
    return x < 20 ? Pixel{255, 0, 0, 0} : Pixel{10, 200, 30, 255};
  });
  Image out = shrinkToFit(img, 20);
  ASSERT_EQ(out.w, 20);
  EXPECT_EQ(pixelAt(out, 15, 10), (Pixel{10, 200, 30, 255}));
  EXPECT_EQ(pixelAt(out, 2, 10)[3], 0);
  // Column 10 is the first from the opaque half, and the filter reaches across the border there,
  // so its alpha may drop while its colour must hold.
  Pixel edge = pixelAt(out, 10, 10);
  EXPECT_GT(edge[3], 0);
  EXPECT_NEAR(edge[1], 200, 3) << "colour not mixed with the clear pixels' red";
}

TEST(Shrink, BandsOnThreadsMatchOnePass) {
  // Several bands of output rows: no seam, no shifted or missing row at their edges.
  for (bool holes : {false, true}) {
    const Image img = screenLike(2000, 1500, holes);
    const Image got = shrinkToFit(img, 1000);
    ASSERT_EQ(got.w, 1333);
    ASSERT_EQ(got.h, 1000);
    Image want(got.w, got.h);
    // One stb call over the whole picture is the reference. Its alpha channel is named just when
    // there are holes; without one the fourth byte is resampled like a colour.
    ASSERT_TRUE(stbir_resize_uint8_generic(img.pix.data(), img.w, img.h, img.w * 4, want.pix.data(), want.w, want.h,
                                           want.w * 4, 4, holes ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                           STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr));
    int worst = 0;
    size_t differ = 0;
    for (size_t i = 0; i < want.pix.size(); i++) {
      const int d = std::abs(int(got.pix[i]) - int(want.pix[i]));
      worst = std::max(worst, d);
      differ += d != 0;
    }
    // Only float rounding of the shifted positions may tell them apart.
    EXPECT_LE(worst, 1) << (holes ? "with alpha" : "opaque");
    EXPECT_LT(differ, want.pix.size() / 1000) << (holes ? "with alpha" : "opaque");
  }
}

TEST(Transparency, FlattenOnWhite) {
  // A channel becomes c x a / 255 plus white for the rest: at alpha 128 a zero channel gets the
  // remaining 127, while 255 stays 255.
  Image img = makeImage(3, 1, [](int x, int) -> Pixel {
    if (x == 0) return {255, 0, 0, 128};
    if (x == 1) return {0, 0, 0, 0};
    return {1, 2, 3, 255};
  });
  EXPECT_TRUE(hasTransparency(img));
  Image flat = flattenOnWhite(img);
  EXPECT_FALSE(hasTransparency(flat));
  EXPECT_EQ(pixelAt(flat, 0, 0), (Pixel{255, 127, 127, 255}));
  EXPECT_EQ(pixelAt(flat, 1, 0), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixelAt(flat, 2, 0), (Pixel{1, 2, 3, 255}));
}

// A picture with fine detail: PNG is large, JPEG much smaller.
Image noisy(int w, int h, bool holes = false) {
  uint32_t s = 12345;
  return makeImage(w, h, [&](int x, int y) -> Pixel {
    s = s * 1664525u + 1013904223u;
    const uint8_t n = static_cast<uint8_t>(s >> 24);
    const uint8_t a = holes && x < 8 && y < 8 ? 0 : 255;
    return {static_cast<uint8_t>(x + n / 4), static_cast<uint8_t>(y + n / 8), n, a};
  });
}

TEST(Compress, Decisions) {
  const auto photo = shared(testing::pngOf(noisy(64, 48)));
  const auto holes = shared(testing::pngOf(noisy(64, 48, true)));
  const auto flat = shared(testing::pngOf(makeImage(8, 8, [](int, int) -> Pixel { return {9, 9, 9, 255}; })));
  const auto smallJpeg = shared(testing::jpegOf(noisy(64, 48), 20));
  // Works on a copy, cut so that the signature survives: the format is still named although the
  // bytes cannot be decoded.
  base::Bytes broken = *photo;
  broken.resize(broken.size() / 2);
  // The flatten flag decides what happens to the same holes picture: kept as compAlpha without it,
  // turned into a JPEG with it.
  struct Case {
    const char* name;
    std::shared_ptr<const base::Bytes> data;
    bool flatten;
    compWhy why;
    std::string format;
  } cases[] = {
      {"gif is kept", shared(testing::gifOf(makeImage(4, 4, [](int, int) -> Pixel { return {1, 2, 3, 255}; }))), false, compKeep, "gif"},
      {"unknown is kept", shared(bytesOf("not an image")), false, compKeep, ""},
      {"undecodable is kept", shared(broken), false, compKeep, "png"},
      {"opaque detail is compressed", photo, false, compDone, "jpeg"},
      {"transparency is kept", holes, false, compAlpha, "png"},
      {"a screenshot is flattened", holes, true, compDone, "jpeg"},
      {"no gain on a flat picture", flat, false, compNoGain, "png"},
      {"no gain on a small jpeg", smallJpeg, false, compNoGain, "jpeg"},
  };
  for (const auto& c : cases) {
    CompressResult r = compressImageWhy(c.data, c.flatten);
    EXPECT_EQ(r.why, c.why) << c.name;
    EXPECT_EQ(r.format, c.format) << c.name;
    ASSERT_TRUE(r.data) << c.name;
    if (c.why == compDone) {
      EXPECT_LT(r.data->size(), c.data->size()) << c.name;
      EXPECT_EQ(sniffImageFormat(*r.data), "jpeg") << c.name;
    } else {
      // Compares the pointers, so an equal copy would fail: where no JPEG is produced, the shared
      // input is handed on.
      EXPECT_EQ(r.data, c.data) << c.name << ": the input itself";
    }
  }
  DecodedImage flattened = decodeImage(*compressImageWhy(holes, true).data);
  Pixel corner = pixelAt(flattened.image, 2, 2);
  // JPEG loses exact values, so near white is accepted; a corner flattened on black would be near
  // 0.
  EXPECT_GT(corner[0], 240) << "transparent corner turned white";
}

TEST(Compress, ShrinksTheShorterSideTo1440) {
  auto r = compressImageWhy(shared(testing::pngOf(noisy(1441, 2000))), false);
  ASSERT_EQ(r.why, compDone);
  // Reads the size from the output's header. The shorter side is one pixel above the limit, which
  // is enough to start a shrink.
  EXPECT_EQ(*imageHeaderDims(*r.data), (ImageDims{1440, 1998}));
}

TEST(Compress, AFailedResampleKeepsTheOriginal) {
  // The blank output of a failed resample must never go out as a black JPEG.
  struct FailResizes {
    // The switch is global, so the destructor turns it off however the test ends; left on, it
    // would make later resampling fail too.
    FailResizes() { failImageResizesForTest(true); }
    ~FailResizes() { failImageResizesForTest(false); }
  } failing;
  // The shorter side must exceed 1440, or nothing would be resampled and the failure would go
  // unseen.
  const Image img = noisy(1441, 2000);
  Image same = shrinkToFit(img, 1440);
  EXPECT_EQ(same.w, img.w);
  EXPECT_EQ(same.h, img.h);
  EXPECT_TRUE(same.pix == img.pix) << "the picture, not a blank one";

  const auto data = shared(testing::pngOf(img));
  CompressResult r = compressImageWhy(data, false);
  EXPECT_EQ(r.why, compKeep);
  EXPECT_EQ(r.format, "png");
  EXPECT_EQ(r.data, data) << "the input itself";
}

}  // namespace
}  // namespace tandril
