#pragma once
// Encoded images: format sniffing, the choice among several encodings of one copied
// image, decoding, PNG and JPEG encoding, scaling and the send-side compression.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tandril {

// A decoded picture: straight (not premultiplied) 8-bit RGBA, rows from the top.
struct Image {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> pix;  // w * h * 4 bytes

  Image() = default;
  Image(int width, int height) : w(width), h(height), pix(static_cast<size_t>(width) * height * 4) {}
  uint8_t* at(int x, int y) { return pix.data() + (static_cast<size_t>(y) * w + x) * 4; }
  const uint8_t* at(int x, int y) const { return pix.data() + (static_cast<size_t>(y) * w + x) * 4; }
};

// Straight RGBA rows of w pixels, stride bytes apart: a picture, or a part of a larger one.
struct ImageRows {
  const uint8_t* pix = nullptr;
  int w = 0;
  int h = 0;
  size_t stride = 0;
  const uint8_t* row(int y) const { return pix + static_cast<size_t>(y) * stride; }
};

inline const base::Error errUnrecognizedImage = base::Error::Sentinel("unrecognized image format");
// The header asks for more pixels than we decode (a small file must not ask for gigabytes).
inline const base::Error errImageTooLarge = base::Error::Sentinel("image too large");

// Images of more pixels than this are not decoded. Only the number of pixels is capped:
// how long a side may be is each format's own limit, checked by its codec (a DIB holds
// at most 32767 per side, WebP 16383, JPEG 65500, GIF 65535, libpng 1000000), so a long
// screenshot of 10 x 40000 pixels decodes and converts to PNG.
inline constexpr int64_t kMaxImagePixels = 100'000'000;
// Ok when w x h is at least one pixel and within the cap; errImageTooLarge (or a
// bad-size error) otherwise.
base::Error checkImageSize(int64_t w, int64_t h);

// "png", "jpeg", "gif", "webp", "tiff", "bmp", or empty for anything else.
std::string sniffImageFormat(std::span<const uint8_t> data);

struct imageCandidate {
  std::string Format;
  std::shared_ptr<const base::Bytes> Data;
};

struct PickedImage {
  std::string format;  // empty with no data when there was no candidate
  std::shared_ptr<const base::Bytes> data;
};

// The encoding to send of one copied image offered in several encodings.
PickedImage pickBestImage(const std::vector<imageCandidate>& candidates);

struct ImageDims {
  int w = 0;
  int h = 0;
  bool operator==(const ImageDims&) const = default;
};

// Width and height read from the encoded image's header, without decoding it.
base::Result<ImageDims> imageHeaderDims(std::span<const uint8_t> data);

struct DecodedImage {
  Image image;
  std::string format;  // the sniffed format, also on failure
  base::Error err;
};

// Decodes bmp, gif (its first frame), png, jpeg, tiff and webp.
DecodedImage decodeImage(std::span<const uint8_t> data);

// PNG data is returned as it is; anything else is decoded and encoded as PNG.
base::Result<base::Bytes> toPNG(std::span<const uint8_t> data);
base::Result<base::Bytes> encodePNG(const Image& img);
base::Result<base::Bytes> encodePNG(const ImageRows& rows);
// The alpha channel is ignored: flatten transparent images first.
base::Result<base::Bytes> encodeJPEG(const Image& img, int quality);

// Scales so that the shorter side is at most limit pixels (Catmull-Rom). When the
// resampler fails (out of memory) the image comes back unscaled.
Image shrinkToFit(Image img, int limit);
// Tests only: makes every resample fail while on.
void failImageResizesForTest(bool fail);
// The size shrinkToFit gives a w x h image.
ImageDims fitSize(int w, int h, int limit);
bool hasTransparency(const Image& img);
// The image drawn over opaque white.
Image flattenOnWhite(const Image& img);

// Outcome of send-side compression.
enum compWhy : uint8_t {
  compDone = 1,    // compressed to JPEG
  compOff = 2,     // compression is switched off
  compKeep = 3,    // GIF, unknown or undecodable, or the scaling or JPEG encoding failed
  compAlpha = 4,   // the image has transparency
  compNoGain = 5,  // the JPEG would not be smaller
};

struct CompressInfo {
  int64_t OrigBytes = 0;
  int64_t OrigW = 0;
  int64_t OrigH = 0;
  compWhy Why = compOff;
};

struct CompressResult {
  std::shared_ptr<const base::Bytes> data;  // the input itself unless compressed
  std::string format;
  compWhy why = compKeep;
};

inline constexpr int kCompressShortSide = 1440;
inline constexpr int kCompressQuality = 85;

// Shrinks the shorter side to 1440 pixels and encodes as JPEG 85 when that helps.
// flatten: transparent images (screenshots) are put on white instead of being kept.
CompressResult compressImageWhy(const std::shared_ptr<const base::Bytes>& data, bool flatten);

}  // namespace tandril
