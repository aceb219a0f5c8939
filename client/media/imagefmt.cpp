/*
 * Recognizes a picture by its leading bytes, reads its size from the header, and decodes,
 * converts, scales and recompresses it. decodeImage checks the size found in the header before it
 * hands the data to the decoder for that format. compressImageWhy runs the whole chain of
 * decoding, flattening, shrinking and JPEG encoding, and gives back the input data when a step
 * fails or nothing is gained. shrinkToFit spreads its work over threads that are joined before it
 * returns.
 */
#include "client/media/imagefmt.h"

#include <stb_image_resize.h>
#include <webp/decode.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "client/media/dib.h"
#include "client/media/imagefmt_codec.h"

namespace tandril {

namespace {

// The length is tested before the bytes are compared, so data too short for p at that offset gives
// false.
bool startsWith(std::span<const uint8_t> d, std::string_view p, size_t at = 0) {
  return d.size() >= at + p.size() && std::memcmp(d.data() + at, p.data(), p.size()) == 0;
}

// Widened before shifting: a first byte of 128 or more shifted by 24 would not fit a signed int.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

const base::Error errBadHeader = base::Error("image header unreadable");

// PNG and TIFF store sides as unsigned 32-bit numbers, so values past INT32_MAX are refused here
// before the cast to int.
base::Result<ImageDims> dims(int64_t w, int64_t h) {
  if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return errBadHeader;
  return ImageDims{static_cast<int>(w), static_cast<int>(h)};
}

// After the 8-byte signature and the 4-byte chunk length comes "IHDR" at 12, then width at 16 and
// height at 20, both big-endian.
base::Result<ImageDims> pngDims(std::span<const uint8_t> d) {
  if (d.size() < 24 || !startsWith(d, "IHDR", 12)) return errBadHeader;
  return dims(be32(&d[16]), be32(&d[20]));
}

// Starts behind the two-byte start marker and steps from segment to segment until a frame header
// gives the size. Data that ends earlier gives errBadHeader.
base::Result<ImageDims> jpegDims(std::span<const uint8_t> d) {
  size_t i = 2;
  while (i + 1 < d.size()) {
    if (d[i] != 0xFF) return errBadHeader;
    while (i < d.size() && d[i] == 0xFF) ++i;  // fill bytes
    if (i >= d.size()) break;
    const uint8_t m = d[i++];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
    if (m == 0xD8 || m == 0xD9 || m == 0x00) return errBadHeader;
    if (i + 2 > d.size()) break;
    // The length includes its own two bytes, so adding it to i lands on the next marker: a first
    // segment with its length at 4 and the value 16 leads to 20.
    const size_t len = be16(&d[i]);
    if (len < 2) return errBadHeader;
    // C4, C8 and CC lie within the range of frame markers but do not start a frame.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (len < 7 || i + 7 > d.size()) return errBadHeader;
      // Two length bytes and one precision byte come first, then the height before the width.
      return dims(be16(&d[i + 5]), be16(&d[i + 3]));
    }
    i += len;
  }
  return errBadHeader;
}

// The logical screen, or the first frame's size when the screen has none.
base::Result<ImageDims> gifDims(std::span<const uint8_t> d) {
  if (d.size() < 13) return errBadHeader;
  const int sw = le16(&d[6]), sh = le16(&d[8]);
  if (sw > 0 && sh > 0) return ImageDims{sw, sh};
  size_t i = 13;
  // Skips the global colour table, 3 bytes for each of 2 to 256 entries: low bits of 7 give 3 << 8
  // = 768 bytes.
  if (d[10] & 0x80) i += 3u << ((d[10] & 7) + 1);
  while (i < d.size()) {
    const uint8_t b = d[i];
    // An image descriptor: left and top fill the first four bytes after the introducer, so width
    // is at 5 and height at 7.
    if (b == 0x2C) {
      if (i + 10 > d.size()) break;
      return dims(le16(&d[i + 5]), le16(&d[i + 7]));
    }
    if (b != 0x21 || i + 2 > d.size()) break;
    i += 2;  // introducer and label, then sub-blocks up to an empty one
    while (i < d.size() && d[i] != 0) i += d[i] + 1u;
    ++i;
  }
  return errBadHeader;
}

base::Result<ImageDims> webpDims(std::span<const uint8_t> d) {
  int w = 0, h = 0;
  if (!WebPGetInfo(d.data(), d.size(), &w, &h)) return errBadHeader;
  return dims(w, h);
}

// Width and length of the first directory of a classic TIFF.
base::Result<ImageDims> tiffDims(std::span<const uint8_t> d) {
  if (d.size() < 8) return errBadHeader;
  const bool le = d[0] == 'I';
  auto u16 = [&](size_t o) -> uint32_t { return le ? le16(&d[o]) : be16(&d[o]); };
  auto u32 = [&](size_t o) -> uint32_t { return le ? (u16(o) | (u16(o + 2) << 16)) : ((u16(o) << 16) | u16(o + 2)); };
  // Kept in 64 bits so that the sums below cannot wrap for an offset near the 32-bit limit.
  const uint64_t ifd = u32(4);
  if (ifd + 2 > d.size()) return errBadHeader;
  const uint32_t n = u16(ifd);
  int64_t w = 0, h = 0;
  for (uint32_t k = 0; k < n; ++k) {
    // Each directory entry takes 12 bytes: tag, type, count, and the value at offset 8.
    const uint64_t e = ifd + 2 + uint64_t{12} * k;
    if (e + 12 > d.size()) return errBadHeader;
    const uint32_t tag = u16(e), type = u16(e + 2);
    // Tag 256 is the width and 257 the length. If one is absent, its 0 makes dims refuse the
    // picture.
    if (tag != 256 && tag != 257) continue;
    int64_t v;
    if (type == 3)
      v = u16(e + 8);
    else if (type == 4)
      v = u32(e + 8);
    else
      return errBadHeader;
    (tag == 256 ? w : h) = v;
  }
  return dims(w, h);
}

}  // namespace

