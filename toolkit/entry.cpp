/*
 * Implements a text entry widget whose text is held as code points, with the cursor and selection
 * anchor stored as indices into them. Key, mouse and paste handlers change that state and finish
 * in Moved or Changed, which ask for a refresh; Changed also reports the new text. The renderer
 * reads the widget's private state, places a background and a text object, and scrolls to the
 * cursor when follow_cursor_ is set. The text object turns code point indices into UTF-8 byte
 * offsets and back, because Pango works in bytes. Every measurement goes through its cached
 * layout.
 */
#include "toolkit/entry.h"

#include <pango/pangocairo.h>

#include "base/utf.h"
#include "toolkit/canvas.h"
#include "toolkit/paint.h"
#include "toolkit/text.h"

namespace toolkit {

namespace {

float Inner() { return ThemeSize("innerPadding"); }

// Turns UTF-8 into code points so that editing can index characters directly. A decoded size of
// zero ends the loop, since s would otherwise never get shorter.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (d.size == 0) break;
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  for (char32_t r : s) base::AppendRune(out, r);
  return out;
}

}  // namespace

// The entry's text with its cursor and selection, drawn from one Pango layout.
class EntryText : public CanvasObject {
 public:
  explicit EntryText(Entry* e) : e_(e) {}
  ~EntryText() override {
    // The layout holds a GObject reference owned by this object, so it is released here and before
    // each rebuild.
    if (layout_) g_object_unref(layout_);
  }

