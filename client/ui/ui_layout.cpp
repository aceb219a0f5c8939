/*
 * Places children by exact arithmetic and fits text by measured width. A container asks its layout
 * for MinSize, then Arrange moves and resizes the children; the visible-only layouts leave no gap
 * for hidden ones. Text helpers work on whole code points, so a cut never splits a UTF-8 sequence,
 * and take the measuring function from the caller. fitText and flowText join both halves: their
 * renderers refit the text whenever they are laid out, and flowText asks the canvas for another
 * pass when its height changes.
 */
#include "client/ui/ui_layout.h"

#include <glib.h>

#include <algorithm>

#include "base/utf.h"
#include "client/ui/theme.h"
#include "toolkit/canvas.h"
#include "toolkit/text.h"

namespace tandril {

using toolkit::Position;

namespace {

// Keeps the children's order but closes up the hidden ones, so an index into items is not a
// position in the original list.
struct Visible {
  std::vector<ObjectPtr> items;
  explicit Visible(const std::vector<ObjectPtr>& all) {
    for (auto& o : all)
      if (o->Visible()) items.push_back(o);
  }
};

// Column minimum shared by vgapLayout and vfillLayout.
Size ColumnMin(const std::vector<ObjectPtr>& objects, float gap) {
  Visible v(objects);
  Size m;
  for (auto& o : v.items) {
    Size s = o->MinSize();
    m.w = std::max(m.w, s.w);
    m.h += s.h;
  }
  // The test also guards the unsigned subtraction, which would wrap to a huge number for an empty
  // list. Heights 20, 30 and 10 with a gap of 8 give 60 + 16 = 76.
  if (v.items.size() >= 2) m.h += gap * float(v.items.size() - 1);
  return m;
}

void Column(const std::vector<ObjectPtr>& objects, Size size, float gap, bool fill_last) {
  Visible v(objects);
  float y = 0;
  for (size_t i = 0; i < v.items.size(); i++) {
    auto& o = v.items[i];
    // Read before Resize, so a flowText still answers with the height for its former width; its
    // renderer requests another layout if the new width changes that.
    float h = o->MinSize().h;
    // y already includes the gap before this child. With a height of 200, a first child of 40 and
    // a gap of 10, the last one gets 150. If less than its minimum is left, it keeps the minimum
    // and runs past the bottom.
    if (fill_last && i + 1 == v.items.size()) h = std::max(h, size.h - y);
    o->Move({0, y});
    o->Resize({size.w, h});
    y += h + gap;
  }
}

// Byte spans of the code points of s (an invalid byte is one code point).
struct Runes {
  // A view, not a copy: the text must outlive this object and every Span taken from it.
  std::string_view s;
  std::vector<size_t> off;  // off[i] = byte offset of code point i; off[n] = s.size()
  std::vector<char32_t> r;
  explicit Runes(std::string_view text) : s(text) {
    size_t i = 0;
    while (i < s.size()) {
      base::DecodedRune d = base::DecodeRune(s.substr(i));
      off.push_back(i);
      r.push_back(d.rune);
      // Always advances by at least one byte, or a decode of size 0 would loop forever.
      i += d.size ? d.size : 1;
    }
    // The closing entry lets Span end at n() without a special case, and gives an empty text the
    // single offset 0.
    off.push_back(s.size());
  }
  size_t n() const { return r.size(); }
  // Code points a up to but not including b, with a <= b <= n(), unchecked. "aé国" has offsets 0,
  // 1, 3, 6, so Span(1, 3) is the five bytes of "é国".
  std::string_view Span(size_t a, size_t b) const { return s.substr(off[a], off[b] - off[a]); }
};

std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

bool ClosingMark(char32_t c) {
  static const std::u32string kMarks = U"，。、；：？！）」』》”’…,.;:?!)";
  return kMarks.find(c) != std::u32string::npos;
}

bool HasHan(std::string_view s) {
  Runes r(s);
  // One Han character is enough. Kana, Hangul and shared punctuation such as "，" belong to other
  // scripts and do not count.
  for (char32_t c : r.r)
    if (g_unichar_get_script(gunichar(c)) == G_UNICODE_SCRIPT_HAN) return true;
  return false;
}

toolkit::TextStyle Bold(bool b) {
  toolkit::TextStyle s;
  s.bold = b;
  return s;
}

}  // namespace

// ---- layouts ----

void insetLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  for (auto& o : objects) {
    o->Move({l, t});
    // Clamped at zero: a width of 10 with insets of 8 on both sides gives 0, not -6. Several
    // children all get this same rectangle and overlap.
    o->Resize({std::max(0.0f, size.w - l - r), std::max(0.0f, size.h - t - b)});
  }
}

