/*
 * Parses an SVG document into a small element tree and draws its shapes onto a Cairo context. Each
 * call reads the text anew: the XML reader builds the tree, the root's viewBox or size gives the
 * scale, and a recursive walk copies the inherited style, adjusts it for the element and traces
 * the outline through a path sink. Malformed XML rejects the whole document before anything is
 * drawn, while a bad attribute value costs only that property, transform or rest of a path.
 * Nothing is kept between calls; the graphics state changed on the way is put back by paired saves
 * and restores.
 */
#include "toolkit/svg.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace toolkit {
namespace svgdraw {
namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- XML ----

struct Element {
  std::string name;
  // Kept in document order, which StyleOf relies on when it applies them one after another.
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::unique_ptr<Element>> children;

  // The pointer refers into attrs, so it lasts only while the element lives and attrs is left
  // alone. Null means absent, which callers treat differently from an empty value.
  const std::string* Attr(std::string_view key) const {
    for (auto& [k, v] : attrs)
      if (k == key) return &v;
    return nullptr;
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The five predefined entities and numeric character references of an attribute value.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t end = s.find(';', i);
    if (end == std::string_view::npos) {
      // With no semicolon left, this ampersand and everything after it are kept as plain text.
      out += s.substr(i);
      break;
    }
    std::string_view ent = s.substr(i + 1, end - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      // Both forms give a code point: "&#x41;" leaves "41" read as hexadecimal and "&#65;" leaves
      // "65" read as decimal, each being 'A'.
      long cp = ent[1] == 'x' ? std::strtol(std::string(ent.substr(2)).c_str(), nullptr, 16)
                              : std::strtol(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (cp > 0 && cp < 0x80) out += char(cp);  // only ASCII matters to numbers and names
    }
    // Lands on the semicolon, which the loop's increment then steps over. An unknown entity has
    // added nothing to the output by now, so it vanishes.
    i = end;
  }
  return out;
}

// A single forward pass with one cursor, i_. Failures travel in two ways: ReadElement returns
// null, while the skipping helpers also clear ok_, because a false from SkipMisc alone could
// equally mean a normal end of input.
class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  std::unique_ptr<Element> Document() {
    std::unique_ptr<Element> root;
    while (SkipMisc()) {
      if (root) return nullptr;  // a second root element
      root = ReadElement(0);
      if (!root) return nullptr;
    }
    // Tells a clean end from a broken tail, such as stray text or an unclosed comment after the
    // root. An empty document passes this test but returns the still null root.
    if (!ok_) return nullptr;
    return root;
  }

 private:
  bool StartsWith(std::string_view p) const { return s_.substr(i_, p.size()) == p; }
  // On failure the cursor stays put and ok_ is cleared for good, so the document is refused even
  // if the caller only sees false.
  bool SkipPast(std::string_view p) {
    size_t at = s_.find(p, i_);
    if (at == std::string_view::npos) return ok_ = false;
    i_ = at + p.size();
    return true;
  }
  // Skips white space, comments, processing instructions and the doctype; true when an
  // element starts next.
  bool SkipMisc() {
    for (;;) {
      while (i_ < s_.size() && IsSpace(s_[i_])) i_++;
      if (i_ >= s_.size()) return false;
      if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (StartsWith("<!")) {
        if (!SkipPast(">")) return false;
      } else if (s_[i_] == '<') {
        return true;
      } else {
        return ok_ = false;  // text outside the root
      }
    }
  }
  // May return an empty string, for instance when the cursor is on '/' or '='. Callers check for
  // that, since an empty name would otherwise leave the cursor standing still.
  std::string Name() {
    size_t start = i_;
    while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != '>' && s_[i_] != '/' && s_[i_] != '=') i_++;
    return std::string(s_.substr(start, i_ - start));
  }
  // Expects the cursor on '<' and leaves it just past the element. A null from any level is passed
  // up by each parent, so one bad element fails the document.
  std::unique_ptr<Element> ReadElement(int depth) {
    // Bounds the recursion here and, since drawing walks the same tree, in DrawElement as well.
    // The root is depth 0, so 65 nested levels are accepted.
    if (depth > 64) return nullptr;
    i_++;  // '<'
    auto e = std::make_unique<Element>();
    e->name = Name();
    if (e->name.empty()) return nullptr;
    for (;;) {
      while (i_ < s_.size() && IsSpace(s_[i_])) i_++;
      if (i_ >= s_.size()) return nullptr;
      if (StartsWith("/>")) {
        i_ += 2;
        return e;
      }
      if (s_[i_] == '>') {
        i_++;
        break;
      }
      std::string key = Name();
      while (i_ < s_.size() && IsSpace(s_[i_])) i_++;
      // Attributes need a value, so a bare word fails here. So does a '/' not followed by '>',
      // because Name() returns nothing for it.
      if (key.empty() || i_ >= s_.size() || s_[i_] != '=') return nullptr;
      i_++;
      while (i_ < s_.size() && IsSpace(s_[i_])) i_++;
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return nullptr;
      char q = s_[i_++];
      // Searching for the same quote that opened the value lets the other kind appear inside it.
      size_t end = s_.find(q, i_);
      if (end == std::string_view::npos) return nullptr;
      e->attrs.emplace_back(std::move(key), Unescape(s_.substr(i_, end - i_)));
      i_ = end + 1;
    }
    // Content up to the matching end tag; text is not drawn.
    for (;;) {
      // Jumping to the next '<' is what discards text content.
      size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) return nullptr;
      i_ = lt;
      if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return nullptr;
      } else if (StartsWith("<![CDATA[")) {
        // Skipped as a block because its content may hold '<', which would otherwise be taken for
        // a tag. These special forms must be tested before the final branch, which treats whatever
        // is left as a child element.
        if (!SkipPast("]]>")) return nullptr;
      } else if (StartsWith("<?")) {
        if (!SkipPast("?>")) return nullptr;
      } else if (StartsWith("</")) {
        i_ += 2;
        // End tags must match the innermost open element exactly, prefix included.
        if (Name() != e->name) return nullptr;
        while (i_ < s_.size() && IsSpace(s_[i_])) i_++;
        if (i_ >= s_.size() || s_[i_] != '>') return nullptr;
        i_++;
        return e;
      } else {
        auto child = ReadElement(depth + 1);
        if (!child) return nullptr;
        e->children.push_back(std::move(child));
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  bool ok_ = true;
};

// The tree holds its own copies of names and values, so it does not depend on svg staying alive
// after this returns.
std::unique_ptr<Element> ParseRoot(std::string_view svg) {
  auto root = XmlReader(svg).Document();
  if (!root || (root->name != "svg" && root->name != "svg:svg")) return nullptr;
  return root;
}

// ---- numbers, lengths, colours, transforms ----

struct Scanner {
  // A cursor over text it does not own. The readers skip leading white space and return nullopt
  // when the expected token is not there; separators are left for the caller to skip.
  std::string_view s;
  size_t i = 0;

