/*
 * Checks the layout helpers by resizing small trees and comparing exact positions and sizes, then
 * checks the text helpers that shorten, wrap and flatten strings. The pure text functions take a
 * measuring function, so most of their tests use a simple width count in place of a font. Fitted
 * and wrapped text objects use the toolkit's real measurements, and their expectations are
 * therefore written relative to those.
 */
#include "client/ui/ui_layout.h"

#include <gtest/gtest.h>

#include "base/utf.h"
#include "tests/client/ui/ui_fixture.h"
#include "toolkit/text.h"

namespace tandril {
namespace {

using toolkit::Position;

// Makes an invisible child with a known minimum size. A hidden one lets a test see whether a
// layout counts it.
std::shared_ptr<toolkit::Rectangle> Box(float w, float h, bool visible = true) {
  auto r = toolkit::NewRectangle(toolkit::kTransparent);
  r->SetMinSize({w, h});
  if (!visible) r->Hide();
  return r;
}

class Layouts : public KitTest {};

TEST_F(Layouts, Columns) {
  auto a = Box(40, 20), hidden = Box(90, 30, false), c = Box(10, 10);
  auto v = vgap(8, {a, hidden, c});
  // Height is 20 + 8 + 10 = 38 and width max(40, 10). The hidden child adds neither its size nor a
  // second gap.
  EXPECT_EQ(v->MinSize(), (Size{40, 38}));
  v->Resize({100, 200});
  EXPECT_EQ(c->Pos(), (Position{0, 28}));
  // Children take the full width but keep their minimum height, so the rest of the 200 stays
  // empty.
  EXPECT_EQ(c->GetSize(), (Size{100, 10}));
  EXPECT_EQ(vgap(8, {a})->MinSize(), (Size{40, 20}));
  EXPECT_EQ(vgap(8, {})->MinSize(), (Size{0, 0}));

  // The last visible child of vfill takes the rest, never less than its minimum.
  auto f = vfill(6, {a, c, hidden});
  // c starts at 20 + 6 = 26 and gets 200 - 26 = 174. The hidden child stands last in the list but
  // is passed over.
  f->Resize({100, 200});
  EXPECT_EQ(c->Pos(), (Position{0, 26}));
  EXPECT_EQ(c->GetSize(), (Size{100, 174}));
  // Only 30 - 26 = 4 units are left, so c keeps its 10 and sticks out at the bottom.
  f->Resize({100, 30});
  EXPECT_EQ(c->GetSize(), (Size{100, 10}));
}

TEST_F(Layouts, RowsAndGrowth) {
  struct Case {
    // Index of the child that takes the spare width; -1 means none.
    int grow;
    float width;
    std::vector<Position> pos;
    std::vector<Size> sizes;
  };
  // Children 30×10, 20×20 and a hidden 50×50; gap 4; row minimum 54 × 20.
  const Case cases[] = {
      {-1, 100, {{0, 5}, {34, 0}}, {{30, 10}, {20, 20}}},
      {0, 100, {{0, 0}, {80, 0}}, {{76, 20}, {20, 20}}},
      {1, 100, {{0, 5}, {34, 0}}, {{30, 10}, {66, 20}}},
      {2, 100, {{0, 5}, {34, 0}}, {{30, 10}, {20, 20}}},  // a hidden grow child: nobody grows
      {0, 40, {{0, 0}, {34, 0}}, {{30, 20}, {20, 20}}},   // too narrow: the grow child keeps its minimum
  };
  // Growing child 0 in 100 units gives 100 - 20 - 4 = 76, which puts the next child at 80. The
  // growing child also takes the full height, while the others keep theirs and are centred: (20 -
  // 10) / 2 = 5. At width 40 just 16 would be left, so child 0 keeps 30 and the row runs past its
  // end.
  for (auto& c : cases) {
    auto a = Box(30, 10), b = Box(20, 20), h = Box(50, 50, false);
    auto row = hrow(4, c.grow, {a, b, h});
    EXPECT_EQ(row->MinSize(), (Size{54, 20}));
    row->Resize({c.width, 20});
    EXPECT_EQ(a->Pos(), c.pos[0]) << c.grow;
    EXPECT_EQ(b->Pos(), c.pos[1]) << c.grow;
    EXPECT_EQ(a->GetSize(), c.sizes[0]) << c.grow;
    EXPECT_EQ(b->GetSize(), c.sizes[1]) << c.grow;
  }
}

TEST_F(Layouts, InsetHugAndDotCorner) {
  auto a = Box(10, 10), hidden = Box(80, 5, false);
  // The sides go top, right, bottom, left. The minimum is 10 + 2 + 4 by 10 + 1 + 3; the hidden
  // child's 80 is left out.
  auto in = insets(a, 1, 2, 3, 4);
  in->Add(hidden);
  EXPECT_EQ(in->MinSize(), (Size{16, 14}));
  in->Resize({50, 50});
  EXPECT_EQ(hidden->Pos(), (Position{4, 1}));  // hidden children are placed too
  // 50 - 2 - 4 = 44 across and 50 - 1 - 3 = 46 down.
  EXPECT_EQ(hidden->GetSize(), (Size{44, 46}));

  auto inner = Box(10, 120);
  auto hug = newBox(std::make_shared<hugLayout>(inner, 12), {inner});
  // The box asks for no room itself. It gives the child its minimum height plus 12, here 132, or
  // the height at hand when that is less.
  EXPECT_EQ(hug->MinSize(), (Size{0, 0}));
  hug->Resize({200, 300});
  EXPECT_EQ(inner->GetSize(), (Size{200, 132}));
  hug->Resize({200, 100});
  EXPECT_EQ(inner->GetSize(), (Size{200, 100}));

  auto avatar = Box(36, 36);
  auto withDot = withStatusDot(avatar, "zephra.ok");
  EXPECT_EQ(withDot->MinSize(), (Size{36, 36}));
  withDot->Resize({36, 36});
  auto dotObj = withDot->Objects()[1];
  // The 10-unit dot ends at 39, 3 units beyond the avatar's corner, without enlarging the minimum
  // size.
  EXPECT_EQ(dotObj->Pos(), (Position{29, 29}));
  EXPECT_EQ(dotObj->GetSize(), (Size{10, 10}));
  EXPECT_EQ(avatar->GetSize(), (Size{36, 36}));
}

// Each code point 1 wide, Han characters and full-width marks 2 wide.
float Width(std::string_view s) {
  float w = 0;
  while (!s.empty()) {
    auto d = base::DecodeRune(s);
    // The ellipsis U+2026 is below this bound and counts 1; the full-width comma U+FF0C counts 2.
    w += d.rune >= 0x2E80 ? 2 : 1;
    s.remove_prefix(d.size);
  }
  return w;
}

TEST_F(Layouts, Ellipsize) {
  struct Case {
    const char* in;
    float max;
    const char* want;
  };
  // The ellipsis needs room too: 8 units hold 7 letters and the mark, and 7 units hold three Han
  // characters and the mark. When even the mark is too wide it is returned alone.
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello world", 8, "hello w…"},
      {"hello world", 7, "hello…"},  // the blank before the cut goes
      {"剪贴板同步", 7, "剪贴板…"},
      {"abc", 0.5f, "…"},  // nothing fits
      {"", 0, ""},
  };
  for (auto& c : cases) {
    std::string got = ellipsize(c.in, Width, c.max);
    EXPECT_EQ(got, c.want) << c.in;
    if (got != c.in) {
      EXPECT_TRUE(Width(got) <= c.max || got == "…");
    }
  }
  // About log2(n) measurements besides the whole text.
  int calls = 0;
  std::string longText(1000, 'x');
  ellipsize(longText, [&](std::string_view s) { calls++; return Width(s); }, 100);
  // Halving 1000 characters takes about 10 steps, plus one call for the whole text. A search one
  // character at a time would go far past 12.
  EXPECT_LE(calls, 12);
}

TEST_F(Layouts, WrapLines) {
  struct Case {
    const char* in;
    float max;
    std::vector<std::string> want;
  };
  // In 8 units the four characters 同步完成 would fit, but the comma would then start the next line,
  // so 成 moves down with it. Of two blanks at a break, one disappears and the other opens the next
  // line. A final line break leaves an empty last line.
  const Case cases[] = {
      {"hello world", 8, {"hello", "world"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},  // a word longer than the width breaks inside
      {"a\n\nb", 5, {"a", "", "b"}},
      {"a\n", 5, {"a", ""}},
      {"同步完成，请查看。", 8, {"同步完", "成，请查", "看。"}},  // "，" and "。" never start a line
      {"中国，", 4, {"中", "国，"}},
      {"W", 0, {"W"}},  // the first code point is always taken
      {"go  on", 3, {"go", " on"}},
  };
  for (auto& c : cases) EXPECT_EQ(wrapLines(c.in, Width, c.max), c.want) << c.in;
  // No line is wider than the limit unless it is one code point.
  for (auto& line : wrapLines("那些标点：逗号，句号。问号？都在 the end of words, sure.", Width, 9))
    EXPECT_TRUE(Width(line) <= 9 || base::RuneCount(line) == 1) << line;
}

TEST_F(Layouts, FittedTextShortensAndFakesBoldForLargeHan) {
  auto f = newFit("同步到所有设备 and more", "zephra.text", false, 13);
  f->Resize({60, 20});
  EXPECT_NE(f->t->text, f->full);
  // The ellipsis is three bytes in UTF-8, hence the last three bytes.
  EXPECT_EQ(f->t->text.substr(f->t->text.size() - 3), "…");
  EXPECT_LE(toolkit::MeasureText(f->t->text, 13, {}).w, 60);
  EXPECT_EQ(f->MinSize().w, 24);  // maxW 0
  // The height comes from a fixed sample with Han and Latin letters, so rows are equally high
  // whatever text they hold.
  EXPECT_EQ(f->MinSize().h, toolkit::MeasureText("国Ag", 13, {}).h);
  f->maxW = 40;
  EXPECT_EQ(f->MinSize().w, 40);
  // The minimum width is the smaller of maxW and the text's own width plus 1; with maxW at 0 it
  // was 24.
  f->maxW = 1000;
  EXPECT_EQ(f->MinSize().w, toolkit::MeasureText(f->full, 13, {}).w + 1);

  auto heavy = newFit("接收端", "zephra.text", true, 18);
  // Bold Han text at size 18 is thickened by a second copy half a unit to the right. The three
  // checks at the end each miss one condition: size, script or bold.
  ASSERT_TRUE(heavy->heavy);
  heavy->Resize({100, 30});
  EXPECT_EQ(heavy->Children().size(), 2u);
  EXPECT_EQ(heavy->heavy->Pos(), (Position{0.5f, 0}));
  EXPECT_FALSE(newFit("接收端", "zephra.text", true, 17.5f)->heavy);
  EXPECT_FALSE(newFit("Receiver", "zephra.text", true, 20)->heavy);
  EXPECT_FALSE(newFit("接收端", "zephra.text", false, 20)->heavy);
}

// A file name with line breaks or control characters draws on one line, each shown by one mark.
TEST_F(Layouts, FittedTextIsOneLine) {
  struct Case {
    std::string in, want;
  };
  // Line breaks of whatever kind, including U+0085, become ⏎ and other control characters become
  // ·. An ordinary · in the name passes through unchanged.
  const Case cases[] = {
      {"a\nb.txt", "a⏎b.txt"},
      {"a\r\nb", "a⏎b"},  // CR LF is one break
      {"a\r\rb", "a⏎⏎b"},
      {"x\v\fy", "x⏎⏎y"},
      {"p\u2028q\u2029r\u0085s", "p⏎q⏎r⏎s"},
      {std::string("t\tu\x01v\x7f") + "w\u009b", "t·u·v·w·"},
      {"报告\n最终版.pdf", "报告⏎最终版.pdf"},
      {"plain · name", "plain · name"},
      {"", ""},
  };
  // PrintToString escapes the control characters, so a failure message stays readable.
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.want) << ::testing::PrintToString(c.in);

  const float line = toolkit::MeasureText("国Ag", 13, {}).h;
  auto f = newFit("first line\nsecond line.txt", "zephra.text", false, 13);
  f->Resize({400, line});
  EXPECT_EQ(f->t->text, "first line⏎second line.txt");
  // A text that still held a line break would measure taller than the single-line sample.
  EXPECT_EQ(toolkit::MeasureText(f->t->text, 13, {}).h, line);
  // Cut short, it is still one line.
  f->Resize({80, line});
  EXPECT_EQ(f->t->text.find('\n'), std::string::npos);
  EXPECT_EQ(toolkit::MeasureText(f->t->text, 13, {}).h, line);
}

TEST_F(Layouts, WrappedBlock) {
  auto w = wrapped("one two three four", "zephra.text3", false, 60, 13);
  ASSERT_GE(w->Objects().size(), 2u);
  float lh = toolkit::MeasureText("one", 13, {}).h;
  // The lines are stacked with 1 unit between them: three lines give 3 × lh + 2.
  EXPECT_EQ(w->MinSize().h, lh * float(w->Objects().size()) + float(w->Objects().size() - 1));
  for (auto& o : w->Objects()) EXPECT_LE(o->MinSize().w, 60);
}

}  // namespace
}  // namespace tandril