Size insetLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  Size m;
  for (auto& o : Visible(objects).items) m = m.Max(o->MinSize());
  // The insets are asked for even when no child is visible.
  return m.Add(l + r, t + b);
}

void vgapLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const { Column(objects, size, gap, false); }
Size vgapLayout::MinSize(const std::vector<ObjectPtr>& objects) const { return ColumnMin(objects, gap); }
void vfillLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const { Column(objects, size, gap, true); }
Size vfillLayout::MinSize(const std::vector<ObjectPtr>& objects) const { return ColumnMin(objects, gap); }

Size hrowLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  Visible v(objects);
  Size m;
  for (auto& o : v.items) {
    Size s = o->MinSize();
    m.w += s.w;
    m.h = std::max(m.h, s.h);
  }
  if (v.items.size() >= 2) m.w += gap * float(v.items.size() - 1);
  return m;
}

void hrowLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  // Includes the gaps, so size.w - row is exactly the spare width. Minimums 30, 50 and 20 with a
  // gap of 10 make 120; in a width of 200 with grow 1 the middle child gets 50 + 80 = 130 and the
  // last ends at 200.
  float row = MinSize(objects).w;
  float x = 0;
  for (size_t i = 0; i < objects.size(); i++) {
    // Walks the full list instead of Visible, because grow counts hidden children too. If the
    // growing child is hidden, the spare width stays empty at the right.
    auto& o = objects[i];
    if (!o->Visible()) continue;
    Size m = o->MinSize();
    if (int(i) == grow) {
      // In a row that is too narrow the spare width is negative; the child then keeps its minimum
      // and the row overflows to the right.
      float w = std::max(m.w, m.w + size.w - row);
      o->Move({x, 0});
      o->Resize({w, size.h});
      x += w + gap;
    } else {
      o->Move({x, (size.h - m.h) / 2});
      o->Resize(m);
      x += m.w + gap;
    }
  }
}

void hugLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  // inner need not be one of the children, and a null inner counts as height 0. With inner at 90
  // and pad 16 the children get 106, or 80 when only 80 is offered.
  float h = std::min(size.h, (inner ? inner->MinSize().h : 0) + pad);
  for (auto& o : objects) {
    o->Move({0, 0});
    o->Resize({size.w, h});
  }
}

Size hugLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  const bool shown = std::any_of(objects.begin(), objects.end(), [](const ObjectPtr& o) { return o->Visible(); });
  if (!shown || floor <= 0) return {};
  // With floor 60, an inner of 90 plus pad 16 asks for 60, while an inner of 30 asks for 46. Width
  // is never asked for.
  return {0, std::min(floor, (inner ? inner->MinSize().h : 0) + pad)};
}

void dotCornerLayout::Arrange(const std::vector<ObjectPtr>& objects, Size s) const {
  if (objects.size() < 2) return;
  objects[0]->Resize(s);
  objects[1]->Resize({size, size});
  // With size 10 and out 3 in a 40 by 40 cell the dot starts at 33 and ends at 43, so 3 units hang
  // outside. MinSize leaves that overhang out, so the surroundings must have room for it.
  objects[1]->Move({s.w - size + out, s.h - size + out});
}

Size dotCornerLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  return objects.empty() ? Size{} : objects[0]->MinSize();
}

toolkit::ContainerPtr newBox(toolkit::LayoutPtr layout, std::vector<ObjectPtr> objects) {
  return toolkit::NewContainer(std::move(layout), std::move(objects));
}
toolkit::ContainerPtr insets(ObjectPtr o, float t, float r, float b, float l) {
  return newBox(std::make_shared<insetLayout>(t, r, b, l), {std::move(o)});
}
toolkit::ContainerPtr inset(ObjectPtr o, float v) { return insets(std::move(o), v, v, v, v); }
toolkit::ContainerPtr vgap(float gap, std::vector<ObjectPtr> objects) {
  return newBox(std::make_shared<vgapLayout>(gap), std::move(objects));
}
toolkit::ContainerPtr vfill(float gap, std::vector<ObjectPtr> objects) {
  return newBox(std::make_shared<vfillLayout>(gap), std::move(objects));
}
toolkit::ContainerPtr hrow(float gap, int grow, std::vector<ObjectPtr> objects) {
  return newBox(std::make_shared<hrowLayout>(gap, grow), std::move(objects));
}

