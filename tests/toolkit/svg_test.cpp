// The SVG renderer against librsvg, on documents that use each part of what it reads.
#include <gtest/gtest.h>

#include <string>

#include "tests/toolkit/svg_oracle.h"
#include "toolkit/resource.h"

namespace toolkit {
namespace {

// Draws small SVG documents with the toolkit's renderer and with librsvg and expects no difference
// between the two, then checks that malformed input is refused and that a document's natural size
// comes from its root element. Doc wraps a body in a root element, 24 by 24 unless the caller
// passes other root attributes, and the case table and the later tests build most of their input
// through it. The comparison is left out when TANDRIL_NO_RSVG is defined; the other two tests do
// not need librsvg and are built either way.
std::string Doc(const std::string& body, const std::string& root = "width=\"24\" height=\"24\" viewBox=\"0 0 24 24\"") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + root + ">" + body + "</svg>";
}

#ifndef TANDRIL_NO_RSVG
// A macro and not a constant, so that the compiler joins it to the string literals beside it. The
// leading space keeps it apart from the attribute before it.
#define S " fill=\"none\" stroke=\"#1F4FB0\" stroke-width=\"1.7\""

struct Case {
  const char* what;
  std::string svg;
};

const Case kCases[] = {
    {"arcs, each flag pair, rotated, radii too small, relative",
     Doc("<path d=\"M4 12A6 4 30 0 0 20 12M4 12a6 4 30 0 1 16 0M4 6A3 3 0 1 0 9 6M15 18A3 2 -45 1 1 20 18\"" S "/>"
         "<path d=\"M2 2a.5.5 0 0 1 5 5\"" S "/>")},
    {"an arc to its own start and one with a zero radius",
     Doc("<path d=\"M5 5A3 3 0 0 1 5 5L10 10A0 4 0 0 1 18 18\"" S "/>")},
    {"curves: C, S after C and after L, Q, T after Q and alone",
     Doc("<path d=\"M3 20C3 10 10 3 12 12S20 20 21 4M3 3L6 6s4 4 6 0\"" S
         "/><path d=\"M2 14Q6 6 10 14T18 14t3 0M14 3T20 8\"" S "/>")},
    {"H, V, relative moves with implicit lines, numbers run together",
     Doc("<path d=\"m3 3h5v5H3zm10 0 5 0 0 5-5 0zM3-1.5.5.5M3 13l2.5.5-.5 2.5e0 1e-1 5\"" S "/>")},
    {"fills: nonzero and evenodd, default black, filled and stroked",
     Doc("<path d=\"M2 2h20v20H2zM6 6v12h12V6z\" fill-rule=\"evenodd\" fill=\"#D9443A\"/>"
         "<path d=\"M8 8h8v8H8zM10 10h4v4h-4z\"/>"
         "<circle cx=\"12\" cy=\"12\" r=\"3\" fill=\"#0B7A4B\" stroke=\"#FFF\" stroke-width=\"1\"/>")},
    {"shapes: ellipse, line, polyline, polygon, rect with rx, ry, both, too large",
     Doc("<ellipse cx=\"7\" cy=\"6\" rx=\"5\" ry=\"3\"" S "/><line x1=\"2\" y1=\"11\" x2=\"22\" y2=\"13\"" S
         "/><polyline points=\"2,22 6,16 10,20 14,15\"" S "/><polygon points=\"15 16, 22 16 18.5 22\" fill=\"#7A4A00\"/>"
         "<rect x=\"14\" y=\"2\" width=\"8\" height=\"5\" rx=\"1.5\"" S "/><rect x=\"14\" y=\"8\" width=\"8\" height=\"4\" ry=\"1\"" S
         "/><rect x=\"2\" y=\"14\" width=\"4\" height=\"3\" rx=\"1\" ry=\"9\" fill=\"#5B3DA8\"/>")},
    {"caps, joins and miter limit",
     Doc("<path d=\"M3 4h8M3 8h8M3 12h8\" fill=\"none\" stroke=\"#000\" stroke-width=\"2.5\" stroke-linecap=\"square\"/>"
         "<path d=\"M14 4l3 8 3-8\" fill=\"none\" stroke=\"#000\" stroke-width=\"2\" stroke-linejoin=\"bevel\"/>"
         "<path d=\"M14 14l3 8 3-8\" fill=\"none\" stroke=\"#000\" stroke-width=\"2\" stroke-miterlimit=\"1.2\"/>"
         "<path d=\"M3 17h2v.01M8 20l.5-3\" fill=\"none\" stroke=\"#000\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>")},
    {"groups: inherited paint, transforms in a list, style beating attributes",
     Doc("<g stroke=\"#A8381F\" stroke-width=\"2\" fill=\"none\" transform=\"translate(12 12) rotate(30) scale(.8,.6)\">"
         "<rect x=\"-8\" y=\"-8\" width=\"16\" height=\"16\"/><g transform=\"skewX(20)\"><path d=\"M-5 0h10\"/></g>"
         "<circle r=\"4\" style=\"stroke: #159A5E; stroke-width:3\" stroke=\"#000\"/></g>"
         "<path d=\"M2 22h6\" stroke=\"#000\" transform=\"matrix(1 0 0 1 0 -1) rotate(-10 5 22)\"/>")},
    {"opacities: of fill, of stroke, of a group",
     Doc("<rect x=\"2\" y=\"2\" width=\"12\" height=\"12\" fill=\"#D9443A\" fill-opacity=\".5\" stroke=\"#000\" "
         "stroke-opacity=\"0.3\" stroke-width=\"2\"/><g opacity=\".6\"><circle cx=\"14\" cy=\"14\" r=\"6\" fill=\"#2C44C4\"/>"
         "<circle cx=\"18\" cy=\"18\" r=\"4\" fill=\"#2C44C4\"/></g>")},
    {"a wide view box centred in the viewport, offset",
     Doc("<circle cx=\"20\" cy=\"15\" r=\"8\"" S "/><path d=\"M10 10h30\"" S "/>",
         "width=\"24\" height=\"24\" viewBox=\"5 5 40 20\"")},
    {"no view box: the root's size is fitted", Doc("<rect x=\"4\" y=\"4\" width=\"16\" height=\"16\" fill=\"#000\"/>", "width=\"24\" height=\"24\"")},
    {"stretched", Doc("<circle cx=\"12\" cy=\"12\" r=\"9\"" S "/>", "width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" preserveAspectRatio=\"none\"")},
    {"what is not drawn: defs, gradients, display none, a path after bad data",
     "<?xml version=\"1.0\"?><!-- an icon --><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" "
     "viewBox=\"0 0 24 24\"><title>x</title><defs><rect width=\"24\" height=\"24\"/></defs><linearGradient id=\"g\"><stop offset=\"0\"/></linearGradient>"
     "<rect width=\"9\" height=\"9\" display=\"none\"/><path d=\"M4 4h10v10 x 2 2\"" S "/><path d=\"10 10h4\"" S "/></svg>"},
};

// The last two sizes have other proportions than the square documents, so fitting and stretching
// differ there. Only the first size spells out std::pair: the list's element type is deduced from
// it.
TEST(SVG, DrawsAsLibrsvgDoes) {
  for (const Case& c : kCases)
    for (auto [w, h] : {std::pair{18, 18}, {24, 24}, {48, 48}, {40, 24}, {17, 31}}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(w) + "×" + std::to_string(h));
      svgtest::Drawing ours = svgtest::Ours(c.svg, w, h), theirs = svgtest::Librsvg(c.svg, w, h);
      // Ends the whole test, since without reference pixels there is nothing to compare with.
      ASSERT_FALSE(theirs.px.empty());
      // The difference comes as text, so a failure prints it, and the remaining sizes and cases
      // still run.
      EXPECT_EQ(svgtest::FirstDifference(ours, theirs), "");
    }
}
#undef S
#endif

