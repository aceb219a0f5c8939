#pragma once
// Whether every text of a window is seen whole: the ink of each visible text lies inside the
// box it was laid out in and inside every clipping area around it, and touches neither
// another text nor a control it does not belong to. A text shortened with an ellipsis fits
// by design (its shortened ink is what is checked).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "client/ui/ui_kit.h"
#include "toolkit/canvas.h"
#include "toolkit/entry.h"
#include "toolkit/objects.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace testhelper {

// How far ink may stray (antialiasing, rounding to pixels).
inline constexpr float kInkSlack = 1.0f;

struct inkFault {
  std::string text, what;
};

inline std::string describe(const std::vector<inkFault>& faults) {
  std::string out;
  for (const auto& f : faults) out += "  \"" + f.text + "\": " + f.what + "\n";
  return out;
}

namespace textsfit {

inline toolkit::Rect intersect(const toolkit::Rect& a, const toolkit::Rect& b) {
  const float x0 = std::max(a.pos.x, b.pos.x), y0 = std::max(a.pos.y, b.pos.y);
  const float x1 = std::min(a.Right(), b.Right()), y1 = std::min(a.Bottom(), b.Bottom());
  return {{x0, y0}, {std::max(0.f, x1 - x0), std::max(0.f, y1 - y0)}};
}

inline bool inside(const toolkit::Rect& in, const toolkit::Rect& box) {
  return in.pos.x >= box.pos.x - kInkSlack && in.pos.y >= box.pos.y - kInkSlack &&
         in.Right() <= box.Right() + kInkSlack && in.Bottom() <= box.Bottom() + kInkSlack;
}

inline bool overlaps(const toolkit::Rect& a, const toolkit::Rect& b) {
  const toolkit::Rect i = intersect(a, b);
  return i.size.w > kInkSlack && i.size.h > kInkSlack;
}

inline std::string str(const toolkit::Rect& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%.0f,%.0f %.0f×%.0f)", r.pos.x, r.pos.y, r.size.w, r.size.h);
  return buf;
}

// Controls a text may not run into.
inline bool isControl(const toolkit::CanvasObject* o) {
  return dynamic_cast<const toolkit::Control*>(o) || dynamic_cast<const toolkit::Entry*>(o) ||
         dynamic_cast<const tandril::toggle*>(o) || dynamic_cast<const tandril::segmented*>(o) ||
         dynamic_cast<const tandril::flatBtn*>(o);
}

struct placed {
  const toolkit::CanvasObject* obj;
  toolkit::Rect box;
  std::vector<const toolkit::CanvasObject*> ancestors;
};

}  // namespace textsfit

