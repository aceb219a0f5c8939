#pragma once
// Text measurement, layout and drawing with Pango. Chinese text is shaped with the Simplified
// Chinese glyph forms of the CJK fonts.
#include <cairo.h>

#include <string_view>

#include "toolkit/geom.h"
#include "toolkit/theme.h"

typedef struct _PangoLayout PangoLayout;

namespace toolkit {

// Width and height of one line of text at a size (canvas units) and style.
Size MeasureText(std::string_view text, float size, TextStyle style);

// A new layout of the text for the GUI thread's text context; wrap_width > 0 wraps lines.
// The caller owns it (g_object_unref).
PangoLayout* NewTextLayout(std::string_view text, float size, TextStyle style, float wrap_width = 0);

// The logical size of a layout in canvas units.
Size LayoutSize(PangoLayout* layout);

// Draws layouts at the current point in the source colour.
//
// On Windows the text is its outlines, filled: Cairo's win32 glyph images are GDI's drawing
// of the glyph at a whole pixel size, cut to the box of its outline at the real size, so
// thin strokes fall outside and vanish (the one stroke of "一" at 11.5 px) and the rest is
// drawn lighter than on other systems. Filling is slower than placing cached glyph images,
// so the filled text is kept as a mask while the layout, the scale and the position within
// a device pixel stay the same.
class TextPainter {
 public:
  TextPainter() = default;
  ~TextPainter();
  TextPainter(const TextPainter&) = delete;
  TextPainter& operator=(const TextPainter&) = delete;
  void Draw(cairo_t* cr, PangoLayout* layout);
  // A painter that keeps nothing (for layouts drawn once).
  static void DrawOnce(cairo_t* cr, PangoLayout* layout);

 private:
  void Forget();
  PangoLayout* layout_ = nullptr;  // referenced while its mask is kept
  unsigned serial_ = 0;
  double sx_ = 0, sy_ = 0;  // the scale
  double fx_ = 0, fy_ = 0;  // the origin's place within its device pixel
  cairo_surface_t* mask_ = nullptr;
  int mx_ = 0, my_ = 0;  // the mask's corner from the layout's origin, in device pixels
};

}  // namespace toolkit
