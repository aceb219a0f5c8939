#pragma once
// The program's colour theme: light and dark palettes of "zephra." colour names, a shared
// palette, the toolkit's standard names mapped onto them, and the program's own sizes.
#include <map>
#include <string>
#include <string_view>

#include "toolkit/theme.h"

namespace tandril {

using Palette = std::map<std::string, toolkit::Color, std::less<>>;

const Palette& lightPalette();
const Palette& darkPalette();
const Palette& sharedPalette();

// Colour(name, variant): the variant's table (0 dark, anything else light), then the shared
// table, then the standard names, then the toolkit's default theme. Fonts and icons are the
// default theme's; sizes are the table's, else the default theme's.
class zephraTheme : public toolkit::Theme {
 public:
  toolkit::Color ColorOf(std::string_view name, toolkit::Variant v) const override;
  std::string Font(toolkit::TextStyle style) const override;
  toolkit::ResourcePtr Icon(std::string_view name) const override;
  float SizeOf(std::string_view name) const override;
};

// The colour of a name in the application's current theme and variant.
toolkit::Color cc(std::string_view name);

}  // namespace tandril
