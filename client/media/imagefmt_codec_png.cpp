// PNG: a decoder for plain 8-bit RGB and RGBA files, libpng for all others, and the
// encoder. The encoder's rows are filtered as libpng's default does (per row, the filter with
// the least sum of absolute differences) and deflated in stripes on several threads into
// one zlib stream. Each stripe is a raw deflate stream ended on a byte boundary by a sync
// flush (the last one by the finish), so the stripes simply follow each other behind one
// zlib header, and their Adler-32 sums combine into the stream's.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "client/media/imagefmt_codec.h"

namespace tandril::codec {

namespace {

constexpr int kMaxStripes = 8;
// Smaller stripes cost more in thread start and cold dictionaries than they save.
constexpr size_t kMinStripeBytes = 256 * 1024;
constexpr size_t kMaxIdatBytes = 1 << 20;

bool opaque(const ImageRows& img) {
  for (int y = 0; y < img.h; y++) {
    const uint8_t* p = img.row(y);
    for (size_t i = 3; i < size_t(img.w) * 4; i += 4)
      if (p[i] != 255) return false;
  }
  return true;
}

// Costs and filters as libpng's: bytes of 128 and up count as negative.
inline unsigned cost(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters rows of an image (bpp bytes a pixel): the filter byte, then the filtered bytes.
// As libpng, one-row images try none and sub only, one-column ones none and up only.
class rowFilter {
 public:
  rowFilter(const ImageRows& img, size_t bpp)
      : n_(size_t(img.w) * bpp), bpp_(bpp), best_(n_ + 1), try_(n_ + 1) {
    use_[1] = img.w > 1;
    use_[2] = img.h > 1;
    use_[3] = use_[4] = img.w > 1 && img.h > 1;
  }

  std::span<const uint8_t> filter(const uint8_t* cur, const uint8_t* prev) {
    size_t mins = 0;
    for (size_t i = 0; i < n_; i++) mins += cost(cur[i]);  // none
    best_[0] = 0;
    std::memcpy(&best_[1], cur, n_);
    for (int t = 1; t <= 4; t++)
      if (use_[t]) tryOne(t, cur, prev, mins);
    return best_;
  }

 private:
  // Bytes between checks of the running sum: plain loops the compiler can vectorise.
  static constexpr size_t kBlock = 256;

  // Filter type t into try_; kept when its sum is below mins. Stops once it is above:
  // the choice is the same as summing the whole row.
  void tryOne(int t, const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t& mins) {
    uint8_t* __restrict d = &try_[1];
    try_[0] = static_cast<uint8_t>(t);
    const size_t bpp = bpp_, head = std::min(bpp, n_);
    for (size_t i = 0; i < head; i++) {
      const uint8_t up = t == 1 ? 0 : t == 3 ? static_cast<uint8_t>(prev[i] >> 1) : prev[i];
      d[i] = static_cast<uint8_t>(cur[i] - up);
    }
    size_t sum = 0;
    for (size_t i = 0; i < head; i++) sum += cost(d[i]);
    for (size_t i = head; i < n_;) {
      const size_t end = std::min(n_, i + kBlock);
      switch (t) {
        case 1:
          for (size_t j = i; j < end; j++) d[j] = static_cast<uint8_t>(cur[j] - cur[j - bpp]);
          break;
        case 2:
          for (size_t j = i; j < end; j++) d[j] = static_cast<uint8_t>(cur[j] - prev[j]);
          break;
        case 3:
          for (size_t j = i; j < end; j++) d[j] = static_cast<uint8_t>(cur[j] - ((cur[j - bpp] + prev[j]) >> 1));
          break;
        default:
          for (size_t j = i; j < end; j++) d[j] = static_cast<uint8_t>(cur[j] - paeth(cur[j - bpp], prev[j], prev[j - bpp]));
          break;
      }
      unsigned block = 0;
      for (size_t j = i; j < end; j++) block += cost(d[j]);
      sum += block;
      if (sum > mins) return;
      i = end;
    }
    if (sum < mins) {
      mins = sum;
      best_.swap(try_);
    }
  }

  size_t n_, bpp_;
  std::vector<uint8_t> best_, try_;
  bool use_[5] = {};
};

struct stripe {
  int y0 = 0, y1 = 0;
  bool last = false;
  base::Bytes out;
  uLong adler = 1;
  uLong length = 0;  // filtered bytes in
  std::string err;
};

// Row y of img in the file's layout: RGBA as it is, RGB packed into buf.
const uint8_t* fileRow(const ImageRows& img, int y, size_t bpp, std::vector<uint8_t>& buf) {
  const uint8_t* src = img.row(y);
  if (bpp == 4) return src;
  for (size_t x = 0; x < size_t(img.w); x++) std::memcpy(&buf[x * 3], &src[x * 4], 3);
  return buf.data();
}

void deflateStripeOrFail(const ImageRows& img, size_t bpp, stripe& s) {
  const size_t rowBytes = size_t(img.w) * bpp;
  z_stream z{};
  // libpng's defaults for filtered rows.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
    s.err = "deflate: out of memory";
    return;
  }
  struct ender {
    z_stream* z;
    ~ender() { deflateEnd(z); }
  } end{&z};
  rowFilter f(img, bpp);
  std::vector<uint8_t> prevBuf(rowBytes), curBuf(rowBytes), zero;
  const uint8_t* prev = nullptr;
  if (s.y0 > 0) {
    prev = fileRow(img, s.y0 - 1, bpp, prevBuf);
  } else {
    zero.assign(rowBytes, 0);
    prev = zero.data();
  }
  // Grown as needed: fresh memory is dear, and screenshots shrink to a few percent.
  s.out.resize(std::max<size_t>(16384, (rowBytes + 1) * size_t(s.y1 - s.y0) / 32));
  size_t used = 0;
  auto run = [&](const uint8_t* in, size_t n, int flush) -> bool {
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    for (;;) {
      if (used == s.out.size()) s.out.resize(s.out.size() * 2);
      const size_t room = std::min<size_t>(s.out.size() - used, 1u << 30);
      z.next_out = s.out.data() + used;
      z.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z, flush);
      used += room - z.avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return true;
      } else if (z.avail_in == 0 && z.avail_out != 0) {
        return true;
      }
    }
  };
  bool ok = true;
  for (int y = s.y0; y < s.y1 && ok; y++) {
    std::vector<uint8_t>& buf = (y - s.y0) % 2 ? prevBuf : curBuf;
    const uint8_t* cur = fileRow(img, y, bpp, buf);
    const std::span<const uint8_t> row = f.filter(cur, prev);
    s.adler = adler32(s.adler, row.data(), static_cast<uInt>(row.size()));
    s.length += row.size();
    // Rows can be longer than one call takes.
    for (size_t off = 0; off < row.size() && ok; off += 1u << 30)
      ok = run(row.data() + off, std::min<size_t>(row.size() - off, 1u << 30), Z_NO_FLUSH);
    prev = cur;
  }
  if (ok) ok = run(nullptr, 0, s.last ? Z_FINISH : Z_SYNC_FLUSH);
  if (!ok) {
    s.err = "deflate failed";
    return;
  }
  s.out.resize(used);
}