// ---- fitted text ----

std::string ellipsize(std::string_view s, const Measure& measure, float maxW) {
  if (measure(s) <= maxW) return std::string(s);
  Runes r(s);
  // Binary search over prefix lengths: lo is the longest length known to fit and hi the longest
  // still possible, which assumes that a longer prefix never measures narrower. If not even one
  // character fits, lo stays 0 and the result is "…" alone, even when that is wider than maxW.
  size_t lo = 0, hi = r.n();
  while (lo < hi) {
    // Rounded up, because with hi = lo + 1 a rounded-down mid would equal lo and the loop would
    // never end.
    size_t mid = (lo + hi + 1) / 2;
    std::string cand(r.Span(0, mid));
    cand += "…";
    if (measure(cand) <= maxW)
      lo = mid;
    else
      hi = mid - 1;
  }
  // A cut after "hello " gives "hello…", without the blank before the ellipsis.
  return TrimBlanks(r.Span(0, lo)) + "…";
}

std::vector<std::string> wrapLines(std::string_view s, const Measure& measure, float maxW) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (;;) {
    size_t nl = s.find('\n', from);
    std::string_view para = s.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    Runes p(para);
    size_t n = p.n();
    // Keeps blank paragraphs as lines: "a\n" gives "a" and "", and an empty text gives one empty
    // line.
    if (n == 0) lines.emplace_back();
    size_t start = 0;
    while (start < n) {
      // The first code point is taken without measuring, so start moves on even when maxW is
      // narrower than one character.
      size_t end = start + 1;
      long last_space = -1;
      while (end < n && measure(p.Span(start, end + 1)) <= maxW) {
        if (base::IsSpace(p.r[end])) last_space = long(end);
        end++;
      }
      if (end < n) {
        // p.r[end] is the first character that does not fit. With one unit per character and maxW
        // 8, "hello world" stops inside "world", goes back to just after the space and gives
        // "hello" and "world". A word with no earlier space is cut at the width. For "你好吗。" and
        // maxW 3, the mark takes the character before it along: "你好", "吗。".
        bool ascii_word = p.r[end - 1] < 0x80 && p.r[end] < 0x80 && !base::IsSpace(p.r[end]);
        if (ascii_word && last_space > long(start))
          end = size_t(last_space) + 1;
        else if (ClosingMark(p.r[end]) && end - 1 > start)
          end = end - 1;
      }
      lines.push_back(TrimBlanks(p.Span(start, end)));
      start = end;
    }
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return lines;
}

std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    const char32_t r = d.rune;
    // A CR LF pair becomes one sign, so it must be caught before the single CR below.
    if (r == '\r' && s.size() > 1 && s[1] == '\n') {
      out += "⏎";
      s.remove_prefix(2);
      continue;
    }
    // Tested before the control ranges, which also contain these characters below 0x20 and 0x85
    // and would turn them into "·". The comparison is on decoded code points, so 0x85 means the
    // UTF-8 bytes C2 85.
    if (r == '\n' || r == '\r' || r == '\v' || r == '\f' || r == 0x85 || r == 0x2028 || r == 0x2029)
      out += "⏎";
    else if (r < 0x20 || (r >= 0x7F && r <= 0x9F))
      out += "·";
    else
      out.append(s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out;
}

fitText::fitText(std::string text, toolkit::Color color, bool bold, float size) : full(oneLine(text)) {
  t = toolkit::NewText(full, color, size);
  t->style = Bold(bold);
  // Decided once, from the constructor's text: assigning full later neither adds nor removes the
  // copy.
  if (bold && size >= 18 && HasHan(full)) {
    heavy = toolkit::NewText(full, color, size);
    heavy->style = t->style;
  }
}