  // Rebuilds the layout when the text, style or width changed.
  PangoLayout* Layout() const {
    std::string display;
    // Offsets are refilled on every call, even when the cached layout is kept. Entry i is the byte
    // where character i starts in the displayed string: "aé" gives 0, 1, 3. In a password entry
    // each character is shown as a three-byte bullet, so "ab" gives 0, 3, 6.
    offsets_.clear();
    for (char32_t r : e_->text_) {
      offsets_.push_back(display.size());
      base::AppendRune(display, e_->password_ ? U'\u2022' : r);
    }
    // One extra entry for the end of the text, so a cursor after the last character has a byte
    // position and the table is never empty.
    offsets_.push_back(display.size());
    // Zero stands for no wrapping, so a wrapping entry that has no width yet uses 1 instead.
    float wrap = e_->multi_ && e_->wrap ? std::max(1.0f, size_.w) : 0;
    float ts = ThemeSize("text");
    if (!layout_ || display != display_ || wrap != wrap_ || ts != ts_) {
      if (layout_) g_object_unref(layout_);
      layout_ = NewTextLayout(display, ts, {}, wrap);
      // Moved only after the layout has been built from it; this is the key that the next call
      // compares against.
      display_ = std::move(display);
      wrap_ = wrap;
      ts_ = ts;
    }
    return layout_;
  }
  // Layout() runs first to bring offsets_ up to date with the text. An index past the end maps to
  // the end of the text.
  int ByteOf(size_t i) const {
    Layout();
    return int(offsets_[std::min(i, offsets_.size() - 1)]);
  }
  // Finds the first character boundary at or after the byte, relying on offsets_ being in
  // ascending order. With offsets 0, 1, 3, byte 2 gives index 2. It does not refresh the table, so
  // Layout() must have run for the current text.
  size_t RuneOf(int byte) const {
    for (size_t i = 0; i < offsets_.size(); i++)
      if (int(offsets_[i]) >= byte) return i;
    return offsets_.size() - 1;
  }
  float LineH() const { return MeasureText("M", ThemeSize("text"), {}).h; }
  // The text origin inside this object, before scrolling.
  Position Origin() const {
    if (e_->multi_) return {0, 0};
    // A single line is centred vertically: height 30 with a line height of 20 puts the text at y
    // 5.
    return {0, (size_.h - LineH()) / 2};
  }
  // The result is in Pango units relative to the layout, without origin or scroll. Callers divide
  // by PANGO_SCALE.
  PangoRectangle CursorRect(size_t i) const {
    PangoRectangle strong;
    pango_layout_get_cursor_pos(Layout(), ByteOf(i), &strong, nullptr);
    return strong;
  }
  size_t IndexAt(Position p) const {
    Position o = Origin();
    int idx = 0, trailing = 0;
    // Reverses the translation made in Paint, so a point in this object becomes a point in the
    // layout. The two must stay in step or clicks will land on the wrong character.
    double x = p.x - o.x + e_->scroll_.x, y = p.y - o.y + e_->scroll_.y;
    pango_layout_xy_to_index(Layout(), int(x * PANGO_SCALE), int(y * PANGO_SCALE), &idx, &trailing);
    size_t r = RuneOf(idx);
    // Pango names the character that was hit; a trailing hit puts the cursor after it. The clamp
    // keeps the result a valid cursor index.
    return std::min(r + size_t(trailing > 0 ? 1 : 0), e_->text_.size());
  }
  // Keeps the cursor inside the visible part.
  void EnsureVisible() const {
    PangoRectangle c = CursorRect(e_->cursor_);
    double cx = double(c.x) / PANGO_SCALE, cy = double(c.y) / PANGO_SCALE, ch = double(c.height) / PANGO_SCALE;
    Position& s = e_->scroll_;
    // Two units are kept free at the right edge for the caret. With width 100, scroll 0 and the
    // cursor at 150, the scroll becomes 52. The left edge is tested afterwards, so it wins when
    // the object is too narrow for both.
    if (cx - s.x > size_.w - 2) s.x = float(cx - size_.w + 2);
    if (cx < s.x) s.x = float(cx);
    if (s.x < 0) s.x = 0;
    if (e_->multi_) {
      if (cy + ch - s.y > size_.h) s.y = float(cy + ch - size_.h);
      if (cy < s.y) s.y = float(cy);
      if (s.y < 0) s.y = 0;
    } else {
      s.y = 0;
    }
  }
  void Paint(PaintContext& pc) const override {
    cairo_t* cr = pc.cr;
    cairo_save(cr);
    // The clip is set before the translation, so it stays on the object's bounds while the text
    // scrolls beneath it.
    cairo_rectangle(cr, 0, 0, size_.w, size_.h);
    cairo_clip(cr);
    Position o = Origin();
    cairo_translate(cr, o.x - e_->scroll_.x, o.y - e_->scroll_.y);
    PangoLayout* layout = Layout();
    if (e_->text_.empty()) {
      if (!e_->placeholder.empty()) {
        // wrap_ is current here because Layout() has just run. This layout is made for a single
        // paint and released below.
        PangoLayout* ph = NewTextLayout(e_->placeholder, ThemeSize("text"), {}, wrap_);
        SetSourceColor(cr, ThemeColor("placeholder"));
        cairo_move_to(cr, 0, 0);
        TextPainter::DrawOnce(cr, ph);
        g_object_unref(ph);
      }
    } else {
      if (e_->HasSelection()) {
        size_t a = std::min(e_->anchor_, e_->cursor_), b = std::max(e_->anchor_, e_->cursor_);
        // Pango takes the selection as byte offsets into the displayed string, which for a
        // password means the bullets.
        int ranges[2] = {ByteOf(a), ByteOf(b)};
        PangoLayoutIter* it = pango_layout_get_iter(layout);
        SetSourceColor(cr, ThemeColor("selection"));
        do {
          PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
          int* xr = nullptr;
          int n = 0;
          // One line can yield several ranges when text directions are mixed. The array is
          // allocated by Pango and has to be freed on each pass.
          pango_layout_line_get_x_ranges(line, ranges[0], ranges[1], &xr, &n);
          PangoRectangle lr;
          pango_layout_iter_get_line_extents(it, nullptr, &lr);
          for (int i = 0; i < n; i++)
            cairo_rectangle(cr, double(xr[2 * i]) / PANGO_SCALE, double(lr.y) / PANGO_SCALE,
                            double(xr[2 * i + 1] - xr[2 * i]) / PANGO_SCALE, double(lr.height) / PANGO_SCALE);
          g_free(xr);
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
        // Fills the rectangles of all lines at once, before the text is drawn so that it stays
        // readable on top.
        cairo_fill(cr);
      }
      SetSourceColor(cr, e_->disabled_ ? ThemeColor("disabled") : ThemeColor("foreground"));
      cairo_move_to(cr, 0, 0);
      painter_.Draw(cr, layout);
    }
    if (e_->focused_ && !e_->disabled_) {
      PangoRectangle c = CursorRect(e_->cursor_);
      SetSourceColor(cr, ThemeColor("primary"));
      // The caret is at least one line high. It is drawn under the same translation as the text,
      // so it scrolls along with it.
      cairo_rectangle(cr, double(c.x) / PANGO_SCALE, double(c.y) / PANGO_SCALE, 1.5,
                      std::max(double(c.height) / PANGO_SCALE, double(LineH())));
      cairo_fill(cr);
    }
    cairo_restore(cr);
  }

 private:
  // A plain pointer to the widget, which is not owned here.
  Entry* e_;
  // The cached layout and its keys are mutable because const methods such as CursorRect and Paint
  // may rebuild it.
  mutable PangoLayout* layout_ = nullptr;
  mutable TextPainter painter_;
  mutable std::string display_;
  mutable float wrap_ = -1, ts_ = 0;
  mutable std::vector<size_t> offsets_;
};

// Draws an Entry as a background rectangle with an EntryText on top, and applies the pending
// scroll to the cursor during layout.
class EntryRenderer : public WidgetRenderer {
 public:
  explicit EntryRenderer(Entry* e) : e_(e) {
    bg_ = NewRectangle(kTransparent);
    text_ = std::make_shared<EntryText>(e);
    objects_ = {bg_, text_};
    // Must come last: Refresh uses both bg_ and text_.
    Refresh();
  }
  // Room for the placeholder, but at least 60 wide before padding, and three lines high when
  // multi-line. With line height 20 and inner padding 8, a single line needs 20 + 12 = 32 and a
  // multi-line entry 60 + 16 = 76.
  Size MinSize() const override {
    float lh = text_->LineH();
    float w = std::max(60.0f, MeasureText(e_->placeholder, ThemeSize("text"), {}).w);
    float lines = e_->multi_ ? 3 : 1;
    return {w + 2 * Inner(), lh * lines + 2 * Inner() * (e_->multi_ ? 1.0f : 0.75f)};
  }
  void Layout(Size s) override {
    bg_->Resize(s);
    // A single-line entry gets no vertical inset because EntryText centres its line in the full
    // height.
    float px = Inner(), py = e_->multi_ ? Inner() : 0;
    text_->Move({px, py});
    text_->Resize({std::max(0.0f, s.w - 2 * px), std::max(0.0f, s.h - 2 * py)});
    // Only a moved cursor brings the view back to it; the wheel may scroll it away.
    if (e_->follow_cursor_) {
      // Runs after the resize, as it measures the cursor against the text object's size.
      text_->EnsureVisible();
      e_->follow_cursor_ = false;
    }
  }
  void Refresh() override {
    bg_->fill = ThemeColor("inputBackground");
    bool focus = e_->focused_ && !e_->disabled_;
    bg_->stroke = focus ? ThemeColor("focus") : ThemeColor("inputBorder");
    bg_->stroke_width = focus ? 2 : ThemeSize("inputBorder");
    bg_->radius = ThemeSize("inputRadius");
    // Laying out again is what lets a cursor move or an edit scroll the view, since follow_cursor_
    // is handled there.
    Layout(e_->GetSize());
  }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }
  EntryText* TextObj() const { return text_.get(); }

