#pragma once
// A renderer of the SVG the toolkit's icons are written in, over Cairo: path (every command,
// arcs as cubic curves), circle, ellipse, rect (rx, ry), line, polyline, polygon, g; the
// transform attribute; fill, stroke and their opacity, width, caps, joins, miter limit and
// fill rule, as attributes or in style; opacity. Anything else (text, gradients, <use>,
// CSS) is not drawn.
#include <cairo.h>

#include <string_view>

namespace toolkit {

// Draws the document into the w × h viewport at the origin of cr (its viewBox fitted
// xMidYMid meet, or stretched with preserveAspectRatio="none"). False, drawing nothing,
// when it is not well-formed XML with an <svg> root.
bool RenderSVG(std::string_view svg, cairo_t* cr, double w, double h);

// The root's width and height in pixels; false when either is missing, relative or bad,
// or the document cannot be read.
bool SVGIntrinsicSize(std::string_view svg, double& w, double& h);

}  // namespace toolkit
