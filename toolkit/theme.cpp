/*
 * Answers lookups of colours, sizes, fonts and icons by name, from built-in tables unless another
 * theme has been installed. The ThemeColor family of functions takes a shared copy of the current
 * theme under a mutex and then asks it without the lock. The light or dark variant is a separate
 * atomic value that applies to whichever theme is current. SetTheme swaps the theme and raises a
 * counter, by which callers can tell that what they derived from the old one is stale.
 */
#include "toolkit/theme.h"

#include <atomic>
#include <map>
#include <mutex>

namespace toolkit {
namespace {

// The order matters: the rows of the colour table give dark first, then light, without naming
// them.
struct Pair {
  Color dark, light;
};

// Built on first use, so it is ready even for code that runs during static initialisation, and
// never freed, so lookups still work during exit. std::less<> lets find take a string_view without
// making a string.
const std::map<std::string, Pair, std::less<>>& DefaultColors() {
  static const auto* m = new std::map<std::string, Pair, std::less<>>{
      {"background", {Rgb(0x17181C), Rgb(0xF4F5F7)}},
      {"foreground", {Rgb(0xF0F1F4), Rgb(0x1D1F24)}},
      {"primary", {Rgb(0x4C7DF0), Rgb(0x2F62E0)}},
      {"foregroundOnPrimary", {Rgb(0xFFFFFF), Rgb(0xFFFFFF)}},
      {"focus", {Rgb(0x4C7DF0), Rgb(0x2F62E0)}},
      {"hyperlink", {Rgb(0x6E97F5), Rgb(0x2F62E0)}},
      {"selection", {Rgb(0x2C3E66), Rgb(0xD6E1FA)}},
      {"separator", {Rgb(0x30333B), Rgb(0xDDE0E6)}},
      {"inputBorder", {Rgb(0x3C3F48), Rgb(0xC9CDD6)}},
      {"inputBackground", {Rgb(0x22242A), Rgb(0xFFFFFF)}},
      {"menuBackground", {Rgb(0x25272E), Rgb(0xFFFFFF)}},
      {"headerBackground", {Rgb(0x22242A), Rgb(0xFFFFFF)}},
      {"overlayBackground", {Rgb(0x25272E), Rgb(0xFFFFFF)}},
      {"button", {Rgb(0x2C2F37), Rgb(0xE6E8EC)}},
      {"disabledButton", {Rgb(0x26282E), Rgb(0xEDEEF1)}},
      {"disabled", {Rgb(0x6C707A), Rgb(0x9A9EA8)}},
      {"placeholder", {Rgb(0x8B8F99), Rgb(0x7D818B)}},
      {"scrollBar", {Rgb(0x5A5E68), Rgb(0xB4B8C2)}},
      {"error", {Rgb(0xF0675C), Rgb(0xD93A30)}},
      {"success", {Rgb(0x3CC585), Rgb(0x159A5E)}},
      {"warning", {Rgb(0xF2B13E), Rgb(0xDB9410)}},
      {"hover", {Rgb(0xFFFFFF, 15), Rgb(0x000000, 15)}},
      {"pressed", {Rgb(0xFFFFFF, 30), Rgb(0x000000, 30)}},
      {"shadow", {Rgb(0x000000, 100), Rgb(0x000000, 50)}},
  };
  return *m;
}

// Some names, such as "inputBorder" and "scrollBar", are also colours; the tables are separate, so
// the two do not clash.
const std::map<std::string, float, std::less<>>& DefaultSizes() {
  static const auto* m = new std::map<std::string, float, std::less<>>{
      {"text", 14},          {"headingText", 22},    {"subHeadingText", 17},    {"captionText", 11},
      {"helperText", 11},    {"padding", 4},         {"innerPadding", 8},       {"lineSpacing", 4},
      {"inputBorder", 1},    {"inputRadius", 5},     {"buttonRadius", 5},       {"selectionRadius", 3},
      {"scrollBar", 10},     {"scrollBarSmall", 4},  {"separatorThickness", 1}, {"iconInline", 18},
  };
  return *m;
}

// Opens every built-in icon, so all path data below is in a 24 by 24 box.
#define SVG_OPEN "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">"
// Joined to the neighbouring literals at compile time. The leading space separates it from the
// attribute before it.
#define STROKE " fill=\"none\" stroke=\"#000\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\""

// Fills the map once, on first use. Shapes that carry STROKE are drawn as lines; those without it
// have no fill attribute either and get SVG's default, a black fill.
const std::map<std::string, ResourcePtr, std::less<>>& DefaultIcons() {
  static const auto* m = [] {
    auto* icons = new std::map<std::string, ResourcePtr, std::less<>>();
    // Wraps the body into a whole document named after the icon, so "info" becomes "info.svg".
    // Adding a name twice would replace the first.
    auto add = [&](const char* name, const char* body) {
      (*icons)[name] = NewStaticResource(std::string(name) + ".svg", std::string(SVG_OPEN) + body + "</svg>");
    };
    add("info", "<circle cx=\"12\" cy=\"12\" r=\"9\"" STROKE "/><path d=\"M12 11v6\"" STROKE
                "/><circle cx=\"12\" cy=\"7.6\" r=\"1.3\"/>");
    add("warning", "<path d=\"M12 3.5 21.5 20h-19z\"" STROKE "/><path d=\"M12 9.5v5\"" STROKE
                   "/><circle cx=\"12\" cy=\"17.3\" r=\"1.2\"/>");
    add("error", "<circle cx=\"12\" cy=\"12\" r=\"9\"" STROKE "/><path d=\"M9 9l6 6M15 9l-6 6\"" STROKE "/>");
    add("question", "<circle cx=\"12\" cy=\"12\" r=\"9\"" STROKE "/><path d=\"M9.5 9.5a2.5 2.5 0 1 1 3.6 2.2c-.7.4-1.1.9-1.1 1.8\"" STROKE
                    "/><circle cx=\"12\" cy=\"16.8\" r=\"1.2\"/>");
    // The shaft runs from (12,16) up to (12,5), the head from (7,10) over (12,5) to (17,10), and
    // the base line lies at 19.5.
    add("upload", "<path d=\"M12 16V5M7 10l5-5 5 5M5 19.5h14\"" STROKE "/>");
    add("download", "<path d=\"M12 4v11M7 10l5 5 5-5M5 19.5h14\"" STROKE "/>");
    add("mailSend", "<path d=\"M3 11.5 20.5 3.5 13 21l-2.2-7.8z\"" STROKE "/><path d=\"M10.8 13.2 20.5 3.5\"" STROKE "/>");
    add("confirm", "<path d=\"M5 12.5l4.5 4.5L19 7.5\"" STROKE "/>");
    // The same tick as "confirm" with a heavier line. The attributes are written out because
    // adding STROKE would give stroke-width twice, which is not well-formed XML.
    add("check", "<path d=\"M5 12.5l4.5 4.5L19 7.5\" fill=\"none\" stroke=\"#000\" stroke-width=\"2.8\" "
                 "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    add("cancel", "<path d=\"M6 6l12 12M18 6 6 18\"" STROKE "/>");
    // A filled triangle with corners (7,10), (12,15) and (17,10).
    add("menuDown", "<path d=\"M7 10l5 5 5-5z\"/>");
    add("folder", "<path d=\"M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18z\"" STROKE "/>");
    add("folderUp", "<path d=\"M12 18V7M7.5 11.5 12 7l4.5 4.5\"" STROKE "/>");
    add("file", "<path d=\"M6 3h8l4 4v14H6z\"" STROKE "/><path d=\"M14 3v4h4\"" STROKE "/>");
    // An arrow round a circle back to its start, with a play mark inside.
    add("replay", "<path d=\"M4.6 8.9A8 8 0 1 1 4 12\"" STROKE "/><path d=\"M4.6 4.4v4.5h4.5\"" STROKE
                  "/><path d=\"M10.5 9v6l4.5-3z\"/>");
    // A monitor on its stand.
    add("computer", "<rect x=\"3\" y=\"4.5\" width=\"18\" height=\"12\" rx=\"1.5\"" STROKE
                    "/><path d=\"M12 16.5v4M8.5 20.5h7\"" STROKE "/>");
    add("home", "<path d=\"M4 11 12 4l8 7M6.5 9.5V20h11V9.5\"" STROKE "/>");
    return icons;
  }();
  return *m;
}

// Has no state of its own and only reads tables that do not change once built, so one instance can
// serve all threads.
class ToolkitTheme : public Theme {
 public:
  // An unknown name gives transparent, so a misspelt colour shows up as something not drawn. Any
  // variant other than dark counts as light.
  Color ColorOf(std::string_view name, Variant v) const override {
    auto& m = DefaultColors();
    auto it = m.find(name);
    if (it == m.end()) return kTransparent;
    return v == kVariantDark ? it->second.dark : it->second.light;
  }
  // Returns a comma-separated list of families that Pango tries in order. Monospace is tested
  // first and wins when symbol is set as well. Bold and italic play no part here; NewTextLayout
  // applies them.
  std::string Font(TextStyle style) const override {
#ifdef _WIN32
    // Windows' own UI fonts first: Pango's "sans" knows neither. Noto CJK where they are
    // missing (under Wine).
    if (style.monospace) return "Consolas, Microsoft YaHei UI, Noto Sans Mono CJK SC, monospace";
    if (style.symbol) return "Segoe UI Symbol, Segoe UI, Microsoft YaHei UI, Noto Sans CJK SC, sans";
    return "Segoe UI, Microsoft YaHei UI, Noto Sans CJK SC, sans";
#else
    if (style.monospace) return "Noto Sans Mono CJK SC, DejaVu Sans Mono, monospace";
    if (style.symbol) return "DejaVu Sans, Noto Sans CJK SC, sans";
    return "Noto Sans CJK SC, Noto Sans, DejaVu Sans, sans";
#endif
  }
  // Null for an unknown name, which callers have to check.
  ResourcePtr Icon(std::string_view name) const override {
    auto& m = DefaultIcons();
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
  }
  // An unknown name gives 0, which cannot be told from a real size of zero.
  float SizeOf(std::string_view name) const override {
    auto& m = DefaultSizes();
    auto it = m.find(name);
    return it == m.end() ? 0 : it->second;
  }
};

std::mutex theme_mu;
// Hands out the slot itself, so it must be called with theme_mu held. It starts out with the
// default theme.
std::shared_ptr<const Theme>& Current() {
  static auto* t = new std::shared_ptr<const Theme>(DefaultTheme());
  return *t;
}
std::atomic<Variant> variant{kVariantLight};
// Starts at 1, so a caller can keep 0 for "no theme seen yet".
std::atomic<uint64_t> generation{1};

}  // namespace

// All callers share one instance, created on first use.
std::shared_ptr<const Theme> DefaultTheme() {
  static auto* t = new std::shared_ptr<const Theme>(std::make_shared<ToolkitTheme>());
  return *t;
}

// Null goes back to the default theme. The counter rises after the swap, so a thread that sees the
// new number and then asks for the theme gets the new one.
void SetTheme(std::shared_ptr<const Theme> theme) {
  std::lock_guard<std::mutex> l(theme_mu);
  Current() = theme ? std::move(theme) : DefaultTheme();
  generation.fetch_add(1);
}

uint64_t ThemeGeneration() { return generation.load(); }

// The copy keeps the theme alive for its holder even if SetTheme replaces it meanwhile.
std::shared_ptr<const Theme> CurrentTheme() {
  std::lock_guard<std::mutex> l(theme_mu);
  return Current();
}

// Leaves ThemeGeneration as it is, so code that caches colours has to compare the variant too.
void SetVariant(Variant v) { variant.store(v); }
Variant CurrentVariant() { return variant.load(); }

// The temporary pointer lives to the end of the expression, so the theme cannot vanish during the
// call. The lock is already released by then, so a theme's own methods may call these functions.
Color ThemeColor(std::string_view name) { return CurrentTheme()->ColorOf(name, CurrentVariant()); }
float ThemeSize(std::string_view name) { return CurrentTheme()->SizeOf(name); }
std::string ThemeFont(TextStyle style) { return CurrentTheme()->Font(style); }
ResourcePtr ThemeIcon(std::string_view name) { return CurrentTheme()->Icon(name); }

}  // namespace toolkit

#undef SVG_OPEN
#undef STROKE
