#include "toolkit/popup.h"

#include <gtest/gtest.h>

#include "toolkit/dialog.h"
#include "toolkit/entry.h"
#include "toolkit/layouts.h"

namespace toolkit {
namespace {

// A canvas whose content places its objects by hand.
struct Screen {
  Canvas canvas;
  ContainerPtr root = NewWithoutLayout({});
  explicit Screen(Size size = {400, 300}) {
    canvas.SetContent(root);
    canvas.Resize(size);
  }
  // An object at (x, y) of size (w, h) on the content.
  template <class T>
  std::shared_ptr<T> Place(std::shared_ptr<T> o, float x, float y, float w, float h) {
    root->Add(o);
    o->Move({x, y});
    o->Resize({w, h});
    return o;
  }
  std::shared_ptr<Rectangle> Anchor(float x, float y, float w = 30, float h = 30) {
    return Place(NewRectangle(kTransparent), x, y, w, h);
  }
  void TapCenter(const ObjectPtr& o) {
    Position p = o->AbsolutePos();
    canvas.Tap({p.x + o->GetSize().w / 2, p.y + o->GetSize().h / 2});
  }
};

std::shared_ptr<Rectangle> Block(Size min) {
  auto r = NewRectangle(kTransparent);
  r->SetMinSize(min);
  return r;
}

TEST(PopUp, OpensUnderTheAnchorRightAlignedAndStaysInsideTheCanvas) {
  struct Case {
    const char* name;
    Position anchor;
    Size content;
    Position want;
    Size want_size;
  };
  // Canvas 400 × 300, anchors 30 × 30, gap 2.
  const Case cases[] = {
      {"under, right edges lined up", {200, 50}, {160, 100}, {70, 82}, {160, 100}},
      {"pushed right at the left edge", {10, 50}, {160, 100}, {0, 82}, {160, 100}},
      {"above when there is no room below", {200, 250}, {160, 100}, {70, 148}, {160, 100}},
      {"no room either way: the bottom edge", {200, 100}, {160, 280}, {70, 20}, {160, 280}},
      {"bigger than the canvas: cut to it", {200, 50}, {500, 400}, {0, 0}, {400, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    auto anchor = s.Anchor(c.anchor.x, c.anchor.y);
    auto p = ShowPopUpUnder(Block(c.content), anchor);
    ASSERT_TRUE(p);
    EXPECT_EQ(s.canvas.TopOverlay(), p->Overlay());
    EXPECT_EQ(p->PanelPos(), c.want);
    EXPECT_EQ(p->PanelSize(), c.want_size);
    EXPECT_EQ(p->Content()->Pos(), c.want);
    p->Hide();
  }
}

TEST(PopUp, FollowsItsAnchorAndIsNotShownForAnAnchorOffTheCanvas) {
  Screen s;
  auto anchor = s.Anchor(200, 50);
  auto p = ShowPopUpUnder(Block({100, 50}), anchor, 4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PanelPos(), (Position{130, 84}));
  anchor->Move({300, 10});
  s.canvas.LayoutAll();
  EXPECT_EQ(p->PanelPos(), (Position{230, 44}));
  // The window shrinks: the panel moves in.
  s.canvas.Resize({250, 300});
  EXPECT_EQ(p->PanelPos(), (Position{150, 44}));
  p->Hide();

  auto loose = NewRectangle(kTransparent);
  EXPECT_FALSE(ShowPopUpUnder(Block({10, 10}), loose));
  Screen other;
  auto q = NewPopUp(Block({10, 10}), &other.canvas);
  EXPECT_FALSE(q->ShowUnder(anchor));  // the anchor is on another canvas
  EXPECT_FALSE(q->Shown());
  EXPECT_TRUE(other.canvas.Overlays().empty());
  EXPECT_TRUE(s.canvas.Overlays().empty());

  // ShowAt keeps the panel inside too.
  auto r = NewPopUp(Block({100, 50}), &s.canvas);
  r->ShowAt({200, 280});
  EXPECT_EQ(r->PanelPos(), (Position{150, 250}));
}

TEST(PopUp, ClosesOnAnOutsideTapOrEscapeWithoutReachingTheWindow) {
  Screen s;
  int under = 0, closed = 0;
  std::vector<std::string> keys;
  s.canvas.SetOnKeyDown([&](const KeyEvent& e) { keys.push_back(e.name); });
  auto button = s.Place(NewButton("under", [&] { under++; }), 10, 250, 80, 30);
  auto anchor = s.Anchor(200, 50);
  auto inner = NewButton("inner", nullptr);
  int inner_taps = 0;
  inner->on_tapped = [&] { inner_taps++; };
  auto content = NewContainer(std::make_shared<PaddedLayout>(), {inner});
  {
    auto p = ShowPopUpUnder(content, anchor);
    ASSERT_TRUE(p);
    p->SetOnClosed([&] { closed++; });
  }  // kept alive while shown

  // Inside the panel: its own widgets work and the pop-up stays; so does a tap on its padding.
  s.TapCenter(inner);
  s.canvas.Tap(content->AbsolutePos().Add({1, 1}));
  EXPECT_EQ(inner_taps, 1);
  EXPECT_EQ(closed, 0);
  ASSERT_EQ(s.canvas.Overlays().size(), 1u);
  // Keys other than Escape still reach the window's handler.
  s.canvas.KeyDown({"A"});
  // The outside tap only closes: the button under it does not see it.
  s.TapCenter(button);
  EXPECT_EQ(under, 0);
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(s.canvas.Overlays().empty());
  s.TapCenter(button);
  EXPECT_EQ(under, 1);

  auto p = ShowPopUpUnder(content, anchor);
  p->SetOnClosed([&] { closed++; });
  s.canvas.KeyDown({"Escape"});
  EXPECT_FALSE(p->Shown());
  EXPECT_EQ(closed, 2);
  p->Hide();  // closed already: no second report
  EXPECT_EQ(closed, 2);
  // With no pop-up, Escape goes to the handler as any key.
  s.canvas.KeyDown({"Escape"});
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "Escape"}));

