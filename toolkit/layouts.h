#pragma once
// The toolkit's standard layouts and container constructors. "Standard spacing" is the
// theme's "padding" size.
#include <vector>

#include "toolkit/objects.h"

namespace toolkit {

// An expanding gap in box layouts.
class Spacer : public CanvasObject {
 public:
  bool expand_h = true, expand_v = true;
};
ObjectPtr NewSpacer();

// Children stacked top to bottom at their minimum heights with standard spacing between
// visible ones; spacers share the height left over. Every child gets the full width.
class VBoxLayout : public Layout {
 public:
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// The horizontal counterpart of VBoxLayout; every child gets the full height.
class HBoxLayout : public Layout {
 public:
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// Every child fills the container; the minimum is the largest child minimum.
class StackLayout : public Layout {
 public:
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// As StackLayout, inset by the standard spacing on every side.
class PaddedLayout : public Layout {
 public:
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// Each child at its minimum size, centred.
class CenterLayout : public Layout {
 public:
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// Edges at their minimum sizes (top and bottom full width, left and right between them);
// every other child fills the middle. Standard spacing separates the edges from the middle.
class BorderLayout : public Layout {
 public:
  BorderLayout(ObjectPtr top, ObjectPtr bottom, ObjectPtr left, ObjectPtr right)
      : top_(std::move(top)), bottom_(std::move(bottom)), left_(std::move(left)), right_(std::move(right)) {}
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;

 private:
  ObjectPtr top_, bottom_, left_, right_;
};

// Fixed-size cells flowing left to right, wrapping into rows; the minimum is one cell.
class GridWrapLayout : public Layout {
 public:
  explicit GridWrapLayout(Size cell) : cell_(cell) {}
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;

 private:
  Size cell_;
};

// A grid of equal cells with a fixed number of columns and standard spacing between cells.
class GridLayout : public Layout {
 public:
  explicit GridLayout(int cols) : cols_(cols < 1 ? 1 : cols) {}
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;

 private:
  int cols_;
};

ContainerPtr NewVBox(std::vector<ObjectPtr> objects);
ContainerPtr NewHBox(std::vector<ObjectPtr> objects);
ContainerPtr NewStack(std::vector<ObjectPtr> objects);
ContainerPtr NewPadded(std::vector<ObjectPtr> objects);
ContainerPtr NewCenter(std::vector<ObjectPtr> objects);
// Edges may be null; `objects` go into the middle.
ContainerPtr NewBorder(ObjectPtr top, ObjectPtr bottom, ObjectPtr left, ObjectPtr right, std::vector<ObjectPtr> objects);
ContainerPtr NewGridWrap(Size cell, std::vector<ObjectPtr> objects);
ContainerPtr NewGridWithColumns(int cols, std::vector<ObjectPtr> objects);

}  // namespace toolkit