  void SkipSpace() {
    while (i < s.size() && IsSpace(s[i])) i++;
  }
  // Takes at most one comma, so in "1,,2" the second comma remains and makes the next Number()
  // fail.
  void SkipSeparator() {
    SkipSpace();
    if (i < s.size() && s[i] == ',') i++;
    SkipSpace();
  }
  bool AtEnd() {
    SkipSpace();
    return i >= s.size();
  }
  // An SVG number: sign, digits, fraction, exponent ("-.5e2", "1.5.5" is two numbers).
  std::optional<double> Number() {
    SkipSpace();
    size_t start = i, j = i;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) j++;
    size_t digits = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) j++, digits++;
    if (j < s.size() && s[j] == '.') {
      j++;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) j++, digits++;
    }
    // The cursor is still on the offending character, so the caller can go on to test for
    // something else there.
    if (digits == 0) return std::nullopt;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      // The exponent is taken only if a digit follows, so "3em" reads as 3 and leaves "em" for the
      // caller instead of failing.
      size_t k = j + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) k++;
      if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
        while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) k++;
        j = k;
      }
    }
    // strtod needs a terminated string, which a view into the middle of the text cannot give.
    std::string num(s.substr(start, j - start));
    i = j;
    double v = std::strtod(num.c_str(), nullptr);
    // An overflowing number such as 1e999 becomes infinity and is refused here, keeping infinities
    // out of the geometry. The cursor has already moved past it.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  // An arc flag: a single 0 or 1, which needs no separator after it.
  std::optional<bool> Flag() {
    SkipSpace();
    if (i < s.size() && (s[i] == '0' || s[i] == '1')) return s[i++] == '1';
    return std::nullopt;
  }
};

// A length in user units: a number, optionally "px".
std::optional<double> Length(const std::string* v) {
  if (!v) return std::nullopt;
  Scanner sc{*v};
  auto n = sc.Number();
  if (!n) return std::nullopt;
  std::string_view rest = sc.s.substr(sc.i);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  // Percentages and other units yield nullopt, so each caller's fallback applies: zero in Num(),
  // the viewport size in Render() for a root without a viewBox.
  if (!rest.empty() && rest != "px") return std::nullopt;
  return n;
}

struct Rgba {
  double r = 0, g = 0, b = 0;
};
// Keeps "none" apart from a colour. A paint that could not be read is neither, and is reported as
// nullopt so that the inherited paint survives.
struct Paint {
  bool none = true;
  Rgba color;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Paint> ParsePaint(std::string_view v) {
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  Paint p;
  if (v == "none") return p;
  p.none = false;
  // Fills in the shared p, whose none flag has been cleared just above, and scales 0 to 255 down
  // to Cairo's 0 to 1.
  auto channels = [&](int r, int g, int b) {
    p.color = {double(r) / 255.0, double(g) / 255.0, double(b) / 255.0};
    return p;
  };
  if (v == "black") return channels(0, 0, 0);
  if (v == "white") return channels(255, 255, 255);
  if (v.size() == 4 && v[0] == '#') {
    int d[3];
    for (int k = 0; k < 3; k++)
      if ((d[k] = HexDigit(v[size_t(k) + 1])) < 0) return std::nullopt;
    // Multiplying by 17 doubles the hex digit: in "#f80", f gives 15 * 17 = 255 and 8 gives 8 * 17
    // = 136, the same as "#ff8800".
    return channels(d[0] * 17, d[1] * 17, d[2] * 17);
  }
  if (v.size() == 7 && v[0] == '#') {
    int d[6];
    for (int k = 0; k < 6; k++)
      if ((d[k] = HexDigit(v[size_t(k) + 1])) < 0) return std::nullopt;
    return channels(d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]);
  }
  return std::nullopt;
}