 private:
  Entry* e_;
  std::shared_ptr<Rectangle> bg_;
  std::shared_ptr<EntryText> text_;
  std::vector<ObjectPtr> objects_;
};

// The password flag is dropped for a multi-line entry.
Entry::Entry(bool multi_line, bool password) : multi_(multi_line), password_(password && !multi_line) {}
Entry::~Entry() = default;

std::unique_ptr<WidgetRenderer> Entry::CreateRenderer() { return std::make_unique<EntryRenderer>(this); }

// Line breaks become spaces in a one-line entry before the comparison, so setting an equivalent
// text reports nothing. The selection is dropped and the cursor keeps its index, shortened to fit
// the new text.
void Entry::SetText(const std::string& text) {
  std::u32string t = Decode(text);
  if (!multi_)
    for (auto& r : t)
      if (r == U'\n' || r == U'\r') r = U' ';
  if (t == text_) return;
  text_ = std::move(t);
  cursor_ = anchor_ = std::min(cursor_, text_.size());
  Changed();
}

std::string Entry::GetText() const { return Encode(text_); }

void Entry::SetCursorPos(size_t pos) {
  cursor_ = anchor_ = std::min(pos, text_.size());
  Refresh();
}

std::string Entry::SelectedText() const {
  // The anchor may lie on either side of the cursor, so the two are put in order first.
  size_t a = std::min(anchor_, cursor_), b = std::max(anchor_, cursor_);
  return Encode(std::u32string_view(text_).substr(a, b - a));
}