  // A secondary click outside closes it too.
  p = ShowPopUpUnder(content, anchor);
  s.canvas.MouseDown({5, 5}, MouseButton::kSecondary);
  s.canvas.MouseUp({5, 5}, MouseButton::kSecondary);
  EXPECT_FALSE(p->Shown());
}

TEST(PopUp, OneLeftOpenGoesWithItsCanvas) {
  std::weak_ptr<PopUp> weak;
  std::weak_ptr<CanvasObject> content;
  {
    Screen s;
    auto anchor = s.Anchor(200, 50);
    auto c = Block({50, 50});
    content = c;
    weak = ShowPopUpUnder(c, anchor);
    EXPECT_FALSE(weak.expired());  // the canvas keeps it while shown
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(content.expired());
}

TEST(PopUp, DoesNotDimTheWindow) {
  Screen s({200, 200});
  s.Place(NewRectangle(Rgb(0x2060C0)), 0, 0, 200, 200);
  auto anchor = s.Anchor(150, 10);
  auto before = Pixmap::Adopt(s.canvas.RenderSurface())->ToRGBA();
  auto p = ShowPopUpUnder(Block({60, 40}), anchor);
  auto after = Pixmap::Adopt(s.canvas.RenderSurface())->ToRGBA();
  // Far from the panel (and its shadow) nothing changed.
  for (auto [x, y] : {std::pair{5, 190}, std::pair{20, 100}, std::pair{190, 190}})
    EXPECT_EQ(std::vector<uint8_t>(after.At(x, y), after.At(x, y) + 4),
              std::vector<uint8_t>(before.At(x, y), before.At(x, y) + 4))
        << x << "," << y;
  // The panel itself is drawn.
  Position c = p->PanelPos().Add({30, 20});
  EXPECT_NE(std::vector<uint8_t>(after.At(int(c.x), int(c.y)), after.At(int(c.x), int(c.y)) + 4),
            std::vector<uint8_t>(before.At(int(c.x), int(c.y)), before.At(int(c.x), int(c.y)) + 4));
}

// The menu rows of a pop-up, in order.
std::vector<std::shared_ptr<MenuRow>> Rows(const ObjectPtr& o) {
  std::vector<std::shared_ptr<MenuRow>> out;
  std::function<void(const ObjectPtr&)> walk = [&](const ObjectPtr& x) {
    if (auto r = std::dynamic_pointer_cast<MenuRow>(x)) out.push_back(r);
    for (auto& k : x->Children()) walk(k);
  };
  walk(o);
  return out;
}

// Whether some pixel of the rectangle is close to colour c.
bool HasInk(const RGBAImage& img, Position at, Size s, Color c) {
  for (int y = int(at.y); y < int(at.y + s.h); y++)
    for (int x = int(at.x); x < int(at.x + s.w); x++) {
      const uint8_t* p = img.At(x, y);
      if (std::abs(p[0] - c.r) < 40 && std::abs(p[1] - c.g) < 40 && std::abs(p[2] - c.b) < 40) return true;
    }
  return false;
}

TEST(Menu, RowsSeparatorsDangerAndChoosing) {
  Screen s;
  auto anchor = s.Anchor(300, 20);
  std::vector<std::string> ran;
  bool closed_before_action = false;
  auto rename = NewMenuItem("Rename…", [&] { ran.push_back("rename"); });
  auto sender = NewMenuItem("Make sender", [&] { ran.push_back("sender"); });
  sender->icon = ThemeIcon("computer");
  auto off = NewMenuItem("Voice", [&] { ran.push_back("off"); });
  off->disabled = true;
  auto remove = NewMenuItem("Remove from account…", [&] {
    closed_before_action = s.canvas.Overlays().empty();
    ran.push_back("remove");
  });
  remove->danger = true;
  auto items = NewMenu("", {rename, sender, off, NewMenuItemSeparator(), remove});
  auto p = ShowMenuUnder(items, anchor);
  ASSERT_TRUE(p);
  auto rows = Rows(p->Overlay());
  ASSERT_EQ(rows.size(), 4u);
  // Right edge on the anchor's, 2 below it; rows at least 160 × 32 inside an inset of 2.
  EXPECT_EQ(p->PanelPos().x + p->PanelSize().w, 330);
  EXPECT_EQ(p->PanelPos().y, 52);
  for (auto& r : rows) {
    EXPECT_GE(r->GetSize().w, 160);
    EXPECT_GE(r->GetSize().h, 32);
  }
  EXPECT_EQ(rows[0]->AbsolutePos().y, p->PanelPos().y + 2);
  EXPECT_EQ(rows[1]->AbsolutePos().y, rows[0]->AbsolutePos().y + rows[0]->GetSize().h);
  // The separator: a line with 4 above and below.
  float gap = rows[3]->AbsolutePos().y - (rows[2]->AbsolutePos().y + rows[2]->GetSize().h);
  EXPECT_EQ(gap, 8 + ThemeSize("separatorThickness"));

  // Only the danger row is drawn in the error colour.
  auto img = Pixmap::Adopt(s.canvas.RenderSurface())->ToRGBA();
  EXPECT_TRUE(HasInk(img, rows[3]->AbsolutePos(), rows[3]->GetSize(), ThemeColor("error")));
  EXPECT_FALSE(HasInk(img, rows[0]->AbsolutePos(), rows[0]->GetSize(), ThemeColor("error")));
  // The icon comes before the label; a row without one starts with its label.
  auto pieces = [](const std::shared_ptr<MenuRow>& r) {
    std::shared_ptr<Image> icon;
    std::shared_ptr<Text> text;
    for (auto& k : r->Children()) {
      if (auto i = std::dynamic_pointer_cast<Image>(k)) icon = i;
      if (auto t = std::dynamic_pointer_cast<Text>(k)) text = t;
    }
    return std::pair{icon, text};
  };
  auto [icon1, text1] = pieces(rows[1]);
  auto [icon0, text0] = pieces(rows[0]);
  ASSERT_TRUE(icon1 && text1 && icon0 && text0);
  EXPECT_TRUE(icon1->Visible());
  EXPECT_EQ(icon1->Pos().x, 10);
  EXPECT_GE(text1->Pos().x, icon1->Pos().x + icon1->GetSize().w);
  EXPECT_FALSE(icon0->Visible());
  EXPECT_EQ(text0->Pos().x, 10);

  // A disabled row does nothing and keeps the menu open.
  s.TapCenter(rows[2]);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(p->Shown());

  s.TapCenter(rows[3]);
  EXPECT_EQ(ran, std::vector<std::string>{"remove"});
  EXPECT_TRUE(closed_before_action);
  EXPECT_FALSE(p->Shown());

  // Escape closes without running anything.
  p = ShowMenuUnder(items, anchor);
  s.canvas.KeyDown({"Escape"});
  EXPECT_FALSE(p->Shown());
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_FALSE(ShowMenuUnder(items, NewRectangle(kTransparent)));
}

std::vector<std::shared_ptr<Button>> Buttons(const ObjectPtr& o) {
  std::vector<std::shared_ptr<Button>> out;
  std::function<void(const ObjectPtr&)> walk = [&](const ObjectPtr& x) {
    if (auto b = std::dynamic_pointer_cast<Button>(x)) out.push_back(b);
    for (auto& k : x->Children()) walk(k);
  };
  walk(o);
  return out;
}

TEST(Dialogs, WithoutButtonsShowsOnlyItsContentAndClosesByEscapeOrHide) {
  Screen s;
  int under = 0, closed = 0;
  std::vector<std::string> keys;
  s.canvas.SetOnKeyDown([&](const KeyEvent& e) { keys.push_back(e.name); });
  s.Place(NewButton("under", [&] { under++; }), 0, 0, 400, 300);
  auto label = NewLabel("Working…");
  auto d = NewCustomWithoutButtons("", label, &s.canvas);
  d->SetOnClosed([&] { closed++; });
  d->Show();
  s.canvas.LayoutAll();
  EXPECT_TRUE(Buttons(d->Overlay()).empty());
  EXPECT_FALSE(d->DismissButton());
  EXPECT_GT(label->GetSize().w, 0);
  // Still modal: the window under it gets no taps.
  s.canvas.Tap({5, 5});
  EXPECT_EQ(under, 0);
  s.canvas.KeyDown({"Escape"});
  EXPECT_FALSE(d->Shown());
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(keys.empty());  // the dialog took the Escape

  d->Show();
  d->Hide();
  EXPECT_EQ(closed, 2);
  s.canvas.KeyDown({"Escape"});
  EXPECT_EQ(keys, std::vector<std::string>{"Escape"});

  // Nor by Return: it has no button Return could stand for.
  d->Show();
  s.canvas.KeyDown({"Return"});
  EXPECT_TRUE(d->Shown());
  d->Hide();

  // A titled one shows its title above the content.
  auto titled = NewCustomWithoutButtons("Rename this PC", NewLabel("x"), &s.canvas);
  titled->Show();
  s.canvas.LayoutAll();
  EXPECT_TRUE(Buttons(titled->Overlay()).empty());
  EXPECT_EQ(titled->Title(), "Rename this PC");
  titled->Hide();
}

// A dialog with one button closes by Escape, Return or KP_Enter as by its button; one that
// also confirms keeps both keys from choosing for the user; an entry of the dialog that has
// the focus keeps its Return.
TEST(Dialogs, OneButtonClosesByEscapeAndEnter) {
  Screen s;
  std::vector<std::string> keys;
  s.canvas.SetOnKeyDown([&](const KeyEvent& e) { keys.push_back(e.name); });
  for (const char* key : {"Escape", "Return", "KP_Enter"}) {
    SCOPED_TRACE(key);
    keys.clear();
    int closed = 0;
    auto err = NewError("Phone number must be 6–15 digits", &s.canvas);
    auto info = NewInformation("Log", "Empty.", &s.canvas, "Close");
    for (const auto& d : {err, info}) {
      d->SetOnClosed([&] { closed++; });
      d->Show();
      s.canvas.KeyDown({key});
      EXPECT_FALSE(d->Shown());
    }
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(keys.empty());  // the dialogs took the keys
    EXPECT_FALSE(s.canvas.TopOverlay());

    std::vector<bool> answers;
    auto ask = NewCustomConfirm("Remove?", "Remove", "Cancel", NewLabel("x"), [&](bool ok) { answers.push_back(ok); },
                                &s.canvas);
    ask->Show();
    s.canvas.KeyDown({key});
    EXPECT_TRUE(ask->Shown());
    EXPECT_TRUE(answers.empty());
    ask->Hide();
  }

  auto entry = NewEntry();
  std::vector<std::string> submitted;
  entry->on_submitted = [&](const std::string& t) { submitted.push_back(t); };
  auto d = NewCustomDialog("Rename", "Close", entry, &s.canvas);
  d->Show();
  s.canvas.LayoutAll();
  s.canvas.Focus(entry);
  s.canvas.TypeText("Desk");
  s.canvas.KeyDown({"Return"});
  EXPECT_EQ(submitted, std::vector<std::string>{"Desk"});
  EXPECT_TRUE(d->Shown());
  s.canvas.Unfocus();
  s.canvas.KeyDown({"Return"});
  EXPECT_FALSE(d->Shown());
}

TEST(CanvasKeys, TheInstalledHandlerCanBeReadBackChainedAndRestoredFromInsideItself) {
  Canvas canvas;
  std::vector<std::string> log;
  EXPECT_FALSE(canvas.OnKeyDown());
  canvas.SetOnKeyDown([&](const KeyEvent& e) { log.push_back("window:" + e.name); });
  canvas.SetOnKeyUp([&](const KeyEvent& e) { log.push_back("up:" + e.name); });
  ASSERT_TRUE(canvas.OnKeyDown());
  ASSERT_TRUE(canvas.OnKeyUp());

  // A card saves the window's handler, puts its own in place and chains other keys on.
  auto saved = canvas.OnKeyDown();
  std::string name = "card";  // state the card's handler owns
  canvas.SetOnKeyDown([&canvas, &log, saved, who = name + ":"](const KeyEvent& e) {
    if (e.name == "Return") {
      canvas.SetOnKeyDown(saved);  // destroys this handler's own copy
      log.push_back(who + "closed");  // and its captures must still be usable
      return;
    }
    saved(e);
  });
  canvas.KeyDown({"A"});
  canvas.KeyDown({"Return"});
  canvas.KeyDown({"B"});
  canvas.KeyUp({"B"});
  EXPECT_EQ(log, (std::vector<std::string>{"window:A", "card:closed", "window:B", "up:B"}));
}

}  // namespace
}  // namespace toolkit
