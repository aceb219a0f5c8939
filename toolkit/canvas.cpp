/*
 * Routes input to a tree of canvas objects, and lays the tree out and paints it with cairo. The
 * tree has one content root and a stack of overlays: painting draws them all from the bottom up,
 * while pointer lookups and Tab see just the top overlay, or the content when there is none. A
 * pointer event searches for the deepest object with the interface it needs, so one press can have
 * different tap, drag, focus and mouse targets. Those targets are remembered weakly from press to
 * release, and each is locked again before use because handlers may change the tree.
 */
#include "toolkit/canvas.h"

#include "base/utf.h"
#include "toolkit/paint.h"

namespace toolkit {

namespace {

// The right and bottom edges are outside: with a width of 100, x = 0 hits and x = 100 does not, so
// neighbours sharing an edge do not both match.
bool Inside(Position p, Size s) { return p.x >= 0 && p.y >= 0 && p.x < s.w && p.y < s.h; }

// The deepest visible object under p (p relative to o's parent) that passes pred.
template <class Pred>
CanvasObject* FindIn(CanvasObject* o, Position p, const Pred& pred, Position& local) {
  if (!o->Visible()) return nullptr;
  // From here on the point is relative to o: {30, 20} with o at {10, 5} becomes {20, 15}. A child
  // reaching beyond its parent's bounds is not hit there.
  Position lp = p.Sub(o->Pos());
  if (!Inside(lp, o->GetSize())) return nullptr;
  const auto& kids = o->Children();
  // Later children come first, so where siblings overlap the last one gets the point. The object
  // itself is tried after its children.
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    if (!*it) continue;
    o->AdoptChild(*it);
    if (CanvasObject* hit = FindIn(it->get(), lp, pred, local)) return hit;
  }
  if (pred(o)) {
    local = lp;
    return o;
  }
  return nullptr;
}

// A parent comes before its children, and this is the order in which FocusNext moves. A hidden
// object takes its whole subtree out.
void CollectFocusable(CanvasObject* o, std::vector<CanvasObject*>& out) {
  if (!o->Visible()) return;
  if (auto* f = dynamic_cast<Focusable*>(o); f && f->AcceptsFocus()) out.push_back(o);
  for (auto& c : o->Children())
    if (c) CollectFocusable(c.get(), out);
}

ObjectPtr SharedOf(CanvasObject* o) {
  if (!o) return nullptr;
  // shared_from_this throws for an object that no shared_ptr owns; such an object counts as no
  // hit.
  try {
    return o->shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return nullptr;
  }
}

}  // namespace

Canvas::Canvas() = default;

// Roots are shared and may outlive the canvas, so their pointers back to it are cleared.
Canvas::~Canvas() {
  if (content_) content_->canvas_ = nullptr;
  for (auto& o : overlays_) o->canvas_ = nullptr;
}

void Canvas::SetContent(ObjectPtr o) {
  // Keys must not go on to a widget of the replaced content.
  Unfocus();
  if (content_) content_->canvas_ = nullptr;
  content_ = std::move(o);
  if (content_) {
    content_->parent_ = nullptr;
    content_->canvas_ = this;
    content_->Move({0, 0});
    content_->Resize(size_);
  }
  hovered_.reset();
  MarkDirty();
}

void Canvas::Resize(Size s) {
  if (size_ == s) return;
  size_ = s;
  LayoutAll();
  MarkDirty();
}

void Canvas::SetScale(float s) {
  if (s <= 0 || s == scale_) return;
  scale_ = s;
  MarkDirty();
}

void Canvas::AddOverlay(ObjectPtr o) {
  if (!o) return;
  o->parent_ = nullptr;
  o->canvas_ = this;
  o->Move({0, 0});
  o->Resize(size_);
  overlays_.push_back(std::move(o));
  // A new overlay takes the keyboard from what lies under it.
  Unfocus();
  MarkDirty();
}

void Canvas::RemoveOverlay(const ObjectPtr& o) {
  for (auto it = overlays_.begin(); it != overlays_.end(); ++it) {
    if (*it == o) {
      (*it)->canvas_ = nullptr;
      overlays_.erase(it);
      Unfocus();
      hovered_.reset();
      MarkDirty();
      return;
    }
  }
}

ObjectPtr Canvas::TopOverlay() const { return overlays_.empty() ? nullptr : overlays_.back(); }

