/*
 * Builds tinted icons from SVG fragments, picks a short label and colours for a file name, and
 * supplies the two layouts that stack and centre such pieces. An icon request resolves the theme
 * colour to a hex string, looks up icon and colour in a cache shared under a mutex, and on a miss
 * writes the colour into the fragment and wraps it as an SVG document. A file's badge is chosen
 * from its extension alone and then drawn as text on a coloured block. Finished pieces keep the
 * colours they were built with, so a change of theme shows only once they are built again.
 */
#include "client/ui/ui_icons.h"

#include <glib.h>

#include <cstdio>
#include <mutex>

#include "base/utf.h"
#include "client/ui/theme.h"
#include "toolkit/layouts.h"

namespace tandril {

using toolkit::Color;
using toolkit::ObjectPtr;
using toolkit::Rgb;
using toolkit::Size;

namespace {
// These expand to string literals that join their neighbours at compile time, so the width passed
// to ST must itself be a literal such as "1.8".
#define ST(w) " fill=\"none\" stroke=\"C\" stroke-width=\"" w "\""
#define CAPS " stroke-linecap=\"round\""
#define JOINS " stroke-linejoin=\"round\""
}  // namespace

const std::map<std::string, std::string>& lineIcons() {
  // Write the colour only as the whole attribute value "C". lineRes replaces that quoted form, so
  // any other spelling would stay untinted.
  static const auto* icons = new std::map<std::string, std::string>{
      {"device",
       "<path d=\"M5 16V7a2 2 0 0 1 2-2h10a2 2 0 0 1 2 2v9\"" ST("1.8") JOINS
       "/><path d=\"M2.5 16.5h19v1a1.5 1.5 0 0 1-1.5 1.5H4a1.5 1.5 0 0 1-1.5-1.5z\"" ST("1.8") JOINS "/>"},
      {"up", "<path d=\"M12 19V5M6 11l6-6 6 6\"" ST("2.6") CAPS JOINS "/>"},
      {"down", "<path d=\"M12 5v14M6 13l6 6 6-6\"" ST("2.6") CAPS JOINS "/>"},
      {"updown", "<path d=\"M8 19V5M4 9l4-4 4 4M16 5v14M12 15l4 4 4-4\"" ST("2.4") CAPS JOINS "/>"},
      {"check", "<path d=\"M5 12.5l4.5 4.5L19 7\"" ST("3.4") CAPS JOINS "/>"},
      {"dots",
       "<circle cx=\"5\" cy=\"12\" r=\"1.8\" fill=\"C\"/><circle cx=\"12\" cy=\"12\" r=\"1.8\" fill=\"C\"/>"
       "<circle cx=\"19\" cy=\"12\" r=\"1.8\" fill=\"C\"/>"},
      {"plus", "<path d=\"M12 5v14M5 12h14\"" ST("2.4") CAPS "/>"},
      {"upload",
       "<path d=\"M12 15V4M7.5 8.5 12 4l4.5 4.5M4 14v4.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V14\"" ST("2")
           CAPS JOINS "/>"},
      {"pause", "<path d=\"M9 6v12M15 6v12\"" ST("2") CAPS "/>"},
      {"play", "<path d=\"M8 5.5v13l10.5-6.5z\"" ST("2") JOINS "/>"},
      {"gear",
       "<path d=\"M10.08 5.06 10.38 2.54 13.62 2.54 13.92 5.06 15.55 5.74 17.54 4.16 19.84 6.46 18.26 8.45 "
       "18.94 10.08 21.46 10.38 21.46 13.62 18.94 13.92 18.26 15.55 19.84 17.54 17.54 19.84 15.55 18.26 "
       "13.92 18.94 13.62 21.46 10.38 21.46 10.08 18.94 8.45 18.26 6.46 19.84 4.16 17.54 5.74 15.55 5.06 13.92 "
       "2.54 13.62 2.54 10.38 5.06 10.08 5.74 8.45 4.16 6.46 6.46 4.16 8.45 5.74Z\"" ST("1.7") JOINS
       "/><circle cx=\"12\" cy=\"12\" r=\"3.2\"" ST("1.7") "/>"},
      {"mic",
       "<rect x=\"9\" y=\"3\" width=\"6\" height=\"11\" rx=\"3\"" ST("2") "/><path d=\"M5.5 11.5a6.5 6.5 0 0 0 13 "
       "0M12 18v3\"" ST("2") CAPS "/>"},
      {"x", "<path d=\"M6.5 6.5l11 11M17.5 6.5l-11 11\"" ST("2.4") CAPS "/>"},
      {"lines", "<path d=\"M4 6.5h16M4 12h16M4 17.5h10\"" ST("1.9") CAPS "/>"},
      {"sync", "<path d=\"M4 8.5h15M15.5 5l3.5 3.5-3.5 3.5M20 15.5H5M8.5 12 5 15.5 8.5 19\"" ST("1.9") CAPS JOINS "/>"},
      {"folder",
       "<path d=\"M3.5 7A1.5 1.5 0 0 1 5 5.5h4.2l2 2.2H19a1.5 1.5 0 0 1 1.5 1.5v8.3A1.5 1.5 0 0 1 19 19H5a1.5 1.5 0 0 "
       "1-1.5-1.5z\"" ST("1.9") JOINS "/>"},
      {"sliders",
       "<path d=\"M4 8h3M11 8h9M4 16h9M17 16h3\"" ST("1.9") CAPS "/><circle cx=\"9\" cy=\"8\" r=\"2\"" ST("1.9")
       "/><circle cx=\"15\" cy=\"16\" r=\"2\"" ST("1.9") "/>"},
      {"info",
       "<circle cx=\"12\" cy=\"12\" r=\"8.5\"" ST("1.8") "/><path d=\"M12 11v5.5M12 7.8v.01\"" ST("2") CAPS "/>"},
  };
  return *icons;
}

std::string hexOf(Color c) {
  uint32_t r, g, b, a;
  c.Premultiplied16(r, g, b, a);
  char buf[16];
  // Premultiplied16 gives 16-bit channels and the high byte is kept: 0xFFFF becomes FF. A
  // translucent colour comes out darker, since its channels are already scaled by alpha.
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", unsigned(r >> 8) & 0xFF, unsigned(g >> 8) & 0xFF,
                unsigned(b >> 8) & 0xFF);
  return buf;
}

