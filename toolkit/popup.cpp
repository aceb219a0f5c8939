/*
 * Shows content on a panel above a canvas, and builds menus from the same parts. Each pop-up has
 * an overlay container holding a catcher, the panel and the content, in that order. ShowAt and
 * ShowUnder write the wanted spot into a Placement shared with the overlay's layout, then Open
 * gives the overlay to the canvas and requests a layout, which writes the resulting box back. Hide
 * takes the overlay back from the canvas and runs the close callback. A menu is a pop-up whose
 * content is a column of rows, each hiding the pop-up before running its action.
 */
#include "toolkit/popup.h"

#include <algorithm>

#include "toolkit/text.h"

namespace toolkit {

struct PopUp::Placement {
  Position at;  // ShowAt's corner
  // Held weakly, so an open pop-up does not keep its anchor alive; an expired anchor is treated
  // like one that left the canvas.
  std::weak_ptr<CanvasObject> anchor;
  bool anchored = false;
  float gap = 0;
  // Where the last layout put the panel.
  Position pos;
  Size size;
};

namespace {

// Places the catcher over the whole canvas and the panel and the content at their spot.
class PopUpLayout : public Layout {
 public:
  explicit PopUpLayout(std::shared_ptr<PopUp::Placement> place) : place_(std::move(place)) {}
  void Arrange(const std::vector<ObjectPtr>& objects, Size canvas) const override {
    // objects: catcher, panel, content
    objects[0]->Move({0, 0});
    objects[0]->Resize(canvas);
    PopUp::Placement& pl = *place_;
    // The panel takes the content's minimum size, cut down to the canvas when the content asks for
    // more.
    Size s = objects[2]->MinSize().Min({std::max(0.0f, canvas.w), std::max(0.0f, canvas.h)});
    Position p = pl.at;
    if (pl.anchored) {
      ObjectPtr a = pl.anchor.lock();
      // An anchor that left the canvas leaves the panel where it was.
      if (a && a->OwningCanvas() && a->OwningCanvas() == objects[0]->OwningCanvas()) {
        Position ap = a->AbsolutePos();
        Size as = a->GetSize();
        p = {ap.x + as.w - s.w, ap.y + as.h + pl.gap};
        // The panel flips above only if it fits there. On a 600 high canvas, an anchor at y 560
        // with height 30, a gap of 2 and a 200 high panel give 592 below, which overflows, so the
        // panel goes to 358. When neither side fits, the clamp below slides it up over the anchor.
        if (p.y + s.h > canvas.h && ap.y - pl.gap - s.h >= 0) p.y = ap.y - pl.gap - s.h;
      } else {
        p = pl.pos;
      }
    }
    // The inner max keeps the upper bound from falling under 0, since std::clamp needs ordered
    // bounds.
    p.x = std::clamp(p.x, 0.0f, std::max(0.0f, canvas.w - s.w));
    p.y = std::clamp(p.y, 0.0f, std::max(0.0f, canvas.h - s.h));
    // The stored box serves the catcher's outside test, and the position is the fallback once the
    // anchor is gone.
    pl.pos = p;
    pl.size = s;
    // Index 0 is the catcher, which keeps the full canvas; the panel and the content share one
    // box.
    for (size_t i = 1; i < objects.size(); i++) {
      objects[i]->Move(p);
      objects[i]->Resize(s);
    }
  }
  Size MinSize(const std::vector<ObjectPtr>&) const override { return {}; }

 private:
  std::shared_ptr<PopUp::Placement> place_;
};

// The right and bottom edges count as outside.
bool WithinBox(Position p, Position at, Size s) { return p.x >= at.x && p.y >= at.y && p.x < at.x + s.w && p.y < at.y + s.h; }

// Covers the canvas under the panel: a tap (either button) outside the panel closes the pop-up.
class Catcher : public Widget, public Tappable, public SecondaryTappable {
 public:
  explicit Catcher(std::function<void(Position)> tapped) : tapped_(std::move(tapped)) {}
  // The absolute position is passed on because the stored panel box is in canvas coordinates.
  void Tapped(const PointEvent& e) override { tapped_(e.absolute); }
  void TappedSecondary(const PointEvent& e) override { tapped_(e.absolute); }
  std::unique_ptr<WidgetRenderer> CreateRenderer() override {
    return std::make_unique<SimpleRenderer>(NewRectangle(kTransparent));
  }

