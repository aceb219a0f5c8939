/*
 * Converts between encoded images, RGBA pixels and Cairo surfaces, with Pixmap as the owner of a
 * surface. DecodeResource is the cached way in: it tells SVG from PNG, decodes, and remembers the
 * Pixmap by resource and, for SVG, by size. One mutex guards the cache, but decoding runs outside
 * it. Decoders report bad input with a null pointer, NaturalSize with an empty size.
 */
#include "toolkit/resource.h"

#include "base/pathutf8.h"
#include "toolkit/svg.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace toolkit {

bool Resource::IsSVG() const {
  if (name.size() >= 4) {
    std::string ext = name.substr(name.size() - 4);
    // tolower is undefined for negative values, hence the cast for bytes above 127.
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".svg") return true;
  }
  // Without an .svg name, the tag must appear within the first 256 bytes to count.
  std::string_view head(content.data(), std::min<size_t>(content.size(), 256));
  return head.find("<svg") != std::string_view::npos;
}

ResourcePtr NewStaticResource(std::string name, std::string content) {
  return std::make_shared<const Resource>(Resource{std::move(name), std::move(content)});
}

Pixmap::~Pixmap() {
  if (s_) cairo_surface_destroy(s_);
}

int Pixmap::Width() const { return cairo_image_surface_get_width(s_); }
int Pixmap::Height() const { return cairo_image_surface_get_height(s_); }

std::shared_ptr<Pixmap> Pixmap::Adopt(cairo_surface_t* surface) {
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    // Adopt takes ownership even when it fails, so callers must not destroy the surface
    // afterwards.
    if (surface) cairo_surface_destroy(surface);
    return nullptr;
  }
  return std::shared_ptr<Pixmap>(new Pixmap(surface));
}

