/*
 * Builds Pango layouts from text, size and style, measures them and paints them through Cairo.
 * Every layout comes from a context private to the calling thread and takes its font families from
 * the current theme, so a theme change affects only layouts made afterwards. On Windows, Draw
 * fills the glyph outlines into an alpha mask and reuses it until the layout, the scale or the
 * subpixel position changes; elsewhere Pango draws directly.
 */
#include "toolkit/text.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <string>

namespace toolkit {
namespace {

// One text context per thread: Pango's font maps are not shared between threads.
struct TextContext {
  PangoContext* ctx = nullptr;
  TextContext() {
#ifdef _WIN32
    // A static Cairo sets up its locks when its first surface is made (its DLL does so as
    // it loads), but its win32 fonts take them before: make one first.
    static const bool locks_ready = [] {
      cairo_surface_destroy(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
      return true;
    }();
    (void)locks_ready;
#endif
    PangoFontMap* fm = pango_cairo_font_map_new();
    ctx = pango_font_map_create_context(fm);
    // The context holds its own reference to the font map, so this one can go.
    g_object_unref(fm);
    cairo_font_options_t* fo = cairo_font_options_create();
    // Unhinted metrics keep measured widths equal to drawn widths at every scale.
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(ctx, fo);
    cairo_font_options_destroy(fo);
    // Resolution matters only for sizes in points (12 pt gives 16 px); NewTextLayout sets absolute
    // sizes.
    pango_cairo_context_set_resolution(ctx, 96);
    // Rounding would move glyphs to whole units and change the widths measured.
    pango_context_set_round_glyph_positions(ctx, FALSE);
    pango_context_set_language(ctx, pango_language_from_string("zh-cn"));
  }
  ~TextContext() { g_object_unref(ctx); }
};

// Made on a thread's first use and released when the thread ends. Layouts should stay on the
// thread that made them.
PangoContext* Context() {
  thread_local TextContext tc;
  return tc.ctx;
}

}  // namespace

PangoLayout* NewTextLayout(std::string_view text, float size, TextStyle style, float wrap_width) {
  PangoLayout* layout = pango_layout_new(Context());
  std::string family = ThemeFont(style);
  PangoFontDescription* fd = pango_font_description_from_string(family.c_str());
  // Pango counts in units of 1/1024, so size 14 becomes 14336.
  pango_font_description_set_absolute_size(fd, double(size) * PANGO_SCALE);
  pango_font_description_set_weight(fd, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(fd, style.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  // Without a width Pango breaks only at line breaks in the text. With one, a word too long for
  // the line is split between characters.
  if (wrap_width > 0) {
    pango_layout_set_width(layout, int(double(wrap_width) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  // The length is passed because a string_view need not end in a null character.
  pango_layout_set_text(layout, text.data(), int(text.size()));
  return layout;
}

// Uses the logical box, which covers line height and spaces, and not the ink box, which is empty
// for a blank.
Size LayoutSize(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {float(logical.width) / PANGO_SCALE, float(logical.height) / PANGO_SCALE};
}

TextPainter::~TextPainter() { Forget(); }

// Clearing both pointers makes a second call harmless and forces the next Draw to build a mask.
void TextPainter::Forget() {
  if (mask_) cairo_surface_destroy(mask_);
  if (layout_) g_object_unref(layout_);
  mask_ = nullptr;
  layout_ = nullptr;
}

#ifndef _WIN32
void TextPainter::Draw(cairo_t* cr, PangoLayout* layout) { pango_cairo_show_layout(cr, layout); }

void TextPainter::DrawOnce(cairo_t* cr, PangoLayout* layout) { pango_cairo_show_layout(cr, layout); }
#else
// cairo_fill uses up the path and with it the current point, so callers must move again before the
// next layout.
void TextPainter::DrawOnce(cairo_t* cr, PangoLayout* layout) {
  pango_cairo_layout_path(cr, layout);
  cairo_fill(cr);
}

void TextPainter::Draw(cairo_t* cr, PangoLayout* layout) {
  if (!cairo_has_current_point(cr)) cairo_move_to(cr, 0, 0);
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // A mask can stand in only for upright, unmirrored text; rotated, skewed or flipped text is
  // filled directly.
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0) return DrawOnce(cr, layout);
  double ox, oy;
  cairo_get_current_point(cr, &ox, &oy);
  cairo_user_to_device(cr, &ox, &oy);
  // Splits the device position into a whole pixel and a fraction: 10.25 gives 10 and 0.25, and
  // -0.25 gives -1 and 0.75.
  const double px = std::floor(ox), py = std::floor(oy), fx = ox - px, fy = oy - py;
  const unsigned serial = pango_layout_get_serial(layout);
  // Moving by whole pixels leaves the fraction alone and reuses the mask. The serial reveals a
  // layout edited in place.
  if (!mask_ || layout != layout_ || serial != serial_ || m.xx != sx_ || m.yy != sy_ || fx != fx_ || fy != fy_) {
    Forget();
    PangoRectangle ink;
    pango_layout_get_extents(layout, &ink, nullptr);
    if (ink.width <= 0 || ink.height <= 0) return;  // nothing to draw
    // A pixel of room on each side for the antialiased edges.
    const int x0 = int(std::floor(fx + ink.x * m.xx / PANGO_SCALE)) - 1;
    const int y0 = int(std::floor(fy + ink.y * m.yy / PANGO_SCALE)) - 1;
    const int x1 = int(std::ceil(fx + (ink.x + ink.width) * m.xx / PANGO_SCALE)) + 1;
    const int y1 = int(std::ceil(fy + (ink.y + ink.height) * m.yy / PANGO_SCALE)) + 1;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, x1 - x0, y1 - y0);
    cairo_t* mc = cairo_create(mask);
    // Puts the layout's origin inside the mask: with fx 0.25 and ink starting at 0, x0 is -1 and
    // the origin lands at 1.25.
    cairo_translate(mc, fx - x0, fy - y0);
    cairo_scale(mc, m.xx, m.yy);
    pango_cairo_layout_path(mc, layout);
    cairo_fill(mc);
    const cairo_status_t st = cairo_status(mc);
    cairo_destroy(mc);
    if (st != CAIRO_STATUS_SUCCESS) {
      // A font without outlines: the system's glyph images, then.
      cairo_surface_destroy(mask);
      pango_cairo_show_layout(cr, layout);
      return;
    }
    mask_ = mask;
    // The reference keeps the address from being reused by another layout, which the pointer
    // comparison relies on.
    layout_ = static_cast<PangoLayout*>(g_object_ref(layout));
    serial_ = serial;
    sx_ = m.xx;
    sy_ = m.yy;
    fx_ = fx;
    fy_ = fy;
    mx_ = x0;
    my_ = y0;
  }
  cairo_save(cr);
  // The mask is already in device pixels. Placed at whole pixels without a transform, it is not
  // resampled.
  cairo_identity_matrix(cr);
  cairo_mask_surface(cr, mask_, px + mx_, py + my_);
  cairo_restore(cr);
}
#endif

Size MeasureText(std::string_view text, float size, TextStyle style) {
  PangoLayout* layout = NewTextLayout(text, size, style);
  Size s = LayoutSize(layout);
  g_object_unref(layout);
  return s;
}

}  // namespace toolkit
