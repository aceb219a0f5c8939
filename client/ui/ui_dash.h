#pragma once
// Dashed, anti-aliased rounded-rectangle outlines, rasterised by the program at the pixel
// size the canvas draws them at (dash 5 and gap 4 canvas units, scaled with the canvas).
#include <memory>
#include <string>

#include "toolkit/objects.h"
#include "toolkit/resource.h"

namespace tandril {

inline constexpr float kDashLen = 5;
inline constexpr float kDashGap = 4;
inline constexpr float kDashStroke = 1.5f;

// Draws the outline into img (lengths in pixels): a brush of the stroke's width stamped
// every half pixel along the path, clockwise from the top edge; the dash pattern runs on
// around the corners. A pixel's alpha never decreases.
void drawDashed(toolkit::RGBAImage& img, toolkit::Color color, double radius, double width, double dash, double gap);

// The outline as a raster object; the colour name is resolved at every generation.
std::shared_ptr<toolkit::Raster> dashRaster(const std::string& colorName, float radius, float stroke = kDashStroke);
// The same with the arguments in the order (radius, stroke, colour name).
inline std::shared_ptr<toolkit::Raster> dashRaster(float radius, float stroke, const std::string& colorName) {
  return dashRaster(colorName, radius, stroke);
}

// The content over an outline that fills it.
toolkit::ObjectPtr dashedBox(toolkit::ObjectPtr content, const std::string& colorName, float radius,
                             float stroke = kDashStroke);
// The same with the arguments in the order (content, radius, stroke, colour name).
inline toolkit::ObjectPtr dashedBox(toolkit::ObjectPtr content, float radius, float stroke,
                                    const std::string& colorName) {
  return dashedBox(std::move(content), colorName, radius, stroke);
}

}  // namespace tandril