namespace {
// Guards the icon cache, which is reached only through lineRes.
std::mutex icon_mu;
std::map<std::string, toolkit::ResourcePtr>& iconCache() {
  static auto* m = new std::map<std::string, toolkit::ResourcePtr>();
  return *m;
}
}  // namespace

toolkit::ResourcePtr lineRes(const std::string& name, const std::string& colorName) {
  // The colour is resolved before the lock is taken, so the toolkit's theme code does not run for
  // it while other threads wait.
  std::string hex = hexOf(cc(colorName));
  // The colour's value, not its name, is in the key: two names with one colour share a resource,
  // and after a theme change the same name leads to a new entry. Old entries are kept.
  std::string key = name + hex + ".svg";
  std::lock_guard<std::mutex> l(icon_mu);
  auto& cache = iconCache();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // An unknown icon name leaves the fragment empty, which yields a blank 24 × 24 picture, cached
  // like the others, rather than an error.
  std::string fragment;
  if (auto it = lineIcons().find(name); it != lineIcons().end()) fragment = it->second;
  // The quotes are part of the search, so a letter C inside path data or an attribute name is left
  // alone.
  const std::string placeholder = "\"C\"", quoted = "\"" + hex + "\"";
  // The search resumes behind the inserted text. An icon may hold several placeholders; "dots" has
  // three.
  for (size_t at = fragment.find(placeholder); at != std::string::npos; at = fragment.find(placeholder, at + quoted.size()))
    fragment.replace(at, placeholder.size(), quoted);
  std::string doc =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">" + fragment + "</svg>";
  // Created under the lock, so two threads asking for the same missing icon get one resource and
  // not one each.
  auto res = toolkit::NewStaticResource(key, std::move(doc));
  cache[key] = res;
  return res;
}

ObjectPtr lineIcon(const std::string& name, const std::string& colorName, float size) {
  auto img = std::make_shared<toolkit::Image>(lineRes(name, colorName));
  // Keeps the icon's proportions within the square cell.
  img->fill = toolkit::ImageFill::kContain;
  return toolkit::NewGridWrap({size, size}, {img});
}

// ---- layouts ----

void stackLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  // Later objects lie over earlier ones, so callers pass the background first.
  for (auto& o : objects) {
    o->Move({0, 0});
    o->Resize(size);
  }
}

Size stackLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  Size m;
  for (auto& o : objects) m = m.Max(o->MinSize());
  return m;
}

// Children after the first are neither moved nor sized here; wrap several in one container before
// centring them.
void centerLayout::Arrange(const std::vector<ObjectPtr>& objects, Size size) const {
  if (objects.empty()) return;
  Size m = objects[0]->MinSize();
  objects[0]->Resize(m);
  // In a container 20 wide, a child of 30 is placed at -5 and sticks out evenly on both sides.
  objects[0]->Move({(size.w - m.w) / 2, (size.h - m.h) / 2});
}

