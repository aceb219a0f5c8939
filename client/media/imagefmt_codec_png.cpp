// The PNG encoder: rows are filtered as libpng's default does (per row, the filter with
// the least sum of absolute differences) and deflated in stripes on several threads into
// one zlib stream. Each stripe is a raw deflate stream ended on a byte boundary by a sync
// flush (the last one by the finish), so the stripes simply follow each other behind one
// zlib header, and their Adler-32 sums combine into the stream's.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <system_error>
#include <thread>

#include "client/media/imagefmt_codec.h"

namespace tandril::codec {

namespace {

constexpr int kMaxStripes = 8;
// Smaller stripes cost more in thread start and cold dictionaries than they save.
constexpr size_t kMinStripeBytes = 256 * 1024;
constexpr size_t kMaxIdatBytes = 1 << 20;

bool opaque(const Image& img) {
  for (size_t i = 3; i < img.pix.size(); i += 4)
    if (img.pix[i] != 255) return false;
  return true;
}

// Costs and filters as libpng's: bytes of 128 and up count as negative.
inline unsigned cost(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Filters rows of an image (bpp bytes a pixel): the filter byte, then the filtered bytes.
// As libpng, one-row images try none and sub only, one-column ones none and up only.
class rowFilter {
 public:
  rowFilter(const Image& img, size_t bpp)
      : n_(size_t(img.w) * bpp), bpp_(bpp), best_(n_ + 1), try_(n_ + 1) {
    use_[1] = img.w > 1;
    use_[2] = img.h > 1;
    use_[3] = use_[4] = img.w > 1 && img.h > 1;
  }

  std::span<const uint8_t> filter(const uint8_t* cur, const uint8_t* prev) {
    size_t mins = 0;
    for (size_t i = 0; i < n_; i++) mins += cost(cur[i]);
    best_[0] = 0;
    std::memcpy(&best_[1], cur, n_);
    for (int t = 1; t <= 4; t++)
      if (use_[t]) tryOne(t, cur, prev, mins);
    return best_;
  }

 private:
  // Filter type t into try_; kept when its sum is below mins. Stops once it is not.
  void tryOne(int t, const uint8_t* cur, const uint8_t* prev, size_t& mins) {
    uint8_t* d = &try_[1];
    try_[0] = static_cast<uint8_t>(t);
    size_t sum = 0, i = 0;
    auto put = [&](uint8_t v) {
      d[i] = v;
      sum += cost(v);
    };
    switch (t) {
      case 1:
        for (; i < bpp_ && i < n_; i++) put(cur[i]);
        for (; i < n_ && sum <= mins; i++) put(static_cast<uint8_t>(cur[i] - cur[i - bpp_]));
        break;
      case 2:
        for (; i < n_ && sum <= mins; i++) put(static_cast<uint8_t>(cur[i] - prev[i]));
        break;
      case 3:
        for (; i < bpp_ && i < n_; i++) put(static_cast<uint8_t>(cur[i] - (prev[i] >> 1)));
        for (; i < n_ && sum <= mins; i++) put(static_cast<uint8_t>(cur[i] - ((cur[i - bpp_] + prev[i]) >> 1)));
        break;
      default:
        for (; i < bpp_ && i < n_; i++) put(static_cast<uint8_t>(cur[i] - prev[i]));
        for (; i < n_ && sum <= mins; i++)
          put(static_cast<uint8_t>(cur[i] - paeth(cur[i - bpp_], prev[i], prev[i - bpp_])));
        break;
    }
    if (i == n_ && sum < mins) {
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
const uint8_t* fileRow(const Image& img, int y, size_t bpp, std::vector<uint8_t>& buf) {
  const uint8_t* src = img.at(0, y);
  if (bpp == 4) return src;
  for (size_t x = 0; x < size_t(img.w); x++) std::memcpy(&buf[x * 3], &src[x * 4], 3);
  return buf.data();
}

void deflateStripeOrFail(const Image& img, size_t bpp, stripe& s) {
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
  s.out.resize(std::max<size_t>(4096, (rowBytes + 1) * size_t(s.y1 - s.y0) / 4));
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

void deflateStripe(const Image& img, size_t bpp, stripe& s) {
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

int stripeCount(const Image& img, size_t bpp) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t raw = (size_t(img.w) * bpp + 1) * size_t(img.h);
  const size_t byData = std::max<size_t>(1, raw / kMinStripeBytes);
  return static_cast<int>(std::min({size_t(hw), size_t(kMaxStripes), byData, size_t(img.h)}));
}

}  // namespace

base::Result<base::Bytes> encodePNG(const Image& img) {
  if (img.w < 1 || img.h < 1) return base::Error("png: image has no pixels");
  if (img.pix.size() < size_t(img.w) * size_t(img.h) * 4) return base::Error("png: pixel data too short");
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