// Each string must fail in both entry points: a null pixmap, and a zero natural size. In the fifth
// the missing quote makes the width's value run on to "24 height=", which leaves a stray 24 behind
// it.
TEST(SVG, RefusesWhatIsNotAnSVGDocument) {
  const char* bad[] = {
      "",
      "<svg width=\"24\" height=\"24\"><path d=\"M0 0h9\"></svg>",  // unclosed element
      "<svg width=\"24\" height=\"24\"><rect width=\"4\" height=\"4\"/></svg><svg/>",  // two roots
      "<html><body/></html>",
      "<svg width=\"24 height=\"24\"/>",
      "not xml",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(Pixmap::FromSVG(b, 24, 24), nullptr);
    EXPECT_EQ(NaturalSize(Resource{"x.svg", b}), (Size{}));
  }
  // The document is well formed here, so the zero width alone causes the refusal.
  EXPECT_EQ(Pixmap::FromSVG(Doc(""), 0, 24), nullptr);
}

TEST(SVG, NaturalSizeIsTheRootsSizeInPixels) {
  struct SizeCase {
    const char* root;
    // An empty Size stands for "no size": one relative side is enough to give it, even beside a
    // height of 24.
    Size want;
  } cases[] = {
      {"width=\"24\" height=\"18\" viewBox=\"0 0 4 3\"", {24, 18}},
      {"width=\"32px\" height=\"16.5\"", {32, 16.5f}},
      {"viewBox=\"0 0 24 24\"", {}},                      // no size of its own
      {"width=\"50%\" height=\"24\"", {}},                // relative
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(NaturalSize(Resource{"x.svg", Doc("", c.root)}), c.want);
  }
}

}  // namespace
}  // namespace toolkit