// The faults of the window's content and its overlays, as laid out now.
inline std::vector<inkFault> textsThatDoNotFit(toolkit::Window& w) {
  using namespace textsfit;
  toolkit::Canvas& canvas = w.GetCanvas();
  canvas.LayoutAll();
  struct inked {
    const toolkit::Text* text;
    toolkit::Rect ink;
    toolkit::Rect seen;  // the part of the ink not scrolled out of sight
    std::vector<const toolkit::CanvasObject*> ancestors;
  };
  std::vector<inked> inks;
  std::vector<placed> controls;
  std::vector<inkFault> faults;
  std::vector<const toolkit::CanvasObject*> path;
  // clip: what cuts a text off; view: that and the scroll areas' own height, the part seen now.
  std::function<void(const toolkit::ObjectPtr&, toolkit::Position, toolkit::Rect, toolkit::Rect)> walk =
      [&](const toolkit::ObjectPtr& o, toolkit::Position at, toolkit::Rect clip, toolkit::Rect view) {
        if (!o || !o->Visible()) return;
        const toolkit::Position here = at.Add(o->Pos());
        const toolkit::Rect box{here, o->GetSize()};
        if (isControl(o.get())) controls.push_back({o.get(), intersect(box, view), path});
        if (auto t = std::dynamic_pointer_cast<toolkit::Text>(o); t && !t->text.empty() && t->color.a > 0) {
          toolkit::Rect ink = t->InkRect();
          ink.pos = ink.pos.Add(here);
          if (!ink.Empty()) {
            if (!inside(ink, box)) faults.push_back({t->text, "ink " + str(ink) + " leaves its box " + str(box)});
            else if (!inside(ink, clip)) faults.push_back({t->text, "ink " + str(ink) + " is cut off at " + str(clip)});
            inks.push_back({t.get(), ink, intersect(ink, view), path});
          }
        }
        // A scroll area cuts off only across: what lies above or below is scrolled to.
        if (o->Clips()) {
          clip = intersect(clip, box);
          view = intersect(view, box);
          if (dynamic_cast<const toolkit::Scroll*>(o.get())) clip.pos.y = -1e6f, clip.size.h = 2e6f;
        }
        path.push_back(o.get());
        for (const auto& c : o->Children()) walk(c, here, clip, view);
        path.pop_back();
      };
  const toolkit::Rect all{{0, 0}, canvas.GetSize()};
  walk(canvas.Content(), {}, all, all);
  // Over the content only the top overlay is seen; its texts are compared among themselves.
  if (auto top = canvas.TopOverlay()) {
    inks.clear();
    controls.clear();
    walk(top, {}, all, all);
  }
  auto within = [](const std::vector<const toolkit::CanvasObject*>& ancestors, const toolkit::CanvasObject* o) {
    return std::find(ancestors.begin(), ancestors.end(), o) != ancestors.end();
  };
  // Texts meet only where both are seen: a row scrolled out of its list lies under nothing.
  for (size_t i = 0; i < inks.size(); i++) {
    for (size_t j = i + 1; j < inks.size(); j++)
      if (overlaps(inks[i].seen, inks[j].seen))
        faults.push_back({inks[i].text->text, "overlaps \"" + inks[j].text->text + "\" " + str(inks[i].ink) + " " +
                                                  str(inks[j].ink)});
    for (const auto& c : controls)
      if (!within(inks[i].ancestors, c.obj) && overlaps(inks[i].seen, c.box))
        faults.push_back({inks[i].text->text, "runs under a control at " + str(c.box) + ", ink " + str(inks[i].ink)});
  }
  return faults;
}

// What a window shows, as a sorted list: each visible text with its colour and each
// visible rectangle's fill and stroke, of the content and the top overlay. Two builds of the
// same state in the same language and theme give the same list.
inline std::vector<std::string> looksOf(toolkit::Window& w) {
  std::vector<std::string> out;
  auto hex = [](toolkit::Color c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c.r, c.g, c.b, c.a);
    return std::string(buf);
  };
  std::function<void(const toolkit::ObjectPtr&)> walk = [&](const toolkit::ObjectPtr& o) {
    if (!o || !o->Visible()) return;
    if (auto t = std::dynamic_pointer_cast<toolkit::Text>(o); t && !t->text.empty())
      out.push_back("text \"" + t->text + "\" " + hex(t->color));
    if (auto r = std::dynamic_pointer_cast<toolkit::Rectangle>(o); r && (r->fill.a > 0 || r->stroke.a > 0))
      out.push_back("rect " + hex(r->fill) + " " + hex(r->stroke));
    for (const auto& c : o->Children()) walk(c);
  };
  w.GetCanvas().LayoutAll();
  walk(w.GetCanvas().Content());
  if (auto top = w.GetCanvas().TopOverlay()) walk(top);
  std::sort(out.begin(), out.end());
  return out;
}

// The entries of a that b lacks, and of b that a lacks, one a line.
inline std::string lookDiff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> onlyA, onlyB;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyA));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyB));
  std::string out;
  for (const auto& x : onlyA) out += "  built fresh only: " + x + "\n";
  for (const auto& x : onlyB) out += "  after the switch only: " + x + "\n";
  return out;
}

}  // namespace testhelper