void deflateStripe(const ImageRows& img, size_t bpp, stripe& s) {
  try {
    deflateStripeOrFail(img, bpp, s);
  } catch (const std::bad_alloc&) {
    s.err = "out of memory";
  }
}

void put32(base::Bytes& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), b, b + 4);
}

void chunk(base::Bytes& out, const char* type, std::span<const uint8_t> data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<uint32_t>(crc32(0, &out[at], static_cast<uInt>(out.size() - at))));
}

// The zlib stream made of pieces, cut into IDAT chunks of at most kMaxIdatBytes.
void idats(base::Bytes& out, const std::vector<std::span<const uint8_t>>& pieces) {
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  out.reserve(out.size() + total + (total / kMaxIdatBytes + 1) * 12 + 12);
  size_t pi = 0, po = 0;
  while (total > 0) {
    const size_t n = std::min(total, kMaxIdatBytes);
    put32(out, static_cast<uint32_t>(n));
    const size_t at = out.size();
    out.insert(out.end(), {'I', 'D', 'A', 'T'});
    for (size_t left = n; left > 0;) {
      const auto& p = pieces[pi];
      const size_t k = std::min(left, p.size() - po);
      out.insert(out.end(), p.begin() + ptrdiff_t(po), p.begin() + ptrdiff_t(po + k));
      left -= k;
      po += k;
      if (po == p.size()) pi++, po = 0;
    }
    uLong crc = crc32(0, &out[at], 4);
    for (size_t off = at + 4; off < out.size(); off += 1u << 30)
      crc = crc32(crc, &out[off], static_cast<uInt>(std::min<size_t>(out.size() - off, 1u << 30)));
    put32(out, static_cast<uint32_t>(crc));
    total -= n;
  }
}

