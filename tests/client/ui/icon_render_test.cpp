// Every icon of the toolkit's theme and of the kit, drawn by the toolkit's SVG renderer,
// pixel for pixel as librsvg draws it; where librsvg is missing (Windows), as the digests of
// librsvg's drawings that the Linux run checks.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/ui/ui_icons.h"
#include "tests/toolkit/svg_oracle.h"
#include "toolkit/theme.h"

namespace tandril {
namespace {

// Name and colour → SVG document, for every icon the program shows.
std::map<std::string, std::string> allIcons() {
  std::map<std::string, std::string> icons;
  const char* standard[] = {"info",   "warning", "error",    "question", "upload",   "download",
                            "mailSend", "confirm", "check",   "cancel",   "menuDown", "folder",
                            "folderUp", "file",    "replay",  "computer", "home"};
  for (const char* n : standard) {
    auto res = toolkit::DefaultTheme()->Icon(n);
    if (res) icons[std::string("toolkit.") + n] = res->content;
  }
  // The kit's icons in a dark and a light tint.
  for (auto& [name, fragment] : lineIcons())
    for (const char* hex : {"#2C44C4", "#F0F1F4"}) {
      std::string doc = fragment;
      for (size_t at = doc.find("\"C\""); at != std::string::npos; at = doc.find("\"C\"", at))
        doc.replace(at, 3, std::string("\"") + hex + "\"");
      icons["ui." + name + hex] =
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">" + doc + "</svg>";
    }
  return icons;
}

// Digests of librsvg 2.54's drawings, by icon and size.
const std::map<std::string, std::string>& librsvgDigests() {
  static const auto* d = new std::map<std::string, std::string>{
#include "tests/client/ui/icon_digests.inc"
  };
  return *d;
}

TEST(IconRender, EveryIconAsLibrsvgDrawsIt) {
  auto icons = allIcons();
  ASSERT_EQ(icons.size(), 17u + 2 * lineIcons().size());
  std::string table;
  for (auto& [name, svg] : icons)
    for (int px : {18, 24, 48}) {
      std::string key = name + "@" + std::to_string(px);
      SCOPED_TRACE(key);
      svgtest::Drawing ours = svgtest::Ours(svg, px, px);
      ASSERT_EQ(ours.px.size(), size_t(px * px));
#ifndef TANDRIL_NO_RSVG
      svgtest::Drawing theirs = svgtest::Librsvg(svg, px, px);
      EXPECT_EQ(svgtest::FirstDifference(ours, theirs), "");
      table += "{\"" + key + "\", \"" + svgtest::Digest(theirs) + "\"},\n";
      auto it = librsvgDigests().find(key);
      EXPECT_TRUE(it != librsvgDigests().end() && it->second == svgtest::Digest(theirs))
          << "librsvg's drawing is not the one in icon_digests.inc";
#else
      auto it = librsvgDigests().find(key);
      ASSERT_TRUE(it != librsvgDigests().end());
      EXPECT_EQ(svgtest::Digest(ours), it->second);
#endif
    }
  // The table as it should stand, when an icon was added or changed.
  if (::testing::Test::HasFailure()) std::printf("icon_digests.inc:\n%s", table.c_str());
}

}  // namespace
}  // namespace tandril