 private:
  std::function<void(Position)> tapped_;
};

class PopUpOverlay : public Container, public Escapable {
 public:
  PopUpOverlay(LayoutPtr layout, std::vector<ObjectPtr> objects, std::function<void()> escaped)
      : Container(std::move(layout), std::move(objects)), escaped_(std::move(escaped)) {}
  bool Escaped() override {
    escaped_();
    return true;
  }
  // Keeps a pop-up alive while it is open even if the caller dropped its pointer. Open sets it and
  // Hide moves it out.
  std::shared_ptr<PopUp> keep;  // while shown

 private:
  std::function<void()> escaped_;
};

}  // namespace

PopUp::PopUp(ObjectPtr content, Canvas* canvas)
    : canvas_(canvas), content_(std::move(content)), place_(std::make_shared<Placement>()) {
  // The layout reads the content at index 2 without a null check, so there must be an object
  // there.
  if (!content_) content_ = NewRectangle(kTransparent);
  // The overlay's callbacks reach the pop-up weakly: the pop-up owns the overlay.
  auto self = std::make_shared<std::weak_ptr<PopUp>>();
  // The callbacks share a box that is still empty here: weak_from_this yields nothing during
  // construction, so Open fills it in. The placement is captured as a shared pointer of its own,
  // so the outside test needs no pop-up.
  auto catcher = std::make_shared<Catcher>([self, place = place_](Position p) {
    if (WithinBox(p, place->pos, place->size)) return;
    if (auto s = self->lock()) s->Hide();
  });
  // The theme's colours and radius are read once, when the pop-up is built.
  auto panel = NewRectangle(ThemeColor("menuBackground"));
  panel->radius = ThemeSize("inputRadius");
  panel->shadow = Shadow{ThemeColor("shadow"), 8, 0, {0, 2}};
  // The order matters twice: PopUpLayout addresses the objects by index, and later ones are
  // painted over earlier ones.
  overlay_ = std::make_shared<PopUpOverlay>(std::make_shared<PopUpLayout>(place_),
                                            std::vector<ObjectPtr>{catcher, panel, content_}, [self] {
                                              if (auto s = self->lock()) s->Hide();
                                            });
  overlay_weak_ = overlay_;
  self_weak_ = self;
}

void PopUp::Open() {
  if (!canvas_) return;
  // When already shown, only the layout below runs again, so a second ShowAt or ShowUnder moves
  // the open panel.
  if (!shown_) {
    ObjectPtr ov = overlay_weak_.lock();
    if (!ov) return;
    shown_ = true;
    *self_weak_ = weak_from_this();
    // shared_from_this throws unless a shared_ptr owns the pop-up, so create it through NewPopUp
    // or make_shared.
    static_cast<PopUpOverlay*>(ov.get())->keep = shared_from_this();
    // Were this pointer kept, overlay and pop-up would own each other and never be freed. The
    // local ov holds the overlay until the canvas has it.
    overlay_.reset();
    canvas_->AddOverlay(ov);
  }
  canvas_->LayoutAll();
  canvas_->MarkDirty();
}

void PopUp::ShowAt(Position p) {
  place_->anchored = false;
  place_->anchor.reset();
  place_->at = p;
  Open();
}

bool PopUp::ShowUnder(const ObjectPtr& anchor, float gap) {
  Canvas* c = anchor ? anchor->OwningCanvas() : nullptr;
  if (!c || c != canvas_) return false;
  place_->anchored = true;
  place_->anchor = anchor;
  place_->gap = gap;
  // Gives the layout a fallback spot in case the anchor is gone before the first layout.
  place_->pos = anchor->AbsolutePos();
  Open();
  return true;
}

void PopUp::Hide() {
  if (!shown_) return;
  // Cleared before anything else happens, so a nested or repeated Hide returns at once and the
  // callback is not run twice.
  shown_ = false;
  ObjectPtr ov = overlay_weak_.lock();
  if (!ov) return;
  // Ownership returns to the pop-up before the canvas lets go, so the overlay survives and can be
  // shown again.
  overlay_ = ov;
  // This may be the last reference to the pop-up; holding it locally keeps the members valid until
  // Hide returns.
  auto keep = std::move(static_cast<PopUpOverlay*>(ov.get())->keep);
  if (Canvas* c = ov->OwningCanvas()) c->RemoveOverlay(ov);
  // The callback runs from a copy, so it may itself call SetOnClosed.
  if (auto fn = on_closed_) fn();
}

Position PopUp::PanelPos() const { return place_->pos; }
Size PopUp::PanelSize() const { return place_->size; }

std::shared_ptr<PopUp> NewPopUp(ObjectPtr content, Canvas* canvas) {
  return std::make_shared<PopUp>(std::move(content), canvas);
}

std::shared_ptr<PopUp> ShowPopUpUnder(ObjectPtr content, const ObjectPtr& anchor, float gap) {
  Canvas* c = anchor ? anchor->OwningCanvas() : nullptr;
  if (!c) return nullptr;
  auto p = NewPopUp(std::move(content), c);
  p->ShowUnder(anchor, gap);
  // The caller may discard the result: while shown, the overlay keeps the pop-up alive.
  return p;
}

// ---- Menus ----

namespace {

// Children stacked at their minimum heights with no gap, inset on every side.
class ColumnLayout : public Layout {
 public:
  explicit ColumnLayout(float inset) : inset_(inset) {}
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override {
    float y = inset_, w = std::max(0.0f, size.w - 2 * inset_);
    for (auto& o : objects) {
      // Hidden rows take no room here or in MinSize; the two must agree or the rows would not fill
      // the column.
      if (!o->Visible()) continue;
      float h = o->MinSize().h;
      o->Move({inset_, y});
      o->Resize({w, h});
      y += h;
    }
  }
  Size MinSize(const std::vector<ObjectPtr>& objects) const override {
    Size m;
    for (auto& o : objects) {
      if (!o->Visible()) continue;
      Size s = o->MinSize();
      m.w = std::max(m.w, s.w);
      m.h += s.h;
    }
    // Two rows of 160 by 32 with an inset of 2 need 164 by 68, and Arrange then puts them at y 2
    // and 34.
    return m.Add(2 * inset_, 2 * inset_);
  }