int stripeCount(const ImageRows& img, size_t bpp) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t raw = (size_t(img.w) * bpp + 1) * size_t(img.h);
  const size_t byData = std::max<size_t>(1, raw / kMinStripeBytes);
  return static_cast<int>(std::min({size_t(hw), size_t(kMaxStripes), byData, size_t(img.h)}));
}

// ---- decoding ----

uint32_t pngBE32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Chunks that change nothing in the pixels of an 8-bit RGB or RGBA file.
bool harmless(std::string_view type) {
  return type == "sRGB" || type == "pHYs" || type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "tIME";
}

// Undoes row's filter in place against prev (the row above, unfiltered).
bool unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = bpp; i < n; i++) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < n; i++) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < bpp; i++) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
      for (size_t i = bpp; i < n; i++) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
      return true;
    case 4:
      for (size_t i = 0; i < bpp; i++) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      for (size_t i = bpp; i < n; i++) row[i] = static_cast<uint8_t>(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
      return true;
    default:
      return false;
  }
}

// 8-bit RGB or RGBA, not interlaced, every CRC right, only harmless chunks, one zlib
// stream of exactly the image's rows: what our encoder and most writers give. Anything
// else is nullopt and left to libpng, which handles every kind of file.
std::optional<Image> decodePlain(std::span<const uint8_t> d) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (d.size() < 8 + 25 || std::memcmp(d.data(), sig, 8) != 0) return std::nullopt;
  std::vector<std::span<const uint8_t>> idat;
  uint32_t w = 0, h = 0;
  size_t bpp = 0;
  bool ended = false;
  for (size_t at = 8; !ended;) {
    if (d.size() - at < 12) return std::nullopt;
    const uint32_t len = pngBE32(&d[at]);
    if (len > 0x7fffffff || len > d.size() - at - 12) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(&d[at + 4]), 4);
    if (crc32_z(0, &d[at + 4], size_t(len) + 4) != pngBE32(&d[at + 8 + len])) return std::nullopt;
    const uint8_t* data = &d[at + 8];
    if (at == 8) {
      if (type != "IHDR" || len != 13) return std::nullopt;
      w = pngBE32(data), h = pngBE32(data + 4);
      if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
      if (data[8] != 8 || (data[9] != 2 && data[9] != 6) || data[10] || data[11] || data[12]) return std::nullopt;
      bpp = data[9] == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      if (!idat.empty() && idat.back().data() + idat.back().size() + 12 != data) return std::nullopt;  // apart
      idat.emplace_back(data, len);
    } else if (type == "IEND") {
      ended = true;
    } else if (!harmless(type) && !(type[0] & 0x20 && !idat.empty())) {
      return std::nullopt;  // before the pixels, or critical
    }
    at += 12 + size_t(len);
  }
  if (idat.empty() || checkImageSize(w, h)) return std::nullopt;

  const size_t n = size_t(w) * bpp;
  Image img(static_cast<int>(w), static_cast<int>(h));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  struct ender {
    z_stream* z;
    ~ender() { inflateEnd(z); }
  } end{&z};
  size_t next = 0;
  // One row at a time: its filter byte, then n bytes; false when the stream ends early or breaks.
  std::vector<uint8_t> rows(2 * (n + 1));
  auto read = [&](uint8_t* into, size_t want) -> bool {
    z.next_out = into;
    while (want > 0) {
      if (z.avail_in == 0) {
        if (next == idat.size()) return false;
        z.next_in = const_cast<Bytef*>(idat[next].data());
        z.avail_in = static_cast<uInt>(idat[next].size());
        next++;
      }
      const uInt room = static_cast<uInt>(std::min<size_t>(want, 1u << 30));
      z.avail_out = room;
      const int rc = inflate(&z, Z_NO_FLUSH);
      want -= room - z.avail_out;
      if (rc == Z_STREAM_END) return want == 0;
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0)) return false;
    }
    return true;
  };
  for (uint32_t y = 0; y < h; y++) {
    uint8_t* cur = &rows[(y % 2) * (n + 1)];
    uint8_t* prev = &rows[((y + 1) % 2) * (n + 1)];
    if (y == 0) std::fill(prev, prev + n + 1, 0);
    if (!read(cur, n + 1) || !unfilter(cur[0], cur + 1, prev + 1, n, bpp)) return std::nullopt;
    uint8_t* out = img.at(0, static_cast<int>(y));
    if (bpp == 4) {
      std::memcpy(out, cur + 1, n);
    } else {
      for (size_t x = 0; x < w; x++) {
        std::memcpy(&out[x * 4], &cur[1 + x * 3], 3);
        out[x * 4 + 3] = 255;
      }
    }
  }
  // The stream must end right here, with its checksum, and nothing after it.
  uint8_t extra;
  z.next_out = &extra;
  z.avail_out = 1;
  for (;;) {
    if (z.avail_in == 0 && next < idat.size()) {
      z.next_in = const_cast<Bytef*>(idat[next].data());
      z.avail_in = static_cast<uInt>(idat[next].size());
      next++;
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (z.avail_out == 0 || (rc != Z_OK && rc != Z_BUF_ERROR) || (z.avail_in == 0 && next == idat.size()))
      return std::nullopt;
  }
  if (z.avail_out == 0 || z.avail_in != 0 || next != idat.size()) return std::nullopt;
  return img;
}