// The transform attribute's list of functions, applied in order to m.
bool ParseTransform(std::string_view v, cairo_matrix_t& m) {
  // m holds a partial product while the list is read, so it is meaningful only when true is
  // returned. In "translate(10) scale(2)" the point (1, 0) is scaled to 2 first and then moved to
  // 12.
  cairo_matrix_init_identity(&m);
  Scanner sc{v};
  while (!sc.AtEnd()) {
    size_t start = sc.i;
    while (sc.i < v.size() && std::isalpha(static_cast<unsigned char>(v[sc.i]))) sc.i++;
    std::string_view fn = v.substr(start, sc.i - start);
    sc.SkipSpace();
    if (sc.i >= v.size() || v[sc.i] != '(') return false;
    sc.i++;
    double a[6];
    int n = 0;
    for (;;) {
      sc.SkipSpace();
      if (sc.i < v.size() && v[sc.i] == ')') {
        sc.i++;
        break;
      }
      auto num = sc.Number();
      // The count is checked before storing, so a seventh number is refused instead of being
      // written past the end of a.
      if (!num || n == 6) return false;
      a[n++] = *num;
      sc.SkipSeparator();
    }
    cairo_matrix_t t;
    if (fn == "matrix" && n == 6) {
      // Cairo takes xx, yx, xy, yy, x0, y0, the same order as the six numbers of an SVG matrix().
      cairo_matrix_init(&t, a[0], a[1], a[2], a[3], a[4], a[5]);
    } else if (fn == "translate" && (n == 1 || n == 2)) {
      cairo_matrix_init_translate(&t, a[0], n == 2 ? a[1] : 0);
    } else if (fn == "scale" && (n == 1 || n == 2)) {
      cairo_matrix_init_scale(&t, a[0], n == 2 ? a[1] : a[0]);
    } else if (fn == "rotate" && (n == 1 || n == 3)) {
      double r = a[0] * kPi / 180.0;
      cairo_matrix_init(&t, std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0);
      if (n == 3) {
        cairo_matrix_t pre, post;
        cairo_matrix_init_translate(&pre, -a[1], -a[2]);
        cairo_matrix_init_translate(&post, a[1], a[2]);
        // cairo_matrix_multiply applies its first operand first, so this moves the pivot to the
        // origin, turns, and moves back. With rotate(90 10 0) the point (11, 0) goes to (1, 0),
        // then (0, 1), then (10, 1).
        cairo_matrix_multiply(&t, &pre, &t);
        cairo_matrix_multiply(&t, &t, &post);
      }
    } else if (fn == "skewX" && n == 1) {
      cairo_matrix_init(&t, 1, 0, std::tan(a[0] * kPi / 180.0), 1, 0, 0);
    } else if (fn == "skewY" && n == 1) {
      cairo_matrix_init(&t, 1, std::tan(a[0] * kPi / 180.0), 0, 1, 0, 0);
    } else {
      return false;
    }
    // Each function applies inside the ones before it.
    cairo_matrix_multiply(&m, &t, &m);
    sc.SkipSeparator();
  }
  return true;
}

// ---- paths ----

// Path data in user space, as Cairo calls.
class PathSink {
 public:
  // The context is borrowed. Coordinates go through the transform in force at each call, so it
  // must be set before tracing starts.
  explicit PathSink(cairo_t* cr) : cr_(cr) {}
  void MoveTo(double x, double y) {
    cairo_move_to(cr_, x, y);
    drawn_ = true;
  }
  void LineTo(double x, double y) { cairo_line_to(cr_, x, y); }
  void CurveTo(double x1, double y1, double x2, double y2, double x, double y) {
    cairo_curve_to(cr_, x1, y1, x2, y2, x, y);
  }
  void Close() { cairo_close_path(cr_); }
  // True once a MoveTo has happened. It serves both as the check that a path began properly and as
  // the sign that there is an outline to paint.
  bool Drawn() const { return drawn_; }

