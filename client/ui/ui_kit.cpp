/*
 * Assembles the interface's building blocks: texts, cards and icon boxes made once from plain
 * toolkit objects, and four small widgets that react to taps. The static pieces read their theme
 * colours when they are built and do not update them. The segmented control, the toggle and the
 * flat button keep their state in fields and create their visible objects in CreateRenderer;
 * setters and taps change a field and then call paint, which copies the fields onto those objects.
 * paint may run before the objects exist and then does nothing. Only a tap by the user calls back
 * to the owner; setting a state from code does not.
 */
#include "client/ui/ui_kit.h"

#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_layout.h"
#include "toolkit/layouts.h"
#include "toolkit/text.h"

namespace tandril {

using toolkit::kTransparent;
using toolkit::Size;

// ---- static pieces ----

std::shared_ptr<toolkit::Text> txt(const std::string& text, const std::string& colorName, bool bold, float size) {
  // The colour is resolved here once; code that wants another one later must set it on the
  // returned text itself.
  auto t = toolkit::NewText(text, cc(colorName), size);
  t->style.bold = bold;
  t->align = toolkit::TextAlign::kLeading;
  return t;
}
std::shared_ptr<toolkit::Text> txtBody(const std::string& text) { return txt(text, "zephra.text", false, 13); }
std::shared_ptr<toolkit::Text> txtBold(const std::string& text) { return txt(text, "zephra.text", true, 13); }
std::shared_ptr<toolkit::Text> txtSub(const std::string& text) { return txt(text, "zephra.text3", false, 11.5f); }
std::shared_ptr<toolkit::Text> txtTitle(const std::string& text) { return txt(text, "zephra.text", true, 15); }

// A Label is used because it can break lines at words; its colour and size are left to the
// toolkit.
std::shared_ptr<toolkit::Label> wrapText(const std::string& text) {
  auto l = toolkit::NewLabel(text);
  l->alignment = toolkit::TextAlign::kLeading;
  l->wrapping = toolkit::Wrapping::kWord;
  return l;
}

// The offset is vertical only, so a positive value of down drops the shadow below the box.
toolkit::Shadow softShadow(uint8_t alpha, float blur, float down) {
  return toolkit::Shadow{toolkit::Rgb(0x171A26, alpha), blur, 0, {0, down}};
}

ObjectPtr shadowCard(ObjectPtr content) {
  auto bg = toolkit::NewRectangle(cc("zephra.card"));
  bg->radius = 16;
  // The shadow belongs to the background rectangle alone; alpha 20 of 255 is about 8 %, which
  // keeps it faint.
  bg->shadow = softShadow(20, 18, 6);
  return newStack({bg, inset(std::move(content), 6)});
}

ObjectPtr card(ObjectPtr content) { return shadowCard(toolkit::NewPadded({std::move(content)})); }

// The margins are inside the scroll area, so they move with the content and leave space around it
// at both ends.
ObjectPtr shadowScroll(ObjectPtr content) { return toolkit::NewVScroll(insets(std::move(content), 2, 16, 22, 16)); }

// Adds no padding: the content reaches the edges of the box, unlike in cardWith.
ObjectPtr solidBox(ObjectPtr content, const std::string& colorName, float radius) {
  auto bg = toolkit::NewRectangle(cc(colorName));
  bg->radius = radius;
  return newStack({bg, std::move(content)});
}

ObjectPtr cardWith(ObjectPtr content, const std::string& fillName, const std::string& strokeName, float radius) {
  auto bg = toolkit::NewRectangle(cc(fillName));
  bg->radius = radius;
  // An empty stroke name means no border; it must not reach cc as a colour name. tintBox relies on
  // this.
  if (!strokeName.empty()) {
    bg->stroke = cc(strokeName);
    bg->stroke_width = 1;
  }
  return newStack({bg, toolkit::NewPadded({std::move(content)})});
}

ObjectPtr tintBox(ObjectPtr content, const std::string& fillName) { return cardWith(std::move(content), fillName, "", 8); }

ObjectPtr fixed(ObjectPtr o, float width, float height) { return toolkit::NewGridWrap({width, height}, {std::move(o)}); }

ObjectPtr dot(const std::string& colorName, float diameter) {
  return fixed(toolkit::NewCircle(cc(colorName)), diameter, diameter);
}

ObjectPtr iconBox(toolkit::ResourcePtr icon, const std::string& fillName, const std::string& iconColorName, float size) {
  auto bg = toolkit::NewRectangle(cc(fillName));
  // The corner radius grows with the box, so small and large boxes keep the same shape: size 40
  // gives 11.2.
  bg->radius = 0.28f * size;
  auto ic = toolkit::NewIcon(std::move(icon), iconColorName);
  return fixed(newStack({bg, toolkit::NewContainer(std::make_shared<centerLayout>(), {ic})}), size, size);
}

ObjectPtr logoBox(toolkit::ResourcePtr image, float size) {
  // A null image is allowed and is replaced by a toolkit icon on the same accent colour, so the
  // box keeps its size and look.
  if (!image) return iconBox(toolkit::ThemeIcon("mailSend"), "zephra.accent", "zephra.card", size);
  auto bg = toolkit::NewRectangle(cc("zephra.accent"));
  bg->radius = 0.28f * size;
  auto img = std::make_shared<toolkit::Image>(std::move(image));
  img->fill = toolkit::ImageFill::kContain;
  return fixed(newStack({bg, toolkit::NewPadded({img})}), size, size);
}

std::shared_ptr<toolkit::Rectangle> hline() {
  auto r = toolkit::NewRectangle(cc("zephra.border"));
  // Only the minimum is one unit; the surrounding layout stretches the line to its full length.
  r->SetMinSize({1, 1});
  return r;
}

ObjectPtr minSize(ObjectPtr o, float width, float height) {
  // The invisible rectangle takes part in the stack's minimum size, so the result is at least
  // width × height and grows when the object needs more.
  auto r = toolkit::NewRectangle(kTransparent);
  r->SetMinSize({width, height});
  return newStack({r, std::move(o)});
}

ObjectPtr spacer() { return toolkit::NewSpacer(); }

std::shared_ptr<toolkit::Button> primaryBtn(const std::string& text, toolkit::ResourcePtr icon, std::function<void()> onTap) {
  auto b = toolkit::NewButtonWithIcon(text, std::move(icon), std::move(onTap));
  b->SetImportance(toolkit::Importance::kHigh);
  return b;
}

// ---- clickable ----

clickable::clickable(ObjectPtr c, std::function<void()> tap) : content(std::move(c)), onTap(std::move(tap)) {
  // Made in the constructor and not in CreateRenderer, so the mouse handlers can use it at any
  // time.
  hover = toolkit::NewRectangle(kTransparent);
  hover->radius = 9;
}

std::unique_ptr<toolkit::WidgetRenderer> clickable::CreateRenderer() {
  // The highlight lies under the content, so it shows only where the content is transparent.
  return std::make_unique<toolkit::SimpleRenderer>(newStack({hover, content}));
}

void clickable::Tapped(const toolkit::PointEvent&) {
  // An empty callback is allowed; the tap is then ignored, as it is while disabled.
  if (!disabled && onTap) onTap();
}

void clickable::MouseIn(const toolkit::MouseEvent&) {
  if (disabled) return;
  hover->fill = cc("hover");
  hover->Refresh();
}

void clickable::MouseOut() {
  // Runs even while disabled, so a highlight shown before the widget was disabled still goes away
  // when the pointer leaves.
  hover->fill = kTransparent;
  hover->Refresh();
}

toolkit::CursorShape clickable::Cursor() const {
  return disabled ? toolkit::CursorShape::kDefault : toolkit::CursorShape::kPointer;
}

std::shared_ptr<clickable> newClickable(ObjectPtr content, std::function<void()> onTap) {
  return std::make_shared<clickable>(std::move(content), std::move(onTap));
}

// ---- segmented ----

segmented::segmented(std::vector<std::string> o, int sel, std::function<void(int)> change, segStyle s)
    : options(std::move(o)), selected(sel), onChange(std::move(change)), style(std::move(s)) {}

std::unique_ptr<toolkit::WidgetRenderer> segmented::CreateRenderer() {
  auto track = toolkit::NewRectangle(style.track.empty() ? kTransparent : cc(style.track));
  track->radius = style.trackRadius;
  // The lists are rebuilt with each renderer. Without clearing them, paint would go on colouring
  // the old cells at the low indexes and leave the new ones unpainted.
  bgs.clear();
  labels.clear();
  std::vector<ObjectPtr> cells;
  for (auto& opt : options) {
    auto bg = toolkit::NewRectangle(kTransparent);
    bg->radius = style.cellRadius;
    // A font size of 0 selects the defaults: size 12, the toolkit's padding and a margin of 3. Any
    // other value also switches to the tighter fixed insets and a margin of 2.
    auto label = txt(opt, style.offFg, true, style.fontSize != 0 ? style.fontSize : 12);
    label->align = toolkit::TextAlign::kCenter;
    bgs.push_back(bg);
    labels.push_back(label);
    ObjectPtr inner = style.fontSize != 0 ? ObjectPtr(insets(label, 3, 9, 3, 9)) : ObjectPtr(toolkit::NewPadded({label}));
    cells.push_back(newStack({bg, inner}));
  }
  paint();
  auto grid = toolkit::NewGridWithColumns(int(options.size()), std::move(cells));
  return std::make_unique<toolkit::SimpleRenderer>(newStack({track, inset(grid, style.fontSize != 0 ? 2 : 3)}));
}

void segmented::paint() {
  // Cells and labels share one index. A selected value outside the range, such as -1, simply
  // leaves every cell unselected.
  for (size_t i = 0; i < bgs.size(); i++) {
    bool on = int(i) == selected;
    bgs[i]->fill = on ? cc(style.selBg) : kTransparent;
    labels[i]->color = on ? cc(style.selFg) : cc(style.offFg);
    bgs[i]->Refresh();
    labels[i]->Refresh();
  }
}

// Takes the index as it is and does not call onChange, so an owner can mirror outside state
// without causing a loop.
void segmented::SetSelected(int i) {
  selected = i;
  paint();
}

void segmented::Tapped(const toolkit::PointEvent& e) {
  int n = int(options.size());
  if (n == 0) return;
  float cell = GetSize().w / float(n);
  // Equal cells across the full width: at width 300 with 3 options, x 250 gives index 2. The
  // zero-width check avoids a division by zero before the first layout.
  int i = cell > 0 ? int(e.pos.x / cell) : 0;
  // A tap exactly on the right edge, x 300 above, would give 3 and is pulled back to 2.
  i = std::clamp(i, 0, n - 1);
  if (i == selected) return;
  // The new state is stored and painted before the callback, so the callback sees it and may
  // itself call SetSelected.
  selected = i;
  paint();
  if (onChange) onChange(i);
}

std::shared_ptr<segmented> newSegmentedStyled(std::vector<std::string> options, int selected,
                                              std::function<void(int)> onChange, segStyle style) {
  return std::make_shared<segmented>(std::move(options), selected, std::move(onChange), std::move(style));
}

// ---- toggle ----

toggle::toggle(bool v, std::function<void(bool)> change) : on(v), onChange(std::move(change)) {}

namespace {
// Draws at one fixed size and leaves all the looks to the toggle. It copies the box pointer on
// construction, so CreateRenderer must have made the box first.
class toggleRenderer : public toolkit::WidgetRenderer {
 public:
  explicit toggleRenderer(toggle* t) : t_(t), objects_{t->box} {}
  void Layout(Size) override {
    // The box has no layout of its own, so the track's size is set here by hand, and refreshed
    // only if it had changed.
    if (t_->track->GetSize() != Size{40, 24}) {
      t_->track->Resize({40, 24});
      t_->track->Refresh();
    }
    // The size offered by the parent is ignored; the toggle stays 40 × 24 in a larger cell.
    t_->box->Resize({40, 24});
    t_->paint();
  }
  Size MinSize() const override { return {40, 24}; }
  void Refresh() override { t_->paint(); }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  toggle* t_;
  std::vector<ObjectPtr> objects_;
};
}  // namespace

std::unique_ptr<toolkit::WidgetRenderer> toggle::CreateRenderer() {
  track = toolkit::NewRectangle(cc("zephra.muted"));
  track->radius = 12;
  track->Resize({40, 24});
  knob = toolkit::NewCircle(toolkit::kWhite);
  // An 18 knob in a 24 high track leaves 3 above and below. Switched on, it sits at x 19 and ends
  // at 37, again 3 from the edge.
  knob->Resize({18, 18});
  box = toolkit::NewWithoutLayout({track, knob});
  paint();
  return std::make_unique<toggleRenderer>(this);
}

void toggle::paint() {
  // The objects are made together in CreateRenderer, so testing the track covers the knob too.
  if (!track) return;
  track->fill = on ? cc("zephra.accent") : cc("zephra.muted");
  knob->Move(on ? toolkit::Position{19, 3} : toolkit::Position{3, 3});
  track->Refresh();
  knob->Refresh();
}

// Does not call onChange; that is kept for taps.
void toggle::SetOn(bool v) {
  on = v;
  paint();
}

void toggle::Tapped(const toolkit::PointEvent&) {
  on = !on;
  // Painted before the callback, which receives the state already in force.
  paint();
  if (onChange) onChange(on);
}

std::shared_ptr<toggle> newToggle(bool on, std::function<void(bool)> onChange) {
  return std::make_shared<toggle>(on, std::move(onChange));
}

// ---- flatBtn ----

flatBtn::flatBtn(std::string t, std::string bg_, std::string fg_, std::string stroke_, std::function<void()> tap)
    : text(std::move(t)), bgName(std::move(bg_)), fgName(std::move(fg_)), strokeName(std::move(stroke_)), onTap(std::move(tap)) {}

namespace {
// The object order is the drawing order: the hover tint covers the face but stays below the
// caption, which keeps its full contrast.
class flatBtnRenderer : public toolkit::WidgetRenderer {
 public:
  explicit flatBtnRenderer(flatBtn* b) : b_(b), objects_{b->bg, b->hover, b->label} {}
  void Layout(Size s) override {
    for (auto& o : objects_) {
      o->Move({0, 0});
      o->Resize(s);
    }
  }
  Size MinSize() const override {
    // Measured in bold because the caption is drawn in bold; a regular measurement could come out
    // too narrow. A caption 60 wide with padX 14 asks for 88.
    toolkit::TextStyle bold;
    bold.bold = true;
    return {toolkit::MeasureText(b_->text, b_->size, bold).w + 2 * b_->padX, b_->height};
  }
  void Refresh() override {
    // Lays the parts out again before redrawing them, so they fit the button's present size.
    // Colours are not touched here; that is paint's work.
    Layout(b_->GetSize());
    for (auto& o : objects_) o->Refresh();
  }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  flatBtn* b_;
  std::vector<ObjectPtr> objects_;
};
}  // namespace

std::unique_ptr<toolkit::WidgetRenderer> flatBtn::CreateRenderer() {
  bg = toolkit::NewRectangle(kTransparent);
  hover = toolkit::NewRectangle(kTransparent);
  label = toolkit::NewText(text, cc(fgName), size);
  label->style.bold = true;
  label->align = toolkit::TextAlign::kCenter;
  // Fills in the colours, border and radius, which the objects above were created without.
  paint();
  return std::make_unique<flatBtnRenderer>(this);
}

void flatBtn::paint() {
  // Before the renderer exists the fields alone hold the state, and CreateRenderer paints from
  // them later.
  if (!bg) return;
  std::string face = bgName, caption = fgName;
  // A disabled button always changes its caption colour, but its face only if a disabled face is
  // named; otherwise the normal face stays.
  if (disabled) {
    caption = disFg.empty() ? "zephra.text3" : disFg;
    if (!disBg.empty()) face = disBg;
  }
  // Reset first, since an empty face name means a see-through button and must clear an earlier
  // fill.
  bg->fill = kTransparent;
  if (!face.empty()) bg->fill = cc(face);
  // Likewise reset, so clearing the stroke name and painting again removes the border.
  bg->stroke_width = 0;
  if (!strokeName.empty()) {
    bg->stroke = cc(strokeName);
    bg->stroke_width = 1;
  }
  bg->radius = radius;
  hover->radius = radius;
  label->text = text;
  label->color = cc(caption);
  label->text_size = size;
  bg->Refresh();
  label->Refresh();
}

void flatBtn::SetText(const std::string& t) {
  text = t;
  paint();
  // paint updates the caption; the widget's own Refresh is also needed so the renderer lays out
  // its parts again.
  Refresh();
}

void flatBtn::SetDisabled(bool d) {
  disabled = d;
  // Clears the highlight at once, since the pointer may stay over the button and no MouseOut would
  // come. The null check covers a call before the renderer is made.
  if (d && hover) hover->fill = kTransparent;
  paint();
  Refresh();
}

void flatBtn::Tapped(const toolkit::PointEvent&) {
  if (!disabled && onTap) onTap();
}

void flatBtn::MouseIn(const toolkit::MouseEvent&) {
  if (disabled || !hover) return;
  hover->fill = cc("hover");
  hover->Refresh();
}

void flatBtn::MouseOut() {
  // Does not test disabled, so leaving the button clears the tint in either state.
  if (!hover) return;
  hover->fill = kTransparent;
  hover->Refresh();
}

toolkit::CursorShape flatBtn::Cursor() const {
  return disabled ? toolkit::CursorShape::kDefault : toolkit::CursorShape::kPointer;
}

std::shared_ptr<flatBtn> newFlatBtn(const std::string& text, const std::string& bgName, const std::string& fgName,
                                    const std::string& strokeName, std::function<void()> onTap) {
  return std::make_shared<flatBtn>(text, bgName, fgName, strokeName, std::move(onTap));
}
// The caption colour comes from the shared palette and is white in both variants, as the primary
// face is dark in both.
std::shared_ptr<flatBtn> primaryFlat(const std::string& text, std::function<void()> onTap) {
  return newFlatBtn(text, "zephra.primary", "zephra.onDark", "", std::move(onTap));
}
std::shared_ptr<flatBtn> secondaryFlat(const std::string& text, std::function<void()> onTap) {
  return newFlatBtn(text, "zephra.card", "zephra.text", "zephra.inputBorder", std::move(onTap));
}
std::shared_ptr<flatBtn> outlineFlat(const std::string& text, std::function<void()> onTap) {
  // No face, so whatever lies behind shows through; the white caption and the 28 % white border
  // need a dark background.
  auto b = newFlatBtn(text, "", "zephra.onDark", "zephra.onDark28", std::move(onTap));
  // Can be set after construction because the renderer reads the height each time it is asked for
  // the minimum size.
  b->height = 32;
  return b;
}

}  // namespace tandril