base::Result<Image> decodeWithLibpng(std::span<const uint8_t> data) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    base::Error e = base::Error(std::string("png: ") + png.message);
    png_image_free(&png);
    return e;
  }
  if (base::Error e = checkImageSize(png.width, png.height)) {
    png_image_free(&png);
    return e;
  }
  png.format = PNG_FORMAT_RGBA;
  Image img(static_cast<int>(png.width), static_cast<int>(png.height));
  if (!png_image_finish_read(&png, nullptr, img.pix.data(), 0, nullptr)) {
    base::Error e = base::Error(std::string("png: ") + png.message);
    png_image_free(&png);
    return e;
  }
  return img;
}

}  // namespace

base::Result<Image> decodePNG(std::span<const uint8_t> data) {
  if (std::optional<Image> img = decodePlain(data)) return std::move(*img);
  return decodeWithLibpng(data);
}

base::Result<base::Bytes> encodePNG(const Image& img) {
  if (img.pix.size() < size_t(std::max(img.w, 0)) * size_t(std::max(img.h, 0)) * 4)
    return base::Error("png: pixel data too short");
  return codec::encodePNG(ImageRows{img.pix.data(), img.w, img.h, size_t(std::max(img.w, 0)) * 4});
}

base::Result<base::Bytes> encodePNG(const ImageRows& img) {
  if (img.w < 1 || img.h < 1) return base::Error("png: image has no pixels");
  if (!img.pix || img.stride < size_t(img.w) * 4) return base::Error("png: rows shorter than the width");
  // Opaque pictures are written without an alpha channel.
  const size_t bpp = opaque(img) ? 3 : 4;

  const int n = stripeCount(img, bpp);
  std::vector<stripe> stripes(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    stripes[size_t(i)].y0 = int(int64_t{img.h} * i / n);
    stripes[size_t(i)].y1 = int(int64_t{img.h} * (i + 1) / n);
  }
  stripes.back().last = true;
  {
    std::vector<std::jthread> workers;
    workers.reserve(stripes.size());
    size_t inline0 = 0;  // stripes below this run on threads
    for (size_t i = 1; i < stripes.size(); i++) {
      try {
        workers.emplace_back([&img, bpp, &s = stripes[i]] { deflateStripe(img, bpp, s); });
        inline0 = i + 1;
      } catch (const std::system_error&) {
        break;  // no more threads: the rest here
      }
    }
    deflateStripe(img, bpp, stripes[0]);
    for (size_t i = std::max<size_t>(inline0, 1); i < stripes.size(); i++) deflateStripe(img, bpp, stripes[i]);
  }
  for (const auto& s : stripes)
    if (!s.err.empty()) return base::Error("png: " + s.err);

  uLong adler = stripes[0].adler;
  for (size_t i = 1; i < stripes.size(); i++)
    adler = adler32_combine(adler, stripes[i].adler, static_cast<z_off_t>(stripes[i].length));

  base::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  base::Bytes ihdr;
  put32(ihdr, static_cast<uint32_t>(img.w));
  put32(ihdr, static_cast<uint32_t>(img.h));
  ihdr.insert(ihdr.end(), {8, uint8_t(bpp == 4 ? 6 : 2), 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  const uint8_t srgb[1] = {0};  // perceptual
  chunk(out, "sRGB", srgb);
  const uint8_t zhead[2] = {0x78, 0x9c};
  base::Bytes ztail;
  put32(ztail, static_cast<uint32_t>(adler));
  std::vector<std::span<const uint8_t>> pieces{zhead};
  for (const auto& s : stripes) pieces.emplace_back(s.out);
  pieces.emplace_back(ztail);
  idats(out, pieces);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace tandril::codec