  // An elliptical arc from (x1, y1) to (x2, y2) as cubic curves of at most a quarter turn
  // each (the endpoint-to-centre conversion of the SVG implementation notes).
  void Arc(double x1, double y1, double rx, double ry, double rotationDeg, bool large, bool sweep, double x2,
           double y2) {
    // The end equals the start, so no particular ellipse is determined and nothing is added.
    if (x1 == x2 && y1 == y2) return;
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    // A flat ellipse becomes a straight line, which also avoids dividing by a vanishing radius
    // below.
    if (rx < 1e-5 || ry < 1e-5) {
      LineTo(x2, y2);
      return;
    }
    double phi = rotationDeg * kPi / 180.0;
    double cosPhi = std::cos(phi), sinPhi = std::sin(phi);
    double midX = (x1 - x2) / 2., midY = (y1 - y2) / 2.;
    // Half the chord, turned into the ellipse's own axes, so that the steps below can ignore the
    // rotation until the points are output.
    double x1p = cosPhi * midX + sinPhi * midY;
    double y1p = -sinPhi * midX + cosPhi * midY;
    // Above 1 the radii are too small to reach both ends, and both grow by the same factor until
    // they just do. For radius 5 from (0, 0) to (20, 0), lambda is 4, so the radius becomes 10.
    double lambda = std::pow(x1p / rx, 2) + std::pow(y1p / ry, 2);
    if (lambda > 1.0) {
      rx *= std::sqrt(lambda);
      ry *= std::sqrt(lambda);
    }
    double d = std::pow(rx * y1p, 2) + std::pow(ry * x1p, 2);
    if (d == 0.0) return;
    // After such scaling the difference should be zero, but rounding can make it slightly
    // negative; fabs keeps the root from giving NaN.
    double k = std::sqrt(std::fabs(std::pow(rx * ry, 2) / d - 1.0));
    // Two ellipses of this size pass through both points, one centre on each side of the chord.
    // The two flags together select which.
    if (sweep == large) k = -k;
    double cxp = k * rx * y1p / ry, cyp = -k * ry * x1p / rx;
    double cx = cosPhi * cxp - sinPhi * cyp + (x1 + x2) / 2.;
    double cy = sinPhi * cxp + cosPhi * cyp + (y1 + y2) / 2.;

    // u and v point from the centre to the start and the end, with the radii divided out so that
    // angles can be measured as on a circle. The clamps below keep rounding from pushing acos
    // outside its domain.
    double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
    double uLen = std::sqrt(std::fabs(ux * ux + uy * uy));
    if (uLen == 0.0) return;
    double theta1 = std::acos(std::clamp(ux / uLen, -1.0, 1.0));
    if (uy < 0.0) theta1 = -theta1;
    double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
    double vLen = std::sqrt(std::fabs(vx * vx + vy * vy));
    if (vLen == 0.0) return;
    double delta = std::acos(std::clamp((ux * vx + uy * vy) / (uLen * vLen), -1.0, 1.0));
    // acos gives only 0 to 180 degrees, so the cross product supplies the direction. The next step
    // forces it to agree with sweep: a turn of -90 degrees with sweep set becomes 270.
    if (ux * vy - uy * vx < 0.0) delta = -delta;
    if (sweep && delta < 0.0)
      delta += kPi * 2.;
    else if (!sweep && delta > 0.0)
      delta -= kPi * 2.;

    // A hair over a quarter turn per curve, so that a quarter circle is one curve.
    int segments = int(std::ceil(std::fabs(delta / (kPi * 0.5 + 0.001))));
    double step = delta / double(segments);
    double th0 = theta1;
    for (int s = 0; s < segments; s++) {
      double th1 = th0 + step;
      double half = 0.5 * (th1 - th0);
      // The handle length for a unit circle, equal to 4/3 tan(half / 2). A quarter turn gives
      // about 0.5523, matching the constant in TraceEllipse. A negative step makes it negative,
      // which turns the handles round for the other direction.
      double t = (8.0 / 3.0) * std::pow(std::sin(half * 0.5), 2) / std::sin(half);
      double c0 = std::cos(th0), s0 = std::sin(th0), c1 = std::cos(th1), s1 = std::sin(th1);
      double ax = rx * (c0 - t * s0), ay = ry * (s0 + t * c0);
      double ex = rx * c1, ey = ry * s1;
      double bx = ex + rx * (t * s1), by = ey + ry * (-t * c1);
      // Only here are the points rotated by phi and moved to the centre, going from the ellipse's
      // axes back to user space.
      CurveTo(cx + cosPhi * ax - sinPhi * ay, cy + sinPhi * ax + cosPhi * ay,  //
              cx + cosPhi * bx - sinPhi * by, cy + sinPhi * bx + cosPhi * by,  //
              cx + cosPhi * ex - sinPhi * ey, cy + sinPhi * ex + cosPhi * ey);
      th0 = th1;
    }
  }

 private:
  cairo_t* cr_;
  bool drawn_ = false;
};