// Exactly kMaxImagePixels pixels still pass.
base::Error checkImageSize(int64_t w, int64_t h) {
  if (w < 1 || h < 1) return base::Error("image has no pixels");
  // Each side on its own first, so that w * h cannot overflow.
  if (w > kMaxImagePixels || h > kMaxImagePixels || w * h > kMaxImagePixels)
    return base::Errorf("%w: %d x %d pixels, more than %d", errImageTooLarge, w, h, kMaxImagePixels);
  return {};
}

std::string sniffImageFormat(std::span<const uint8_t> d) {
  if (startsWith(d, "\x89PNG\r\n\x1a\n")) return "png";
  if (startsWith(d, "\xFF\xD8\xFF")) return "jpeg";
  if (startsWith(d, "GIF87a") || startsWith(d, "GIF89a")) return "gif";
  if (d.size() >= 12 && startsWith(d, "RIFF") && startsWith(d, "WEBP", 8)) return "webp";
  // The length is given because the signatures contain a zero byte; as plain literals they would
  // end there, and "MM" alone would pass for a TIFF.
  if (startsWith(d, std::string_view("II*\0", 4)) || startsWith(d, std::string_view("MM\0*", 4))) return "tiff";
  if (startsWith(d, "BM")) return "bmp";
  return "";
}

// A GIF wins wherever it stands in the list. Otherwise the choice is between the first PNG and the
// smallest JPEG or WebP, and with neither of them the first candidate is taken.
PickedImage pickBestImage(const std::vector<imageCandidate>& cands) {
  if (cands.empty()) return {};
  const imageCandidate* png = nullptr;
  const imageCandidate* small = nullptr;  // smallest jpeg or webp, the earlier on a tie
  auto len = [](const imageCandidate* c) { return c->Data ? c->Data->size() : 0; };
  for (const auto& c : cands) {
    if (c.Format == "gif") return {c.Format, c.Data};
    if (c.Format == "png" && !png) png = &c;
    if ((c.Format == "jpeg" || c.Format == "webp") && (!small || len(&c) < len(small))) small = &c;
  }
  if (png && small) {
    // The smaller format must be under a third of the PNG: against 900 bytes of PNG, 299 wins and
    // 300 loses.
    const auto* win = uint64_t{3} * len(small) < len(png) ? small : png;
    return {win->Format, win->Data};
  }
  if (png) return {png->Format, png->Data};
  if (small) return {small->Format, small->Data};
  return {cands[0].Format, cands[0].Data};
}

