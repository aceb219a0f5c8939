#include "toolkit/widgets.h"

#include <gtest/gtest.h>

#include "toolkit/canvas.h"
#include "toolkit/dialog.h"
#include "toolkit/layouts.h"

namespace toolkit {
namespace {

// A canvas showing `content` at the given size.
struct Screen {
  Canvas canvas;
  explicit Screen(ObjectPtr content, Size size = {300, 300}) {
    canvas.SetContent(std::move(content));
    canvas.Resize(size);
    canvas.LayoutAll();
  }
  void TapCenter(const ObjectPtr& o) {
    Position p = o->AbsolutePos();
    canvas.Tap({p.x + o->GetSize().w / 2, p.y + o->GetSize().h / 2});
  }
};

TEST(Widgets, ButtonTapsUnlessDisabled) {
  int taps = 0;
  auto b = NewButton("OK", [&] { taps++; });
  Screen s(NewVBox({b}));
  s.TapCenter(b);
  b->Disable();
  s.TapCenter(b);
  EXPECT_EQ(taps, 1);
  b->Enable();
  s.TapCenter(b);
  EXPECT_EQ(taps, 2);
}

TEST(Widgets, CheckReportsChangesFromTapsAndSetChecked) {
  std::vector<bool> seen;
  auto c = NewCheck("Notify", [&](bool on) { seen.push_back(on); });
  Screen s(NewVBox({c}));
  s.TapCenter(c);
  c->SetChecked(true);  // unchanged: not reported
  c->SetChecked(false);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  c->Disable();
  s.TapCenter(c);
  EXPECT_FALSE(c->Checked());
}

TEST(Widgets, SelectOpensAListAndReportsTheChoice) {
  std::vector<std::string> seen;
  auto sel = NewSelect({"auto", "zh", "en"}, nullptr);
  sel->SetSelectedIndex(1);  // before the handler: nothing to report
  sel->on_changed = [&](const std::string& v) { seen.push_back(v); };
  Screen s(NewVBox({sel}));
  s.TapCenter(sel);
  auto menu = std::dynamic_pointer_cast<PopUpMenu>(sel->PopUp());
  ASSERT_TRUE(menu);
  EXPECT_EQ(s.canvas.TopOverlay(), menu);
  s.canvas.LayoutAll();
  s.canvas.Tap(menu->RowCenter(2));
  EXPECT_EQ(sel->Selected(), "en");
  EXPECT_EQ(sel->SelectedIndex(), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"en"}));
  EXPECT_EQ(s.canvas.TopOverlay(), nullptr);
  // A tap outside the list closes it without a choice.
  s.TapCenter(sel);
  s.canvas.LayoutAll();
  s.canvas.Tap({295, 295});
  EXPECT_EQ(s.canvas.TopOverlay(), nullptr);
  EXPECT_EQ(seen.size(), 1u);
  sel->SetSelected("nope");  // not an option: ignored
  EXPECT_EQ(sel->Selected(), "en");
}

TEST(Widgets, ScrollMovesWithTheWheelWithinItsContent) {
  auto tall = NewRectangle(kWhite);
  tall->SetMinSize({100, 1000});
  auto sc = NewVScroll(tall);
  Screen s(NewStack({sc}), {100, 200});
  EXPECT_EQ(tall->GetSize(), (Size{100, 1000}));
  s.canvas.Scroll({50, 50}, 0, -120);
  EXPECT_EQ(sc->Offset().y, 120);
  EXPECT_EQ(tall->Pos().y, -120);
  s.canvas.Scroll({50, 50}, 0, -5000);
  EXPECT_EQ(sc->Offset().y, 800);
  sc->ScrollToTop();
  EXPECT_EQ(sc->Offset().y, 0);
  EXPECT_EQ(sc->MinSize().h, 32);
  sc->SetMinSize({480, 380});
  EXPECT_EQ(sc->MinSize(), (Size{480, 380}));
}

TEST(Widgets, WrappedLabelGrowsToHoldItsLines) {
  auto label = NewLabel("one two three four five six seven eight nine ten eleven twelve");
  label->wrapping = Wrapping::kWord;
  auto below = NewRectangle(kWhite);
  below->SetMinSize({10, 10});
  Screen s(NewVBox({label, below}), {120, 400});
  float one_line = NewLabel("one")->MinSize().h;
  EXPECT_GT(label->GetSize().h, 2 * one_line - 10);
  EXPECT_GE(below->Pos().y, label->GetSize().h);
}

TEST(Dialogs, DismissClosesAndBlocksWhatLiesBeneath) {
  int taps = 0, closed = 0;
  auto under = NewButton("under", [&] { taps++; });
  Screen s(NewStack({under}), {400, 300});
  auto d = NewInformation("Log", "The log is empty.", &s.canvas, "Close");
  d->SetOnClosed([&] { closed++; });
  d->Show();
  s.canvas.LayoutAll();
  s.canvas.Tap({5, 5});  // on the dimmed area over the button
  EXPECT_EQ(taps, 0);
  EXPECT_TRUE(d->Shown());
  s.TapCenter(d->DismissButton());
  EXPECT_FALSE(d->Shown());
  EXPECT_EQ(closed, 1);
  s.canvas.Tap({5, 5});
  EXPECT_EQ(taps, 1);
}

TEST(Dialogs, ConfirmReportsTheAnswerAndKeepsItselfAlive) {
  std::vector<bool> answers;
  Screen s(NewStack({NewRectangle(kWhite)}), {400, 300});
  {
    auto d = NewCustomConfirm("Send?", "Send", "Cancel", NewLabel("3 files"),
                              [&](bool ok) { answers.push_back(ok); }, &s.canvas);
    d->Resize({300, 200});
    d->Show();
  }  // the caller keeps no reference
  s.canvas.LayoutAll();
  auto overlay = s.canvas.TopOverlay();
  ASSERT_TRUE(overlay);
  // Find the confirm button by its text inside the overlay.
  std::function<std::shared_ptr<Button>(const ObjectPtr&)> find = [&](const ObjectPtr& o) -> std::shared_ptr<Button> {
    if (auto b = std::dynamic_pointer_cast<Button>(o); b && b->GetText() == "Send") return b;
    for (auto& c : o->Children())
      if (auto f = find(c)) return f;
    return nullptr;
  };
  auto send = find(overlay);
  ASSERT_TRUE(send);
  s.TapCenter(send);
  EXPECT_EQ(answers, (std::vector<bool>{true}));
  EXPECT_EQ(s.canvas.TopOverlay(), nullptr);
}

}  // namespace
}  // namespace toolkit
