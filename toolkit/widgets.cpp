/*
 * Implements the stock widgets as pairs: the widget holds the state, and its renderer turns that
 * state and the theme into canvas objects. Setters store a value and call Refresh, which makes the
 * renderer copy everything over again. Small widgets fill an FnRenderer with lambdas, larger ones
 * have a renderer class that reads the widget's private fields. Select opens a PopUpMenu as a
 * canvas overlay and gets the picked index back through a weak pointer. Scroll keeps content size,
 * offset and bars in step within a single layout pass.
 */
#include "toolkit/widgets.h"

#include <cmath>
#include <cstdio>

#include "toolkit/canvas.h"
#include "toolkit/text.h"

namespace toolkit {

namespace {

float OuterPadding() { return ThemeSize("padding"); }
float InnerPadding() { return ThemeSize("innerPadding"); }

// The longest start of text (whole UTF-8 characters) that fits width with "…" after it;
// the text itself when it fits.
std::string Truncated(const std::string& text, float width, float size, TextStyle style) {
  if (MeasureText(text, size, style).w <= width) return text;
  // lo is the longest length known to fit and hi the longest still possible. If nothing fits, lo
  // stays 0 and the result is the ellipsis alone.
  size_t lo = 0, hi = text.size();
  // Steps back over UTF-8 continuation bytes (10xxxxxx). In "aé", bytes 61 C3 A9, a cut at 2 would
  // split the é, so it becomes 1.
  auto cut = [&text](size_t n) {
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    return n;
  };
  // Binary search over byte counts, each rounded down to a character boundary.
  while (lo < hi) {
    const size_t mid = cut((lo + hi + 1) / 2);
    // Rounding down can land on lo again: in "aé" with lo 1 and hi 2, mid is 2 and then 1. Without
    // this exit the loop could repeat forever.
    if (mid <= lo) break;
    if (MeasureText(text.substr(0, mid) + "…", size, style).w <= width)
      lo = mid;
    else
      hi = mid - 1;
  }
  return text.substr(0, cut(lo)) + "…";
}

// Gives a theme colour name, not a colour, so callers look it up at each refresh and follow theme
// changes. Medium importance takes the default.
std::string ImportanceColor(Importance i) {
  switch (i) {
    case Importance::kLow:
      return "placeholder";
    case Importance::kHigh:
      return "primary";
    case Importance::kDanger:
      return "error";
    case Importance::kWarning:
      return "warning";
    case Importance::kSuccess:
      return "success";
    default:
      return "foreground";
  }
}

// A renderer with a fixed list of objects and callbacks for the rest.
class FnRenderer : public WidgetRenderer {
 public:
  // All three callbacks must be set before the renderer is used, since calling an empty
  // std::function throws.
  std::vector<ObjectPtr> objects;
  std::function<void(Size)> layout;
  std::function<Size()> min;
  std::function<void()> refresh;
  void Layout(Size s) override { layout(s); }
  Size MinSize() const override { return min(); }
  const std::vector<ObjectPtr>& Objects() const override { return objects; }
  void Refresh() override {
    // The callback comes first so that the objects refresh with their new values.
    refresh();
    for (auto& o : objects) o->Refresh();
  }
};

}  // namespace

// ---- Label ----

Label::Label(std::string text) : text_(std::move(text)) {}

void Label::SetText(std::string text) {
  text_ = std::move(text);
  Refresh();
}

std::unique_ptr<WidgetRenderer> Label::CreateRenderer() {
  auto r = std::make_unique<FnRenderer>();
  auto t = NewText("", kTransparent);
  r->objects = {t};
  // Cuts from the full text_, never from what is shown, so a label that grows gets its lost
  // characters back.
  auto fit = [this, t](float w) {
    if (truncate) t->text = Truncated(text_, w - 2 * InnerPadding(), t->EffectiveSize(), style);
  };
  // Shared by refresh, layout and measuring, because the public fields can change without a setter
  // call. text_size must be copied before fit, which measures with EffectiveSize.
  auto sync = [this, t, fit] {
    t->text = text_;
    t->text_size = text_size;
    t->style = style;
    fit(GetSize().w);
    t->color = ThemeColor(ImportanceColor(importance));
    t->align = alignment;
  };
  auto* raw = r.get();
  (void)raw;
  r->refresh = sync;
  r->layout = [this, t, sync, fit](Size s) {
    sync();
    // Fits again for the size being laid out, since sync used the widget's stored size.
    fit(s.w);
    float px = InnerPadding(), py = InnerPadding() / 2;
    // The height under the previous wrap width, taken before the new width is set, for the
    // comparison below.
    float old_h = t->MinSize().h;
    // 0 means no wrapping here, so a wrapping label narrower than its padding gets 1 instead.
    t->wrap_width = wrapping == Wrapping::kWord ? std::max(1.0f, s.w - 2 * px) : 0;
    t->Move({px, py});
    t->Resize({std::max(0.0f, s.w - 2 * px), std::max(0.0f, s.h - 2 * py)});
    // The parent placed this label by its old height. A new wrap width that changes the number of
    // lines needs another layout of the canvas, and the comparison keeps an unchanged height from
    // asking for one again.
    if (wrapping == Wrapping::kWord && t->MinSize().h != old_h)
      if (Canvas* c = OwningCanvas()) c->RequestRelayout();
  };
  r->min = [this, t, sync] {
    sync();
    float px = InnerPadding(), py = InnerPadding() / 2;
    if (wrapping == Wrapping::kWord) {
      // Height depends on width, so it is measured at the last width given: at 100 wide with an
      // inner padding of 8 the text wraps at 84. Before the first layout the width is 0 and the
      // text is measured unwrapped.
      float w = GetSize().w;
      t->wrap_width = w > 2 * px ? w - 2 * px : 0;
      Size m = t->MinSize();
      float one = MeasureText("M", t->EffectiveSize(), style).w;
      // Only one "M" is asked for in width, so the parent can make a wrapping label narrow.
      return Size{one + 2 * px, m.h + 2 * py};
    }
    // A truncating label can shrink to the ellipsis and its padding.
    if (truncate) return Size{MeasureText("…", t->EffectiveSize(), style).w + 2 * px, t->MinSize().h + 2 * py};
    return t->MinSize().Add(2 * px, 2 * py);
  };
  sync();
  return r;
}

std::shared_ptr<Label> NewLabel(std::string text) { return std::make_shared<Label>(std::move(text)); }

// ---- Control ----

void Control::Enable() {
  disabled_ = false;
  Refresh();
}
void Control::Disable() {
  disabled_ = true;
  // Hover is dropped here and MouseIn keeps it off while disabled. After Enable it returns with
  // the next MouseIn.
  hovered_ = false;
  Refresh();
}
void Control::MouseIn(const MouseEvent&) {
  hovered_ = !disabled_;
  Refresh();
}
void Control::MouseOut() {
  hovered_ = false;
  Refresh();
}

// ---- Button ----

Button::Button(std::string text, ResourcePtr icon, std::function<void()> on)
    : on_tapped(std::move(on)), text_(std::move(text)), icon_(std::move(icon)) {}

void Button::SetText(std::string text) {
  text_ = std::move(text);
  Refresh();
}
void Button::SetIcon(ResourcePtr icon) {
  icon_ = std::move(icon);
  Refresh();
}
void Button::SetImportance(Importance i) {
  importance_ = i;
  Refresh();
}
void Button::Tapped(const PointEvent&) {
  if (!disabled_ && on_tapped) on_tapped();
}

class ButtonRenderer : public WidgetRenderer {
 public:
  explicit ButtonRenderer(Button* b) : b_(b) {
    bg_ = NewRectangle(kTransparent);
    hover_ = NewRectangle(kTransparent);
    icon_ = std::make_shared<Image>();
    label_ = NewText("", kTransparent);
    label_->style.bold = true;
    objects_ = {bg_, hover_, icon_, label_};
    // Refresh writes to all four objects and lays them out, so they must exist by now.
    Refresh();
  }
  Size MinSize() const override {
    float in = InnerPadding();
    // An icon-only button counts no text width, and its height then comes from an "M", so it is as
    // tall as one with text.
    Size t = b_->text_.empty() ? Size{} : label_->MinSize();
    float icon = b_->icon_ ? ThemeSize("iconInline") : 0;
    float w = t.w + icon + (t.w > 0 && icon > 0 ? OuterPadding() : 0);
    float h = std::max(t.h > 0 ? t.h : MeasureText("M", label_->EffectiveSize(), label_->style).h, icon);
    // With padding 4, inner padding 8, icon 20 and text 40 by 17, the width is 40 + 20 + 4 + 16 =
    // 80 and the height 20 + 8 = 28.
    return {w + 2 * in, h + in};
  }
  void Layout(Size s) override {
    bg_->Resize(s);
    hover_->Resize(s);
    Size t = b_->text_.empty() ? Size{} : label_->MinSize();
    float icon = b_->icon_ ? ThemeSize("iconInline") : 0;
    float gap = t.w > 0 && icon > 0 ? OuterPadding() : 0;
    // Icon, gap and text are centred as one group: at width 100, a group of 64 starts at 18 and,
    // with icon 20 and gap 4, its text at 42.
    float x = b_->leading ? InnerPadding() : (s.w - (t.w + icon + gap)) / 2;
    icon_->Move({x, (s.h - icon) / 2});
    icon_->Resize({icon, icon});
    label_->Move({x + icon + gap, 0});
    label_->Resize({t.w, s.h});
  }
  void Refresh() override {
    Importance imp = b_->importance_;
    Color face, fg;
    // Disabled is tested first and overrides the importance colours, except that a low importance
    // button keeps its clear face.
    if (b_->disabled_) {
      face = imp == Importance::kLow ? kTransparent : ThemeColor("disabledButton");
      fg = ThemeColor("disabled");
    } else if (imp == Importance::kHigh) {
      face = ThemeColor("primary");
      fg = ThemeColor("foregroundOnPrimary");
    } else if (imp == Importance::kLow) {
      face = kTransparent;
      fg = ThemeColor("foreground");
    } else if (imp == Importance::kMedium) {
      face = ThemeColor("button");
      fg = ThemeColor("foreground");
    } else {
      // Danger, warning and success end here, each with its own face colour.
      face = ThemeColor(ImportanceColor(imp));
      fg = ThemeColor("foregroundOnPrimary");
    }
    float radius = ThemeSize("buttonRadius");
    bg_->fill = face;
    bg_->radius = radius;
    hover_->fill = b_->hovered_ && !b_->disabled_ ? ThemeColor("hover") : kTransparent;
    hover_->radius = radius;
    label_->text = b_->text_;
    label_->color = fg;
    icon_->SetResource(b_->icon_);
    icon_->tint = fg;
    // Show or Hide is called only when the visibility has to change.
    icon_->Visible() != bool(b_->icon_) ? (b_->icon_ ? icon_->Show() : icon_->Hide()) : void();
    // New text or a new icon changes the group's width, so the centring is worked out again.
    Layout(b_->GetSize());
  }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  // A plain pointer is enough because the widget owns this renderer, which is gone before the
  // widget's memory is.
  Button* b_;
  std::shared_ptr<Rectangle> bg_, hover_;
  std::shared_ptr<Image> icon_;
  std::shared_ptr<Text> label_;
  std::vector<ObjectPtr> objects_;
};

std::unique_ptr<WidgetRenderer> Button::CreateRenderer() { return std::make_unique<ButtonRenderer>(this); }

std::shared_ptr<Button> NewButton(std::string text, std::function<void()> on) {
  return std::make_shared<Button>(std::move(text), nullptr, std::move(on));
}
std::shared_ptr<Button> NewButtonWithIcon(std::string text, ResourcePtr icon, std::function<void()> on) {
  return std::make_shared<Button>(std::move(text), std::move(icon), std::move(on));
}

// ---- Check ----

Check::Check(std::string text, std::function<void(bool)> on) : on_changed(std::move(on)), text_(std::move(text)) {}

void Check::SetChecked(bool on) {
  // An unchanged value stops here, so a callback that sets the same value again doesn't loop.
  if (on == checked_) return;
  checked_ = on;
  Refresh();
  // Runs for changes made by code as well as by taps, after checked_ holds the new value.
  if (on_changed) on_changed(on);
}
void Check::SetText(std::string text) {
  text_ = std::move(text);
  Refresh();
}
void Check::Tapped(const PointEvent&) {
  if (!disabled_) SetChecked(!checked_);
}

class CheckRenderer : public WidgetRenderer {
 public:
  explicit CheckRenderer(Check* c) : c_(c) {
    hover_ = NewRectangle(kTransparent);
    box_ = NewRectangle(kTransparent);
    mark_ = std::make_shared<Image>(ThemeIcon("check"));
    label_ = NewText("", kTransparent);
    objects_ = {hover_, box_, mark_, label_};
    Refresh();
  }
  Size MinSize() const override {
    float box = ThemeSize("iconInline");
    Size t = label_->MinSize();
    // With box 20, padding 4 and text 50 wide: 20 + 4 + 50 + 8 = 82. Without text the gap goes
    // too, leaving 28.
    return {box + (c_->text_.empty() ? 0 : OuterPadding() + t.w) + 2 * OuterPadding(), std::max(box, t.h) + InnerPadding()};
  }
  void Layout(Size s) override {
    float box = ThemeSize("iconInline");
    hover_->Resize(s);
    box_->Move({OuterPadding(), (s.h - box) / 2});
    box_->Resize({box, box});
    // The mark sits 2 units inside the box on each side, so a box of 20 holds a mark of 16.
    mark_->Move({OuterPadding() + 2, (s.h - box) / 2 + 2});
    mark_->Resize({box - 4, box - 4});
    float x = OuterPadding() + box + OuterPadding();
    label_->Move({x, 0});
    // The label gets what is left of the width, and 0 rather than a negative size in a very narrow
    // check.
    label_->Resize({std::max(0.0f, s.w - x), s.h});
  }
  void Refresh() override {
    bool on = c_->checked_;
    Color accent = c_->disabled_ ? ThemeColor("disabled") : ThemeColor("primary");
    box_->radius = 4;
    box_->fill = on ? accent : ThemeColor("inputBackground");
    box_->stroke = on ? accent : ThemeColor("inputBorder");
    box_->stroke_width = 1.5;
    mark_->tint = ThemeColor("foregroundOnPrimary");
    on ? mark_->Show() : mark_->Hide();
    // No test for disabled is needed, as Control clears hovered_ then.
    hover_->fill = c_->hovered_ ? ThemeColor("hover") : kTransparent;
    hover_->radius = ThemeSize("selectionRadius");
    label_->text = c_->text_;
    label_->color = c_->disabled_ ? ThemeColor("disabled") : ThemeColor("foreground");
    Layout(c_->GetSize());
  }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  Check* c_;
  std::shared_ptr<Rectangle> hover_, box_;
  std::shared_ptr<Image> mark_;
  std::shared_ptr<Text> label_;
  std::vector<ObjectPtr> objects_;
};

std::unique_ptr<WidgetRenderer> Check::CreateRenderer() { return std::make_unique<CheckRenderer>(this); }
std::shared_ptr<Check> NewCheck(std::string text, std::function<void(bool)> on) {
  return std::make_shared<Check>(std::move(text), std::move(on));
}

// ---- Select ----

Select::Select(std::vector<std::string> options, std::function<void(const std::string&)> on)
    : on_changed(std::move(on)), options_(std::move(options)) {}

void Select::SetOptions(std::vector<std::string> options) {
  // The selection is kept as text even if the new options lack it; SelectedIndex then returns -1.
  options_ = std::move(options);
  Refresh();
}

void Select::SetSelected(const std::string& text) {
  if (text == selected_) return;
  bool known = false;
  for (auto& o : options_) known = known || o == text;
  // Text that is not among the options is ignored, without a callback.
  if (!known) return;
  selected_ = text;
  Refresh();
  if (on_changed) on_changed(selected_);
}

void Select::SetSelectedIndex(int i) {
  if (i < 0 || size_t(i) >= options_.size()) return;
  SetSelected(options_[size_t(i)]);
}

void Select::ClearSelected() {
  // Unlike SetSelected, this doesn't call on_changed.
  selected_.clear();
  Refresh();
}

// Searches by text, so with duplicate options the first one's index is returned.
int Select::SelectedIndex() const {
  for (size_t i = 0; i < options_.size(); i++)
    if (options_[i] == selected_) return int(i);
  return -1;
}


void Select::Tapped(const PointEvent&) {
  if (disabled_ || options_.empty()) return;
  Canvas* c = OwningCanvas();
  if (!c) return;
  // The menu's callback may outlive this widget, so it holds a weak pointer and does nothing once
  // the widget is gone.
  std::weak_ptr<CanvasObject> self = weak_from_this();
  // The menu opens at the lower left corner of the field and is at least as wide.
  Position at = AbsolutePos().Add({0, GetSize().h});
  auto menu = std::make_shared<PopUpMenu>(
      options_,
      [self](int i) {
        if (auto s = std::static_pointer_cast<Select>(self.lock())) s->SetSelectedIndex(i);
      },
      at, GetSize().w);
  popup_ = menu;
  c->AddOverlay(menu);
}

class SelectRenderer : public WidgetRenderer {
 public:
  explicit SelectRenderer(Select* s) : s_(s) {
    bg_ = NewRectangle(kTransparent);
    label_ = NewText("", kTransparent);
    arrow_ = std::make_shared<Image>(ThemeIcon("menuDown"));
    objects_ = {bg_, label_, arrow_};
    Refresh();
  }
  Size MinSize() const override {
    float w = 0;
    // Measures every option, not just the selected one, so that picking another doesn't change the
    // minimum width.
    for (auto& o : s_->options_) w = std::max(w, MeasureText(o, label_->EffectiveSize(), {}).w);
    w = std::max(w, MeasureText(s_->placeholder, label_->EffectiveSize(), {}).w);
    float h = MeasureText("M", label_->EffectiveSize(), {}).h;
    // With inner padding 8, icon 20 and a widest text of 100 the width is 144. Layout then gives
    // the label 8 to 116 and puts the arrow at 120.
    return {w + ThemeSize("iconInline") + 3 * InnerPadding(), h + InnerPadding() * 1.5f};
  }
  void Layout(Size s) override {
    float icon = ThemeSize("iconInline");
    bg_->Resize(s);
    label_->Move({InnerPadding(), 0});
    label_->Resize({std::max(0.0f, s.w - 2 * InnerPadding() - icon), s.h});
    arrow_->Move({s.w - InnerPadding() / 2 - icon, (s.h - icon) / 2});
    arrow_->Resize({icon, icon});
  }
  void Refresh() override {
    bg_->fill = s_->hovered_ ? ThemeColor("hover") : ThemeColor("inputBackground");
    if (s_->hovered_) {
      // Hover tints the input face rather than replacing it.
      Color base = ThemeColor("inputBackground"), h = ThemeColor("hover");
      // Mixes by the hover colour's alpha and makes the result opaque: a base of 240 under a hover
      // of 0 with alpha 51 (a = 0.2) gives 192.
      float a = h.a / 255.0f;
      bg_->fill = Color{uint8_t(base.r * (1 - a) + h.r * a), uint8_t(base.g * (1 - a) + h.g * a),
                        uint8_t(base.b * (1 - a) + h.b * a), 255};
    }
    bg_->stroke = ThemeColor("inputBorder");
    bg_->stroke_width = ThemeSize("inputBorder");
    bg_->radius = ThemeSize("inputRadius");
    // An empty selected_ stands for no selection and shows the placeholder.
    bool none = s_->selected_.empty();
    label_->text = none ? s_->placeholder : s_->selected_;
    label_->color = s_->disabled_ ? ThemeColor("disabled") : none ? ThemeColor("placeholder") : ThemeColor("foreground");
    arrow_->tint = s_->disabled_ ? ThemeColor("disabled") : ThemeColor("foreground");
    Layout(s_->GetSize());
  }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  Select* s_;
  std::shared_ptr<Rectangle> bg_;
  std::shared_ptr<Text> label_;
  std::shared_ptr<Image> arrow_;
  std::vector<ObjectPtr> objects_;
};

std::unique_ptr<WidgetRenderer> Select::CreateRenderer() { return std::make_unique<SelectRenderer>(this); }
std::shared_ptr<Select> NewSelect(std::vector<std::string> options, std::function<void(const std::string&)> on) {
  return std::make_shared<Select>(std::move(options), std::move(on));
}

// ---- PopUpMenu ----

PopUpMenu::PopUpMenu(std::vector<std::string> items, std::function<void(int)> on_pick, Position at, float min_width)
    : items_(std::move(items)), on_pick_(std::move(on_pick)), at_(at), min_width_(min_width) {}

// The widget's size is taken as the whole canvas, with the panel covering only part of it. That is
// how a tap outside the panel still reaches the menu and can close it.
class PopUpRenderer : public WidgetRenderer {
 public:
  explicit PopUpRenderer(PopUpMenu* m) : m_(m) {
    panel_ = NewRectangle(ThemeColor("menuBackground"));
    panel_->radius = ThemeSize("inputRadius");
    panel_->shadow = Shadow{ThemeColor("shadow"), 8, 0, {0, 2}};
    objects_.push_back(panel_);
    for (auto& it : m_->items_) {
      auto t = NewText(it, ThemeColor("foreground"));
      rows_.push_back(t);
      objects_.push_back(t);
    }
  }
  // Drawing, hit testing and RowCenter all use this height, so a tap picks the row that is seen
  // under it.
  float RowH() const { return MeasureText("M", ThemeSize("text"), {}).h + InnerPadding(); }
  // The panel's rectangle on the canvas.
  void Panel(Size canvas, Position& p, Size& s) const {
    float w = m_->min_width_;
    for (auto& r : rows_) w = std::max(w, r->MinSize().w + 2 * InnerPadding());
    // Padding is added above the first row and below the last: three rows of 25 with padding 4
    // make 83.
    s = {w, RowH() * float(rows_.size()) + OuterPadding() * 2};
    p = m_->at_;
    // Moves the panel back inside the canvas: at x 250 with width 120 on a canvas of 300 it goes
    // to 180. A panel larger than the canvas starts at 0 and runs over the far edge.
    if (p.x + s.w > canvas.w) p.x = std::max(0.0f, canvas.w - s.w);
    if (p.y + s.h > canvas.h) p.y = std::max(0.0f, canvas.h - s.h);
  }
  Size MinSize() const override { return {}; }
  void Layout(Size canvas) override {
    Position p;
    Size s;
    Panel(canvas, p, s);
    panel_->Move(p);
    panel_->Resize(s);
    for (size_t i = 0; i < rows_.size(); i++) {
      rows_[i]->Move({p.x + InnerPadding(), p.y + OuterPadding() + RowH() * float(i)});
      rows_[i]->Resize({s.w - 2 * InnerPadding(), RowH()});
    }
  }
  // Only positions are renewed; texts and colours stay as the constructor set them.
  void Refresh() override { Layout(m_->GetSize()); }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  friend class PopUpMenu;
  PopUpMenu* m_;
  std::shared_ptr<Rectangle> panel_;
  std::vector<std::shared_ptr<Text>> rows_;
  std::vector<ObjectPtr> objects_;
};

std::unique_ptr<WidgetRenderer> PopUpMenu::CreateRenderer() { return std::make_unique<PopUpRenderer>(this); }

Position PopUpMenu::RowCenter(int i) const {
  auto* r = static_cast<PopUpRenderer*>(Renderer());
  Position p;
  Size s;
  r->Panel(GetSize(), p, s);
  // Half a row is added to reach the middle, so row 0 is centred at RowH / 2 below the top
  // padding.
  return {p.x + s.w / 2, p.y + OuterPadding() + r->RowH() * (float(i) + 0.5f)};
}

void PopUpMenu::Dismiss() {
  if (Canvas* c = OwningCanvas()) c->RemoveOverlay(shared_from_this());
}

void PopUpMenu::Tapped(const PointEvent& e) {
  auto* r = static_cast<PopUpRenderer*>(Renderer());
  Position p;
  Size s;
  r->Panel(GetSize(), p, s);
  int pick = -1;
  // The padding strips above and below the rows give no pick. With the panel at y 100, padding 4
  // and rows of 25, a tap at 155 gives 51 / 25, row 2.
  if (e.pos.x >= p.x && e.pos.x < p.x + s.w && e.pos.y >= p.y + OuterPadding() && e.pos.y < p.y + s.h - OuterPadding())
    pick = int((e.pos.y - p.y - OuterPadding()) / r->RowH());
  // Guards against rounding at the lower edge of the last row.
  if (pick >= int(items_.size())) pick = -1;
  bool inside = e.pos.x >= p.x && e.pos.x < p.x + s.w && e.pos.y >= p.y && e.pos.y < p.y + s.h;
  // A tap on the panel's padding leaves the menu open, while one outside the panel closes it
  // without a pick.
  if (inside && pick < 0) return;
  // The canvas may hold the last reference, so this one keeps the members alive for the callback
  // after Dismiss.
  auto keep = shared_from_this();
  Dismiss();
  if (pick >= 0 && on_pick_) on_pick_(pick);
}

// ---- ProgressBar ----

void ProgressBar::SetValue(double v) {
  // std::clamp needs min to be no greater than max.
  value_ = std::clamp(v, min, max);
  Refresh();
}

std::unique_ptr<WidgetRenderer> ProgressBar::CreateRenderer() {
  auto r = std::make_unique<FnRenderer>();
  auto track = NewRectangle(kTransparent), bar = NewRectangle(kTransparent);
  auto label = NewText("", kTransparent);
  label->align = TextAlign::kCenter;
  r->objects = {track, bar, label};
  // An empty or reversed range counts as 0, which avoids dividing by zero.
  auto frac = [this] { return max > min ? (value_ - min) / (max - min) : 0.0; };
  r->layout = [this, track, bar, label, frac](Size s) {
    track->Resize(s);
    bar->Resize({float(s.w * frac()), s.h});
    label->Resize(s);
    (void)this;
  };
  r->min = [label] {
    // Measured with the widest usual text, so the minimum size doesn't change as the value rises.
    Size t = MeasureText("100%", label->EffectiveSize(), {});
    return Size{t.w + 2 * InnerPadding(), t.h + InnerPadding() / 2};
  };
  r->refresh = [this, track, bar, label, frac] {
    float radius = ThemeSize("inputRadius");
    track->fill = ThemeColor("button");
    track->radius = radius;
    bar->fill = ThemeColor("primary");
    bar->radius = radius;
    char buf[16];
    // Adding 0.5 rounds to the nearest percent: 0.666 becomes 67.1 and is shown as 67%.
    std::snprintf(buf, sizeof buf, "%d%%", int(frac() * 100 + 0.5));
    label->text = show_text ? buf : "";
    label->color = ThemeColor("foreground");
    // SetValue refreshes without a layout, so the bar's new length has to be set here.
    bar->Resize({float(GetSize().w * frac()), GetSize().h});
  };
  // Calls the bare callback to fill in the first values, without refreshing the objects
  // themselves.
  r->refresh();
  return r;
}

std::shared_ptr<ProgressBar> NewProgressBar() { return std::make_shared<ProgressBar>(); }

// ---- Separator ----

std::unique_ptr<WidgetRenderer> Separator::CreateRenderer() {
  auto r = std::make_unique<FnRenderer>();
  auto line = NewRectangle(ThemeColor("separator"));
  r->objects = {line};
  r->layout = [line](Size s) { line->Resize(s); };
  r->min = [] {
    float t = ThemeSize("separatorThickness");
    // Both sides are one thickness, so the same widget serves as a horizontal or vertical line,
    // depending on which way its parent stretches it.
    return Size{t, t};
  };
  r->refresh = [line] { line->fill = ThemeColor("separator"); };
  return r;
}

std::shared_ptr<Separator> NewSeparator() { return std::make_shared<Separator>(); }

// ---- Icon ----

Icon::Icon(ResourcePtr res, std::string color_name) : res_(std::move(res)), color_name_(std::move(color_name)) {}

void Icon::SetResource(ResourcePtr res) {
  res_ = std::move(res);
  Refresh();
}
void Icon::SetColorName(std::string name) {
  color_name_ = std::move(name);
  Refresh();
}

std::unique_ptr<WidgetRenderer> Icon::CreateRenderer() {
  auto r = std::make_unique<FnRenderer>();
  auto img = std::make_shared<Image>();
  r->objects = {img};
  r->layout = [img](Size s) { img->Resize(s); };
  r->min = [] {
    float s = ThemeSize("iconInline");
    return Size{s, s};
  };
  r->refresh = [this, img] {
    // The image is given its resource only when that changed, so a mere colour change leaves it
    // alone.
    if (img->GetResource() != res_) img->SetResource(res_);
    // Without a colour name the tint is removed and the image keeps its own colours.
    if (color_name_.empty())
      img->tint.reset();
    else
      img->tint = ThemeColor(color_name_);
  };
  r->refresh();
  return r;
}

std::shared_ptr<Icon> NewIcon(ResourcePtr res, std::string color_name) {
  return std::make_shared<Icon>(std::move(res), std::move(color_name));
}

// ---- Scroll ----

namespace {
constexpr float kMinScroll = 32;
}

// The draggable thumb of a scroll bar.
class ScrollBar : public Widget, public Draggable {
 public:
  ScrollBar(Scroll* s, bool vertical) : s_(s), vertical_(vertical) {}
  void Dragged(const DragEvent& e) override {
    Size view = s_->GetSize();
    Size content = s_->content_ ? s_->content_->GetSize() : Size{};
    // Thumb movement is scaled up to content movement: with a view of 100 and content of 400,
    // dragging by 10 scrolls by 40. Content that fits the view doesn't move.
    if (vertical_ && view.h > 0 && content.h > view.h)
      s_->ScrollTo({s_->offset_.x, s_->offset_.y + e.delta.y * content.h / view.h});
    if (!vertical_ && view.w > 0 && content.w > view.w)
      s_->ScrollTo({s_->offset_.x + e.delta.x * content.w / view.w, s_->offset_.y});
  }
  void DragEnd() override {}
  std::unique_ptr<WidgetRenderer> CreateRenderer() override {
    auto r = std::make_unique<FnRenderer>();
    auto thumb = NewRectangle(kTransparent);
    r->objects = {thumb};
    r->layout = [thumb](Size s) {
      thumb->Resize(s);
      // Half the shorter side gives the thumb round ends in either direction.
      thumb->radius = std::min(s.w, s.h) / 2;
    };
    // ScrollRenderer works out the thumb's size, so the bar asks for none.
    r->min = [] { return Size{}; };
    r->refresh = [thumb] { thumb->fill = ThemeColor("scrollBar").WithAlpha(170); };
    r->refresh();
    return r;
  }