base::Result<ImageDims> imageHeaderDims(std::span<const uint8_t> data) {
  const std::string f = sniffImageFormat(data);
  if (f == "png") return pngDims(data);
  if (f == "jpeg") return jpegDims(data);
  if (f == "gif") return gifDims(data);
  if (f == "webp") return webpDims(data);
  if (f == "tiff") return tiffDims(data);
  if (f == "bmp") return bmpFileDims(data);
  return errUnrecognizedImage;
}

// A header that cannot be read is no error yet: the decoder still gets the data, and its result
// decides. format is set even when err is.
DecodedImage decodeImage(std::span<const uint8_t> data) {
  DecodedImage out;
  out.format = sniffImageFormat(data);
  // The size comes from the header before any decoder allocates for it.
  if (auto dims = imageHeaderDims(data)) {
    if (base::Error e = checkImageSize(dims->w, dims->h)) {
      out.err = e;
      return out;
    }
  }
  // Stays an error when no format matches, so unknown data reports errUnrecognizedImage.
  base::Result<Image> r = errUnrecognizedImage;
  if (out.format == "png")
    r = codec::decodePNG(data);
  else if (out.format == "jpeg")
    r = codec::decodeJPEG(data);
  else if (out.format == "gif")
    r = codec::decodeGIF(data);
  else if (out.format == "webp")
    r = codec::decodeWebP(data);
  else if (out.format == "tiff")
    r = codec::decodeTIFF(data);
  else if (out.format == "bmp")
    r = decodeBMPFile(data);
  if (r)
    out.image = std::move(*r);
  else
    out.err = r.error();
  return out;
}

base::Result<base::Bytes> toPNG(std::span<const uint8_t> data) {
  // Data with a PNG signature is copied as it is, without decoding.
  if (sniffImageFormat(data) == "png") return base::Bytes(data.begin(), data.end());
  DecodedImage d = decodeImage(data);
  if (d.err) return d.err;
  return encodePNG(d.image);
}

base::Result<base::Bytes> encodePNG(const Image& img) { return codec::encodePNG(img); }
base::Result<base::Bytes> encodePNG(const ImageRows& rows) { return codec::encodePNG(rows); }

base::Result<base::Bytes> encodeJPEG(const Image& img, int quality) { return codec::encodeJPEG(img, quality); }

// limit applies to the shorter side and the proportions stay: 4000 x 3000 with limit 1080 gives
// 1440 x 1080. Nothing is enlarged, and a limit of 0 or less means no scaling.
ImageDims fitSize(int w, int h, int limit) {
  const int64_t s = std::min(w, h);
  if (s <= limit || limit <= 0) return {w, h};
  return {static_cast<int>(std::max<int64_t>(1, int64_t{w} * limit / s)),
          static_cast<int>(std::max<int64_t>(1, int64_t{h} * limit / s))};
}

namespace {
std::atomic<bool> failResizes{false};

// Fewer output pixels than this a band are not worth a thread.
constexpr int64_t kMinResizeBandPixels = 256 * 1024;
// hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
int resizeThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }
}  // namespace

void failImageResizesForTest(bool fail) { failResizes = fail; }

