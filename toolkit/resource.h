#pragma once
// Named byte resources (PNG, SVG) and decoded pixel images.
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/geom.h"

namespace toolkit {

// A named, immutable piece of content; a name ending in ".svg" (or SVG content) is a vector image.
struct Resource {
  std::string name;
  std::string content;
  bool IsSVG() const;
};
using ResourcePtr = std::shared_ptr<const Resource>;

ResourcePtr NewStaticResource(std::string name, std::string content);

// 8-bit non-premultiplied RGBA pixels, row after row, origin top-left.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height * 4
  RGBAImage() = default;
  RGBAImage(int w, int h) : width(w), height(h), pix(size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * 4, 0) {}
  uint8_t* At(int x, int y) { return &pix[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
  const uint8_t* At(int x, int y) const { return &pix[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// An immutable decoded image in Cairo's premultiplied ARGB32 form.
class Pixmap {
 public:
  ~Pixmap();
  Pixmap(const Pixmap&) = delete;
  Pixmap& operator=(const Pixmap&) = delete;

  static std::shared_ptr<Pixmap> FromRGBA(const RGBAImage& img);
  // Null when the data is not a readable PNG.
  static std::shared_ptr<Pixmap> FromPNG(std::string_view data);
  // Renders an SVG document at w × h pixels; null when it cannot be parsed.
  static std::shared_ptr<Pixmap> FromSVG(std::string_view svg, int w, int h);
  // Takes ownership of an image surface.
  static std::shared_ptr<Pixmap> Adopt(cairo_surface_t* surface);

  int Width() const;
  int Height() const;
  cairo_surface_t* Surface() const { return s_; }
  RGBAImage ToRGBA() const;

 private:
  explicit Pixmap(cairo_surface_t* s) : s_(s) {}
  cairo_surface_t* s_;
};

// The natural size of an image resource in pixels (SVG: its declared size); 0 × 0 when unreadable.
Size NaturalSize(const Resource& res);

// Decodes a resource at the given pixel size (SVG is rendered at that size; bitmaps are
// returned at their own size). Decoded results are cached per resource and size.
std::shared_ptr<Pixmap> DecodeResource(const ResourcePtr& res, int w, int h);

// Writes premultiplied ARGB32 pixels to a PNG file.
bool WritePNG(cairo_surface_t* surface, const std::string& path);

}  // namespace toolkit
