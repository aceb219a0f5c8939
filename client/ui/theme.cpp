/*
 * Turns colour names into colours and size names into numbers by searching fixed tables, and
 * passes what they lack to the toolkit's default theme. A colour name is tried in the light or
 * dark table, then in the shared one, then as a standard name that leads back into the same light
 * or dark table, and last against three colours worked out in code. Each table is built on its
 * first use and then only read. Drawing code gets its colours through cc, which asks the toolkit
 * for a plain value, so a colour already handed out does not follow a later change of theme.
 */
#include "client/ui/theme.h"

namespace tandril {

using toolkit::Color;
using toolkit::Rgb;

const Palette& lightPalette() {
  // Allocated once and not freed, so the returned reference stays valid until the process ends,
  // even for code run by static destructors. Initialisation of a local static also holds when two
  // threads make the first call together.
  static const auto* p = new Palette{
      {"zephra.bg", Rgb(0xEDEFF5)},          {"zephra.card", Rgb(0xFFFFFF)},     {"zephra.border", Rgb(0xE4E7EF)},
      {"zephra.text", Rgb(0x171A26)},        {"zephra.text2", Rgb(0x4A5168)},    {"zephra.text3", Rgb(0x6B7390)},
      {"zephra.accent", Rgb(0x3F5BE8)},      {"zephra.accentBg", Rgb(0xEEF1FE)}, {"zephra.accentFg", Rgb(0x2C44C4)},
      {"zephra.track", Rgb(0xF1F2F6)},       {"zephra.grayBg", Rgb(0xECEEF3)},   {"zephra.ok", Rgb(0x12A065)},
      {"zephra.okBg", Rgb(0xE6F6EE)},        {"zephra.okFg", Rgb(0x0B7A4B)},     {"zephra.warn", Rgb(0xE39A12)},
      {"zephra.warnBg", Rgb(0xFFF4DD)},      {"zephra.warnFg", Rgb(0x8A5300)},   {"zephra.err", Rgb(0xD9443A)},
      {"zephra.errBg", Rgb(0xFDECEA)},       {"zephra.errFg", Rgb(0xB0302A)},    {"zephra.muted", Rgb(0xC9CDD8)},
      {"zephra.inputBorder", Rgb(0xD5DAE5)}, {"zephra.keyBorder", Rgb(0xDDE1EA)}, {"zephra.barOff", Rgb(0xE1E5F5)},
      {"zephra.primary", Rgb(0x1B2559)},     {"zephra.selRow", Rgb(0xF3F5FD)},   {"zephra.dash", Rgb(0xC3CBE6)},
      {"zephra.dashAccent", Rgb(0xB9C3F2)},  {"zephra.warnRow", Rgb(0xFFF6E3)},  {"zephra.warnChip", Rgb(0xFCE7C2)},
  };
  return *p;
}

// Has the same keys as the light table. Keep the two in step: a name missing here would fall
// through to the toolkit's default colour in one variant only, and the lookups with at() would
// throw.
const Palette& darkPalette() {
  static const auto* p = new Palette{
      {"zephra.bg", Rgb(0x14161E)},          {"zephra.card", Rgb(0x1E2130)},     {"zephra.border", Rgb(0x2D3244)},
      {"zephra.text", Rgb(0xECEEF5)},        {"zephra.text2", Rgb(0xB8BDCC)},    {"zephra.text3", Rgb(0xA0A6B8)},
      {"zephra.accent", Rgb(0x7D93F5)},      {"zephra.accentBg", Rgb(0x26304F)}, {"zephra.accentFg", Rgb(0xC4CFFF)},
      {"zephra.track", Rgb(0x2A2E3D)},       {"zephra.grayBg", Rgb(0x2A2E3D)},   {"zephra.ok", Rgb(0x2FC383)},
      {"zephra.okBg", Rgb(0x16352A)},        {"zephra.okFg", Rgb(0x7FE2B4)},     {"zephra.warn", Rgb(0xF0B043)},
      {"zephra.warnBg", Rgb(0x3B2C12)},      {"zephra.warnFg", Rgb(0xFFD58A)},   {"zephra.err", Rgb(0xF06A60)},
      {"zephra.errBg", Rgb(0x3D1E1C)},       {"zephra.errFg", Rgb(0xFFA39C)},    {"zephra.muted", Rgb(0x4A5064)},
      {"zephra.inputBorder", Rgb(0x3B4154)}, {"zephra.keyBorder", Rgb(0x3B4154)}, {"zephra.barOff", Rgb(0x2E3448)},
      {"zephra.primary", Rgb(0x3A4BB0)},     {"zephra.selRow", Rgb(0x252B40)},   {"zephra.dash", Rgb(0x4A5064)},
      {"zephra.dashAccent", Rgb(0x5A68B0)},  {"zephra.warnRow", Rgb(0x33280F)},  {"zephra.warnChip", Rgb(0x4A3812)},
  };
  return *p;
}

const Palette& sharedPalette() {
  // The second argument is the alpha out of 255: 13 is about 5 %, 31 about 12 %, 41 about 16 % and
  // 71 about 28 % white. These names do not change with the variant, and a name added to a variant
  // table as well would hide the one here.
  static const auto* p = new Palette{
      {"zephra.onDark05", Rgb(0xFFFFFF, 13)},  {"zephra.onDark12", Rgb(0xFFFFFF, 31)},
      {"zephra.onDark16", Rgb(0xFFFFFF, 41)},  {"zephra.onDark28", Rgb(0xFFFFFF, 71)},
      {"zephra.heroSend", Rgb(0x1B2559)},      {"zephra.heroSendS", Rgb(0xB9C3EE)},
      {"zephra.heroRecv", Rgb(0x0F5C47)},      {"zephra.heroRecvS", Rgb(0xBFE7D7)},
      {"zephra.heroBoth", Rgb(0x3B2A78)},      {"zephra.heroBothS", Rgb(0xD5CCF4)},
      {"zephra.heroSide", Rgb(0x141C45)},      {"zephra.heroDim", Rgb(0x8E9BD9)},
      {"zephra.heroOff", Rgb(0x6F7BB8)},       {"zephra.segOff", Rgb(0xD7DDF7)},
      {"zephra.onDark", Rgb(0xFFFFFF)},        {"zephra.okDot", Rgb(0xCFF5E2)},
      {"zephra.warnInk", Rgb(0x1B1400)},       {"zephra.warnDot", Rgb(0x5A3A00)},
  };
  return *p;
}

namespace {

// Standard toolkit names and the theme names they take their colour from.
const std::map<std::string, std::string, std::less<>>& StandardNames() {
  // Every name on the right must be in both the light and the dark table, because it is read with
  // at() from the variant's table; a name found only in the shared table would throw
  // std::out_of_range.
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"background", "zephra.bg"},
      {"foreground", "zephra.text"},
      {"primary", "zephra.primary"},
      {"focus", "zephra.accent"},
      {"hyperlink", "zephra.accent"},
      {"selection", "zephra.accentBg"},
      {"separator", "zephra.border"},
      {"inputBorder", "zephra.inputBorder"},
      {"inputBackground", "zephra.card"},
      {"menuBackground", "zephra.card"},
      {"headerBackground", "zephra.card"},
      {"overlayBackground", "zephra.card"},
      {"button", "zephra.track"},
      {"disabledButton", "zephra.track"},
      {"disabled", "zephra.text3"},
      {"placeholder", "zephra.text3"},
      {"scrollBar", "zephra.muted"},
      {"error", "zephra.err"},
      {"success", "zephra.ok"},
      {"warning", "zephra.warn"},
  };
  return *m;
}

