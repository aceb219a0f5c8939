/*
 * Checks the colour tables and the theme built on them at three levels: the tables' own
 * consistency, lookups on a local theme object with the variant passed in, and lookups through cc,
 * which takes only a name and so depends on the theme and variant set beforehand. Expected values
 * are written out as literals, except where a name must give the same answer as another name or as
 * the toolkit's default theme.
 */
#include "client/ui/theme.h"

#include <gtest/gtest.h>

namespace tandril {
namespace {

using toolkit::Color;
using toolkit::Rgb;

TEST(Theme, PalettesHaveTheirNames) {
  EXPECT_EQ(lightPalette().size(), 30u);
  EXPECT_EQ(darkPalette().size(), 30u);
  EXPECT_EQ(sharedPalette().size(), 18u);
  // Equal sizes plus this one-way check mean light and dark hold the same names, so a colour added
  // to one needs its partner in the other.
  for (auto& [name, c] : lightPalette()) {
    EXPECT_TRUE(darkPalette().count(name)) << name;
    EXPECT_FALSE(sharedPalette().count(name)) << name;
    EXPECT_EQ(c.a, 255) << name;
  }
}

TEST(Theme, ColourLookupOrder) {
  zephraTheme t;
  struct Case {
    const char* name;
    int variant;
    Color want;
  };
  const Case cases[] = {
      {"zephra.bg", 1, Rgb(0xEDEFF5)},
      {"zephra.bg", 0, Rgb(0x14161E)},
      {"zephra.accent", 7, Rgb(0x3F5BE8)},  // any variant but 0 is light
      {"zephra.onDark16", 1, Rgb(0xFFFFFF, 41)},
      {"zephra.onDark16", 0, Rgb(0xFFFFFF, 41)},
      {"zephra.heroBoth", 0, Rgb(0x3B2A78)},
      {"hover", 1, Rgb(0x171A26, 20)},
      {"hover", 0, Rgb(0xECEEF5, 20)},
      {"pressed", 1, Rgb(0x171A26, 36)},
      {"shadow", 0, Rgb(0x171A26, 48)},
      {"shadow", 1, Rgb(0x171A26, 48)},
      {"foreground", 0, Rgb(0xECEEF5)},
      {"inputBackground", 1, Rgb(0xFFFFFF)},
      {"disabledButton", 0, Rgb(0x2A2E3D)},
      {"placeholder", 1, Rgb(0x6B7390)},
      {"scrollBar", 0, Rgb(0x4A5064)},
      {"hyperlink", 1, Rgb(0x3F5BE8)},
      {"selection", 0, Rgb(0x26304F)},
  };
  for (auto& c : cases) EXPECT_EQ(t.ColorOf(c.name, c.variant), c.want) << c.name << " " << c.variant;
  // Compares two lookups, so changing the text colour alone cannot leave foreground behind.
  EXPECT_EQ(t.ColorOf("foreground", 0), t.ColorOf("zephra.text", 0));
  // Names outside the tables go to the toolkit's theme, "zephra." or not; case matters.
  for (const char* n : {"zephra.nothing", "foregroundOnPrimary", "Zephra.bg"})
    EXPECT_EQ(t.ColorOf(n, 1), toolkit::DefaultTheme()->ColorOf(n, 1)) << n;
}

TEST(Theme, SizesFontsAndTheInstalledTheme) {
  zephraTheme t;
  EXPECT_EQ(t.SizeOf("padding"), 5);
  // 11.5 is exact in binary, so plain equality works on the float.
  EXPECT_EQ(t.SizeOf("helperText"), 11.5f);
  EXPECT_EQ(t.SizeOf("cardRadius"), 14);
  EXPECT_EQ(t.SizeOf("iconInline"), toolkit::DefaultTheme()->SizeOf("iconInline"));
  EXPECT_EQ(t.Font({}), toolkit::DefaultTheme()->Font({}));
  EXPECT_EQ(t.Icon("info"), toolkit::DefaultTheme()->Icon("info"));

  // These settings outlast the test, which ends on the light variant.
  toolkit::SetTheme(std::make_shared<zephraTheme>());
  toolkit::SetVariant(toolkit::kVariantDark);
  EXPECT_EQ(cc("zephra.card"), Rgb(0x1E2130));
  toolkit::SetVariant(toolkit::kVariantLight);
  EXPECT_EQ(cc("zephra.card"), Rgb(0xFFFFFF));
}

}  // namespace
}  // namespace tandril