// Path data; an error ends the path where it stands, as SVG renderers do.
void TracePath(std::string_view d, PathSink& out) {
  Scanner sc{d};
  double cx = 0, cy = 0;          // current point
  double sx = 0, sy = 0;          // start of the subpath
  double rcx = 0, rcy = 0;        // last control point, for S and T
  // prev is the last command carried out, in upper case, and decides whether S and T may reflect a
  // control point. cmd is the letter in force, which repeats while more numbers follow.
  char prev = 0, cmd = 0;
  while (!sc.AtEnd()) {
    char c = d[sc.i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      cmd = c;
      sc.i++;
    } else if (cmd == 0 || cmd == 'z' || cmd == 'Z') {
      return;  // numbers need a command
    }
    const bool rel = std::islower(static_cast<unsigned char>(cmd));
    // Worked out again on each pass, so repeated relative pairs build on one another: "l5 0 5 0"
    // from (0, 0) ends at (10, 0).
    const double ox = rel ? cx : 0, oy = rel ? cy : 0;
    auto num = [&]() { auto n = sc.Number(); sc.SkipSeparator(); return n; };
    switch (std::toupper(static_cast<unsigned char>(cmd))) {
      case 'M': {
        // Separate declarators are evaluated left to right. Passing num() calls directly as
        // function arguments would lose that guarantee and could swap coordinates.
        auto x = num(), y = num();
        if (!x || !y) return;
        cx = sx = *x + ox;
        cy = sy = *y + oy;
        out.MoveTo(cx, cy);
        cmd = rel ? 'l' : 'L';  // further pairs are lines
        prev = 'M';
        rcx = cx, rcy = cy;
        continue;
      }
      case 'Z':
        if (!out.Drawn()) return;
        out.Close();
        // Drawing resumes from the subpath's start, so a relative command after Z is measured from
        // there.
        cx = sx, cy = sy;
        rcx = cx, rcy = cy;
        prev = 'Z';
        sc.SkipSeparator();
        continue;
      default:
        break;
    }
    // Checked once for the remaining commands, because Cairo needs a current point for them.
    if (!out.Drawn()) return;  // a path starts with a move
    switch (std::toupper(static_cast<unsigned char>(cmd))) {
      case 'L': {
        auto x = num(), y = num();
        if (!x || !y) return;
        cx = *x + ox, cy = *y + oy;
        out.LineTo(cx, cy);
        rcx = cx, rcy = cy;
        break;
      }
      case 'H': {
        auto x = num();
        if (!x) return;
        cx = *x + ox;
        out.LineTo(cx, cy);
        rcx = cx, rcy = cy;
        break;
      }
      case 'V': {
        auto y = num();
        if (!y) return;
        cy = *y + oy;
        out.LineTo(cx, cy);
        rcx = cx, rcy = cy;
        break;
      }
      case 'C': {
        auto x1 = num(), y1 = num(), x2 = num(), y2 = num(), x = num(), y = num();
        if (!x1 || !y1 || !x2 || !y2 || !x || !y) return;
        out.CurveTo(*x1 + ox, *y1 + oy, *x2 + ox, *y2 + oy, *x + ox, *y + oy);
        rcx = *x2 + ox, rcy = *y2 + oy;
        cx = *x + ox, cy = *y + oy;
        break;
      }
      case 'S': {
        auto x2 = num(), y2 = num(), x = num(), y = num();
        if (!x2 || !y2 || !x || !y) return;
        bool smooth = prev == 'C' || prev == 'S';
        // Mirrors the previous control point through the current point, keeping the join smooth:
        // current 10 and control 8 give 12. After any command but C or S the current point itself
        // is used.
        double x1 = smooth ? 2 * cx - rcx : cx, y1 = smooth ? 2 * cy - rcy : cy;
        out.CurveTo(x1, y1, *x2 + ox, *y2 + oy, *x + ox, *y + oy);
        rcx = *x2 + ox, rcy = *y2 + oy;
        cx = *x + ox, cy = *y + oy;
        break;
      }
      case 'Q':
      case 'T': {
        double qx, qy;
        bool t = std::toupper(static_cast<unsigned char>(cmd)) == 'T';
        if (t) {
          bool smooth = prev == 'Q' || prev == 'T';
          qx = smooth ? 2 * cx - rcx : cx, qy = smooth ? 2 * cy - rcy : cy;
        } else {
          auto x1 = num(), y1 = num();
          if (!x1 || !y1) return;
          qx = *x1 + ox, qy = *y1 + oy;
        }
        auto x = num(), y = num();
        if (!x || !y) return;
        double ex = *x + ox, ey = *y + oy;
        // The quadratic as the cubic with the same curve.
        out.CurveTo(cx + 2.0 / 3.0 * (qx - cx), cy + 2.0 / 3.0 * (qy - cy), ex + 2.0 / 3.0 * (qx - ex),
                    ey + 2.0 / 3.0 * (qy - ey), ex, ey);
        // The quadratic's own control point is stored, not the cubic ones, since a following T
        // mirrors this one. A chain of T commands therefore reflects each computed point in turn.
        rcx = qx, rcy = qy;
        cx = ex, cy = ey;
        break;
      }
      case 'A': {
        auto rx = num(), ry = num(), rot = num();
        // Flags cannot be read with num(), because they may be run together with what follows. In
        // "a5 5 0 0110 10" the flags are 0 and 1, and the end is 10, 10.
        auto large = sc.Flag();
        sc.SkipSeparator();
        auto sweep = sc.Flag();
        sc.SkipSeparator();
        auto x = num(), y = num();
        if (!rx || !ry || !rot || !large || !sweep || !x || !y) return;
        out.Arc(cx, cy, *rx, *ry, *rot, *large, *sweep, *x + ox, *y + oy);
        // The current point moves to the stated end even when Arc added nothing.
        cx = *x + ox, cy = *y + oy;
        rcx = cx, rcy = cy;
        break;
      }
      default:
        return;  // an unknown command
    }
    // M and Z skip this by continuing the loop, so they set prev themselves.
    prev = char(std::toupper(static_cast<unsigned char>(cmd)));
  }
}