std::shared_ptr<Pixmap> Pixmap::FromRGBA(const RGBAImage& img) {
  if (img.width <= 0 || img.height <= 0) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.width, img.height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < img.height; y++) {
    auto* row = reinterpret_cast<uint32_t*>(dst + size_t(y) * size_t(stride));
    for (int x = 0; x < img.width; x++) {
      const uint8_t* p = img.At(x, y);
      uint32_t a = p[3];
      // Cairo's ARGB32 stores colour premultiplied by alpha. A channel of 200 at alpha 128 is
      // stored as 100; adding 127 rounds to nearest.
      uint32_t r = (p[0] * a + 127) / 255, g = (p[1] * a + 127) / 255, b = (p[2] * a + 127) / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  // Cairo has to be told about pixels written directly to its memory.
  cairo_surface_mark_dirty(s);
  return std::shared_ptr<Pixmap>(new Pixmap(s));
}

namespace {
struct PngReader {
  std::string_view data;
  size_t off = 0;
};
cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int len) {
  auto* r = static_cast<PngReader*>(closure);
  // off never exceeds the data size, so the subtraction cannot wrap. A short read is an error, not
  // a partial copy.
  if (r->data.size() - r->off < len) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data.data() + r->off, len);
  r->off += len;
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::shared_ptr<Pixmap> Pixmap::FromPNG(std::string_view data) {
  static constexpr char kSig[] = "\x89PNG\r\n\x1a\n";
  if (data.size() < 8 || std::memcmp(data.data(), kSig, 8) != 0) return nullptr;
  PngReader r{data};
  return Adopt(cairo_image_surface_create_from_png_stream(ReadPng, &r));
}

std::shared_ptr<Pixmap> Pixmap::FromSVG(std::string_view svg, int w, int h) {
  if (w <= 0 || h <= 0) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  // A context created on a failed surface carries the error too, so this status check also covers
  // a failed allocation.
  bool ok = RenderSVG(svg, cr, double(w), double(h)) && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  if (!ok) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return Adopt(s);
}

RGBAImage Pixmap::ToRGBA() const {
  RGBAImage img(Width(), Height());
  cairo_surface_flush(s_);
  const unsigned char* src = cairo_image_surface_get_data(s_);
  int stride = cairo_image_surface_get_stride(s_);
  for (int y = 0; y < img.height; y++) {
    auto* row = reinterpret_cast<const uint32_t*>(src + size_t(y) * size_t(stride));
    for (int x = 0; x < img.width; x++) {
      uint32_t px = row[x];
      uint32_t a = px >> 24;
      uint8_t* p = img.At(x, y);
      p[3] = uint8_t(a);
      // Fully transparent pixels hold no colour to recover, and going on would divide by zero.
      if (a == 0) continue;
      // Reverses the premultiplication: a stored 100 at alpha 128 comes back as 199, so a round
      // trip can lose a little. The cap handles channels larger than their alpha.
      p[0] = uint8_t(std::min<uint32_t>(255, (((px >> 16) & 0xFF) * 255 + a / 2) / a));
      p[1] = uint8_t(std::min<uint32_t>(255, (((px >> 8) & 0xFF) * 255 + a / 2) / a));
      p[2] = uint8_t(std::min<uint32_t>(255, ((px & 0xFF) * 255 + a / 2) / a));
    }
  }
  return img;
}

Size NaturalSize(const Resource& res) {
  if (res.IsSVG()) {
    double w = 0, h = 0;
    if (!SVGIntrinsicSize(res.content, w, h)) return {};
    return {float(w), float(h)};
  }
  // PNG: width and height sit in the IHDR chunk.
  const std::string& d = res.content;
  // 24 bytes cover the 8 byte signature, the chunk's length and type, and the two 4 byte sizes at
  // offsets 16 and 20.
  if (d.size() < 24 || d.compare(1, 3, "PNG") != 0) return {};
  auto be32 = [&](size_t o) {
    return uint32_t(uint8_t(d[o])) << 24 | uint32_t(uint8_t(d[o + 1])) << 16 | uint32_t(uint8_t(d[o + 2])) << 8 |
           uint32_t(uint8_t(d[o + 3]));
  };
  return {float(be32(16)), float(be32(20))};
}

namespace {
struct CacheEntry {
  // The map is keyed by address, which a new resource may reuse after an old one is freed;
  // comparing this pointer exposes such stale entries.
  std::weak_ptr<const Resource> res;
  std::map<std::pair<int, int>, std::shared_ptr<Pixmap>> sizes;
};
std::mutex cache_mu;
std::map<const Resource*, CacheEntry>& Cache() {
  // Allocated once and never freed, so the map is not torn down at program exit.
  static auto* c = new std::map<const Resource*, CacheEntry>();
  return *c;
}
}  // namespace

std::shared_ptr<Pixmap> DecodeResource(const ResourcePtr& res, int w, int h) {
  if (!res) return nullptr;
  bool svg = res->IsSVG();
  // A PNG is decoded at its own size whatever w and h say, so it needs just one entry.
  std::pair<int, int> key = svg ? std::make_pair(w, h) : std::make_pair(0, 0);
  {
    std::lock_guard<std::mutex> l(cache_mu);
    auto it = Cache().find(res.get());
    if (it != Cache().end() && it->second.res.lock() == res) {
      auto s = it->second.sizes.find(key);
      if (s != it->second.sizes.end()) return s->second;
    }
  }
  std::shared_ptr<Pixmap> pm = svg ? Pixmap::FromSVG(res->content, w, h) : Pixmap::FromPNG(res->content);
  // Failures are not cached; the next call tries to decode again.
  if (!pm) return nullptr;
  std::lock_guard<std::mutex> l(cache_mu);
  auto& cache = Cache();
  // Each store also drops the entries of resources that no longer exist, releasing their pixmaps.
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second.res.expired())
      it = cache.erase(it);
    else
      ++it;
  }
  auto& e = cache[res.get()];
  if (e.res.lock() != res) e = CacheEntry{res, {}};
  // An SVG shown at many sizes keeps only a few renderings.
  if (e.sizes.size() >= 8) e.sizes.clear();
  // Storing a ninth size first clears the other eight; pixmaps still held by callers stay valid.
  // If two threads decoded the same key, the later one replaces the earlier.
  e.sizes[key] = pm;
  return pm;
}

bool WritePNG(cairo_surface_t* surface, const std::string& path) {
  // Writing beside the target and renaming afterwards means a failed write leaves an existing
  // picture untouched.
  std::string tmp = path + ".tmp";
  std::error_code ec;
  if (cairo_surface_write_to_png(surface, tmp.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::filesystem::remove(base::PathFromUTF8(tmp), ec);
    return false;
  }
  // Replaces a picture already there (std::rename does not on Windows).
  std::filesystem::rename(base::PathFromUTF8(tmp), base::PathFromUTF8(path), ec);
  return !ec;
}

}  // namespace toolkit