// Just the top overlay is returned, which makes it modal: the content and the overlays below get
// no pointer hits and no Tab focus.
std::vector<ObjectPtr> Canvas::Roots() const {
  if (!overlays_.empty()) return {overlays_.back()};
  if (content_) return {content_};
  return {};
}

template <class I>
Canvas::Hit Canvas::Find(Position p) const {
  for (auto& root : Roots()) {
    Position local;
    CanvasObject* hit = FindIn(root.get(), p, [](CanvasObject* o) { return dynamic_cast<I*>(o) != nullptr; }, local);
    if (hit) return {SharedOf(hit), local};
  }
  return {};
}

void Canvas::Focus(const ObjectPtr& o) {
  auto* f = dynamic_cast<Focusable*>(o.get());
  if (!f || !f->AcceptsFocus()) return;
  ObjectPtr old = focused_.lock();
  if (old == o) return;
  // Set before either callback, so code called from FocusLost already finds the new holder. An
  // object that refuses focus has returned above and leaves the old holder in place.
  focused_ = o;
  if (auto* of = dynamic_cast<Focusable*>(old.get())) of->FocusLost();
  f->FocusGained();
  MarkDirty();
}

void Canvas::Unfocus() {
  ObjectPtr old = focused_.lock();
  // Cleared before FocusLost, so a nested Unfocus from that handler finds nothing to do.
  focused_.reset();
  if (auto* of = dynamic_cast<Focusable*>(old.get())) {
    of->FocusLost();
    MarkDirty();
  }
}

void Canvas::FocusNext() {
  std::vector<CanvasObject*> all;
  for (auto& r : Roots()) CollectFocusable(r.get(), all);
  if (all.empty()) return;
  ObjectPtr cur = focused_.lock();
  // Stays 0 when nothing in the list has focus, so Tab starts at the first object. With three
  // objects and the last focused, (2 + 1) % 3 wraps to 0.
  size_t next = 0;
  for (size_t i = 0; i < all.size(); i++)
    if (all[i] == cur.get()) next = (i + 1) % all.size();
  Focus(SharedOf(all[next]));
}

void Canvas::UpdateHover(Position p, uint32_t mods) {
  Hit h = Find<Hoverable>(p);
  ObjectPtr old = hovered_.lock();
  MouseEvent ev;
  ev.pos = h.local;
  ev.absolute = p;
  ev.mods = mods;
  if (old != h.obj) {
    if (auto* oh = dynamic_cast<Hoverable*>(old.get())) oh->MouseOut();
    hovered_ = h.obj;
    if (auto* nh = dynamic_cast<Hoverable*>(h.obj.get())) nh->MouseIn(ev);
  } else if (auto* nh = dynamic_cast<Hoverable*>(h.obj.get())) {
    nh->MouseMoved(ev);
  }
  // Searched separately, as the object that sets the cursor need not be the one that takes hover
  // events.
  Hit c = Find<Cursorable>(p);
  auto* cur = dynamic_cast<Cursorable*>(c.obj.get());
  cursor_ = cur ? cur->Cursor() : CursorShape::kDefault;
}

void Canvas::MouseMoved(Position p, uint32_t mods) {
  // The step since the last event, not since the press: pressing at {10, 10} and moving to {14,
  // 13} and then {15, 13} gives {4, 3} and {1, 0}.
  Position delta = p.Sub(last_pos_);
  last_pos_ = p;
  if (button_down_) {
    if (ObjectPtr d = drag_target_.lock()) {
      // The first move with the button down already counts as a drag; there is no minimum
      // distance.
      dragging_ = true;
      DragEvent ev;
      ev.absolute = p;
      ev.pos = p.Sub(d->AbsolutePos());
      ev.delta = delta;
      dynamic_cast<Draggable*>(d.get())->Dragged(ev);
    }
  }
  UpdateHover(p, mods);
}

void Canvas::MouseLeft() {
  if (auto* oh = dynamic_cast<Hoverable*>(hovered_.lock().get())) oh->MouseOut();
  hovered_.reset();
  cursor_ = CursorShape::kDefault;
}

