/*
 * Feeds pointer, key and text events into a Canvas and checks which widget receives them. Probe
 * implements several input interfaces and writes a log entry for most events, so a test reads the
 * routing back from the logs. Fixture arranges three probes with known positions and lays them out
 * before any event, because hit testing needs their final places. The last test leaves input aside
 * and checks that a refresh dirties one canvas and not another.
 */
#include "toolkit/canvas.h"

#include <gtest/gtest.h>

#include "toolkit/layouts.h"
#include "toolkit/widgets.h"

namespace toolkit {
namespace {

// Records what reaches it.
class Probe : public Widget, public Tappable, public Hoverable, public Cursorable, public Focusable {
 public:
  explicit Probe(Size min) : min_(min) {}
  std::vector<std::string> log;
  // In the widget's own coordinates, not the canvas's.
  Position last_tap;
  void Tapped(const PointEvent& e) override {
    last_tap = e.pos;
    log.push_back("tap");
  }
  void MouseIn(const MouseEvent&) override { log.push_back("in"); }
  void MouseMoved(const MouseEvent&) override { log.push_back("move"); }
  void MouseOut() override { log.push_back("out"); }
  CursorShape Cursor() const override { return CursorShape::kPointer; }
  void FocusGained() override { log.push_back("focus"); }
  void FocusLost() override { log.push_back("blur"); }
  // The cast to char keeps one byte, enough for the ASCII text typed here.
  void TypedRune(char32_t r) override { log.push_back(std::string("rune:") + char(r)); }
  void TypedKey(const KeyEvent& e) override { log.push_back("key:" + e.name); }
  // A transparent rectangle carries the minimum size, so layouts give the probe its room.
  std::unique_ptr<WidgetRenderer> CreateRenderer() override {
    auto r = NewRectangle(kTransparent);
    r->SetMinSize(min_);
    return std::make_unique<SimpleRenderer>(r);
  }

