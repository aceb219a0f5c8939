/*
 * Implements the retained tree of drawable objects: text, shapes, images, generated rasters and
 * the containers that hold them. Each object keeps a position relative to its parent and a plain
 * pointer up to it; a change climbs those pointers to the root and marks its canvas dirty, so
 * drawing happens later through Paint. Containers hold their children by shared pointer and run
 * their layout again when the list, the layout or the size changes. Text, Image and Raster cache
 * costly results in const methods and check on use whether these still fit.
 */
#include "toolkit/objects.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <string_view>

#include "toolkit/canvas.h"
#include "toolkit/paint.h"
#include "toolkit/text.h"

namespace toolkit {

namespace {
const std::vector<ObjectPtr>& NoChildren() {
  // Allocated once and not freed, so the reference stays valid even while other statics are being
  // destroyed at exit.
  static const auto* v = new std::vector<ObjectPtr>();
  return *v;
}
}  // namespace

CanvasObject::~CanvasObject() = default;

void CanvasObject::Move(Position p) {
  // Setting the same position again causes no repaint, so layouts may set positions freely on
  // every pass.
  if (pos_ == p) return;
  pos_ = p;
  Repaint();
}

void CanvasObject::Resize(Size s) {
  if (size_ == s) return;
  size_ = s;
  Repaint();
}

Size CanvasObject::MinSize() const { return {}; }

void CanvasObject::Show() {
  if (visible_) return;
  visible_ = true;
  Repaint();
}

void CanvasObject::Hide() {
  if (!visible_) return;
  visible_ = false;
  Repaint();
}

void CanvasObject::Refresh() { Repaint(); }

const std::vector<ObjectPtr>& CanvasObject::Children() const { return NoChildren(); }

// Only the root's canvas_ counts. The result is null for a tree not attached to a canvas, and
// Repaint then does nothing.
Canvas* CanvasObject::OwningCanvas() const {
  const CanvasObject* o = this;
  while (o->parent_) o = o->parent_;
  return o->canvas_;
}

Position CanvasObject::AbsolutePos() const {
  Position p;
  // Positions are relative to the parent, so they add up along the way: a child at (5, 5) in a
  // root container at (10, 20) is at (15, 25).
  for (const CanvasObject* o = this; o; o = o->parent_) p = p.Add(o->pos_);
  return p;
}

void CanvasObject::AdoptChild(const ObjectPtr& child) {
  if (child) child->parent_ = this;
}

void CanvasObject::ReleaseChild(const ObjectPtr& child) {
  // The parent is cleared only if it is still this one: an object already adopted by another
  // container keeps its new parent when the old one lets go.
  if (child && child->parent_ == this) child->parent_ = nullptr;
}

void CanvasObject::Repaint() const {
  if (Canvas* c = OwningCanvas()) c->MarkDirty();
}

// ---- Text ----

Text::Text(std::string t, Color c, float size) : text(std::move(t)), color(c), text_size(size) {}

Text::~Text() {
  if (layout_) g_object_unref(layout_);
}

// A size of zero or less means the theme's text size, looked up on each call so that a theme
// change is followed.
float Text::EffectiveSize() const { return text_size > 0 ? text_size : ThemeSize("text"); }

namespace {
constexpr std::string_view kBreakHere = "\u200B";

// Wrapped text may break after a backslash, as it may after a slash: a long Windows path
// breaks at its separators, not inside a name. The mark is a zero-width space.
std::string MarkBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    out += text[i];
    // No mark goes after a final backslash or one before a space or newline. In C:\dir\file both
    // backslashes get one.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\n') out += kBreakHere;
  }
  return out;
}
}  // namespace