 private:
  float inset_;
};

// One child inset by (top, right, bottom, left).
class InsetLayout : public Layout {
 public:
  InsetLayout(float t, float r, float b, float l) : t_(t), r_(r), b_(b), l_(l) {}
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override {
    for (auto& o : objects) {
      o->Move({l_, t_});
      o->Resize({std::max(0.0f, size.w - l_ - r_), std::max(0.0f, size.h - t_ - b_)});
    }
  }
  Size MinSize(const std::vector<ObjectPtr>& objects) const override {
    Size m;
    for (auto& o : objects) m = m.Max(o->MinSize());
    return m.Add(l_ + r_, t_ + b_);
  }

 private:
  float t_, r_, b_, l_;
};

}  // namespace

MenuRow::MenuRow(MenuItem item, MenuStyle style) : item_(std::move(item)), style_(style) {
  disabled_ = item_.disabled;
}

void MenuRow::Tapped(const PointEvent&) {
  if (!disabled_ && on_tapped) on_tapped();
}

class MenuRowRenderer : public WidgetRenderer {
 public:
  explicit MenuRowRenderer(MenuRow* r) : r_(r) {
    hover_ = NewRectangle(kTransparent);
    icon_ = std::make_shared<Image>(r_->item_.icon);
    label_ = NewText(r_->item_.label, kTransparent, r_->style_.text_size);
    objects_ = {hover_, icon_, label_};
    // The label starts out transparent; this call gives it and the icon their real colours.
    Refresh();
  }
  float IconSize() const { return r_->item_.icon ? ThemeSize("iconInline") : 0; }
  // Without an icon both this and IconSize are 0, so the label starts right at the inset.
  float Gap() const { return r_->item_.icon ? ThemeSize("padding") * 2 : 0; }
  Size MinSize() const override {
    Size t = label_->MinSize();
    // A 60 wide label without an icon and with insets of 10 needs 80, which the default minimum
    // row raises to 160.
    float w = 2 * r_->style_.label_inset + IconSize() + Gap() + t.w;
    return Size{w, std::max(t.h, IconSize())}.Max(r_->style_.min_row);
  }
  void Layout(Size s) override {
    hover_->Resize(s);
    float x = r_->style_.label_inset, icon = IconSize();
    icon_->Move({x, (s.h - icon) / 2});
    icon_->Resize({icon, icon});
    x += icon + Gap();
    Size t = label_->MinSize();
    // The label is centred vertically at its own height.
    label_->Move({x, (s.h - t.h) / 2});
    label_->Resize({std::max(0.0f, s.w - x - r_->style_.label_inset), t.h});
  }
  void Refresh() override {
    // Disabled wins over danger, so a disabled dangerous item gets the disabled colour.
    Color fg = r_->disabled_ ? ThemeColor("disabled") : r_->item_.danger ? ThemeColor("error") : ThemeColor("foreground");
    label_->text = r_->item_.label;
    label_->color = fg;
    icon_->tint = fg;
    r_->item_.icon ? icon_->Show() : icon_->Hide();
    hover_->fill = r_->hovered_ && !r_->disabled_ ? ThemeColor("hover") : kTransparent;
    hover_->radius = r_->style_.hover_radius;
    Layout(r_->GetSize());
  }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  MenuRow* r_;
  std::shared_ptr<Rectangle> hover_;
  std::shared_ptr<Image> icon_;
  std::shared_ptr<Text> label_;
  std::vector<ObjectPtr> objects_;
};

std::unique_ptr<WidgetRenderer> MenuRow::CreateRenderer() { return std::make_unique<MenuRowRenderer>(this); }

std::shared_ptr<PopUp> NewPopUpMenu(const MenuPtr& menu, Canvas* canvas, const MenuStyle& style) {
  auto column = NewContainer(std::make_shared<ColumnLayout>(style.inset), {});
  auto popup = NewPopUp(column, canvas);
  // The pop-up owns the column and its rows, so a strong pointer in a row's callback would form a
  // cycle.
  std::weak_ptr<PopUp> weak = popup;
  // A null menu gives a pop-up with no rows, and null items are skipped.
  for (const auto& it : menu ? menu->items : std::vector<MenuItemPtr>{}) {
    if (!it) continue;
    if (it->separator) {
      column->Add(NewContainer(std::make_shared<InsetLayout>(4, 6, 4, 6), {NewSeparator()}));
      continue;
    }
    // The row gets its own copy of the item, so later changes to the menu do not reach a pop-up
    // already built.
    auto row = std::make_shared<MenuRow>(*it, style);
    row->on_tapped = [weak, action = it->action] {
      if (auto p = weak.lock()) p->Hide();
      if (action) action();
    };
    column->Add(row);
  }
  return popup;
}

std::shared_ptr<PopUp> ShowMenuUnder(const MenuPtr& menu, const ObjectPtr& anchor, const MenuStyle& style,
                                     float gap) {
  Canvas* c = anchor ? anchor->OwningCanvas() : nullptr;
  if (!c) return nullptr;
  auto p = NewPopUpMenu(menu, c, style);
  p->ShowUnder(anchor, gap);
  return p;
}

}  // namespace toolkit