void Entry::SelectAll() {
  anchor_ = 0;
  cursor_ = text_.size();
  Refresh();
}

void Entry::Enable() {
  disabled_ = false;
  Refresh();
}

void Entry::Disable() {
  // Set before the focus is given up, so AcceptsFocus already answers false by then.
  disabled_ = true;
  if (focused_)
    if (Canvas* c = OwningCanvas()) c->Unfocus();
  Refresh();
}

void Entry::FocusGained() {
  focused_ = true;
  Refresh();
}

void Entry::FocusLost() {
  focused_ = false;
  // Losing focus drops the selection but keeps the cursor where it was.
  anchor_ = cursor_;
  Refresh();
}

// The common end of every edit. The refresh comes before the callback, so the handler finds the
// entry in its new state. A handler that calls SetText comes back here unless the text is equal.
void Entry::Changed() {
  follow_cursor_ = true;
  Refresh();
  if (on_changed) on_changed(GetText());
}

// Leaves the cursor at the start of the removed range and does nothing without a selection. It
// does not report the change, so callers follow it with Changed.
void Entry::DeleteSelection() {
  size_t a = std::min(anchor_, cursor_), b = std::max(anchor_, cursor_);
  text_.erase(a, b - a);
  cursor_ = anchor_ = a;
}

void Entry::Insert(std::u32string s) {
  if (disabled_) return;
  std::u32string clean;
  bool refused = false;
  for (char32_t r : s) {
    // Dropping carriage returns first makes "a\r\nb" become "a b" in a one-line entry and "a\nb"
    // in a multi-line one.
    if (r == U'\r') continue;
    if (r == U'\n' && !multi_) r = U' ';
    if (r == U'\t' && !multi_) r = U' ';
    // Newline and tab get this far only in a multi-line entry, having become spaces otherwise.
    // Other control characters are dropped before accepts is asked.
    if ((r < 0x20 && r != U'\n' && r != U'\t') || r == 0x7F) continue;
    if (accepts && !accepts(r)) {
      refused = true;
      continue;
    }
    clean.push_back(r);
  }
  if (clean.empty() && (!HasSelection() || refused)) return;  // a refused key keeps the selection
  // Comes before the insertion because it moves cursor_ to where the selection began.
  DeleteSelection();
  text_.insert(cursor_, clean);
  cursor_ += clean.size();
  anchor_ = cursor_;
  Changed();
}

void Entry::TypedRune(char32_t r) { Insert(std::u32string(1, r)); }

// With extend the anchor stays put and the selection grows or shrinks; otherwise both ends meet at
// the cursor. Targets past the end are clamped, so callers may pass cursor_ + 1.
void Entry::Moved(bool extend, size_t to) {
  cursor_ = std::min(to, text_.size());
  if (!extend) anchor_ = cursor_;
  follow_cursor_ = true;
  Refresh();
}

size_t Entry::LineMove(int dir) const {
  auto* t = static_cast<EntryRenderer*>(Renderer())->TextObj();
  PangoRectangle c = t->CursorRect(cursor_);
  double lh = t->LineH();
  // Aims at the middle of the neighbouring line at the same x. With line height 20 and the cursor
  // at y 40, moving down gives 40 + 10 + 20 = 70. Moving up from the first line gives -10, which
  // goes to the start of the text.
  Position p{float(double(c.x) / PANGO_SCALE), float(double(c.y) / PANGO_SCALE + lh / 2 + dir * lh)};
  if (p.y < 0) return 0;
  Position o = t->Origin();
  // Adds the origin and takes off the scroll because IndexAt does the reverse.
  return t->IndexAt({p.x + o.x - scroll_.x, p.y + o.y - scroll_.y});
}