// Gives back the picture unscaled both when it already fits and when resampling fails; a caller
// tells the two apart by comparing the size with fitSize.
Image shrinkToFit(Image img, int limit) {
  const auto [nw, nh] = fitSize(img.w, img.h, limit);
  if (nw == img.w && nh == img.h) return img;
  Image out(nw, nh);
  // Opaque pictures need no alpha weighting; the result is the same and comes faster.
  const int alphaChannel = hasTransparency(img) ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  // Bands of output rows on several threads, each at the whole picture's scale and
  // shifted to its first row.
  const float sx = static_cast<float>(nw) / static_cast<float>(img.w);
  const float sy = static_cast<float>(nh) / static_cast<float>(img.h);
  // 1440 x 1080 is 1555200 pixels and makes 5 bands, if there are that many threads. The bound nh
  // leaves every band at least one row.
  const int bands = static_cast<int>(std::clamp<int64_t>(int64_t{nw} * nh / kMinResizeBandPixels, 1,
                                                         std::min(resizeThreads(), nh)));
  // One char per band, not vector<bool>, whose packed bits several threads could not write without
  // a data race.
  std::vector<char> ok(static_cast<size_t>(bands), 0);
  auto band = [&, nw = nw, nh = nh](int i) {
    // A band ends where the same formula starts the next one, so the rows are covered without gap
    // or overlap: 1080 rows in 5 bands start at 0, 216, 432, 648 and 864.
    const int y0 = static_cast<int>(int64_t{nh} * i / bands), y1 = static_cast<int>(int64_t{nh} * (i + 1) / bands);
    ok[static_cast<size_t>(i)] =
        !failResizes &&
        stbir_resize_subpixel(img.pix.data(), img.w, img.h, img.w * 4, out.at(0, y0), nw, y1 - y0, nw * 4,
                              STBIR_TYPE_UINT8, 4, alphaChannel, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
                              STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr, sx,
                              sy, 0, static_cast<float>(y0)) != 0;
  };
  {
    // The jthreads join at the end of this block, so every band is finished before ok is read and
    // before out or img is moved away.
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<size_t>(bands));
    int next = 1;  // bands from here run on this thread
    for (; next < bands; next++) {
      try {
        workers.emplace_back(band, next);
      } catch (const std::system_error&) {
        // next still names the band whose thread could not start; it and those after it run below
        // on this thread.
        break;
      }
    }
    band(0);
    for (; next < bands; next++) band(next);
  }
  // A failed resample leaves the output blank: better the picture unscaled than black.
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return img;
  return out;
}

bool hasTransparency(const Image& img) {
  for (size_t i = 3; i < img.pix.size(); i += 4)
    if (img.pix[i] != 255) return true;
  return false;
}

// Uses the same rounded blend as printOf, so a picture has the same print before and after
// flattening.
Image flattenOnWhite(const Image& img) {
  Image out = img;
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    const unsigned a = out.pix[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) out.pix[i + c] = static_cast<uint8_t>((out.pix[i + c] * a + 255 * (255 - a) + 127) / 255);
    out.pix[i + 3] = 255;
  }
  return out;
}

CompressResult compressImageWhy(const std::shared_ptr<const base::Bytes>& data, bool flatten) {
  // Lets a null pointer take the ordinary path: no format is recognized and data is returned as it
  // came.
  static const base::Bytes kEmpty;
  const base::Bytes& in = data ? *data : kEmpty;
  CompressResult keep{data, sniffImageFormat(in), compKeep};
  if (keep.format.empty() || keep.format == "gif") return keep;
  DecodedImage d = decodeImage(in);
  if (d.err) return keep;
  if (hasTransparency(d.image)) {
    // JPEG has no alpha channel, so without leave to flatten the picture stays as it is.
    if (!flatten) return {data, keep.format, compAlpha};
    d.image = flattenOnWhite(d.image);
  }
  // Worked out before d.image is moved from. A result of another size is how a failed resample
  // shows.
  const ImageDims want = fitSize(d.image.w, d.image.h, kCompressShortSide);
  Image small = shrinkToFit(std::move(d.image), kCompressShortSide);
  if (small.w != want.w || small.h != want.h) return keep;  // the resample failed
  auto jpeg = encodeJPEG(small, kCompressQuality);
  if (!jpeg) return keep;
  // A JPEG of equal size is no gain either.
  if (jpeg->size() >= in.size()) return {data, keep.format, compNoGain};
  return {std::make_shared<const base::Bytes>(std::move(*jpeg)), "jpeg", compDone};
}

}  // namespace tandril
