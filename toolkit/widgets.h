#pragma once
// Standard widgets: label, button, check box, select, progress bar, separator, icon and
// scroll area. Every widget is used on the GUI thread; callbacks run there.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/widget.h"

namespace toolkit {

enum class Importance { kMedium, kLow, kHigh, kDanger, kWarning, kSuccess };
enum class Wrapping { kOff, kWord };

// Text with the theme's inner padding; word-wrapped labels take the width they are given.
class Label : public Widget {
 public:
  explicit Label(std::string text = "");
  void SetText(std::string text);
  const std::string& GetText() const { return text_; }
  Wrapping wrapping = Wrapping::kOff;
  // One line cut with "…" to the width it gets; it asks for no more width than that.
  bool truncate = false;
  TextAlign alignment = TextAlign::kLeading;
  TextStyle style;
  Importance importance = Importance::kMedium;
  float text_size = 0;  // 0 = theme "text"
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  std::string text_;
};
std::shared_ptr<Label> NewLabel(std::string text);

// A tappable widget with a hover highlight that can be disabled; repaints on every change.
class Control : public Widget, public Tappable, public Hoverable, public Cursorable, public Disableable {
 public:
  bool Disabled() const override { return disabled_; }
  void Enable() override;
  void Disable() override;
  void MouseIn(const MouseEvent&) override;
  void MouseMoved(const MouseEvent&) override {}
  void MouseOut() override;
  CursorShape Cursor() const override { return CursorShape::kDefault; }
  bool Hovered() const { return hovered_; }

 protected:
  bool disabled_ = false;
  bool hovered_ = false;
};

class Button : public Control {
 public:
  Button(std::string text, ResourcePtr icon, std::function<void()> on_tapped);
  void SetText(std::string text);
  const std::string& GetText() const { return text_; }
  void SetIcon(ResourcePtr icon);
  void SetImportance(Importance i);
  Importance GetImportance() const { return importance_; }
  // Icon and text at the left edge instead of centred (a list of entries).
  bool leading = false;
  std::function<void()> on_tapped;
  void Tapped(const PointEvent& e) override;
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  friend class ButtonRenderer;
  std::string text_;
  ResourcePtr icon_;
  Importance importance_ = Importance::kMedium;
};
std::shared_ptr<Button> NewButton(std::string text, std::function<void()> on_tapped);
std::shared_ptr<Button> NewButtonWithIcon(std::string text, ResourcePtr icon, std::function<void()> on_tapped);

// A check box with its text; SetChecked reports a change to on_changed as a tap does.
class Check : public Control {
 public:
  Check(std::string text, std::function<void(bool)> on_changed);
  void SetChecked(bool on);
  bool Checked() const { return checked_; }
  void SetText(std::string text);
  const std::string& GetText() const { return text_; }
  std::function<void(bool)> on_changed;
  void Tapped(const PointEvent& e) override;
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  friend class CheckRenderer;
  std::string text_;
  bool checked_ = false;
};
std::shared_ptr<Check> NewCheck(std::string text, std::function<void(bool)> on_changed);

// A drop-down list of texts; choosing one (or SetSelected with a new value) calls on_changed.
class Select : public Control {
 public:
  Select(std::vector<std::string> options, std::function<void(const std::string&)> on_changed);
  const std::vector<std::string>& Options() const { return options_; }
  void SetOptions(std::vector<std::string> options);
  void SetSelected(const std::string& text);
  void SetSelectedIndex(int i);
  void ClearSelected();
  const std::string& Selected() const { return selected_; }
  int SelectedIndex() const;
  std::string placeholder;
  std::function<void(const std::string&)> on_changed;
  // The open list, when shown (for tests: tap one of its rows).
  ObjectPtr PopUp() const { return popup_.lock(); }
  void Tapped(const PointEvent& e) override;
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  friend class SelectRenderer;
  std::vector<std::string> options_;
  std::string selected_;
  std::weak_ptr<CanvasObject> popup_;
};
std::shared_ptr<Select> NewSelect(std::vector<std::string> options, std::function<void(const std::string&)> on_changed);

class ProgressBar : public Widget {
 public:
  ProgressBar() = default;
  void SetValue(double v);  // clamped to [min, max]
  double Value() const { return value_; }
  double min = 0, max = 1;
  bool show_text = true;
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  double value_ = 0;
};
std::shared_ptr<ProgressBar> NewProgressBar();

// A thin line in the theme's separator colour.
class Separator : public Widget {
 public:
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;
};
std::shared_ptr<Separator> NewSeparator();

// An icon at the theme's inline icon size; with a colour name, the icon is recoloured to the
// theme colour of that name (resolved at every refresh).
class Icon : public Widget {
 public:
  explicit Icon(ResourcePtr res, std::string color_name = "");
  void SetResource(ResourcePtr res);
  const ResourcePtr& GetResource() const { return res_; }
  void SetColorName(std::string name);
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  friend class IconRenderer;
  ResourcePtr res_;
  std::string color_name_;
};
std::shared_ptr<Icon> NewIcon(ResourcePtr res, std::string color_name = "");

enum class ScrollDirection { kBoth, kVertical, kHorizontal };

// A scrolled view of one object; wheel and scroll-bar drags move it.
class Scroll : public Widget, public Scrollable {
 public:
  Scroll(ObjectPtr content, ScrollDirection dir);
  const ObjectPtr& Content() const { return content_; }
  void SetContent(ObjectPtr content);
  void SetMinSize(Size s) { min_ = s; }
  Position Offset() const { return offset_; }
  void ScrollTo(Position offset);
  void ScrollToTop() { ScrollTo({offset_.x, 0}); }
  void ScrollToBottom();
  ScrollDirection direction;
  bool Clips() const override { return true; }
  void Scrolled(const ScrollEvent& e) override;
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  friend class ScrollRenderer;
  friend class ScrollBar;
  Position Clamp(Position p) const;
  ObjectPtr content_;
  Size min_;
  Position offset_;
};
std::shared_ptr<Scroll> NewVScroll(ObjectPtr content);
std::shared_ptr<Scroll> NewScroll(ObjectPtr content);

// A list of choices shown over the canvas near a point; a tap outside closes it.
class PopUpMenu : public Widget, public Tappable {
 public:
  PopUpMenu(std::vector<std::string> items, std::function<void(int)> on_pick, Position at, float min_width);
  // Row i's centre, relative to the canvas (for tests).
  Position RowCenter(int i) const;
  void Tapped(const PointEvent& e) override;
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;
  void Dismiss();

 private:
  friend class PopUpRenderer;
  std::vector<std::string> items_;
  std::function<void(int)> on_pick_;
  Position at_;
  float min_width_;
};

}  // namespace toolkit
