/*
 * Paints a tree of canvas objects with Cairo, either into a context supplied by the caller or onto
 * a new image. PaintTree shifts the origin to each object, lets it draw itself, then recurses into
 * its children so that they land on top. RenderToSurface places and sizes the root before that
 * walk, and RenderToPNG saves the result and frees the surface.
 */
#include "toolkit/paint.h"

#include <cmath>

namespace toolkit {

void SetSourceColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

void RoundedRectPath(cairo_t* cr, double x, double y, double w, double h, double r) {
  // A radius of 5 in a 10 by 4 box becomes 2. Zero or negative radii end in the plain rectangle
  // below.
  r = std::min(r, std::min(w, h) / 2);
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Without a new sub-path the first arc would be joined by a line to the context's current point.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void DrawSoftShadow(cairo_t* cr, double w, double h, double radius, const Shadow& s) {
  double blur = std::max(0.0, double(s.blur));
  double x0 = s.offset.x - s.spread, y0 = s.offset.y - s.spread;
  double sw = w + 2 * s.spread, sh = h + 2 * s.spread;
  if (blur < 0.5) {
    RoundedRectPath(cr, x0, y0, sw, sh, radius);
    SetSourceColor(cr, s.color);
    cairo_fill(cr);
    return;
  }
  // Each layer adds an equal share of alpha; the innermost region gets all of them, the
  // outer rings fewer, giving a falloff that spans the blur radius.
  int steps = std::clamp(int(blur / 2), 3, 8);
  // A blur of 8 gives 4 layers, each with a quarter of the colour's alpha.
  double share = s.color.a / 255.0 / steps;
  cairo_set_source_rgba(cr, s.color.r / 255.0, s.color.g / 255.0, s.color.b / 255.0, share);
  for (int i = 0; i < steps; i++) {
    // Layers run from almost the whole blur outside to a third of it inside the edge.
    double grow = blur * (1 - 1.4 * (i + 0.5) / steps);
    // With a blur of 8 the layers grow by 6.6, 3.8, 1.0 and -1.8, so the last one lies inside the
    // edge.
    RoundedRectPath(cr, x0 - grow, y0 - grow, sw + 2 * grow, sh + 2 * grow, std::max(0.0, radius + grow));
    cairo_fill(cr);
  }
}

namespace {

bool Intersects(Position p, Size s, double w, double h, double margin) {
  return p.x + s.w + margin > 0 && p.y + s.h + margin > 0 && p.x - margin < w && p.y - margin < h;
}

}  // namespace

void PaintTree(PaintContext& pc, CanvasObject& o) {
  if (!o.Visible()) return;
  cairo_t* cr = pc.cr;
  Position p = o.Pos();
  cairo_translate(cr, p.x, p.y);
  o.Paint(pc);
  const auto& kids = o.Children();
  if (!kids.empty()) {
    bool clip = o.Clips();
    Size sz = o.GetSize();
    if (clip) {
      cairo_save(cr);
      cairo_rectangle(cr, 0, 0, sz.w, sz.h);
      cairo_clip(cr);
    }
    for (const auto& c : kids) {
      if (!c) continue;
      // Adoption comes before the skip below, so a child scrolled out of view still has its parent
      // recorded.
      o.AdoptChild(c);
      // Children far outside a clipping parent (scrolled away) are skipped.
      if (clip && !Intersects(c->Pos(), c->GetSize(), sz.w, sz.h, 32)) continue;
      PaintTree(pc, *c);
    }
    if (clip) cairo_restore(cr);
  }
  // The shift is undone by hand, not by a restore, so Paint must leave the transform as it found
  // it.
  cairo_translate(cr, -p.x, -p.y);
}

cairo_surface_t* RenderToSurface(const ObjectPtr& root, Size size, float scale, Color background) {
  // Sizes round to the nearest pixel and never drop below 1: 33.3 units at scale 1.5 make 50
  // pixels.
  int pw = std::max(1, int(size.w * scale + 0.5f)), ph = std::max(1, int(size.h * scale + 0.5f));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  if (background.a > 0) {
    SetSourceColor(cr, background);
    cairo_paint(cr);
  }
  // This overwrites the root's own position and size, and they stay changed after rendering.
  root->Move({0, 0});
  root->Resize(size);
  PaintContext pc{cr, scale};
  PaintTree(pc, *root);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

bool RenderToPNG(const ObjectPtr& root, Size size, float scale, const std::string& path, Color background) {
  cairo_surface_t* s = RenderToSurface(root, size, scale, background);
  bool ok = WritePNG(s, path);
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace toolkit
