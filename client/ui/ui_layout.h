#pragma once
// The panes' own layouts (exact gaps, insets and growth rules) and fitted text: single lines
// shortened with an ellipsis, paragraphs broken by measured width.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/objects.h"
#include "toolkit/widget.h"

namespace tandril {

using toolkit::ObjectPtr;
using toolkit::Size;

// Children, hidden ones too, inset by t, r, b, l.
class insetLayout : public toolkit::Layout {
 public:
  insetLayout(float t, float r, float b, float l) : t(t), r(r), b(b), l(l) {}
  float t, r, b, l;
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// Visible children top to bottom at their minimum heights, gap between them.
class vgapLayout : public toolkit::Layout {
 public:
  explicit vgapLayout(float gap) : gap(gap) {}
  float gap;
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// As vgapLayout; the last visible child takes the height that is left (at least its minimum).
class vfillLayout : public toolkit::Layout {
 public:
  explicit vfillLayout(float gap) : gap(gap) {}
  float gap;
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// Visible children left to right, centred vertically; the child at list position `grow`
// (hidden ones counted; -1 for none) takes the leftover width and the full height.
class hrowLayout : public toolkit::Layout {
 public:
  hrowLayout(float gap, int grow) : gap(gap), grow(grow) {}
  float gap;
  int grow;
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// No minimum of its own; children get the full width and the followed object's minimum
// height plus pad (or less when less is offered).
class hugLayout : public toolkit::Layout {
 public:
  hugLayout(ObjectPtr inner, float pad, float floor = 0) : inner(std::move(inner)), pad(pad), floor(floor) {}
  ObjectPtr inner;
  float pad;
  float floor;  // the least height asked for while a child shows: that of inner, at most floor
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// Two children: an object filling the cell and a dot over its bottom-right corner.
class dotCornerLayout : public toolkit::Layout {
 public:
  dotCornerLayout(float size, float out) : size(size), out(out) {}
  float size, out;
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override;
  Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

toolkit::ContainerPtr newBox(toolkit::LayoutPtr layout, std::vector<ObjectPtr> objects);
toolkit::ContainerPtr insets(ObjectPtr o, float t, float r, float b, float l);
toolkit::ContainerPtr inset(ObjectPtr o, float v);
toolkit::ContainerPtr vgap(float gap, std::vector<ObjectPtr> objects);
toolkit::ContainerPtr vfill(float gap, std::vector<ObjectPtr> objects);
toolkit::ContainerPtr hrow(float gap, int grow, std::vector<ObjectPtr> objects);

// Width of a text, as the caller measures it.
using Measure = std::function<float(std::string_view)>;

// The longest prefix that fits maxW followed by "…"; the text itself when it fits.
std::string ellipsize(std::string_view s, const Measure& measure, float maxW);
// Lines no wider than maxW (each line's first character is always taken); Latin words break
// at spaces, and Chinese closing punctuation never begins a line.
std::vector<std::string> wrapLines(std::string_view s, const Measure& measure, float maxW);

// The text on one line: each line break (CR LF, CR, LF, VT, FF, NEL, U+2028, U+2029) shows
// as "⏎", each other control character as "·".
std::string oneLine(std::string_view s);

// A single line of text fitted to its width with an ellipsis; the text is taken oneLine.
class fitText : public toolkit::Widget {
 public:
  fitText(std::string text, toolkit::Color color, bool bold, float size);
  std::string full;
  std::shared_ptr<toolkit::Text> t;
  std::shared_ptr<toolkit::Text> heavy;  // faux-bold copy, drawn 0.5 to the right
  float width = 0;
  float maxW = 0;  // cap on the reported minimum width; 0 = none
  std::unique_ptr<toolkit::WidgetRenderer> CreateRenderer() override;
};

std::shared_ptr<fitText> newFit(const std::string& text, const std::string& colorName, bool bold, float size);

// A paragraph that wraps at the width it gets and is as tall as its lines there.
class flowText : public toolkit::Widget {
 public:
  flowText(std::string text, toolkit::Color color, bool bold, float size);
  std::shared_ptr<toolkit::Text> t;
  std::unique_ptr<toolkit::WidgetRenderer> CreateRenderer() override;
};

std::shared_ptr<flowText> newFlow(const std::string& text, const std::string& colorName, bool bold, float size);
// A dot in the colour with a card-coloured ring over the object's bottom-right corner.
toolkit::ContainerPtr withStatusDot(ObjectPtr object, const std::string& colorName);
// One canvas text per line of wrapLines, stacked with a gap of 1.
toolkit::ContainerPtr wrapped(const std::string& text, const std::string& colorName, bool bold, float maxW,
                              float size);

}  // namespace tandril
