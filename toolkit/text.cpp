#include "toolkit/text.h"

#include <pango/pangocairo.h>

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
    g_object_unref(fm);
    cairo_font_options_t* fo = cairo_font_options_create();
    // Unhinted metrics keep measured widths equal to drawn widths at every scale.
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(ctx, fo);
    cairo_font_options_destroy(fo);
    pango_cairo_context_set_resolution(ctx, 96);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    pango_context_set_language(ctx, pango_language_from_string("zh-cn"));
  }
  ~TextContext() { g_object_unref(ctx); }
};

PangoContext* Context() {
  thread_local TextContext tc;
  return tc.ctx;
}

}  // namespace

PangoLayout* NewTextLayout(std::string_view text, float size, TextStyle style, float wrap_width) {
  PangoLayout* layout = pango_layout_new(Context());
  std::string family = ThemeFont(style);
  PangoFontDescription* fd = pango_font_description_from_string(family.c_str());
  pango_font_description_set_absolute_size(fd, double(size) * PANGO_SCALE);
  pango_font_description_set_weight(fd, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(fd, style.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  if (wrap_width > 0) {
    pango_layout_set_width(layout, int(double(wrap_width) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_text(layout, text.data(), int(text.size()));
  return layout;
}

Size LayoutSize(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {float(logical.width) / PANGO_SCALE, float(logical.height) / PANGO_SCALE};
}

Size MeasureText(std::string_view text, float size, TextStyle style) {
  PangoLayout* layout = NewTextLayout(text, size, style);
  Size s = LayoutSize(layout);
  g_object_unref(layout);
  return s;
}

}  // namespace toolkit