std::vector<std::string> Text::Lines() const {
  PangoLayout* layout = Layout();
  // Line offsets are byte positions in the layout's own text, which may hold break marks that the
  // text field lacks, so lines are cut from that and the marks erased afterwards.
  const std::string_view all = pango_layout_get_text(layout);
  std::vector<std::string> out;
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    const auto* line = static_cast<PangoLayoutLine*>(l->data);
    std::string s(all.substr(size_t(line->start_index), size_t(line->length)));
    for (size_t at; (at = s.find(kBreakHere)) != std::string::npos;) s.erase(at, kBreakHere.size());
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the cached layout, rebuilt when anything that shapes it has changed. The fields can be
// changed without a call to this class, so the key is compared on every use. Colour is not in the
// key, as Paint sets it on the context. The layout belongs to this object and is released at the
// next rebuild, so callers must not keep it.
PangoLayout* Text::Layout() const {
  float size = EffectiveSize();
  uint64_t gen = ThemeGeneration();
  if (layout_ && text == key_ && size == key_size_ && style == key_style_ && wrap_width == key_wrap_ &&
      align == key_align_ && gen == key_gen_)
    return layout_;
  if (layout_) g_object_unref(layout_);
  layout_ = NewTextLayout(wrap_width > 0 ? MarkBreaks(text) : text, size, style, wrap_width);
  // Wrapped lines line up with each other as the block does with its box.
  if (wrap_width > 0)
    pango_layout_set_alignment(layout_, align == TextAlign::kCenter     ? PANGO_ALIGN_CENTER
                                        : align == TextAlign::kTrailing ? PANGO_ALIGN_RIGHT
                                                                        : PANGO_ALIGN_LEFT);
  key_ = text;
  key_size_ = size;
  key_style_ = style;
  key_wrap_ = wrap_width;
  key_align_ = align;
  key_gen_ = gen;
  measured_ = LayoutSize(layout_);
  PangoRectangle logical;
  pango_layout_get_extents(layout_, nullptr, &logical);
  // Pango may place the aligned lines away from x = 0 inside the wrap width; Origin subtracts this
  // offset.
  logical_x_ = float(logical.x) / PANGO_SCALE;
  return layout_;
}

Size Text::MinSize() const {
  // Called for its side effect: it brings measured_ up to date.
  Layout();
  return measured_;
}

// Where to put the layout's origin inside the box. With a box and wrap width of 100 and a centred
// line of 40, x is 30; Pango already starts the line at 30, so logical_x_ takes that off and the
// origin is 0.
Position Text::Origin() const {
  Layout();
  float x = 0;
  if (align == TextAlign::kCenter)
    x = (size_.w - measured_.w) / 2;
  else if (align == TextAlign::kTrailing)
    x = size_.w - measured_.w;
  // The lines' block starts at its logical left edge, wherever alignment put it.
  return {x - logical_x_, (size_.h - measured_.h) / 2};
}

// The box of the visible glyph pixels in this object's own coordinates, converted from Pango
// units. Empty text gives an empty rectangle.
Rect Text::InkRect() const {
  if (text.empty()) return {};
  PangoLayout* layout = Layout();
  PangoRectangle ink;
  pango_layout_get_extents(layout, &ink, nullptr);
  const Position o = Origin();
  return {{o.x + float(ink.x) / PANGO_SCALE, o.y + float(ink.y) / PANGO_SCALE},
          {float(ink.width) / PANGO_SCALE, float(ink.height) / PANGO_SCALE}};
}

void Text::Paint(PaintContext& pc) const {
  if (text.empty() || color.a == 0) return;
  PangoLayout* layout = Layout();
  const Position o = Origin();
  SetSourceColor(pc.cr, color);
  cairo_move_to(pc.cr, o.x, o.y);
  painter_.Draw(pc.cr, layout);
}

// ---- Rectangle, Circle ----

void Rectangle::Paint(PaintContext& pc) const {
  cairo_t* cr = pc.cr;
  double w = size_.w, h = size_.h;
  if (w <= 0 || h <= 0) return;
  if (shadow && shadow->color.a > 0) DrawSoftShadow(cr, w, h, radius, *shadow);
  if (fill.a > 0) {
    if (radius > 0)
      RoundedRectPath(cr, 0, 0, w, h, radius);
    else
      cairo_rectangle(cr, 0, 0, w, h);
    SetSourceColor(cr, fill);
    cairo_fill(cr);
  }
  if (stroke.a > 0 && stroke_width > 0) {
    // A stroke straddles its path, so the path is moved in by half the width to keep the line
    // inside the box. At width 2 in a box 100 wide, the path runs from 1 to 99 and the ink from 0
    // to 100. The radius shrinks by the same half.
    double sw = stroke_width, hw = sw / 2;
    if (radius > 0)
      RoundedRectPath(cr, hw, hw, w - sw, h - sw, std::max(0.0, double(radius) - hw));
    else
      cairo_rectangle(cr, hw, hw, w - sw, h - sw);
    SetSourceColor(cr, stroke);
    cairo_set_line_width(cr, sw);
    cairo_stroke(cr);
  }
}

void Circle::Paint(PaintContext& pc) const {
  cairo_t* cr = pc.cr;
  double w = size_.w, h = size_.h;
  if (w <= 0 || h <= 0) return;
  // Builds an ellipse as a unit circle under a scaled matrix. A 40 by 20 box with a stroke of 4
  // has an inset of 2, giving radii of 18 and 8. The matrix is restored before stroking, or the
  // line would be scaled too and vary in thickness; the path survives the restore.
  auto path = [&](double inset) {
    cairo_save(cr);
    cairo_translate(cr, w / 2, h / 2);
    cairo_scale(cr, std::max(0.0, w / 2 - inset), std::max(0.0, h / 2 - inset));
    cairo_new_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
  };
  if (fill.a > 0) {
    path(0);
    SetSourceColor(cr, fill);
    cairo_fill(cr);
  }
  if (stroke.a > 0 && stroke_width > 0) {
    path(stroke_width / 2);
    SetSourceColor(cr, stroke);
    cairo_set_line_width(cr, stroke_width);
    cairo_stroke(cr);
  }
}

// ---- Image ----

void Image::SetResource(ResourcePtr res) {
  resource_ = std::move(res);
  // Forgets which resource natural_ was measured for, so the next Paint measures again.
  natural_of_ = nullptr;
  pixmap_.reset();
  Repaint();
}

void Image::SetPixmap(std::shared_ptr<Pixmap> pm) {
  pixmap_ = std::move(pm);
  resource_.reset();
  Repaint();
}

Size Image::MinSize() const {
  // Only the original-size mode asks for room for the picture; in the others the minimum is just
  // min_, and the picture adapts to the box it gets.
  if (fill == ImageFill::kOriginal) {
    if (pixmap_) return min_.Max({float(pixmap_->Width()), float(pixmap_->Height())});
    if (resource_) return min_.Max(NaturalSize(*resource_));
  }
  return min_;
}

void Image::Paint(PaintContext& pc) const {
  double bw = size_.w, bh = size_.h;
  if (bw <= 0 || bh <= 0) return;
  Size natural;
  if (pixmap_) {
    natural = {float(pixmap_->Width()), float(pixmap_->Height())};
  } else if (resource_) {
    // The natural size is measured once per resource and reused by later paints.
    if (natural_of_ != resource_.get()) {
      natural_ = NaturalSize(*resource_);
      natural_of_ = resource_.get();
    }
    natural = natural_;
  } else {
    return;
  }
  // The drawn rectangle in canvas units.
  double dx = 0, dy = 0, dw = bw, dh = bh;
  // A picture without a natural size fills the box, as in stretch mode.
  if (natural.w > 0 && natural.h > 0 && fill != ImageFill::kStretch) {
    if (fill == ImageFill::kContain) {
      // The smaller ratio lets both sides fit: a 200 by 200 picture in a 100 by 50 box has k =
      // 0.25, so it is drawn 50 by 50 at dx = 25, dy = 0.
      double k = std::min(bw / natural.w, bh / natural.h);
      dw = natural.w * k;
      dh = natural.h * k;
    } else {
      dw = natural.w;
      dh = natural.h;
    }
    // Centres the picture; one larger than the box gets negative offsets and extends equally past
    // both sides.
    dx = (bw - dw) / 2;
    dy = (bh - dh) / 2;
  }
  std::shared_ptr<Pixmap> pm = pixmap_;
  if (!pm) {
    // Resources are decoded at device resolution: a width of 50 at scale 2 asks for 100 pixels. At
    // least one pixel is asked for, however thin the picture.
    int pw = std::max(1, int(std::lround(dw * pc.scale))), ph = std::max(1, int(std::lround(dh * pc.scale)));
    pm = DecodeResource(resource_, pw, ph);
  }
  if (!pm) return;
  cairo_t* cr = pc.cr;
  cairo_save(cr);
  if (radius > 0) {
    // The clip is set before the translate and scale below, so its radius is in canvas units and
    // not in picture pixels.
    RoundedRectPath(cr, dx, dy, dw, dh, radius);
    cairo_clip(cr);
  }
  cairo_translate(cr, dx, dy);
  // Maps pixmap pixels onto the drawn rectangle, whatever size the pixmap turned out to have.
  cairo_scale(cr, dw / pm->Width(), dh / pm->Height());
  cairo_pattern_t* pat = cairo_pattern_create_for_surface(pm->Surface());
  cairo_pattern_set_filter(pat, CAIRO_FILTER_GOOD);
  if (tint) {
    SetSourceColor(cr, *tint);
    // The picture serves as a mask: its alpha decides where the tint goes, and its own colours are
    // ignored.
    cairo_mask(cr, pat);
  } else {
    cairo_set_source(cr, pat);
    cairo_paint(cr);
  }
  cairo_pattern_destroy(pat);
  cairo_restore(cr);
}

// ---- Raster ----

void Raster::Refresh() {
  // Drops the cached pixels so that the next Paint runs the generator again; a plain repaint would
  // reuse them.
  cw_ = ch_ = -1;
  cache_.reset();
  Repaint();
}

void Raster::Paint(PaintContext& pc) const {
  int pw = int(std::lround(size_.w * pc.scale)), ph = int(std::lround(size_.h * pc.scale));
  if (pw <= 0 || ph <= 0 || !gen_) return;
  // The cache is keyed by device pixels, so a change of scale regenerates the picture just as a
  // resize does.
  if (!cache_ || pw != cw_ || ph != ch_) {
    RGBAImage img = gen_(pw, ph);
    cache_ = Pixmap::FromRGBA(img);
    cw_ = pw;
    ch_ = ph;
  }
  if (!cache_) return;
  cairo_t* cr = pc.cr;
  cairo_save(cr);
  cairo_scale(cr, double(size_.w) / cache_->Width(), double(size_.h) / cache_->Height());
  cairo_set_source_surface(cr, cache_->Surface(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

// ---- Container ----

Container::Container(LayoutPtr layout, std::vector<ObjectPtr> objects)
    : layout_(std::move(layout)), objects_(std::move(objects)) {
  for (auto& o : objects_) AdoptChild(o);
}

Container::~Container() {
  // Children may outlive the container through other shared pointers, so their pointers back to it
  // must be cleared.
  for (auto& o : objects_) ReleaseChild(o);
}

void Container::SetObjects(std::vector<ObjectPtr> objects) {
  // The old children are released before the new ones are adopted, so an object in both lists ends
  // up with this parent.
  for (auto& o : objects_) ReleaseChild(o);
  objects_ = std::move(objects);
  for (auto& o : objects_) AdoptChild(o);
  LayoutNow();
  Repaint();
}

void Container::Add(ObjectPtr o) {
  if (!o) return;
  AdoptChild(o);
  objects_.push_back(std::move(o));
  LayoutNow();
  Repaint();
}

void Container::Remove(const ObjectPtr& o) {
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if (*it == o) {
      ReleaseChild(o);
      objects_.erase(it);
      LayoutNow();
      Repaint();
      return;
    }
  }
}

void Container::RemoveAll() {
  for (auto& o : objects_) ReleaseChild(o);
  objects_.clear();
  Repaint();
}

void Container::SetLayout(LayoutPtr l) {
  layout_ = std::move(l);
  LayoutNow();
  Repaint();
}

Size Container::MinSize() const {
  // With a layout, the layout decides; without one, the children overlap and the largest visible
  // minimum in each direction counts, positions ignored.
  if (layout_) return layout_->MinSize(objects_);
  Size m;
  for (auto& o : objects_)
    if (o->Visible()) m = m.Max(o->MinSize());
  return m;
}

void Container::Resize(Size s) {
  if (size_ == s) return;
  size_ = s;
  // Children are arranged from size_, so it has to be set first.
  LayoutNow();
  Repaint();
}

void Container::LayoutNow() {
  if (layout_) layout_->Arrange(objects_, size_);
}

void Container::Refresh() {
  LayoutNow();
  // Children may be refreshed while we iterate (and change the list): iterate a copy.
  std::vector<ObjectPtr> copy = objects_;
  // The copy shares ownership, so a child removed during the loop stays alive until it ends.
  for (auto& o : copy) o->Refresh();
  Repaint();
}

ContainerPtr NewContainer(LayoutPtr layout, std::vector<ObjectPtr> objects) {
  return std::make_shared<Container>(std::move(layout), std::move(objects));
}

ContainerPtr NewWithoutLayout(std::vector<ObjectPtr> objects) {
  // With a null layout nothing arranges the children: they keep the positions and sizes the caller
  // gives them.
  return std::make_shared<Container>(nullptr, std::move(objects));
}

std::shared_ptr<Text> NewText(std::string text, Color color, float size) {
  return std::make_shared<Text>(std::move(text), color, size);
}
std::shared_ptr<Rectangle> NewRectangle(Color fill) { return std::make_shared<Rectangle>(fill); }
std::shared_ptr<Circle> NewCircle(Color fill) { return std::make_shared<Circle>(fill); }

}  // namespace toolkit
