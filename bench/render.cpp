// Lays out and repaints a 420 × 760 window of about 200 canvas objects through the toolkit,
// and draws the same primitives with Cairo and Pango directly (a flat list prepared once, no
// tree, no layout), in the same run. Prints both times, their ratio and the share of a 16 ms
// frame that a full repaint through the toolkit takes. Arguments: frames per batch, scale,
// and a PNG path to write the window to.
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/canvas.h"
#include "toolkit/paint.h"
#include "toolkit/text.h"

using namespace tandril;
using toolkit::ObjectPtr;

namespace {

// Everything in a row follows from i, with no clock or random source, so each run lays out and
// draws the same window. Names repeat every six rows, and the card colour changes on every other
// one.
ObjectPtr Row(int i) {
  static const char* names[] = {"截图 2024-05-01 09.41.png", "季度报告.docx", "设计稿 final v3.sketch.zip",
                                "meeting-notes.pdf", "照片 IMG_2041.HEIC", "预算.xlsx"};
  std::string name = names[i % 6];
  auto track = toolkit::NewRectangle(cc("zephra.barOff"));
  track->radius = 2;
  track->SetMinSize({0, 4});
  auto bar = toolkit::NewRectangle(cc("zephra.accent"));
  bar->radius = 2;
  // The container is given a null layout, so the track and the bar get their sizes by hand below.
  auto progress = toolkit::NewContainer(nullptr, {track, bar});
  progress->Resize({200, 4});
  track->Resize({200, 4});
  // The width runs from 20 to 199, so the bar never outgrows its 200 wide track: row 0 gets 20,
  // row 5 gets 20 + 185 % 180 = 25.
  bar->Resize({float(20 + (i * 37) % 180), 4});
  // Rows 0, 3, 6 and so on show the waiting state with the warning dot; the others show the
  // delivered one.
  auto texts = vgap(2, {txtBody(name), hrow(6, -1, {dot(i % 3 ? "zephra.ok" : "zephra.warn", 6),
                                                    txtSub(i % 3 ? "已送到 2 / 2 台" : "等待确认…")}),
                        minSize(progress, 200, 4)});
  // i % 10 keeps the minute to two digits, and the percentage below stays within 10 to 99: row 5
  // shows 09:45 and 10 + 185 % 90 = 15%.
  auto side = vgap(2, {txt("09:4" + std::to_string(i % 10), "zephra.text3", false, 11),
                       txt(std::to_string(10 + (i * 37) % 90) + "%", "zephra.accentFg", true, 11)});
  auto row = hrow(10, 1, {typeBlock(name, 34, 34, 8), texts, side, lineIcon(i % 2 ? "up" : "down", "zephra.text3", 16)});
  auto bg = toolkit::NewRectangle(i % 2 ? cc("zephra.card") : cc("zephra.selRow"));
  bg->radius = 10;
  return newStack({bg, insets(row, 5, 8, 5, 8)});
}

// Builds the whole tree once. The canvas then lays it out and paints it, and Collect flattens the
// same tree for the direct drawing, so both sides show the same objects.
ObjectPtr Window() {
  auto header = insets(hrow(2, 1, {txt("Tandril", "zephra.text", true, 15), spacer(), lineIcon("pause", "zephra.text2", 20),
                                   lineIcon("gear", "zephra.text2", 20)}),
                       10, 8, 6, 16);
  auto seg = newSegmentedStyled({"发射端", "接收端", "双端"}, 0, nullptr,
                                segStyle{"zephra.track", "zephra.card", "zephra.text", "zephra.text3", 10, 8, 12});
  auto roles = shadowCard(inset(vgap(10, {hrow(8, 0, {txtTitle("本机 Tandril-PC · 发射端"), newToggle(true, nullptr)}), seg}), 10));
  std::vector<ObjectPtr> rows;
  // A line goes before each row but the first: 14 rows and 13 lines, 27 entries in the list.
  for (int i = 0; i < 14; i++) {
    if (i) rows.push_back(hline());
    rows.push_back(Row(i));
  }
  auto list = shadowCard(vgap(1, rows));
  auto body = insets(vfill(14, {roles, vfill(6, {insets(hrow(8, 1, {txt("最近传输", "zephra.text3", true, 11.5f), spacer(),
                                                                     txt("查看全部", "zephra.accent", true, 12)}),
                                                                0, 6, 0, 6),
                                                         list})}),
                     0, 12, 12, 12);
  return newStack({toolkit::NewRectangle(cc("zephra.bg")), vfill(0, {header, body})});
}

// One primitive at its place on the canvas.
struct Op {
  enum Kind { kRect, kCircle, kText, kImage } kind;
  double x, y, w, h;
  // Borrowed from the canvas tree, which must outlive the list of ops.
  const toolkit::CanvasObject* obj;
  // Set for text only. Copying an Op copies the bare pointer and takes no new reference, so the
  // single reference made in Collect is released once, at the end of main.
  PangoLayout* layout = nullptr;
  std::shared_ptr<toolkit::Pixmap> pixmap;
  Op(Kind k, double x, double y, double w, double h, const toolkit::CanvasObject* o)
      : kind(k), x(x), y(y), w(w), h(h), obj(o) {}
};

// Walks the tree depth first and adds an object before its children, so drawing the list in order
// puts parents beneath children. Positions are relative to the parent and are summed on the way
// down: a child at 5 in a parent at 12 lands at 17. The tree must have been laid out before, since
// positions and sizes are read as they stand.
void Collect(const toolkit::CanvasObject& o, double ox, double oy, std::vector<Op>& ops) {
  // Returning here leaves out the hidden object's whole subtree too.
  if (!o.Visible()) return;
  double x = ox + o.Pos().x, y = oy + o.Pos().y;
  double w = o.GetSize().w, h = o.GetSize().h;
  if (auto* r = dynamic_cast<const toolkit::Rectangle*>(&o)) {
    if (r->fill.a || r->stroke.a || r->shadow) ops.emplace_back(Op::kRect, x, y, w, h, &o);
  } else if (dynamic_cast<const toolkit::Circle*>(&o)) {
    ops.emplace_back(Op::kCircle, x, y, w, h, &o);
  } else if (auto* t = dynamic_cast<const toolkit::Text*>(&o)) {
    if (!t->text.empty()) {
      Op op(Op::kText, x, y, w, h, &o);
      // The layout is made here, outside the timed part; DrawDirect only shows it again in each
      // frame.
      op.layout = toolkit::NewTextLayout(t->text, t->EffectiveSize(), t->style);
      ops.push_back(op);
    }
  } else if (auto* img = dynamic_cast<const toolkit::Image*>(&o)) {
    Op op(Op::kImage, x, y, w, h, &o);
    // The size is cut to whole pixels, so DrawDirect scales the pixmap back to the exact width and
    // height.
    op.pixmap = toolkit::DecodeResource(img->GetResource(), int(w), int(h));
    ops.push_back(op);
  }
  // Reached by every visible object, also one of a kind that adds no op, such as a plain
  // container.
  for (auto& c : o.Children())
    if (c) Collect(*c, x, y, ops);
}

// Counts the object itself and all its descendants, hidden ones and containers included, so the
// figure differs from the number of ops.
int CountObjects(const toolkit::CanvasObject& o) {
  int n = 1;
  for (auto& c : o.Children())
    if (c) n += CountObjects(*c);
  return n;
}

// The direct drawing: the same primitives, each drawn with plain Cairo and Pango calls.
void DrawDirect(cairo_t* cr, const std::vector<Op>& ops) {
  // The background covers what the last frame left, so each call starts from the same picture.
  toolkit::SetSourceColor(cr, cc("zephra.bg"));
  cairo_paint(cr);
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::kRect: {
        auto* r = static_cast<const toolkit::Rectangle*>(op.obj);
        // Saving and restoring keeps this translation from adding up with that of the next op.
        cairo_save(cr);
        cairo_translate(cr, op.x, op.y);
        // The shadow comes first so that the fill lies over it.
        if (r->shadow) toolkit::DrawSoftShadow(cr, op.w, op.h, r->radius, *r->shadow);
        if (r->fill.a) {
          toolkit::RoundedRectPath(cr, 0, 0, op.w, op.h, r->radius);
          toolkit::SetSourceColor(cr, r->fill);
          cairo_fill(cr);
        }
        cairo_restore(cr);
        break;
      }
      case Op::kCircle: {
        auto* c = static_cast<const toolkit::Circle*>(op.obj);
        // Text drawing leaves a current point behind, and cairo_arc would join it to the circle
        // with a line.
        cairo_new_path(cr);
        // The radius is half the shorter side, centred in the box: a box of 8 x 6 gives a circle
        // of radius 3.
        cairo_arc(cr, op.x + op.w / 2, op.y + op.h / 2, std::min(op.w, op.h) / 2, 0, 2 * G_PI);
        toolkit::SetSourceColor(cr, c->fill);
        // Keeps the path, since the stroke below needs the same circle.
        cairo_fill_preserve(cr);
        if (c->stroke.a) {
          toolkit::SetSourceColor(cr, c->stroke);
          cairo_set_line_width(cr, c->stroke_width);
          cairo_stroke(cr);
        }
        // Without a stroke the kept path would still be there and could be filled along with the
        // next primitive.
        cairo_new_path(cr);
        break;
      }
      case Op::kText: {
        auto* t = static_cast<const toolkit::Text*>(op.obj);
        PangoRectangle lr;
        // The logical extents come in Pango units; dividing by PANGO_SCALE gives the canvas units
        // used for centring.
        pango_layout_get_extents(op.layout, nullptr, &lr);
        double tw = double(lr.width) / PANGO_SCALE, th = double(lr.height) / PANGO_SCALE;
        double x = op.x;
        // Text 60 wide in a box of 100 starts 20 further right. Any other alignment starts at the
        // left edge; vertically the text is always centred.
        if (t->align == toolkit::TextAlign::kCenter) x += (op.w - tw) / 2;
        toolkit::SetSourceColor(cr, t->color);
        cairo_move_to(cr, x, op.y + (op.h - th) / 2);
        pango_cairo_show_layout(cr, op.layout);
        break;
      }
      case Op::kImage: {
        // A resource that gave no pixmap is passed over.
        if (!op.pixmap) break;
        auto* img = static_cast<const toolkit::Image*>(op.obj);
        cairo_save(cr);
        cairo_translate(cr, op.x, op.y);
        cairo_scale(cr, op.w / op.pixmap->Width(), op.h / op.pixmap->Height());
        // With a tint the pixmap serves only as a mask: its alpha sets the shape and the tint
        // gives the colour.
        if (img->tint) {
          toolkit::SetSourceColor(cr, *img->tint);
          cairo_mask_surface(cr, op.pixmap->Surface(), 0, 0);
        } else {
          cairo_set_source_surface(cr, op.pixmap->Surface(), 0, 0);
          cairo_paint(cr);
        }
        cairo_restore(cr);
        break;
      }
    }
  }
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with an
// even count it returns the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds per call of fn, the median of several batches.
double Time(const std::function<void()>& fn, int frames) {
  std::vector<double> batches;
  // Seven batches, so up to three slow ones cannot become the result. With the default 40 frames,
  // fn runs 280 times.
  for (int b = 0; b < 7; b++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; i++) fn();
    auto t1 = std::chrono::steady_clock::now();
    batches.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / frames);
  }
  return Median(batches);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number; the lower bound of 1 keeps Time from dividing by
  // zero.
  int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  float scale = argc > 2 ? std::max(1.0f, float(std::atof(argv[2]))) : 1;
  // Set before Window() builds its objects from the theme's colour names.
  toolkit::SetTheme(std::make_shared<zephraTheme>());
  toolkit::Canvas canvas;
  canvas.SetContent(Window());
  canvas.SetScale(scale);
  canvas.Resize({420, 760});
  // The surface is in device pixels: scale 1.5 gives 630 x 1140. The cairo_scale below lets both
  // ways of drawing keep to window units.
  int pw = int(420 * scale), ph = int(760 * scale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  canvas.Paint(cr);  // warms the caches (fonts, icons) for both

  std::vector<Op> ops;
  // Needs the paint above, which also laid out the tree.
  Collect(*canvas.Content(), 0, 0, ops);
  // One untimed run, so that first-use work of the direct drawing stays out of its figure.
  DrawDirect(cr, ops);

  // Toolkit: every frame lays out the whole tree again and repaints it.
  double tk = Time([&] { canvas.Paint(cr); }, frames);
  // Draws on the same surface with the same transform as the toolkit run before it.
  double direct = Time([&] { DrawDirect(cr, ops); }, frames);
  double layout = Time([&] { canvas.LayoutAll(); }, frames);

  std::printf("window 420x760 at scale %.0f: %d canvas objects, %zu drawn primitives\n", double(scale),
              CountObjects(*canvas.Content()), ops.size());
  std::printf("toolkit (layout + repaint): %.3f ms/frame (layout alone %.3f ms)\n", tk, layout);
  std::printf("direct Cairo/Pango:         %.3f ms/frame\n", direct);
  std::printf("ratio toolkit/direct:       %.2f (target <= 1.5)\n", tk / direct);
  std::printf("share of a 16 ms frame:     %.1f%%\n", 100 * tk / 16.0);
  if (argc > 3) canvas.RenderToPNG(argv[3]);  // a look at the window
  // Releases the one reference that each text op holds; the other kinds have a null layout.
  for (auto& op : ops)
    if (op.layout) g_object_unref(op.layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return 0;
}
