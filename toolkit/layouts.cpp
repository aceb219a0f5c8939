/*
 * Places the children of a container and works out the minimum size it needs. Each layout has a
 * pair of methods that must agree: MinSize adds up the children's minimums and gaps, and Arrange
 * hands out the actual size with the same gaps. The layouts keep no state between calls, so both
 * methods read the children's minimums and the theme's padding afresh. The constructors at the end
 * pair a layout with its children in a container.
 */
#include "toolkit/layouts.h"

#include <cmath>

namespace toolkit {

namespace {
bool IsSpacer(const ObjectPtr& o) { return dynamic_cast<Spacer*>(o.get()) != nullptr; }
float Pad() { return ThemeSize("padding"); }
}  // namespace

ObjectPtr NewSpacer() { return std::make_shared<Spacer>(); }

// ---- boxes ----

namespace {

// Shared by both boxes: `along` picks the main axis.
Size BoxMin(const std::vector<ObjectPtr>& objects, bool vertical) {
  float main = 0, cross = 0;
  int n = 0;
  for (auto& o : objects) {
    if (!o->Visible()) continue;
    n++;
    if (IsSpacer(o)) continue;
    Size m = o->MinSize();
    main += vertical ? m.h : m.w;
    cross = std::max(cross, vertical ? m.w : m.h);
  }
  if (n > 1) main += Pad() * float(n - 1);
  return vertical ? Size{cross, main} : Size{main, cross};
}

// Works in two passes, because the space left for spacers is known only once all the fixed lengths
// and gaps have been added up.
void BoxArrange(const std::vector<ObjectPtr>& objects, Size size, bool vertical) {
  float total = vertical ? size.h : size.w;
  float used = 0;
  int n = 0, spacers = 0;
  for (auto& o : objects) {
    if (!o->Visible()) continue;
    n++;
    if (IsSpacer(o)) {
      spacers++;
      continue;
    }
    Size m = o->MinSize();
    used += vertical ? m.h : m.w;
  }
  if (n > 1) used += Pad() * float(n - 1);
  // With a total of 100 and 58 used, a single spacer gets 42, and two would get 21 each. When
  // space is short the spacers shrink to zero and the other children keep their minimum, running
  // past the end. Without spacers the leftover stays empty after the last child.
  float extra = spacers > 0 ? std::max(0.0f, total - used) / float(spacers) : 0;
  float at = 0;
  for (auto& o : objects) {
    if (!o->Visible()) continue;
    // Must treat lengths as the first pass did, or the children will not add up to the total.
    float len = IsSpacer(o) ? extra : (vertical ? o->MinSize().h : o->MinSize().w);
    if (vertical) {
      o->Move({0, at});
      o->Resize({size.w, len});
    } else {
      o->Move({at, 0});
      o->Resize({len, size.h});
    }
    at += len + Pad();
  }
}

}  // namespace

void VBoxLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const { BoxArrange(objects, size, true); }
Size VBoxLayout::MinSize(const std::vector<ObjectPtr>& objects) const { return BoxMin(objects, true); }
void HBoxLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const { BoxArrange(objects, size, false); }
Size HBoxLayout::MinSize(const std::vector<ObjectPtr>& objects) const { return BoxMin(objects, false); }

// ---- stack, padded, center ----

void StackLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  // Hidden children are placed as well, although MinSize leaves them out.
  for (auto& o : objects) {
    o->Move({0, 0});
    o->Resize(size);
  }
}

Size StackLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  Size m;
  for (auto& o : objects)
    if (o->Visible()) m = m.Max(o->MinSize());
  return m;
}

void PaddedLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  float p = Pad();
  for (auto& o : objects) {
    o->Move({p, p});
    // A container smaller than its two insets gives the children a zero size rather than a
    // negative one.
    o->Resize({std::max(0.0f, size.w - 2 * p), std::max(0.0f, size.h - 2 * p)});
  }
}

Size PaddedLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  // The largest child minimum, as for a stack, plus the inset on both sides.
  Size m = StackLayout().MinSize(objects);
  return m.Add(2 * Pad(), 2 * Pad());
}

void CenterLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  for (auto& o : objects) {
    Size m = o->MinSize();
    // A child 40 wide in a container of 100 starts at 30. A child larger than the container gets a
    // negative position and sticks out equally on both sides.
    o->Move({(size.w - m.w) / 2, (size.h - m.h) / 2});
    o->Resize(m);
  }
}

Size CenterLayout::MinSize(const std::vector<ObjectPtr>& objects) const { return StackLayout().MinSize(objects); }

// ---- border ----

void BorderLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  float p = Pad();
  // Each edge reserves its size plus one gap, and a missing or hidden edge reserves nothing, so
  // the middle grows into its place.
  float top = 0, bottom = 0, left = 0, right = 0;
  if (top_ && top_->Visible()) {
    float h = top_->MinSize().h;
    top_->Move({0, 0});
    top_->Resize({size.w, h});
    top = h + p;
  }
  if (bottom_ && bottom_->Visible()) {
    float h = bottom_->MinSize().h;
    bottom_->Move({0, size.h - h});
    bottom_->Resize({size.w, h});
    bottom = h + p;
  }
  // Top and bottom are handled first because the sides fit between them. With height 200, a top of
  // 30, a bottom of 20 and padding 4, this is 200 - 34 - 24 = 142.
  float mid_h = std::max(0.0f, size.h - top - bottom);
  if (left_ && left_->Visible()) {
    float w = left_->MinSize().w;
    left_->Move({0, top});
    left_->Resize({w, mid_h});
    left = w + p;
  }
  if (right_ && right_->Visible()) {
    float w = right_->MinSize().w;
    right_->Move({size.w - w, top});
    right_->Resize({w, mid_h});
    right = w + p;
  }
  for (auto& o : objects) {
    // The edges can also be in the child list, as NewBorder puts them there. They are recognised
    // by pointer and skipped, or they would be stretched over the middle.
    if (o == top_ || o == bottom_ || o == left_ || o == right_) continue;
    o->Move({left, top});
    o->Resize({std::max(0.0f, size.w - left - right), mid_h});
  }
}