void Entry::TypedKey(const KeyEvent& e) {
  if (disabled_) return;
  bool shift = e.mods & kModShift;
  bool ctrl = e.mods & (kModControl | kModSuper);
  const std::string& k = e.name;
  if (ctrl && k == "A") return SelectAll();
  if (ctrl && (k == "C" || k == "X")) {
    // A password is never put on the clipboard, and Cut leaves it unchanged.
    if (!HasSelection() || password_) return;
    if (Canvas* c = OwningCanvas()) c->SetClipboardText(SelectedText());
    if (k == "X") {
      DeleteSelection();
      Changed();
    }
    return;
  }
  if (ctrl && k == "V") {
    if (Canvas* c = OwningCanvas()) Insert(Decode(c->ClipboardText()));
    return;
  }
  if (k == "Left") {
    // Without Shift, an arrow key first collapses the selection to its edge on that side instead
    // of moving one character.
    if (HasSelection() && !shift) return Moved(false, std::min(anchor_, cursor_));
    return Moved(shift, cursor_ > 0 ? cursor_ - 1 : 0);
  }
  if (k == "Right") {
    if (HasSelection() && !shift) return Moved(false, std::max(anchor_, cursor_));
    return Moved(shift, cursor_ + 1);
  }
  if (k == "Home" || k == "End") {
    size_t to = k == "Home" ? 0 : text_.size();
    // Lines here end at newline characters, not at wrap points. In "ab\ncd" with the cursor at 4,
    // Home goes to 3 and End to 5. With Control the whole text is used.
    if (multi_ && !ctrl) {
      // Within the current line.
      size_t i = cursor_;
      if (k == "Home")
        while (i > 0 && text_[i - 1] != U'\n') i--;
      else
        while (i < text_.size() && text_[i] != U'\n') i++;
      to = i;
    }
    return Moved(shift, to);
  }
  if (multi_ && (k == "Up" || k == "Down")) return Moved(shift, LineMove(k == "Up" ? -1 : 1));
  if (k == "BackSpace") {
    if (HasSelection()) {
      DeleteSelection();
    } else {
      // Nothing is removed at the start of the text, so on_changed is not called.
      if (cursor_ == 0) return;
      text_.erase(cursor_ - 1, 1);
      cursor_ = anchor_ = cursor_ - 1;
    }
    return Changed();
  }
  if (k == "Delete") {
    if (HasSelection()) {
      DeleteSelection();
    } else {
      if (cursor_ >= text_.size()) return;
      text_.erase(cursor_, 1);
    }
    return Changed();
  }
  if (k == "Return" || k == "KP_Enter") {
    // The newline takes the same path as typed text, so it replaces a selection and can be refused
    // by accepts.
    if (multi_) return Insert(U"\n");
    if (on_submitted) on_submitted(GetText());
  }
}

size_t Entry::IndexAt(Position local) const {
  auto* t = static_cast<EntryRenderer*>(Renderer())->TextObj();
  // Mouse positions are relative to the widget; the text object expects them relative to itself.
  return t->IndexAt(local.Sub(t->Pos()));
}

void Entry::MouseDown(const MouseEvent& e) {
  if (disabled_ || e.button != MouseButton::kPrimary) return;
  // A plain press sets the anchor, from which a following drag extends the selection.
  Moved(e.mods & kModShift, IndexAt(e.pos));
}

void Entry::Dragged(const DragEvent& e) {
  if (disabled_) return;
  Moved(true, IndexAt(e.pos));
}

void Entry::Scrolled(const ScrollEvent& e) {
  if (!multi_) return;
  auto* t = static_cast<EntryRenderer*>(Renderer())->TextObj();
  Size content = LayoutSize(t->Layout());
  // The scroll range is the part of the content that does not fit: content 300 high in a view of
  // 100 allows 0 to 200. Content that fits cannot scroll.
  float max_y = std::max(0.0f, content.h - t->GetSize().h);
  float max_x = std::max(0.0f, content.w - t->GetSize().w);
  scroll_.y = std::clamp(scroll_.y - e.dy, 0.0f, max_y);
  scroll_.x = std::clamp(scroll_.x - e.dx, 0.0f, max_x);
  // Only repaints and leaves follow_cursor_ alone, so the view is not pulled back to the cursor.
  Repaint();
}

std::shared_ptr<Entry> NewEntry() { return std::make_shared<Entry>(false, false); }
std::shared_ptr<Entry> NewPasswordEntry() { return std::make_shared<Entry>(false, true); }
std::shared_ptr<Entry> NewMultiLineEntry() { return std::make_shared<Entry>(true, false); }

}  // namespace toolkit
