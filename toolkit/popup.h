#pragma once
// Non-modal pop-ups over a canvas: any content on a raised panel, placed at a point or under
// an anchor object and kept inside the canvas. Nothing is dimmed; a tap outside the panel
// closes the pop-up (and does nothing else), as does Escape. Pop-up menus (a Menu's items as
// rows: text with an optional icon, separators, danger and disabled items) are built on it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/canvas.h"
#include "toolkit/menu.h"
#include "toolkit/widgets.h"

namespace toolkit {

class PopUp : public std::enable_shared_from_this<PopUp> {
 public:
  PopUp(ObjectPtr content, Canvas* canvas);

  // Shows the panel with its top-left corner at p (canvas units), moved in as far as needed
  // to lie inside the canvas.
  void ShowAt(Position p);
  // Shows the panel under the anchor with the right edges lined up, `gap` below it; above
  // the anchor when there is no room below, and kept inside the canvas. The panel follows
  // the anchor when the canvas lays out again. False (nothing shown) when the anchor is on
  // no canvas or on another canvas than the pop-up's.
  bool ShowUnder(const ObjectPtr& anchor, float gap = 2);
  void Hide();
  bool Shown() const { return shown_; }
  // Runs once each time the pop-up closes (outside tap, Escape, Hide).
  void SetOnClosed(std::function<void()> fn) { on_closed_ = std::move(fn); }
  const ObjectPtr& Content() const { return content_; }
  ObjectPtr Overlay() const { return overlay_weak_.lock(); }
  // The panel's place on the canvas (after a layout).
  Position PanelPos() const;
  Size PanelSize() const;

  struct Placement;

 private:
  void Open();
  Canvas* canvas_;
  ObjectPtr content_;
  // Hidden, the pop-up holds its overlay; shown, the canvas holds the overlay and the overlay
  // the pop-up, so a pop-up left open goes with its canvas.
  ObjectPtr overlay_;
  std::weak_ptr<CanvasObject> overlay_weak_;
  std::shared_ptr<Placement> place_;
  std::function<void()> on_closed_;
  std::shared_ptr<std::weak_ptr<PopUp>> self_weak_;  // how the overlay reaches the pop-up
  bool shown_ = false;
};

std::shared_ptr<PopUp> NewPopUp(ObjectPtr content, Canvas* canvas);
// Shows content under the anchor on the anchor's canvas (see ShowUnder); null when the anchor
// is on no canvas.
std::shared_ptr<PopUp> ShowPopUpUnder(ObjectPtr content, const ObjectPtr& anchor, float gap = 2);

struct MenuStyle {
  Size min_row{160, 32};  // every item is at least this big
  float text_size = 13;
  float label_inset = 10;  // left and right of an item's contents
  float hover_radius = 9;
  float inset = 2;  // around the rows
};

// A menu row: hover highlight, pointer cursor; a tap calls on_tapped (not when disabled).
class MenuRow : public Control {
 public:
  MenuRow(MenuItem item, MenuStyle style);
  const MenuItem& Item() const { return item_; }
  std::function<void()> on_tapped;
  void Tapped(const PointEvent& e) override;
  CursorShape Cursor() const override { return CursorShape::kPointer; }
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  friend class MenuRowRenderer;
  MenuItem item_;
  MenuStyle style_;
};

// The menu's items as rows in a column (a separator item is a line with room around it;
// submenus and check marks are not shown). Choosing an item closes the pop-up first, then
// runs its action.
std::shared_ptr<PopUp> NewPopUpMenu(const MenuPtr& menu, Canvas* canvas, const MenuStyle& style = {});
// A menu shown under the anchor (see ShowUnder); null when the anchor is on no canvas.
std::shared_ptr<PopUp> ShowMenuUnder(const MenuPtr& menu, const ObjectPtr& anchor, const MenuStyle& style = {},
                                     float gap = 2);

}  // namespace toolkit