const std::map<std::string, float, std::less<>>& Sizes() {
  // Searched separately from the colours, so "inputBorder" can be a width of 1 here and a colour
  // name above.
  static const auto* m = new std::map<std::string, float, std::less<>>{
      {"text", 13},       {"headingText", 20},  {"subHeadingText", 15}, {"helperText", 11.5f},
      {"padding", 5},     {"innerPadding", 8},  {"lineSpacing", 5},     {"inputBorder", 1},
      {"inputRadius", 8}, {"buttonRadius", 8},  {"selectionRadius", 6}, {"cardRadius", 14},
  };
  return *m;
}

const Palette& VariantTable(toolkit::Variant v) { return v == toolkit::kVariantDark ? darkPalette() : lightPalette(); }

}  // namespace

// For example "focus" in the dark variant misses the first two tables, maps to "zephra.accent" and
// gives 0x7D93F5; in the light variant it gives 0x3F5BE8.
Color zephraTheme::ColorOf(std::string_view name, toolkit::Variant v) const {
  const Palette& table = VariantTable(v);
  if (auto it = table.find(name); it != table.end()) return it->second;
  if (auto it = sharedPalette().find(name); it != sharedPalette().end()) return it->second;
  if (auto it = StandardNames().find(name); it != StandardNames().end()) return table.at(it->second);
  // A thin veil of the text colour, about 8 % here and 14 % when pressed, darkens a light surface
  // and lightens a dark one, so no separate entries per variant are needed.
  if (name == "hover") return table.at("zephra.text").WithAlpha(20);
  if (name == "pressed") return table.at("zephra.text").WithAlpha(36);
  // The shadow is the same dark tone in both variants; the text colour would turn it into a glow
  // in the dark one.
  if (name == "shadow") return Rgb(0x171A26, 48);
  return toolkit::DefaultTheme()->ColorOf(name, v);
}

std::string zephraTheme::Font(toolkit::TextStyle style) const { return toolkit::DefaultTheme()->Font(style); }

toolkit::ResourcePtr zephraTheme::Icon(std::string_view name) const { return toolkit::DefaultTheme()->Icon(name); }

float zephraTheme::SizeOf(std::string_view name) const {
  if (auto it = Sizes().find(name); it != Sizes().end()) return it->second;
  return toolkit::DefaultTheme()->SizeOf(name);
}

Color cc(std::string_view name) { return toolkit::ThemeColor(name); }

}  // namespace tandril
