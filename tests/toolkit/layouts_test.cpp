/*
 * Checks the standard layouts by arithmetic on boxes of known minimum size. Each container is
 * first asked for its MinSize, or directly resized, and the children's positions and sizes are
 * then compared with sums written out from those minimums and the padding P. Resizing lays out the
 * children at once, so no canvas is needed.
 */
#include "toolkit/layouts.h"

#include <gtest/gtest.h>

namespace toolkit {
namespace {

std::shared_ptr<Rectangle> Box(float w, float h) {
  auto r = NewRectangle(kTransparent);
  r->SetMinSize({w, h});
  return r;
}

const float P = 4;  // the toolkit theme's padding

TEST(StandardLayouts, BoxesStackAtMinimumAndSpacersTakeTheRest) {
  auto a = Box(50, 20), b = Box(30, 10), hidden = Box(99, 99);
  // A visible 99 by 99 box would dominate the minimum; hidden, it takes neither room nor a gap.
  hidden->Hide();
  auto sp = NewSpacer();
  auto v = NewVBox({a, hidden, sp, b});
  EXPECT_EQ(v->MinSize(), (Size{50, 20 + 10 + 2 * P}));  // the spacer counts for a gap only
  v->Resize({80, 100});
  EXPECT_EQ(a->Pos(), (Position{0, 0}));
  EXPECT_EQ(a->GetSize(), (Size{80, 20}));
  EXPECT_EQ(b->Pos(), (Position{0, 90}));  // pushed to the bottom
  // The spacer gets what is left: 100 - 38 = 62.
  EXPECT_EQ(sp->GetSize().h, 100 - 20 - 10 - 2 * P);

  auto h = NewHBox({a, b});
  EXPECT_EQ(h->MinSize(), (Size{80 + P, 20}));
  h->Resize({200, 40});
  EXPECT_EQ(b->Pos(), (Position{50 + P, 0}));
  EXPECT_EQ(b->GetSize(), (Size{30, 40}));
}

TEST(StandardLayouts, BorderPlacesEdgesAroundTheMiddle) {
  auto top = Box(10, 20), bottom = Box(10, 30), left = Box(40, 5), right = Box(15, 5), mid = Box(60, 50);
  auto c = NewBorder(top, bottom, left, right, {mid});
  // Comes to 123 by 108: the edges and the middle add up, with one gap between neighbours.
  EXPECT_EQ(c->MinSize(), (Size{40 + P + 60 + P + 15, 20 + P + 50 + P + 30}));
  c->Resize({300, 200});
  EXPECT_EQ(bottom->Pos(), (Position{0, 170}));
  EXPECT_EQ(left->Pos(), (Position{0, 20 + P}));
  EXPECT_EQ(left->GetSize(), (Size{40, 200 - 20 - 30 - 2 * P}));
  EXPECT_EQ(right->Pos(), (Position{285, 20 + P}));
  EXPECT_EQ(mid->Pos(), (Position{40 + P, 20 + P}));
  EXPECT_EQ(mid->GetSize(), (Size{300 - 40 - 15 - 2 * P, 200 - 20 - 30 - 2 * P}));

  // Without edges the middle fills everything.
  auto only = Box(5, 5);
  auto c2 = NewBorder(nullptr, nullptr, nullptr, right, {only});
  c2->Resize({100, 50});
  // A missing edge costs no gap either, so only right and its one gap are taken off: 81 wide.
  EXPECT_EQ(only->GetSize(), (Size{100 - 15 - P, 50}));
}

TEST(StandardLayouts, GridsCentreAndPadding) {
  auto a = Box(10, 10), b = Box(30, 12), c = Box(5, 5);
  auto grid = NewGridWithColumns(2, {a, b, c});
  // Cells take the largest width and height among the objects, 30 by 12, and three objects in two
  // columns need two rows: 64 by 28.
  EXPECT_EQ(grid->MinSize(), (Size{2 * 30 + P, 2 * 12 + P}));
  grid->Resize({104, 50});
  // Each column gets (104 - 4) / 2 = 50, so the second starts at 54.
  EXPECT_EQ(b->Pos(), (Position{50 + P, 0}));
  EXPECT_EQ(b->GetSize(), (Size{50, 23}));
  EXPECT_EQ(c->Pos(), (Position{0, 23 + P}));

  auto wrap = NewGridWrap({40, 30}, {a, b, c});
  EXPECT_EQ(wrap->MinSize(), (Size{40, 30}));
  // Two cells and a gap need 84 of the 90; a third would need 128.
  wrap->Resize({90, 100});
  EXPECT_EQ(a->GetSize(), (Size{40, 30}));
  EXPECT_EQ(c->Pos(), (Position{0, 30 + P}));  // third cell wraps

  auto center = NewCenter({b});
  center->Resize({100, 100});
  // Half of what is left over on each axis: (100 - 30) / 2 and (100 - 12) / 2.
  EXPECT_EQ(b->Pos(), (Position{35, 44}));
  EXPECT_EQ(b->GetSize(), (Size{30, 12}));

  auto padded = NewPadded({a});
  EXPECT_EQ(padded->MinSize(), (Size{10 + 2 * P, 10 + 2 * P}));
  padded->Resize({50, 60});
  EXPECT_EQ(a->Pos(), (Position{P, P}));
  EXPECT_EQ(a->GetSize(), (Size{50 - 2 * P, 60 - 2 * P}));
}

TEST(StandardLayouts, ContainerRelaysOutWhenItsObjectsChange) {
  auto a = Box(10, 10), b = Box(10, 20);
  auto v = NewVBox({a});
  v->Resize({50, 100});
  v->Add(b);
  // Add lays out again by itself, without another Resize.
  EXPECT_EQ(b->Pos(), (Position{0, 10 + P}));
  v->Remove(a);
  EXPECT_EQ(b->Pos(), (Position{0, 0}));
  EXPECT_EQ(b->Parent(), v.get());
  // Removal clears the parent as well as closing the space that a held.
  EXPECT_EQ(a->Parent(), nullptr);
}

}  // namespace
}  // namespace toolkit