Size centerLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  return objects.empty() ? Size{} : objects[0]->MinSize();
}

toolkit::ContainerPtr newStack(std::vector<ObjectPtr> objects) {
  return toolkit::NewContainer(std::make_shared<stackLayout>(), std::move(objects));
}

ObjectPtr rectBlock(Color fill, ObjectPtr content, float width, float height, float radius) {
  auto rect = toolkit::NewRectangle(fill);
  rect->radius = radius;
  // A null content is allowed and leaves just the coloured rectangle. The grid cell fixes the
  // outer size whatever the content needs.
  std::vector<ObjectPtr> layers{rect};
  if (content) layers.push_back(toolkit::NewContainer(std::make_shared<centerLayout>(), {std::move(content)}));
  return toolkit::NewGridWrap({width, height}, {newStack(std::move(layers))});
}

// ---- badges ----

Badge fileBadge(const std::string& fileName) {
  // The extension of the last path element.
  std::string ext;
  // Walks back from the end and stops at the first dot or separator: "a.tar.gz" gives "gz", while
  // "v1.2/readme" gives nothing because the slash comes first. Both slash styles count on every
  // platform.
  for (size_t i = fileName.size(); i-- > 0;) {
    char c = fileName[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = fileName.substr(i + 1);
      break;
    }
  }
  // GLib needs valid UTF-8, hence the repair first. Upper case makes the comparison with the
  // tables ignore case, and the returned buffer is ours to free once copied.
  gchar* up = g_utf8_strup(base::ToValidUTF8(ext).c_str(), -1);
  ext = up;
  g_free(up);
  struct Family {
    std::vector<const char*> exts;
    const char* label;  // null: the extension itself
    uint32_t bg, fg;
  };
  // Extensions must be listed in upper case to match. A fixed label joins related types, so "csv"
  // shows as XLS; with a null label "zip" shows as ZIP.
  static const std::vector<Family> families = {
      {{"7Z", "GZ", "ZIP", "RAR", "PKG", "DMG"}, nullptr, 0xECE6F8, 0x5B3DA8},
      {{"PDF"}, nullptr, 0xFBE9D7, 0x8A4B00},
      {{"DOC", "DOCX", "PAGES"}, "DOC", 0xE4ECFB, 0x1F4FB0},
      {{"XLS", "XLSX", "CSV", "NUMBERS"}, "XLS", 0xE3F3EA, 0x0B7A4B},
      {{"PPT", "PPTX", "KEY"}, "PPT", 0xFBE3DD, 0xA8381F},
      {{"MP3", "MP4", "MOV", "MKV", "AVI", "WAV", "M4A", "AAC", "FLAC"}, nullptr, 0xFCE7C2, 0x7A4A00},
      {{"PNG", "JPG", "JPEG", "GIF", "BMP", "WEBP", "HEIC", "TIFF"}, nullptr, 0xEEF1FE, 0x2C44C4},
  };
  // The neutral grey badge for unlisted extensions; a name without an extension, or ending in a
  // dot, reads FILE.
  Badge b{ext.empty() ? "FILE" : ext, Rgb(0xF1F2F6), Rgb(0x4A5168)};
  for (auto& f : families) {
    bool match = false;
    for (auto* e : f.exts) match = match || ext == e;
    if (!match) continue;
    if (f.label) b.label = f.label;
    b.bg = Rgb(f.bg);
    b.fg = Rgb(f.fg);
    break;
  }
  // At most 4 code points.
  std::string_view rest = b.label;
  size_t bytes = 0;
  // Cuts between code points, never inside one: "TORRENT" becomes "TORR". The minimum step of one
  // byte keeps the count moving even if the decoder reports size zero.
  for (int i = 0; i < 4 && bytes < rest.size(); i++) bytes += std::max<size_t>(1, base::DecodeRune(rest.substr(bytes)).size);
  b.label = b.label.substr(0, bytes);
  return b;
}

ObjectPtr typeBlock(const std::string& fileName, float width, float height, float radius) {
  // Badge colours are fixed values outside the theme, so the block looks the same in light and
  // dark.
  Badge b = fileBadge(fileName);
  auto t = toolkit::NewText(b.label, b.fg, 10);
  t->style.bold = true;
  return rectBlock(b.bg, t, width, height, radius);
}

}  // namespace tandril

#undef ST
#undef CAPS
#undef JOINS
