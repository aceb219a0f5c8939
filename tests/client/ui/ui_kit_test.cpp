/*
 * Drives the small widgets the way a user would and checks both the callbacks and the looks.
 * Segmented controls, toggles, clickable areas and flat buttons are placed on a canvas, get taps
 * or pointer moves, and are then read back through their fill, label and position fields. Static
 * helpers are checked by their minimum sizes and colours. The final test joins many of the pieces
 * into one card, renders it to a file and samples pixels at positions the layout reports.
 */
#include "client/ui/ui_kit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/ui/ui_icons.h"
#include "client/ui/ui_layout.h"
#include "tests/client/ui/ui_fixture.h"
#include "toolkit/layouts.h"
#include "toolkit/text.h"

namespace tandril {
namespace {

using toolkit::Rgb;
using toolkit::Size;

class Kit : public KitTest {};

segStyle Style(float fontSize = 12) {
  return segStyle{"zephra.track", "zephra.card", "zephra.text", "zephra.text3", 10, 8, fontSize};
}

TEST_F(Kit, SegmentedPicksTheTappedSegment) {
  std::vector<int> changes;
  // Three segments share the 300 units set below, about 100 each, so x = 150 lies in segment 1 and
  // x = 299 in segment 2.
  auto seg = newSegmentedStyled({"发射端", "接收端", "双端"}, 0, [&](int i) { changes.push_back(i); }, Style());
  Shown s(toolkit::NewWithoutLayout({seg}), {400, 100});
  seg->Resize({300, 30});
  struct Tap {
    float x;
    int want;
  };
  for (Tap t : {Tap{150, 1}, Tap{150, 1}, Tap{299, 2}, Tap{1, 0}}) {
    s.TapAt(seg, t.x, 15);
    EXPECT_EQ(seg->Selected(), t.want) << t.x;
  }
  EXPECT_EQ(changes, (std::vector<int>{1, 2, 0}));  // the second tap on 1 called nothing
  // Taps beyond the ends clamp.
  seg->Tapped({{-5, 10}, {}});
  // These taps go straight to the widget, without the canvas finding the target. At x = -5 the
  // choice stays 0 and nothing is reported; x = 900 moves it from 0 to 2 and adds the fourth entry
  // to changes.
  EXPECT_EQ(seg->Selected(), 0);
  seg->Tapped({{900, 10}, {}});
  EXPECT_EQ(seg->Selected(), 2);
  seg->SetSelected(1);
  // SetSelected changes the choice and the colours but does not call back, so the list still ends
  // with the tap on 2.
  EXPECT_EQ(changes, (std::vector<int>{1, 2, 0, 2}));
  EXPECT_EQ(seg->bgs[1]->fill, Rgb(0xFFFFFF));
  EXPECT_EQ(seg->labels[1]->color, Rgb(0x171A26));
  EXPECT_EQ(seg->labels[0]->color, Rgb(0x6B7390));
  EXPECT_EQ(seg->Cursor(), toolkit::CursorShape::kPointer);

  // With no segments there is nothing to choose: layout and a tap must both work without a segment
  // width to divide by, and the callback count stays at 4.
  auto empty = newSegmentedStyled({}, 0, [&](int i) { changes.push_back(i); }, Style(0));
  Shown e(toolkit::NewWithoutLayout({empty}), {100, 100});
  empty->Resize({80, 30});
  empty->Tapped({{10, 10}, {}});
  EXPECT_EQ(changes.size(), 4u);
}

TEST_F(Kit, ToggleFlipsOnTapsOnly) {
  std::vector<bool> changes;
  auto t = newToggle(false, [&](bool on) { changes.push_back(on); });
  t->SetOn(true);  // before the renderer: only stored
  Shown s(toolkit::NewGridWrap({100, 60}, {t}), {100, 60});
  EXPECT_EQ(t->MinSize(), (Size{40, 24}));
  EXPECT_EQ(t->track->GetSize(), (Size{40, 24}));  // a larger cell changes nothing
  EXPECT_EQ(t->track->fill, Rgb(0x3F5BE8));
  // The knob stands at x = 19 when on and x = 3 when off, a travel of 16 units; y stays 3.
  EXPECT_EQ(t->knob->Pos(), (toolkit::Position{19, 3}));
  s.TapAt(t, 10, 10);
  EXPECT_FALSE(t->On());
  EXPECT_EQ(t->track->fill, Rgb(0xC9CDD8));
  EXPECT_EQ(t->knob->Pos(), (toolkit::Position{3, 3}));
  t->SetOn(true);
  s.TapAt(t, 10, 10);
  // Both taps found the toggle on and turned it off. The two SetOn calls reported nothing, which
  // lets a program set the state without hearing its own change.
  EXPECT_EQ(changes, (std::vector<bool>{false, false}));
  // The track is drawn at the cell's top-left corner.
  auto img = Pixels(toolkit::NewGridWrap({100, 60}, {t}), {100, 60});
  EXPECT_EQ(PixelAt(img, 2, 12), Rgb(0xC9CDD8));
  // x = 60 is inside the 100-wide cell but past the 40-wide track, so the background shows.
  EXPECT_EQ(PixelAt(img, 60, 12), toolkit::kWhite);
}

TEST_F(Kit, ClickableHighlightsAndTapsUnlessDisabled) {
  int taps = 0;
  auto c = newClickable(txtBody("查看全部"), [&] { taps++; });
  Shown s(toolkit::NewVBox({c}), {200, 100});
  s.canvas.MouseMoved({5, 5});
  EXPECT_EQ(c->hover->fill, Rgb(0x171A26, 20));
  EXPECT_EQ(s.canvas.Cursor(), toolkit::CursorShape::kPointer);
  s.canvas.Tap({5, 5});
  EXPECT_EQ(taps, 1);
  // The field is written directly, with nothing told to redraw, so the highlight from the earlier
  // move is still there for the next move to clear.
  c->disabled = true;
  s.canvas.MouseMoved({150, 90});  // out: cleared even though disabled
  EXPECT_EQ(c->hover->fill, toolkit::kTransparent);
  // The pointer enters afresh while disabled: no highlight, the default cursor, and the tap below
  // leaves the count at 1.
  s.canvas.MouseMoved({5, 5});
  EXPECT_EQ(c->hover->fill, toolkit::kTransparent);
  EXPECT_EQ(s.canvas.Cursor(), toolkit::CursorShape::kDefault);
  s.canvas.Tap({5, 5});
  EXPECT_EQ(taps, 1);
}

TEST_F(Kit, FlatButtonLooksAndDisabledState) {
  int taps = 0;
  auto b = primaryFlat("开始同步", [&] { taps++; });
  Shown s(toolkit::NewVBox({b}), {200, 100});
  toolkit::TextStyle bold;
  bold.bold = true;
  // The width is the bold 12-point text plus 24 units of padding. An empty label leaves just the
  // padding, as the 24 × 30 check further down shows.
  EXPECT_EQ(b->MinSize(), (Size{toolkit::MeasureText("开始同步", 12, bold).w + 24, 30}));
  EXPECT_EQ(b->bg->fill, Rgb(0x1B2559));
  EXPECT_EQ(b->label->color, Rgb(0xFFFFFF));
  s.canvas.MouseMoved({5, 5});
  EXPECT_EQ(b->hover->fill, Rgb(0x171A26, 20));
  s.canvas.Tap({5, 5});
  EXPECT_EQ(taps, 1);

  b->SetDisabled(true);
  EXPECT_EQ(b->label->color, Rgb(0x6B7390));  // "zephra.text3" without disFg
  EXPECT_EQ(b->bg->fill, Rgb(0x1B2559));      // the face stays without disBg
  EXPECT_EQ(b->Cursor(), toolkit::CursorShape::kDefault);
  // Moving out and back in makes the disabled button receive a new enter, rather than a move
  // within an area already entered.
  s.canvas.MouseMoved({150, 90});
  s.canvas.MouseMoved({5, 5});
  EXPECT_EQ(b->hover->fill, toolkit::kTransparent);
  s.canvas.Tap({5, 5});
  EXPECT_EQ(taps, 1);
  b->disBg = "zephra.track";
  b->disFg = "zephra.muted";
  // The button is already disabled, yet this call must apply the two colours just set. Returning
  // early on an unchanged value would leave the old face in place.
  b->SetDisabled(true);
  EXPECT_EQ(b->bg->fill, Rgb(0xF1F2F6));
  EXPECT_EQ(b->label->color, Rgb(0xC9CDD8));

  auto empty = secondaryFlat("", nullptr);
  EXPECT_EQ(empty->MinSize(), (Size{24, 30}));
  EXPECT_EQ(outlineFlat("x", nullptr)->MinSize().h, 32);
  auto sec = secondaryFlat("取消", nullptr);
  // The button goes on a canvas before its face and label are read; the minimum sizes above are
  // asked of buttons that were never shown.
  Shown s2(toolkit::NewVBox({sec}), {200, 100});
  EXPECT_EQ(sec->bg->stroke, Rgb(0xD5DAE5));
  EXPECT_EQ(sec->bg->stroke_width, 1);
  sec->SetText("关闭");
  EXPECT_EQ(sec->label->text, "关闭");
}

TEST_F(Kit, StaticPieces) {
  auto t = txtSub("hint");
  EXPECT_EQ(t->color, Rgb(0x6B7390));
  EXPECT_EQ(t->text_size, 11.5f);
  EXPECT_FALSE(t->style.bold);
  EXPECT_TRUE(txtTitle("x")->style.bold);
  EXPECT_EQ(txtTitle("x")->text_size, 15);

  auto content = toolkit::NewRectangle(toolkit::kTransparent);
  content->SetMinSize({100, 40});
  // The shadow frame adds 6 units on each side: 100 + 12 by 40 + 12.
  EXPECT_EQ(shadowCard(content)->MinSize(), (Size{112, 52}));
  EXPECT_EQ(card(content)->MinSize(), (Size{122, 62}));  // plus the padding of 5
  // The larger value wins on each axis: max(100, 20) by max(40, 300). By contrast, fixed below
  // reports 70 × 34 even though its content needs 100 × 40.
  EXPECT_EQ(minSize(content, 20, 300)->MinSize(), (Size{100, 300}));
  EXPECT_EQ(dot("zephra.ok", 6)->MinSize(), (Size{6, 6}));
  EXPECT_EQ(hline()->MinSize(), (Size{1, 1}));
  EXPECT_EQ(fixed(content, 70, 34)->MinSize(), (Size{70, 34}));
  EXPECT_EQ(iconBox(lineRes("mic", "zephra.accent"), "zephra.accentBg", "zephra.accent", 36)->MinSize(), (Size{36, 36}));
  // A logo box without an image still takes up its full 40 × 40.
  EXPECT_EQ(logoBox(nullptr, 40)->MinSize(), (Size{40, 40}));

  // A dot is a filled circle of its colour.
  auto img = Pixels(dot("zephra.err", 20), {20, 20});
  EXPECT_EQ(PixelAt(img, 10, 10), Rgb(0xD9443A));
  EXPECT_EQ(PixelAt(img, 0, 0), toolkit::kWhite);
  EXPECT_EQ(softShadow(20, 18, 6).color, Rgb(0x171A26, 20));
}

// The sample card: Chinese and English text, a toggle and a segmented control, rendered to
// PNG (kept in the build folder for a look) and checked for its parts.
TEST_F(Kit, SampleCardRendersToPNG) {
  auto seg = newSegmentedStyled({"发射端", "接收端", "双端"}, 2, nullptr,
                                segStyle{"zephra.track", "zephra.card", "zephra.text", "zephra.text3", 10, 8, 12});
  auto sw = newToggle(true, nullptr);
  auto title = hrow(8, 1, {lineIcon("device", "zephra.accent", 18), txtTitle("本机 Tandril-PC"), withStatusDot(dot("zephra.ok", 8), "zephra.ok")});
  auto row = hrow(10, 0, {vgap(2, {txtBold("图片先压缩再发 Compress images"), txtSub("截图和 PNG/JPG 不管多大都压")}), sw});
  auto files = hrow(8, 1, {typeBlock("报告.docx", 36, 36, 8), vgap(2, {txtBody("报告.docx"), txtSub("1.2 MB · 已送到 2 / 3 台")}), primaryFlat("补发", nullptr)});
  auto body = vgap(12, {title, seg, hline(), row, hline(), files,
                        wrapped("收到的电脑现在按 Ctrl+V 就能粘贴，没送到的可以在主窗口点「补发」。", "zephra.text2", false, 330, 12)});
  auto root = newStack({toolkit::NewRectangle(cc("zephra.bg")), inset(shadowCard(inset(body, 12)), 14)});
  // The width is chosen and the height is taken from the finished content, so the picture grows
  // with the text.
  Size size{380, root->MinSize().h};
  auto path = std::filesystem::current_path() / "sample_card.png";
  ASSERT_TRUE(toolkit::RenderToPNG(root, size, 2, path.string()));
  EXPECT_GT(std::filesystem::file_size(path), 10000u);

  // This second render is at scale 1, where one layout unit is one pixel, so positions can index
  // the image directly. It also lays the tree out at this size before the positions are read.
  auto img = Pixels(root, size);
  // The toggle is on: its track shows the accent colour at its centre.
  toolkit::Position tp = sw->AbsolutePos();
  // An offset of 10 stays left of the knob, which starts at 19 when on, so the sample hits the
  // track.
  EXPECT_EQ(PixelAt(img, int(tp.x + 10), int(tp.y + 12)), Rgb(0x3F5BE8));
  // The selected segment's face is the card colour over the track.
  toolkit::Position bp = seg->bgs[2]->AbsolutePos();
  // Four units in from the left edge at mid height, the sample avoids the segment's text.
  EXPECT_EQ(PixelAt(img, int(bp.x + 4), int(bp.y + seg->bgs[2]->GetSize().h / 2)), Rgb(0xFFFFFF));
  toolkit::Position b0 = seg->bgs[0]->AbsolutePos();
  EXPECT_EQ(PixelAt(img, int(b0.x + 4), int(b0.y + seg->bgs[0]->GetSize().h / 2)), Rgb(0xF1F2F6));
  // The page background shows around the card.
  EXPECT_EQ(PixelAt(img, 2, 2), Rgb(0xEDEFF5));
}

}  // namespace
}  // namespace tandril