 private:
  Size min_;
};

struct Fixture {
  Canvas canvas;
  std::shared_ptr<Probe> a = std::make_shared<Probe>(Size{100, 50});
  std::shared_ptr<Probe> inner = std::make_shared<Probe>(Size{20, 20});
  std::shared_ptr<Probe> b = std::make_shared<Probe>(Size{100, 50});
  // With a canvas 100 wide, a covers y 0 to 50, and b follows after the gap of 4, from y 54 to
  // 104.
  Fixture() {
    // a is a stack holding `inner` at its centre; b lies below a.
    auto stack = NewStack({a, NewCenter({inner})});
    canvas.SetContent(NewContainer(std::make_shared<VBoxLayout>(), {stack, b}));
    canvas.Resize({100, 200});
    canvas.LayoutAll();
  }
};

TEST(CanvasInput, TapReachesTheDeepestTappableWithItsLocalPoint) {
  Fixture f;
  f.canvas.Tap({52, 27});  // inside `inner` (40..60, 15..35)
  EXPECT_EQ(f.inner->log.back(), "tap");
  // The local point is the canvas point less the corner of inner: 52 - 40 and 27 - 15 give 12 and
  // 12.
  EXPECT_EQ(f.inner->last_tap, (Position{12, 12}));
  // The deepest target takes the tap alone; it is not passed on to the probe beneath.
  EXPECT_TRUE(std::find(f.a->log.begin(), f.a->log.end(), "tap") == f.a->log.end());
  f.canvas.Tap({5, 5});
  EXPECT_EQ(f.a->log.back(), "tap");
  EXPECT_EQ(f.a->last_tap, (Position{5, 5}));
  f.canvas.Tap({5, 60});
  EXPECT_EQ(f.b->log.back(), "tap");
  EXPECT_EQ(f.b->last_tap, (Position{5, 6}));  // b starts at 50 + padding 4
}

TEST(CanvasInput, PressAndReleaseOnDifferentTargetsIsNoTap) {
  Fixture f;
  // The press lands on a and the release on b, so neither has a complete tap.
  f.canvas.MouseDown({5, 5});
  f.canvas.MouseUp({5, 60});
  for (auto* p : {f.a.get(), f.b.get()})
    EXPECT_TRUE(std::find(p->log.begin(), p->log.end(), "tap") == p->log.end());
}

TEST(CanvasInput, HoverInMoveOutAndCursor) {
  Fixture f;
  f.canvas.MouseMoved({5, 5});
  f.canvas.MouseMoved({6, 6});
  // The first move over a widget counts as entering it and gives no move entry of its own.
  EXPECT_EQ(f.a->log, (std::vector<std::string>{"in", "move"}));
  EXPECT_EQ(f.canvas.Cursor(), CursorShape::kPointer);
  f.canvas.MouseMoved({5, 60});
  EXPECT_EQ(f.a->log.back(), "out");
  EXPECT_EQ(f.b->log.back(), "in");
  // Leaving the canvas must end the hover too, otherwise b would stay hovered with its pointer
  // cursor.
  f.canvas.MouseLeft();
  EXPECT_EQ(f.b->log.back(), "out");
  EXPECT_EQ(f.canvas.Cursor(), CursorShape::kDefault);
}

TEST(CanvasInput, FocusKeysAndHandlers) {
  Fixture f;
  std::vector<std::string> downs, ups;
  f.canvas.SetOnKeyDown([&](const KeyEvent& e) { downs.push_back(e.name); });
  f.canvas.SetOnKeyUp([&](const KeyEvent& e) { ups.push_back(e.name); });
  f.canvas.Tap({5, 60});
  EXPECT_EQ(f.canvas.Focused(), f.b);
  f.canvas.KeyDown({"A", kModControl});
  f.canvas.TypeText("x");
  f.canvas.KeyUp({"A", 0});
  EXPECT_EQ(f.b->log.back(), "rune:x");
  EXPECT_NE(std::find(f.b->log.begin(), f.b->log.end(), "key:A"), f.b->log.end());
  // Tab moves the focus along the tree; the window's handlers see every key.
  f.canvas.KeyDown({"Tab", 0});
  // Tree order is a, inner, b. As b is the last, Tab wraps round to the first.
  EXPECT_EQ(f.canvas.Focused(), f.a);
  EXPECT_EQ(f.b->log.back(), "blur");
  // With nothing focused, the key still reaches the canvas's own handler, as the third entry in
  // downs shows.
  f.canvas.Unfocus();
  f.canvas.KeyDown({"LeftShift", 0});
  EXPECT_EQ(downs, (std::vector<std::string>{"A", "Tab", "LeftShift"}));
  EXPECT_EQ(ups, (std::vector<std::string>{"A"}));
}

TEST(CanvasInput, SecondaryTapsReachTheirOwnTarget) {
  // Adds the secondary interface to a Probe, so both kinds of tap can be told apart on one widget:
  // the counter for secondary, the log for primary.
  struct Right : Probe, SecondaryTappable {
    using Probe::Probe;
    int right = 0;
    void TappedSecondary(const PointEvent&) override { right++; }
  };
  Canvas c;
  auto r = std::make_shared<Right>(Size{50, 50});
  c.SetContent(NewStack({r}));
  c.Resize({50, 50});
  c.MouseDown({5, 5}, MouseButton::kSecondary);
  c.MouseUp({5, 5}, MouseButton::kSecondary);
  EXPECT_EQ(r->right, 1);
  EXPECT_TRUE(std::find(r->log.begin(), r->log.end(), "tap") == r->log.end());
  c.Tap({5, 5});
  EXPECT_EQ(r->right, 1);
  EXPECT_EQ(r->log.back(), "tap");
}

TEST(CanvasInput, TopOverlayTakesEveryEvent) {
  Fixture f;
  // The overlay takes the tap at {5, 5} even with a default Size as its minimum.
  auto over = std::make_shared<Probe>(Size{});
  f.canvas.AddOverlay(over);
  f.canvas.Tap({5, 5});
  EXPECT_EQ(over->log.back(), "tap");
  EXPECT_TRUE(std::find(f.a->log.begin(), f.a->log.end(), "tap") == f.a->log.end());
  f.canvas.RemoveOverlay(over);
  f.canvas.Tap({5, 5});
  EXPECT_EQ(f.a->log.back(), "tap");
}

TEST(CanvasInput, RefreshMarksOnlyTheOwningCanvasDirty) {
  Canvas one, two;
  auto r1 = NewRectangle(kWhite), r2 = NewRectangle(kWhite);
  one.SetContent(NewStack({r1}));
  two.SetContent(NewStack({r2}));
  // Both canvases are drawn first to clear their dirty marks; without this, two could be dirty for
  // reasons unrelated to r1.
  cairo_surface_destroy(one.RenderSurface());
  cairo_surface_destroy(two.RenderSurface());
  EXPECT_FALSE(one.Dirty());
  r1->fill = kTransparent;
  r1->Refresh();
  EXPECT_TRUE(one.Dirty());
  EXPECT_FALSE(two.Dirty());
}

}  // namespace
}  // namespace toolkit