// The ellipse as four quarter curves, starting at its rightmost point and turning clockwise
// on the screen.
void TraceEllipse(PathSink& out, double cx, double cy, double rx, double ry) {
  // Returning without a move leaves Drawn() false, and so the shape is not painted.
  if (rx <= 0 || ry <= 0) return;
  const double k = 0.5522847498;  // 4/3 (√2 − 1)
  out.MoveTo(cx + rx, cy);
  out.CurveTo(cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry);
  out.CurveTo(cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy);
  out.CurveTo(cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry);
  out.CurveTo(cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy);
  out.Close();
}

void TraceRect(PathSink& out, double x, double y, double w, double h, std::optional<double> rxa,
               std::optional<double> rya) {
  if (w <= 0 || h <= 0) return;
  // A missing radius copies the other, so rx of 4 alone gives 4 by 4 corners.
  double rx = rxa.value_or(rya.value_or(0)), ry = rya.value_or(rxa.value_or(0));
  // Limiting each radius to half the side keeps opposite corners from overlapping: a width of 10
  // with rx of 20 uses 5.
  rx = std::min(std::max(rx, 0.0), w / 2);
  ry = std::min(std::max(ry, 0.0), h / 2);
  if (rx == 0 || ry == 0) rx = ry = 0;
  if (rx == 0) {
    out.MoveTo(x, y);
    out.LineTo(x + w, y);
    out.LineTo(x + w, y + h);
    out.LineTo(x, y + h);
    out.LineTo(x, y);
  } else {
    out.MoveTo(x + rx, y);
    out.LineTo(x + w - rx, y);
    // Arc is told its start but draws from Cairo's current point, so each line must end exactly
    // where the next arc begins. The outline runs clockwise on the screen, hence sweep is true for
    // each corner.
    out.Arc(x + w - rx, y, rx, ry, 0, false, true, x + w, y + ry);
    out.LineTo(x + w, y + h - ry);
    out.Arc(x + w, y + h - ry, rx, ry, 0, false, true, x + w - rx, y + h);
    out.LineTo(x + rx, y + h);
    out.Arc(x + rx, y + h, rx, ry, 0, false, true, x, y + h - ry);
    out.LineTo(x, y + ry);
    out.Arc(x, y + ry, rx, ry, 0, false, true, x + rx, y);
  }
  out.Close();
}

// Stops at the first incomplete pair and keeps the points before it, so "0,0 10,0 10" gives two
// points.
void TracePoints(PathSink& out, std::string_view points, bool close) {
  Scanner sc{points};
  bool first = true;
  for (;;) {
    auto x = sc.Number();
    sc.SkipSeparator();
    auto y = sc.Number();
    sc.SkipSeparator();
    if (!x || !y) break;
    if (first)
      out.MoveTo(*x, *y);
    else
      out.LineTo(*x, *y);
    first = false;
  }
  if (close && out.Drawn()) out.Close();
}

// ---- drawing ----

// The inherited presentation properties.
struct Style {
  // Filled black unless told otherwise, whereas the stroke's default Paint is none.
  Paint fill{false, {}};
  Paint stroke;
  double fillOpacity = 1, strokeOpacity = 1;
  double strokeWidth = 1, miterLimit = 4;
  cairo_fill_rule_t fillRule = CAIRO_FILL_RULE_WINDING;
  cairo_line_cap_t cap = CAIRO_LINE_CAP_BUTT;
  cairo_line_join_t join = CAIRO_LINE_JOIN_MITER;
};

double Opacity(std::string_view v, double fallback) {
  Scanner sc{v};
  auto n = sc.Number();
  return n ? std::clamp(*n, 0.0, 1.0) : fallback;
}

// A paint's alpha is kept in 8 bits.
double Alpha8(double opacity) { return std::floor(opacity * 255.0 + 0.5) / 255.0; }