Size BorderLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  float p = Pad();
  Size mid;
  for (auto& o : objects) {
    if (o == top_ || o == bottom_ || o == left_ || o == right_ || !o->Visible()) continue;
    mid = mid.Max(o->MinSize());
  }
  float w = mid.w, h = mid.h;
  // The sides come before top and bottom: they widen the middle row and may raise its height, and
  // the full-width edges are then stacked on that finished row.
  if (left_ && left_->Visible()) {
    Size m = left_->MinSize();
    w += m.w + p;
    h = std::max(h, m.h);
  }
  if (right_ && right_->Visible()) {
    Size m = right_->MinSize();
    w += m.w + p;
    h = std::max(h, m.h);
  }
  if (top_ && top_->Visible()) {
    Size m = top_->MinSize();
    w = std::max(w, m.w);
    h += m.h + p;
  }
  if (bottom_ && bottom_->Visible()) {
    Size m = bottom_->MinSize();
    w = std::max(w, m.w);
    h += m.h + p;
  }
  return {w, h};
}

// ---- grids ----

void GridWrapLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  float p = Pad();
  float x = 0, y = 0;
  bool first = true;
  for (auto& o : objects) {
    if (!o->Visible()) continue;
    // The first cell never wraps, so a container narrower than one cell does not begin with an
    // empty row. With cells of 50, padding 4 and width 160, cells start at 0, 54 and 108, and the
    // fourth goes to the next row.
    if (!first && x + cell_.w > size.w) {
      x = 0;
      y += cell_.h + p;
    }
    o->Move({x, y});
    o->Resize(cell_);
    x += cell_.w + p;
    first = false;
  }
}

Size GridWrapLayout::MinSize(const std::vector<ObjectPtr>&) const { return cell_; }

void GridLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  float p = Pad();
  int n = 0;
  for (auto& o : objects)
    if (o->Visible()) n++;
  // Rounds up, so 7 visible children in 3 columns take 3 rows. The constructor keeps cols_ at 1 or
  // more, which makes the division valid.
  int rows = (n + cols_ - 1) / cols_;
  // Without visible children there is nothing to place, and the row height below would divide by
  // zero.
  if (rows == 0) return;
  float cw = (size.w - p * float(cols_ - 1)) / float(cols_);
  float ch = (size.h - p * float(rows - 1)) / float(rows);
  int i = 0;
  for (auto& o : objects) {
    if (!o->Visible()) continue;
    // i counts visible children only, so hidden ones leave no hole. In 3 columns, index 4 lands in
    // row 1, column 1.
    int r = i / cols_, c = i % cols_;
    o->Move({float(c) * (cw + p), float(r) * (ch + p)});
    o->Resize({std::max(0.0f, cw), std::max(0.0f, ch)});
    i++;
  }
}

Size GridLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  Size cell;
  int n = 0;
  for (auto& o : objects) {
    if (!o->Visible()) continue;
    // All cells are equal, so the widest and the tallest child together set the cell size, even
    // when they are different children.
    cell = cell.Max(o->MinSize());
    n++;
  }
  if (n == 0) return {};
  int rows = (n + cols_ - 1) / cols_;
  int cols = std::min(n, cols_);
  float p = Pad();
  return {cell.w * float(cols) + p * float(cols - 1), cell.h * float(rows) + p * float(rows - 1)};
}

ContainerPtr NewVBox(std::vector<ObjectPtr> o) { return NewContainer(std::make_shared<VBoxLayout>(), std::move(o)); }
ContainerPtr NewHBox(std::vector<ObjectPtr> o) { return NewContainer(std::make_shared<HBoxLayout>(), std::move(o)); }
ContainerPtr NewStack(std::vector<ObjectPtr> o) { return NewContainer(std::make_shared<StackLayout>(), std::move(o)); }
ContainerPtr NewPadded(std::vector<ObjectPtr> o) { return NewContainer(std::make_shared<PaddedLayout>(), std::move(o)); }
ContainerPtr NewCenter(std::vector<ObjectPtr> o) { return NewContainer(std::make_shared<CenterLayout>(), std::move(o)); }
// The edges are added to the container's children and also given to the layout, which needs to
// know which child is which edge. Null edges are left out of the child list.
ContainerPtr NewBorder(ObjectPtr top, ObjectPtr bottom, ObjectPtr left, ObjectPtr right, std::vector<ObjectPtr> objects) {
  for (auto* e : {&top, &bottom, &left, &right})
    if (*e) objects.push_back(*e);
  return NewContainer(std::make_shared<BorderLayout>(top, bottom, left, right), std::move(objects));
}
ContainerPtr NewGridWrap(Size cell, std::vector<ObjectPtr> o) {
  return NewContainer(std::make_shared<GridWrapLayout>(cell), std::move(o));
}
ContainerPtr NewGridWithColumns(int cols, std::vector<ObjectPtr> o) {
  return NewContainer(std::make_shared<GridLayout>(cols), std::move(o));
}

}  // namespace toolkit
