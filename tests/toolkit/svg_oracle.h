#pragma once
// Icons drawn by toolkit::RenderSVG and by librsvg into the same kind of surface, to be
// compared pixel for pixel, and a digest of a drawing for systems without librsvg.
#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/svg.h"

#ifndef TANDRIL_NO_RSVG
#include <librsvg/rsvg.h>
#endif

namespace svgtest {

// Premultiplied ARGB32, row after row; empty when the document was refused.
struct Drawing {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  bool operator==(const Drawing&) const = default;
};

template <typename Draw>
Drawing DrawWith(int w, int h, Draw draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  bool ok = draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  Drawing d;
  if (ok) {
    d.w = w, d.h = h;
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; y++) {
      auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
      d.px.insert(d.px.end(), row, row + w);
    }
  }
  cairo_surface_destroy(s);
  return d;
}

inline Drawing Ours(std::string_view svg, int w, int h) {
  return DrawWith(w, h, [&](cairo_t* cr) { return toolkit::RenderSVG(svg, cr, w, h); });
}

#ifndef TANDRIL_NO_RSVG
inline Drawing Librsvg(std::string_view svg, int w, int h) {
  return DrawWith(w, h, [&](cairo_t* cr) {
    GError* err = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), gsize(svg.size()), &err);
    if (!handle) {
      if (err) g_error_free(err);
      return false;
    }
    RsvgRectangle viewport{0, 0, double(w), double(h)};
    bool ok = rsvg_handle_render_document(handle, cr, &viewport, &err);
    if (err) g_error_free(err);
    g_object_unref(handle);
    return ok;
  });
}
#endif

// Where two drawings first differ, "" when they are the same.
inline std::string FirstDifference(const Drawing& a, const Drawing& b) {
  if (a.w != b.w || a.h != b.h) return "sizes " + std::to_string(a.w) + "×" + std::to_string(a.h) + " and " +
                                       std::to_string(b.w) + "×" + std::to_string(b.h);
  int n = 0;
  std::string first;
  for (size_t i = 0; i < a.px.size(); i++) {
    if (a.px[i] == b.px[i]) continue;
    if (n++ == 0) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "at (%d,%d) %08X against %08X", int(i % size_t(a.w)), int(i / size_t(a.w)),
                    a.px[i], b.px[i]);
      first = buf;
    }
  }
  return n ? std::to_string(n) + " pixels differ, first " + first : "";
}

// FNV-1a of the pixels, as 16 hex digits.
inline std::string Digest(const Drawing& d) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t p : d.px)
    for (int k = 0; k < 4; k++) {
      h ^= (p >> (8 * k)) & 0xFF;
      h *= 1099511628211ull;
    }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace svgtest