void Canvas::MouseDown(Position p, MouseButton b, uint32_t mods) {
  last_pos_ = press_pos_ = p;
  button_down_ = true;
  dragging_ = false;
  // Looked up before the focus changes, whose callbacks may alter the tree under the pointer.
  pressed_ = b == MouseButton::kPrimary ? Find<Tappable>(p).obj : nullptr;
  pressed_secondary_ = b == MouseButton::kSecondary ? Find<SecondaryTappable>(p).obj : nullptr;
  // The deepest Focusable decides alone: if it does not accept focus, its ancestors are not asked
  // and the focus is dropped. This holds for any button.
  Hit f = Find<Focusable>(p);
  auto* ff = dynamic_cast<Focusable*>(f.obj.get());
  if (ff && ff->AcceptsFocus())
    Focus(f.obj);
  else
    Unfocus();
  drag_target_ = b == MouseButton::kPrimary ? Find<Draggable>(p).obj : nullptr;
  Hit m = Find<Mouseable>(p);
  mouse_target_ = m.obj;
  if (auto* mm = dynamic_cast<Mouseable*>(m.obj.get())) {
    MouseEvent ev;
    ev.pos = m.local;
    ev.absolute = p;
    ev.button = b;
    ev.mods = mods;
    mm->MouseDown(ev);
  }
}

void Canvas::MouseUp(Position p, MouseButton b, uint32_t mods) {
  button_down_ = false;
  if (ObjectPtr m = mouse_target_.lock()) {
    MouseEvent ev;
    // The release goes to the object that got the press, wherever the pointer is now, so the
    // position may lie outside it: a target at {100, 50} released at {90, 60} gets {-10, 10}.
    ev.pos = p.Sub(m->AbsolutePos());
    ev.absolute = p;
    ev.button = b;
    ev.mods = mods;
    dynamic_cast<Mouseable*>(m.get())->MouseUp(ev);
  }
  mouse_target_.reset();
  bool was_drag = dragging_;
  // DragEnd is sent just when at least one Dragged went before it.
  if (ObjectPtr d = drag_target_.lock(); d && dragging_) dynamic_cast<Draggable*>(d.get())->DragEnd();
  drag_target_.reset();
  dragging_ = false;
  if (b == MouseButton::kSecondary) {
    ObjectPtr pressed = pressed_secondary_.lock();
    pressed_secondary_.reset();
    Hit t = Find<SecondaryTappable>(p);
    // A tap needs press and release to find the same object.
    if (!pressed || t.obj != pressed) return;
    PointEvent ev;
    ev.pos = t.local;
    ev.absolute = p;
    dynamic_cast<SecondaryTappable*>(t.obj.get())->TappedSecondary(ev);
    return;
  }
  ObjectPtr pressed = pressed_.lock();
  pressed_.reset();
  if (!pressed || b != MouseButton::kPrimary) return;
  Hit t = Find<Tappable>(p);
  // A drag that wandered off is no tap; a short press-move-release on the same target is.
  if (t.obj != pressed) return;
  (void)was_drag;
  PointEvent ev;
  ev.pos = t.local;
  ev.absolute = p;
  dynamic_cast<Tappable*>(t.obj.get())->Tapped(ev);
}

void Canvas::Tap(Position p) {
  MouseMoved(p);
  MouseDown(p);
  MouseUp(p);
}

void Canvas::Scroll(Position p, float dx, float dy) {
  Hit h = Find<Scrollable>(p);
  if (auto* s = dynamic_cast<Scrollable*>(h.obj.get())) {
    ScrollEvent ev;
    ev.pos = h.local;
    ev.absolute = p;
    ev.dx = dx;
    ev.dy = dy;
    s->Scrolled(ev);
  }
}

// Order matters here: the top overlay may consume Escape, or Return while nothing has focus; then
// the key handler sees the key, Tab moves the focus, and what is left goes to the focused object.
// An overlay that declines lets the key continue down this chain.
void Canvas::KeyDown(const KeyEvent& e) {
  if (e.name == "Escape" && !overlays_.empty()) {
    ObjectPtr top = overlays_.back();
    if (auto* esc = dynamic_cast<Escapable*>(top.get()); esc && esc->Escaped()) return;
  }
  if ((e.name == "Return" || e.name == "KP_Enter") && !overlays_.empty() && !focused_.lock()) {
    ObjectPtr top = overlays_.back();
    if (auto* en = dynamic_cast<Enterable*>(top.get()); en && en->Entered()) return;
  }
  // The handler may replace itself: call a copy.
  if (auto fn = on_key_down_) fn(e);
  // With Control, Alt or Super held, Tab goes to the focused object like other keys.
  if (e.name == "Tab" && !(e.mods & (kModControl | kModAlt | kModSuper))) {
    FocusNext();
    return;
  }
  if (auto* f = dynamic_cast<Focusable*>(focused_.lock().get())) f->TypedKey(e);
}