namespace {
class fitRenderer : public toolkit::WidgetRenderer {
 public:
  // Holds a plain pointer back to the widget, which must outlive its renderer.
  explicit fitRenderer(fitText* f) : f_(f) {
    objects_.push_back(f->t);
    if (f->heavy) objects_.push_back(f->heavy);
  }
  void Layout(Size s) override {
    f_->width = s.w;
    auto t = f_->t;
    // Starts from full and not from the text shown last, so characters cut at a narrow width
    // return when the line gets wider.
    std::string shown = ellipsize(
        f_->full, [&](std::string_view x) { return toolkit::MeasureText(x, t->EffectiveSize(), t->style).w; }, s.w);
    t->text = shown;
    if (t->GetSize() != s) {
      t->Resize(s);
      t->Refresh();
    }
    if (auto h = f_->heavy) {
      h->text = shown;
      h->Resize(s);
      if (h->Pos() != Position{0.5f, 0}) {
        h->Move({0.5f, 0});
        h->Refresh();
      }
    }
  }
  Size MinSize() const override {
    auto t = f_->t;
    // Measured on a fixed sample with a Han character, a capital and a descender, so the height
    // does not depend on the text and mixed lines in a list stay equally tall.
    float h = toolkit::MeasureText("国Ag", t->EffectiveSize(), t->style).h;
    // Without a cap the line asks for just 24 and relies on its layout for more. With maxW 200, a
    // text of 120 asks for 121 and one of 300 for 200; the extra unit is slack, so that a cell of
    // exactly this width does not bring on the ellipsis.
    float w = f_->maxW <= 0 ? 24 : std::min(f_->maxW, toolkit::MeasureText(f_->full, t->EffectiveSize(), t->style).w + 1);
    return {w, h};
  }
  void Refresh() override { f_->t->Refresh(); }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  fitText* f_;
  std::vector<ObjectPtr> objects_;
};
}  // namespace

std::unique_ptr<toolkit::WidgetRenderer> fitText::CreateRenderer() { return std::make_unique<fitRenderer>(this); }

std::shared_ptr<fitText> newFit(const std::string& text, const std::string& colorName, bool bold, float size) {
  // The name is resolved here, once; the widget stores the colour and has no name to resolve again
  // after a theme change.
  return std::make_shared<fitText>(text, cc(colorName), bold, size);
}

flowText::flowText(std::string text, toolkit::Color color, bool bold, float size) {
  t = toolkit::NewText(std::move(text), color, size);
  t->style = Bold(bold);
}

namespace {
class flowRenderer : public toolkit::WidgetRenderer {
 public:
  explicit flowRenderer(flowText* f) : f_(f), objects_{f->t} {}
  void Layout(Size s) override {
    auto t = f_->t;
    // Taken before the new wrap width is set, to compare afterwards. A pass that leaves the height
    // unchanged requests nothing, which is what ends the chain of relayouts.
    const float before = t->MinSize().h;
    t->wrap_width = std::max(1.f, s.w);
    t->Move({0, 0});
    t->Resize(s);
    // Taller or shorter at this width: the lines around it move.
    if (t->MinSize().h != before)
      if (toolkit::Canvas* c = f_->OwningCanvas()) c->RequestRelayout();
  }
  Size MinSize() const override {
    auto t = f_->t;
    const float w = f_->GetSize().w;
    // Before the first layout the width is 0 and the present wrap width stays; after that the
    // height reported here is the one for the width last given.
    if (w > 0) t->wrap_width = w;
    // As narrow as its longest word may need; as tall as its lines at the width it has.
    return {std::min(t->MinSize().w, 40.f), t->MinSize().h};
  }
  void Refresh() override { f_->t->Refresh(); }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }

 private:
  flowText* f_;
  std::vector<ObjectPtr> objects_;
};
}  // namespace

std::unique_ptr<toolkit::WidgetRenderer> flowText::CreateRenderer() { return std::make_unique<flowRenderer>(this); }

std::shared_ptr<flowText> newFlow(const std::string& text, const std::string& colorName, bool bold, float size) {
  return std::make_shared<flowText>(text, cc(colorName), bold, size);
}

toolkit::ContainerPtr withStatusDot(ObjectPtr object, const std::string& colorName) {
  auto dot = toolkit::NewCircle(cc(colorName));
  dot->stroke = cc("zephra.card");
  dot->stroke_width = 2;
  // The order matters, since dotCornerLayout finds the object and the dot by position.
  return newBox(std::make_shared<dotCornerLayout>(10, 3), {std::move(object), dot});
}

toolkit::ContainerPtr wrapped(const std::string& text, const std::string& colorName, bool bold, float maxW, float size) {
  toolkit::TextStyle style = Bold(bold);
  std::vector<ObjectPtr> rows;
  // Measured with the same size and style the rows are drawn in, or lines could exceed maxW. The
  // breaks are fixed here: unlike flowText, the result does not wrap again when its width changes.
  for (auto& line : wrapLines(text, [&](std::string_view s) { return toolkit::MeasureText(s, size, style).w; }, maxW)) {
    auto t = toolkit::NewText(line, cc(colorName), size);
    t->style = style;
    rows.push_back(t);
  }
  return vgap(1, std::move(rows));
}

}  // namespace tandril
