/*
 * Declares the building blocks panes are assembled from: factories for plain decorated objects,
 * and four widget classes with a factory for each. Most box functions take an ObjectPtr and return
 * one, so their results nest, as in shadowScroll(card(x)). The widgets combine toolkit::Widget
 * with the toolkit's input interfaces, through which taps, hover and the cursor shape reach them,
 * and each supplies its own renderer. Their state sits in public fields beside setters and
 * callbacks, so a direct write to a field runs none of the setter's code.
 */
#pragma once
// The panes' own widget kit: styled text, cards with soft shadows, tinted boxes, dots, icon
// squares, and four interactive widgets: a tappable wrapper with a hover highlight, a flat
// button, an on/off switch and a segmented control. Colours are theme colour names resolved
// with cc; widgets that repaint themselves resolve them again at each repaint. GUI thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/objects.h"
#include "toolkit/widget.h"
#include "toolkit/widgets.h"

namespace tandril {

using toolkit::ObjectPtr;

std::shared_ptr<toolkit::Text> txt(const std::string& text, const std::string& colorName, bool bold, float size);
std::shared_ptr<toolkit::Text> txtBody(const std::string& text);
std::shared_ptr<toolkit::Text> txtBold(const std::string& text);
std::shared_ptr<toolkit::Text> txtSub(const std::string& text);
std::shared_ptr<toolkit::Text> txtTitle(const std::string& text);
// Returns a Label, unlike the text factories above, which all return a toolkit::Text.
std::shared_ptr<toolkit::Label> wrapText(const std::string& text);

// alpha has eight bits, from 0 to 255; a larger value passed in wraps, so 256 arrives as 0.
toolkit::Shadow softShadow(uint8_t alpha, float blur, float down);
ObjectPtr shadowCard(ObjectPtr content);
ObjectPtr card(ObjectPtr content);
// A vertical scroll whose content keeps room around it for its cards' shadows, which the
// scroll would otherwise cut into a hard band at its edges.
ObjectPtr shadowScroll(ObjectPtr content);
ObjectPtr solidBox(ObjectPtr content, const std::string& colorName, float radius);
ObjectPtr cardWith(ObjectPtr content, const std::string& fillName, const std::string& strokeName, float radius);
ObjectPtr tintBox(ObjectPtr content, const std::string& fillName);
ObjectPtr dot(const std::string& colorName, float diameter);
ObjectPtr iconBox(toolkit::ResourcePtr icon, const std::string& fillName, const std::string& iconColorName, float size);
ObjectPtr logoBox(toolkit::ResourcePtr image, float size);
// Returned as a Rectangle and not as a plain ObjectPtr, so a caller can set rectangle fields
// without a cast.
std::shared_ptr<toolkit::Rectangle> hline();
ObjectPtr fixed(ObjectPtr o, float width, float height);
ObjectPtr minSize(ObjectPtr o, float width, float height);
ObjectPtr spacer();
// This is the toolkit's own Button; primaryFlat below returns a flatBtn instead, which has this
// kit's SetText and SetDisabled.
std::shared_ptr<toolkit::Button> primaryBtn(const std::string& text, toolkit::ResourcePtr icon, std::function<void()> onTap);

class clickable : public toolkit::Widget, public toolkit::Tappable, public toolkit::Hoverable, public toolkit::Cursorable {
 public:
  clickable(ObjectPtr content, std::function<void()> onTap);
  ObjectPtr content;
  // The widget owns this function and whatever it captures. Capturing a shared_ptr to the widget
  // itself, or to a parent that owns it, forms a cycle that is never freed; capture a weak_ptr or
  // a raw pointer there. The same holds for the callbacks of the other widgets.
  std::function<void()> onTap;
  bool disabled = false;
  bool isDots = false;
  std::shared_ptr<toolkit::Rectangle> hover;

