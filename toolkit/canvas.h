#pragma once
// A window's drawing surface: the content tree, overlays (dialogs, pop-ups), keyboard focus,
// hover and input dispatch, and painting. It needs no screen, so tests drive it directly.
#include <cairo.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/objects.h"
#include "toolkit/widget.h"

namespace toolkit {

// An overlay that closes on Escape (pop-ups, dialogs without buttons). When the top overlay
// is one, the canvas hands it Escape before anything else sees the key; Escaped returns
// false to let the key go on as usual.
class Escapable {
 public:
  virtual ~Escapable() = default;
  virtual bool Escaped() = 0;
};

// An overlay that takes Return (or KP_Enter) while nothing has the keyboard focus, as a
// dialog with one button does; Entered returns false to let the key go on.
class Enterable {
 public:
  virtual ~Enterable() = default;
  virtual bool Entered() = 0;
};

class Canvas {
 public:
  Canvas();
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void SetContent(ObjectPtr o);
  const ObjectPtr& Content() const { return content_; }
  // Canvas size in canvas units.
  void Resize(Size s);
  Size GetSize() const { return size_; }
  void SetScale(float s);
  float Scale() const { return scale_; }

  // Overlays cover the whole canvas over the content, newest on top; the top one receives
  // every input event (dialogs and pop-ups handle taps outside their panels themselves).
  void AddOverlay(ObjectPtr o);
  void RemoveOverlay(const ObjectPtr& o);
  ObjectPtr TopOverlay() const;
  const std::vector<ObjectPtr>& Overlays() const { return overlays_; }

  // Keyboard focus (the object must implement Focusable).
  void Focus(const ObjectPtr& o);
  void FocusNext();
  void Unfocus();
  ObjectPtr Focused() const { return focused_.lock(); }

  // Called for every key press and release, whatever has the focus (except an Escape or a
  // Return that the top overlay takes).
  void SetOnKeyDown(std::function<void(const KeyEvent&)> fn) { on_key_down_ = std::move(fn); }
  void SetOnKeyUp(std::function<void(const KeyEvent&)> fn) { on_key_up_ = std::move(fn); }
  // The handlers installed now (empty when none), so that a caller can chain or restore them.
  const std::function<void(const KeyEvent&)>& OnKeyDown() const { return on_key_down_; }
  const std::function<void(const KeyEvent&)>& OnKeyUp() const { return on_key_up_; }
  bool HasKeyHandlers() const { return true; }

  // Input, from the window or injected by tests (points in canvas units).
  void MouseMoved(Position p, uint32_t mods = 0);
  void MouseLeft();
  void MouseDown(Position p, MouseButton b = MouseButton::kPrimary, uint32_t mods = 0);
  void MouseUp(Position p, MouseButton b = MouseButton::kPrimary, uint32_t mods = 0);
  // A press and release at p (with the hover that precedes it).
  void Tap(Position p);
  void Scroll(Position p, float dx, float dy);
  void KeyDown(const KeyEvent& e);
  void KeyUp(const KeyEvent& e);
  void TypeRune(char32_t r);
  // Typed (or committed input-method) text, one rune at a time.
  void TypeText(std::string_view utf8);
  CursorShape Cursor() const { return cursor_; }

  // The clipboard (the window connects the system's; the default keeps it in memory).
  void SetClipboard(std::function<std::string()> get, std::function<void(const std::string&)> set);
  std::string ClipboardText() const;
  void SetClipboardText(const std::string& s);

  bool Dirty() const { return dirty_; }
  void MarkDirty();
  void SetOnDirty(std::function<void()> fn) { on_dirty_ = std::move(fn); }
  // Gives the content and the overlays the canvas size and lays out every container and
  // widget again (a second pass runs when something asked for it, such as wrapped text whose
  // height follows its width).
  void LayoutAll();
  void RequestRelayout() { relayout_ = true; }
  // Lays out and paints everything into cr (canvas units) over the theme background.
  void Paint(cairo_t* cr);
  // An offscreen rendering of the whole canvas (size × scale pixels).
  cairo_surface_t* RenderSurface();
  bool RenderToPNG(const std::string& path);

 private:
  struct Hit {
    ObjectPtr obj;
    Position local;
  };
  template <class I>
  Hit Find(Position p) const;
  std::vector<ObjectPtr> Roots() const;
  void UpdateHover(Position p, uint32_t mods);

  ObjectPtr content_;
  std::vector<ObjectPtr> overlays_;
  Size size_;
  float scale_ = 1;
  bool dirty_ = true;
  bool relayout_ = false;
  std::function<void()> on_dirty_;
  std::weak_ptr<CanvasObject> focused_;
  std::weak_ptr<CanvasObject> hovered_;
  std::weak_ptr<CanvasObject> pressed_;  // tappable under the press
  std::weak_ptr<CanvasObject> pressed_secondary_;
  std::weak_ptr<CanvasObject> mouse_target_;
  std::weak_ptr<CanvasObject> drag_target_;
  bool button_down_ = false;
  bool dragging_ = false;
  Position press_pos_, last_pos_;
  CursorShape cursor_ = CursorShape::kDefault;
  std::function<void(const KeyEvent&)> on_key_down_, on_key_up_;
  std::function<std::string()> clip_get_;
  std::function<void(const std::string&)> clip_set_;
  std::string clip_mem_;
};

}  // namespace toolkit