void Canvas::KeyUp(const KeyEvent& e) {
  if (auto fn = on_key_up_) fn(e);
}

void Canvas::TypeRune(char32_t r) {
  if (auto* f = dynamic_cast<Focusable*>(focused_.lock().get())) f->TypedRune(r);
}

void Canvas::TypeText(std::string_view utf8) {
  while (!utf8.empty()) {
    base::DecodedRune d = base::DecodeRune(utf8);
    // A size of 0 would leave the text as it is and loop for ever.
    if (d.size == 0) break;
    TypeRune(d.rune);
    utf8.remove_prefix(d.size);
  }
}

void Canvas::SetClipboard(std::function<std::string()> get, std::function<void(const std::string&)> set) {
  clip_get_ = std::move(get);
  clip_set_ = std::move(set);
}

// Without a getter the text comes from clip_mem_, which SetClipboardText fills when there is no
// setter.
std::string Canvas::ClipboardText() const { return clip_get_ ? clip_get_() : clip_mem_; }

void Canvas::SetClipboardText(const std::string& s) {
  if (clip_set_)
    clip_set_(s);
  else
    clip_mem_ = s;
}

void Canvas::MarkDirty() {
  // on_dirty_ runs on the change from clean to dirty, so ten marks before a paint make one call.
  // The flag is set first, so a mark made inside the callback does not call it again.
  bool was = dirty_;
  dirty_ = true;
  if (!was && on_dirty_) on_dirty_();
}

namespace {
void ForceLayout(CanvasObject* o) {
  if (!o->Visible()) return;
  if (auto* c = dynamic_cast<Container*>(o))
    c->LayoutNow();
  else if (auto* w = dynamic_cast<Widget*>(o))
    w->Renderer()->Layout(o->GetSize());
  // Children follow their parent, whose layout may have just given them the size they are laid out
  // with.
  for (auto& k : o->Children()) {
    if (!k) continue;
    o->AdoptChild(k);
    ForceLayout(k.get());
  }
}
}  // namespace

void Canvas::LayoutAll() {
  // Another pass runs when relayout_ was set during this one. The limit of three ends layouts that
  // keep asking.
  for (int pass = 0; pass < 3; pass++) {
    relayout_ = false;
    if (content_) {
      content_->Move({0, 0});
      content_->Resize(size_);
      ForceLayout(content_.get());
    }
    for (auto& o : std::vector<ObjectPtr>(overlays_)) {
      o->Move({0, 0});
      o->Resize(size_);
      ForceLayout(o.get());
    }
    if (!relayout_) break;
  }
}

void Canvas::Paint(cairo_t* cr) {
  LayoutAll();
  // Cleared after the layout, which may itself mark the canvas.
  dirty_ = false;
  SetSourceColor(cr, ThemeColor("background"));
  cairo_paint(cr);
  PaintContext pc{cr, scale_};
  if (content_) PaintTree(pc, *content_);
  // Overlays may be removed by callbacks while painting: iterate a copy.
  std::vector<ObjectPtr> overlays = overlays_;
  for (auto& o : overlays) PaintTree(pc, *o);
  dirty_ = false;
}

cairo_surface_t* Canvas::RenderSurface() {
  // Rounds to the nearest pixel, at least 1 so that an empty canvas still gives a surface: a width
  // of 101 at scale 1.5 is 151.5 and becomes 152.
  int pw = std::max(1, int(size_.w * scale_ + 0.5f)), ph = std::max(1, int(size_.h * scale_ + 0.5f));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(s);
  // Painting stays in canvas units; cairo scales them to pixels.
  cairo_scale(cr, scale_, scale_);
  Paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  // The caller owns the surface and must destroy it, as RenderToPNG does.
  return s;
}

bool Canvas::RenderToPNG(const std::string& path) {
  cairo_surface_t* s = RenderSurface();
  bool ok = WritePNG(s, path);
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace toolkit