// One property, from an attribute or a style declaration; bad values keep the inherited one.
void ApplyProperty(Style& st, double& opacity, std::string_view key, std::string_view v) {
  // opacity travels separately from Style because it is not inherited: it belongs to one element
  // drawn as a whole. Unknown keys do nothing, which lets StyleOf pass every attribute through
  // here.
  if (key == "fill") {
    if (auto p = ParsePaint(v)) st.fill = *p;
  } else if (key == "stroke") {
    if (auto p = ParsePaint(v)) st.stroke = *p;
  } else if (key == "fill-opacity") {
    st.fillOpacity = Opacity(v, st.fillOpacity);
  } else if (key == "stroke-opacity") {
    st.strokeOpacity = Opacity(v, st.strokeOpacity);
  } else if (key == "opacity") {
    opacity = Opacity(v, opacity);
  } else if (key == "stroke-width") {
    std::string s(v);
    // A negative width is ignored, but zero is accepted and makes DrawShape leave out the stroke.
    if (auto n = Length(&s); n && *n >= 0) st.strokeWidth = *n;
  } else if (key == "stroke-miterlimit") {
    Scanner sc{v};
    if (auto n = sc.Number(); n && *n >= 1) st.miterLimit = *n;
  } else if (key == "fill-rule") {
    if (v == "evenodd") st.fillRule = CAIRO_FILL_RULE_EVEN_ODD;
    if (v == "nonzero") st.fillRule = CAIRO_FILL_RULE_WINDING;
  } else if (key == "stroke-linecap") {
    if (v == "butt") st.cap = CAIRO_LINE_CAP_BUTT;
    if (v == "round") st.cap = CAIRO_LINE_CAP_ROUND;
    if (v == "square") st.cap = CAIRO_LINE_CAP_SQUARE;
  } else if (key == "stroke-linejoin") {
    if (v == "miter") st.join = CAIRO_LINE_JOIN_MITER;
    if (v == "round") st.join = CAIRO_LINE_JOIN_ROUND;
    if (v == "bevel") st.join = CAIRO_LINE_JOIN_BEVEL;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The element's own style: attributes first, then its style attribute, which wins.
Style StyleOf(const Element& e, const Style& inherited, double& opacity) {
  // Working on a copy keeps an element's changes from reaching its siblings.
  Style st = inherited;
  for (auto& [k, v] : e.attrs) ApplyProperty(st, opacity, k, Trim(v));
  if (auto* css = e.Attr("style")) {
    std::string_view rest = *css;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view decl = rest.substr(0, semi);
      // rest moves on before the declaration is examined, so the continue below cannot loop for
      // ever on one without a colon, such as the blank after a final semicolon.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t colon = decl.find(':');
      if (colon == std::string_view::npos) continue;
      ApplyProperty(st, opacity, Trim(decl.substr(0, colon)), Trim(decl.substr(colon + 1)));
    }
  }
  return st;
}

double Num(const Element& e, const char* key) { return Length(e.Attr(key)).value_or(0); }

// Traces a shape element's outline; false for elements that are not shapes.
bool TraceShape(const Element& e, PathSink& out) {
  // True means the element is a known shape, not that it produced an outline, so the caller must
  // also check Drawn().
  const std::string& n = e.name;
  if (n == "path") {
    if (auto* d = e.Attr("d")) TracePath(*d, out);
  } else if (n == "circle") {
    double r = Num(e, "r");
    TraceEllipse(out, Num(e, "cx"), Num(e, "cy"), r, r);
  } else if (n == "ellipse") {
    TraceEllipse(out, Num(e, "cx"), Num(e, "cy"), Num(e, "rx"), Num(e, "ry"));
  } else if (n == "rect") {
    TraceRect(out, Num(e, "x"), Num(e, "y"), Num(e, "width"), Num(e, "height"), Length(e.Attr("rx")),
              Length(e.Attr("ry")));
  } else if (n == "line") {
    out.MoveTo(Num(e, "x1"), Num(e, "y1"));
    out.LineTo(Num(e, "x2"), Num(e, "y2"));
  } else if (n == "polyline" || n == "polygon") {
    if (auto* p = e.Attr("points")) TracePoints(out, *p, n == "polygon");
  } else {
    return false;
  }
  return true;
}

void DrawElement(cairo_t* cr, const Element& e, const Style& inherited, int depth);

void DrawChildren(cairo_t* cr, const Element& e, const Style& st, int depth) {
  for (auto& c : e.children) DrawElement(cr, *c, st, depth + 1);
}

void DrawShape(cairo_t* cr, const Element& e, const Style& st) {
  // The path is not part of the state that cairo_save and cairo_restore handle, so it is cleared
  // explicitly here and on both ways out. Otherwise one shape's outline would join the next.
  cairo_new_path(cr);
  PathSink sink(cr);
  if (!TraceShape(e, sink) || !sink.Drawn()) {
    cairo_new_path(cr);
    return;
  }
  if (!st.fill.none && st.fillOpacity > 0) {
    cairo_set_fill_rule(cr, st.fillRule);
    cairo_set_source_rgba(cr, st.fill.color.r, st.fill.color.g, st.fill.color.b, Alpha8(st.fillOpacity));
    // Preserving the path lets the stroke reuse the outline. Filling first puts the stroke on top,
    // covering the inner half of its width.
    cairo_fill_preserve(cr);
  }
  if (!st.stroke.none && st.strokeOpacity > 0 && st.strokeWidth > 0) {
    cairo_set_line_width(cr, st.strokeWidth);
    cairo_set_miter_limit(cr, st.miterLimit);
    cairo_set_line_cap(cr, st.cap);
    cairo_set_line_join(cr, st.join);
    cairo_set_source_rgba(cr, st.stroke.color.r, st.stroke.color.g, st.stroke.color.b, Alpha8(st.strokeOpacity));
    cairo_stroke_preserve(cr);
  }
  cairo_new_path(cr);
}

void DrawElement(cairo_t* cr, const Element& e, const Style& inherited, int depth) {
  const bool group = e.name == "g";
  if (!group && e.name != "path" && e.name != "circle" && e.name != "ellipse" && e.name != "rect" &&
      e.name != "line" && e.name != "polyline" && e.name != "polygon")
    return;  // not drawn, nor what it holds
  // Leaving out a group leaves out its children too.
  if (auto* d = e.Attr("display"); d && Trim(*d) == "none") return;
  double opacity = 1;
  Style st = StyleOf(e, inherited, opacity);
  // Tested before cairo_save, so an early return leaves the save stack balanced.
  if (opacity <= 0) return;
  cairo_save(cr);
  if (auto* t = e.Attr("transform")) {
    cairo_matrix_t m;
    // An unreadable transform is dropped whole, and the element is still drawn in its parent's
    // coordinates.
    if (ParseTransform(*t, m)) cairo_transform(cr, &m);
  }
  // Opacity applies to the element drawn whole, through a layer.
  if (opacity < 1) cairo_push_group(cr);
  if (group)
    DrawChildren(cr, e, st, depth);
  else
    DrawShape(cr, e, st);
  // Must mirror the condition of the push above so that groups stay paired. Fading the finished
  // layer means that at 0.5 a fill does not show through its own stroke, as it would if each were
  // painted at half strength.
  if (opacity < 1) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, opacity);
  }
  cairo_restore(cr);
}

