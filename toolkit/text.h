#pragma once
// Text measurement and layout with Pango. Chinese text is shaped with the Simplified Chinese
// glyph forms of the CJK fonts.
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

}  // namespace toolkit