 private:
  Scroll* s_;
  bool vertical_;
};

Scroll::Scroll(ObjectPtr content, ScrollDirection dir) : direction(dir), content_(std::move(content)) {}

void Scroll::SetContent(ObjectPtr content) {
  content_ = std::move(content);
  // The old offset may lie beyond the new content, so scrolling starts at the top left again.
  offset_ = {};
  // The renderer holds the content in its object list: rebuild it.
  Refresh();
}

Position Scroll::Clamp(Position p) const {
  Size view = GetSize();
  Size content = content_ ? content_->GetSize() : Size{};
  // The inner max keeps the upper limit from going negative when the content is smaller than the
  // view. A view of 100 over content of 250 allows 0 to 150.
  p.x = std::clamp(p.x, 0.0f, std::max(0.0f, content.w - view.w));
  p.y = std::clamp(p.y, 0.0f, std::max(0.0f, content.h - view.h));
  if (direction == ScrollDirection::kVertical) p.x = 0;
  if (direction == ScrollDirection::kHorizontal) p.y = 0;
  return p;
}

void Scroll::ScrollTo(Position offset) {
  Position p = Clamp(offset);
  if (p == offset_) return;
  offset_ = p;
  // Only positions change, so the layout runs directly, without the rebuild a Refresh would do.
  Renderer()->Layout(GetSize());
  Repaint();
}

// Far past any normal end; Clamp brings it back to the last valid offset for the content's current
// size.
void Scroll::ScrollToBottom() { ScrollTo({offset_.x, 1e9f}); }

void Scroll::Scrolled(const ScrollEvent& e) {
  float dx = e.dx, dy = e.dy;
  // A vertical-only area scrolls with a sideways wheel too.
  if (direction == ScrollDirection::kVertical && dy == 0) dy = dx;
  // Subtracted because a positive dy scrolls the view up, towards smaller offsets.
  ScrollTo({offset_.x - dx, offset_.y - dy});
}

class ScrollRenderer : public WidgetRenderer {
 public:
  explicit ScrollRenderer(Scroll* s) : s_(s) {
    vbar_ = std::make_shared<ScrollBar>(s, true);
    hbar_ = std::make_shared<ScrollBar>(s, false);
    Rebuild();
  }
  // Takes the content from the widget anew, which is how SetContent takes effect through Refresh.
  // The bars are kept and always follow the content in the list.
  void Rebuild() {
    objects_.clear();
    if (s_->content_) objects_.push_back(s_->content_);
    objects_.push_back(vbar_);
    objects_.push_back(hbar_);
    for (auto& o : objects_) s_->AdoptChild(o);
  }
  Size MinSize() const override {
    Size c = s_->content_ ? s_->content_->MinSize() : Size{};
    Size m;
    switch (s_->direction) {
      case ScrollDirection::kVertical:
        // Across the scroll direction the content's full minimum is needed; along it a short view
        // is enough, as the rest can be scrolled to.
        m = {c.w, kMinScroll};
        break;
      case ScrollDirection::kHorizontal:
        m = {kMinScroll, c.h};
        break;
      default:
        m = {kMinScroll, kMinScroll};
    }
    return m.Max(s_->min_);
  }
  void Layout(Size s) override {
    if (s_->content_) {
      Size c = s_->content_->MinSize();
      Size cs = s;
      // The content fills the view and grows past it only where scrolling is allowed. A vertical
      // scroll of 300x200 with a content minimum of 250x900 makes it 300x900.
      if (s_->direction != ScrollDirection::kHorizontal) cs.h = std::max(s.h, c.h);
      if (s_->direction != ScrollDirection::kVertical) cs.w = std::max(s.w, c.w);
      s_->content_->Resize(cs);
      // Must follow the Resize, as Clamp reads the content's size. It pulls the offset back when
      // the content shrank or the view grew.
      s_->offset_ = s_->Clamp(s_->offset_);
      s_->content_->Move({-s_->offset_.x, -s_->offset_.y});
    }
    Size c = s_->content_ ? s_->content_->GetSize() : Size{};
    float bw = ThemeSize("scrollBarSmall");
    // The half unit of slack keeps rounding differences from showing a bar for content that fits.
    if (c.h > s.h + 0.5f && s.h > 0) {
      // The thumb's share of the track is the view's share of the content, but at least 16 so it
      // can be grabbed. A view of 200 over 800 gives 50, and at offset 300 of 600 the thumb sits
      // at 75.
      float th = std::max(16.0f, s.h * s.h / c.h);
      float ty = (s.h - th) * (s_->offset_.y / (c.h - s.h));
      vbar_->Show();
      vbar_->Move({s.w - bw - 2, ty});
      vbar_->Resize({bw, th});
    } else {
      vbar_->Hide();
    }
    // The same sums for the width; each bar is shown or hidden independently of the other.
    if (c.w > s.w + 0.5f && s.w > 0) {
      float tw = std::max(16.0f, s.w * s.w / c.w);
      float tx = (s.w - tw) * (s_->offset_.x / (c.w - s.w));
      hbar_->Show();
      hbar_->Move({tx, s.h - bw - 2});
      hbar_->Resize({tw, bw});
    } else {
      hbar_->Hide();
    }
  }
  void Refresh() override {
    Rebuild();
    Layout(s_->GetSize());
  }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  Scroll* s_;
  std::shared_ptr<ScrollBar> vbar_, hbar_;
  std::vector<ObjectPtr> objects_;
};

std::unique_ptr<WidgetRenderer> Scroll::CreateRenderer() { return std::make_unique<ScrollRenderer>(this); }

std::shared_ptr<Scroll> NewVScroll(ObjectPtr content) {
  return std::make_shared<Scroll>(std::move(content), ScrollDirection::kVertical);
}
std::shared_ptr<Scroll> NewScroll(ObjectPtr content) {
  return std::make_shared<Scroll>(std::move(content), ScrollDirection::kBoth);
}

}  // namespace toolkit
