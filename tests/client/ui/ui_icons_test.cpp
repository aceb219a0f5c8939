/*
 * Checks how a line icon becomes a tinted SVG resource and how a file name becomes a short
 * coloured badge. Resources are looked up by icon name and theme colour, compared by identity,
 * then drawn on the fixture's offscreen canvas and checked pixel by pixel. The last test measures
 * the stacking and centring layouts and a drawn file block. The hex values expected here hold for
 * the light variant that the fixture sets before each test.
 */
#include "client/ui/ui_icons.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/client/ui/ui_fixture.h"

namespace tandril {
namespace {

using toolkit::Rgb;

class Icons : public KitTest {};

TEST_F(Icons, TintedIconsAreBuiltOnceAndCachedByColourValue) {
  auto a = lineRes("check", "zephra.accentFg");
  EXPECT_EQ(a->name, "check#2C44C4.svg");
  EXPECT_EQ(lineRes("check", "zephra.accentFg"), a);  // the identical resource
  // No quoted C may be left in the SVG: the stroke attribute carries the hex value instead.
  EXPECT_EQ(a->content.find("\"C\""), std::string::npos);
  EXPECT_NE(a->content.find("stroke=\"#2C44C4\""), std::string::npos);
  EXPECT_EQ(a->content.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">", 0), 0u);
  // Two colour names with the same value share an entry; another variant is another entry.
  EXPECT_EQ(lineRes("check", "zephra.accent"), lineRes("check", "focus"));
  // The variant is shared toolkit state. It goes back to light below because the next lookup
  // expects the light text colour #171A26.
  toolkit::SetVariant(toolkit::kVariantDark);
  EXPECT_EQ(lineRes("check", "zephra.accentFg")->name, "check#C4CFFF.svg");
  toolkit::SetVariant(toolkit::kVariantLight);

  auto none = lineRes("no-such-icon", "zephra.text");
  EXPECT_EQ(none->name, "no-such-icon#171A26.svg");
  EXPECT_EQ(none->content,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\"></svg>");
  EXPECT_EQ(lineIcons().size(), 18u);
}

TEST_F(Icons, ConcurrentCallersGetTheSameResource) {
  std::vector<toolkit::ResourcePtr> got(8);
  std::vector<std::thread> ts;
  // Each thread writes only its own slot of a vector that never grows, so the results need no
  // lock; they are read after the joins.
  for (size_t i = 0; i < got.size(); i++) ts.emplace_back([&, i] { got[i] = lineRes("sync", "zephra.warn"); });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST_F(Icons, IconsAreDrawnInTheirColour) {
  // Every icon draws something, and only in its tint.
  for (auto& [name, frag] : lineIcons()) {
    auto icon = lineIcon(name, "zephra.err", 48);
    auto img = Pixels(icon, {48, 48});
    int inked = 0;
    for (int y = 0; y < 48; y++)
      for (int x = 0; x < 48; x++) {
        toolkit::Color c = PixelAt(img, x, y);
        if (c == toolkit::kWhite) continue;
        inked++;
        // Blends of the tint #D9443A over white keep red the strongest channel.
        ASSERT_GE(c.r, c.g) << name;
        ASSERT_GE(c.r, c.b) << name;
      }
    EXPECT_GT(inked, 40) << name;
  }
  // White at alpha 41 premultiplies to 255 × 41 / 255 = 41, which is 0x29 in each channel.
  EXPECT_EQ(hexOf(Rgb(0xFFFFFF, 41)), "#292929");  // premultiplied, alpha dropped
}

TEST_F(Icons, FileBadges) {
  struct Case {
    const char* file;
    const char* label;
    uint32_t bg, fg;
  };
  const Case cases[] = {
      {"Report.final.docx", "DOC", 0xE4ECFB, 0x1F4FB0},
      {"archive.tar.gz", "GZ", 0xECE6F8, 0x5B3DA8},
      {"notes", "FILE", 0xF1F2F6, 0x4A5168},
      {"my.folder/notes", "FILE", 0xF1F2F6, 0x4A5168},
      {"C:\\dir.x\\notes", "FILE", 0xF1F2F6, 0x4A5168},
      {"trailing.", "FILE", 0xF1F2F6, 0x4A5168},
      {"song.Flac", "FLAC", 0xFCE7C2, 0x7A4A00},
      {"data.json", "JSON", 0xF1F2F6, 0x4A5168},
      {".gitignore", "GITI", 0xF1F2F6, 0x4A5168},
      {"readme.markdown", "MARK", 0xF1F2F6, 0x4A5168},
      {"table.numbers", "XLS", 0xE3F3EA, 0x0B7A4B},
      {"talk.key", "PPT", 0xFBE3DD, 0xA8381F},
      {"scan.PDF", "PDF", 0xFBE9D7, 0x8A4B00},
      {"photo.heic", "HEIC", 0xEEF1FE, 0x2C44C4},
      {"文件.照片格式", "照片格式", 0xF1F2F6, 0x4A5168},
  };
  for (auto& c : cases) {
    Badge b = fileBadge(c.file);
    EXPECT_EQ(b.label, c.label) << c.file;
    EXPECT_EQ(b.bg, Rgb(c.bg)) << c.file;
    EXPECT_EQ(b.fg, Rgb(c.fg)) << c.file;
  }
}

TEST_F(Icons, StackAndCenterLayoutsAndBlocks) {
  auto a = toolkit::NewRectangle(toolkit::kWhite), b = toolkit::NewRectangle(toolkit::kWhite);
  a->SetMinSize({10, 40});
  b->SetMinSize({30, 5});
  b->Hide();
  auto stack = newStack({a, b});
  // The minimum is the larger child on each axis: max(10, 30) by max(40, 5).
  EXPECT_EQ(stack->MinSize(), (toolkit::Size{30, 40}));  // hidden children count
  stack->Resize({50, 60});
  EXPECT_EQ(b->GetSize(), (toolkit::Size{50, 60}));

  auto c = toolkit::NewContainer(std::make_shared<centerLayout>(), {a});
  // Centring gives (6 - 10) / 2 = -2 across and (100 - 40) / 2 = 30 down.
  c->Resize({6, 100});  // smaller than the child: it sticks out
  EXPECT_EQ(a->GetSize(), (toolkit::Size{10, 40}));
  EXPECT_EQ(a->Pos(), (toolkit::Position{-2, 30}));

  auto block = typeBlock("x.zip", 36, 36, 8);
  EXPECT_EQ(block->MinSize(), (toolkit::Size{36, 36}));
  auto img = Pixels(block, {36, 36});
  EXPECT_EQ(PixelAt(img, 4, 18), Rgb(0xECE6F8));
}

}  // namespace
}  // namespace tandril