struct ViewBox {
  double x = 0, y = 0, w = 0, h = 0;
};

std::optional<ViewBox> ViewBoxOf(const Element& root) {
  auto* v = root.Attr("viewBox");
  if (!v) return std::nullopt;
  Scanner sc{*v};
  double n[4];
  for (auto& x : n) {
    auto num = sc.Number();
    if (!num) return std::nullopt;
    x = *num;
    sc.SkipSeparator();
  }
  // Render divides by these sizes, so zero or negative ones count as no viewBox.
  if (n[2] <= 0 || n[3] <= 0) return std::nullopt;
  return ViewBox{n[0], n[1], n[2], n[3]};
}

bool IntrinsicSize(std::string_view svg, double& w, double& h) {
  auto root = ParseRoot(svg);
  if (!root) return false;
  auto lw = Length(root->Attr("width")), lh = Length(root->Attr("height"));
  // Both lengths must be readable; the viewBox is not consulted. On any failure w and h keep the
  // caller's values.
  if (!lw || !lh) return false;
  w = *lw;
  h = *lh;
  return true;
}

// False means only that the document could not be parsed; a valid one that draws nothing still
// returns true.
bool Render(std::string_view svg, cairo_t* cr, double w, double h) {
  auto root = ParseRoot(svg);
  if (!root) return false;
  // Without a viewBox the root's own size is the one fitted into the viewport.
  std::optional<ViewBox> vb = ViewBoxOf(*root);
  if (!vb) {
    auto lw = Length(root->Attr("width")), lh = Length(root->Attr("height"));
    ViewBox own{0, 0, lw.value_or(w), lh.value_or(h)};
    if (own.w > 0 && own.h > 0) vb = own;
  }
  if (w <= 0 || h <= 0 || !vb) return true;  // nothing to draw into, or nothing to fit
  double sx = w / vb->w, sy = h / vb->h, tx = 0, ty = 0;
  auto* par = root->Attr("preserveAspectRatio");
  if (!par || Trim(*par) != "none") {
    // The smaller scale fits the whole box inside, and the spare room is split evenly. A 24 by 24
    // box in a 48 by 96 viewport has scales 2 and 4, so it uses 2 with tx 0 and ty (96 - 48) / 2 =
    // 24.
    double s = std::min(sx, sy);
    sx = sy = s;
    tx = (w - vb->w * s) / 2;
    ty = (h - vb->h * s) / 2;
  }
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, w, h);
  // Shapes may reach beyond the viewBox; the clip, set in viewport units before scaling, confines
  // them to w by h.
  cairo_clip(cr);
  cairo_matrix_t m;
  // Subtracting the scaled origin puts the viewBox corner at (tx, ty). With x of -12 and scale 2,
  // the left edge maps to -24 + 24 = 0 when tx is 0.
  cairo_matrix_init(&m, sx, 0, 0, sy, tx - vb->x * sx, ty - vb->y * sy);
  cairo_transform(cr, &m);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  Style st;
  st.fill = Paint{false, {}};  // black
  double opacity = 1;
  // Presentation properties on the root become the defaults that its children inherit.
  st = StyleOf(*root, st, opacity);
  DrawChildren(cr, *root, st, 0);
  cairo_restore(cr);
  return true;
}

}  // namespace
}  // namespace svgdraw

bool SVGIntrinsicSize(std::string_view svg, double& w, double& h) { return svgdraw::IntrinsicSize(svg, w, h); }

// The viewport starts at the context's current origin and adds to whatever transform the caller
// has set. Existing content is painted over, not cleared.
bool RenderSVG(std::string_view svg, cairo_t* cr, double w, double h) { return svgdraw::Render(svg, cr, w, h); }

}  // namespace toolkit