  void Tapped(const toolkit::PointEvent& e) override;
  void MouseIn(const toolkit::MouseEvent& e) override;
  // Hoverable asks for this method, but movement inside the widget changes nothing; entering and
  // leaving have their own handlers.
  void MouseMoved(const toolkit::MouseEvent&) override {}
  void MouseOut() override;
  // Defined out of line, as in flatBtn, the other class with a disabled flag; segmented and toggle
  // return the pointer shape unconditionally.
  toolkit::CursorShape Cursor() const override;
  std::unique_ptr<toolkit::WidgetRenderer> CreateRenderer() override;
};
std::shared_ptr<clickable> newClickable(ObjectPtr content, std::function<void()> onTap);

// The names are theme colour names, not colour values. segmented keeps its own copy of the struct,
// so changing the one passed in later has no effect on the control.
struct segStyle {
  std::string track;  // empty = transparent
  std::string selBg;
  std::string selFg;
  std::string offFg;
  float trackRadius = 0;
  float cellRadius = 0;
  float fontSize = 0;  // 0 = 12 in the toolkit's padded cells
};

class segmented : public toolkit::Widget, public toolkit::Tappable, public toolkit::Cursorable {
 public:
  segmented(std::vector<std::string> options, int selected, std::function<void(int)> onChange, segStyle style);
  std::vector<std::string> options;
  // Index into options, counted from 0. Selected() returns it as it stands, without a range check.
  int selected;
  std::function<void(int)> onChange;
  segStyle style;
  std::vector<std::shared_ptr<toolkit::Rectangle>> bgs;
  std::vector<std::shared_ptr<toolkit::Text>> labels;

  int Selected() const { return selected; }
  void SetSelected(int i);
  void Tapped(const toolkit::PointEvent& e) override;
  toolkit::CursorShape Cursor() const override { return toolkit::CursorShape::kPointer; }
  std::unique_ptr<toolkit::WidgetRenderer> CreateRenderer() override;

 private:
  // Private, so only the control's own members can repaint it; toggle and flatBtn leave paint open
  // to callers.
  void paint();
};
std::shared_ptr<segmented> newSegmentedStyled(std::vector<std::string> options, int selected,
                                              std::function<void(int)> onChange, segStyle style);

class toggle : public toolkit::Widget, public toolkit::Tappable, public toolkit::Cursorable {
 public:
  toggle(bool on, std::function<void(bool)> onChange);
  bool on;
  std::function<void(bool)> onChange;
  std::shared_ptr<toolkit::Rectangle> track;
  std::shared_ptr<toolkit::Circle> knob;
  toolkit::ContainerPtr box;

  bool On() const { return on; }
  void SetOn(bool v);
  void Tapped(const toolkit::PointEvent& e) override;
  toolkit::CursorShape Cursor() const override { return toolkit::CursorShape::kPointer; }
  std::unique_ptr<toolkit::WidgetRenderer> CreateRenderer() override;
  void paint();
};
std::shared_ptr<toggle> newToggle(bool on, std::function<void(bool)> onChange);

class flatBtn : public toolkit::Widget, public toolkit::Tappable, public toolkit::Hoverable, public toolkit::Cursorable {
 public:
  // Four strings in a row share one type, so swapped colours still compile: the order is text,
  // background, foreground, stroke. newFlatBtn takes them in the same order.
  flatBtn(std::string text, std::string bgName, std::string fgName, std::string strokeName, std::function<void()> onTap);
  std::string text;
  std::string bgName, fgName, strokeName;
  // None of these is a constructor argument. Each button starts with these values, and code that
  // wants others sets the fields on the object it gets back.
  float height = 30, padX = 12, size = 12, radius = 9;
  bool disabled = false;
  std::string disBg, disFg;
  std::function<void()> onTap;
  std::shared_ptr<toolkit::Rectangle> bg, hover;
  std::shared_ptr<toolkit::Text> label;

  void SetText(const std::string& t);
  void SetDisabled(bool d);
  void Tapped(const toolkit::PointEvent& e) override;
  void MouseIn(const toolkit::MouseEvent& e) override;
  void MouseMoved(const toolkit::MouseEvent&) override {}
  void MouseOut() override;
  toolkit::CursorShape Cursor() const override;
  std::unique_ptr<toolkit::WidgetRenderer> CreateRenderer() override;
  void paint();
};
std::shared_ptr<flatBtn> newFlatBtn(const std::string& text, const std::string& bgName, const std::string& fgName,
                                    const std::string& strokeName, std::function<void()> onTap);
std::shared_ptr<flatBtn> primaryFlat(const std::string& text, std::function<void()> onTap);
std::shared_ptr<flatBtn> secondaryFlat(const std::string& text, std::function<void()> onTap);
std::shared_ptr<flatBtn> outlineFlat(const std::string& text, std::function<void()> onTap);

}  // namespace tandril
