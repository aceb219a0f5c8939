#pragma once
// Colour themes: named colours in a dark (0) and a light (1) variant, named sizes, fonts
// and standard icons. The application holds one current theme; the toolkit decides the
// variant in force and passes it with every colour query.
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/geom.h"
#include "toolkit/resource.h"

namespace toolkit {

using Variant = int;
inline constexpr Variant kVariantDark = 0;
inline constexpr Variant kVariantLight = 1;

struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
  bool symbol = false;
  bool operator==(const TextStyle&) const = default;
};

class Theme {
 public:
  virtual ~Theme() = default;
  virtual Color ColorOf(std::string_view name, Variant v) const = 0;
  // A font family name for the style.
  virtual std::string Font(TextStyle style) const = 0;
  // A standard icon ("info", "warning", "error", "question", "confirm", "upload", "download",
  // "mailSend", "replay", "computer", ...); null when unknown.
  virtual ResourcePtr Icon(std::string_view name) const = 0;
  virtual float SizeOf(std::string_view name) const = 0;
};

// The toolkit's own theme. Standard colour names: background, foreground, primary,
// foregroundOnPrimary, focus, hyperlink, selection, separator, inputBorder, inputBackground,
// menuBackground, headerBackground, overlayBackground, button, disabledButton, disabled,
// placeholder, scrollBar, error, success, warning, hover, pressed, shadow.
// Sizes: text, headingText, subHeadingText, captionText, helperText, padding, innerPadding,
// lineSpacing, inputBorder, inputRadius, buttonRadius, selectionRadius, scrollBar,
// scrollBarSmall, separatorThickness, iconInline.
std::shared_ptr<const Theme> DefaultTheme();

// The application's theme and variant (GUI thread writes; reads from any thread are safe).
void SetTheme(std::shared_ptr<const Theme> theme);
std::shared_ptr<const Theme> CurrentTheme();
void SetVariant(Variant v);
Variant CurrentVariant();
// Changes with every SetTheme (cached text layouts follow the theme's fonts).
uint64_t ThemeGeneration();

// Lookups in the current theme and variant.
Color ThemeColor(std::string_view name);
float ThemeSize(std::string_view name);
std::string ThemeFont(TextStyle style);
ResourcePtr ThemeIcon(std::string_view name);

}  // namespace toolkit
