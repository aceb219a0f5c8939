#pragma once
// Drawing helpers on Cairo and the painter that draws an object tree.
#include <cairo.h>

#include <string>

#include "toolkit/geom.h"
#include "toolkit/objects.h"

namespace toolkit {

void SetSourceColor(cairo_t* cr, Color c);
// A rounded rectangle path (radius clamped to half the shorter side).
void RoundedRectPath(cairo_t* cr, double x, double y, double w, double h, double r);
// A soft shadow under the rounded rectangle (0, 0, w, h): layers of growing size and falling
// alpha approximate a blur of radius shadow.blur.
void DrawSoftShadow(cairo_t* cr, double w, double h, double radius, const Shadow& shadow);

// Draws the tree under root (root at its own position) into cr, which is in canvas units.
void PaintTree(PaintContext& pc, CanvasObject& root);

// Lays out root at size and draws it on an offscreen image of size × scale pixels over the
// given background; the caller destroys the surface.
cairo_surface_t* RenderToSurface(const ObjectPtr& root, Size size, float scale, Color background);
// The same, written to a PNG file; false when it cannot be written.
bool RenderToPNG(const ObjectPtr& root, Size size, float scale, const std::string& path,
                 Color background = kTransparent);

}  // namespace toolkit
