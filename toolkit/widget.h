#pragma once
// The base widget with its renderer, and the event interfaces widgets implement.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/objects.h"

namespace toolkit {

// Draws a widget: owns the canvas objects that show it.
class WidgetRenderer {
 public:
  virtual ~WidgetRenderer() = default;
  virtual void Layout(Size size) = 0;
  virtual Size MinSize() const = 0;
  virtual const std::vector<ObjectPtr>& Objects() const = 0;
  virtual void Refresh() = 0;
  virtual void Destroy() {}
};

// One object that fills the widget; the widget's minimum size is the object's.
class SimpleRenderer : public WidgetRenderer {
 public:
  explicit SimpleRenderer(ObjectPtr o) : objects_{std::move(o)} {}
  void Layout(Size size) override {
    objects_[0]->Move({0, 0});
    objects_[0]->Resize(size);
  }
  Size MinSize() const override { return objects_[0]->MinSize(); }
  const std::vector<ObjectPtr>& Objects() const override { return objects_; }
  void Refresh() override { objects_[0]->Refresh(); }

 private:
  std::vector<ObjectPtr> objects_;
};

// A widget creates its renderer on first use (measuring, laying out or drawing).
class Widget : public CanvasObject {
 public:
  ~Widget() override;
  virtual std::unique_ptr<WidgetRenderer> CreateRenderer() = 0;
  WidgetRenderer* Renderer() const;
  bool HasRenderer() const { return renderer_ != nullptr; }
  Size MinSize() const override;
  void Resize(Size s) override;
  void Refresh() override;
  const std::vector<ObjectPtr>& Children() const override;

 private:
  mutable std::unique_ptr<WidgetRenderer> renderer_;
};

enum Modifier : uint32_t { kModShift = 1, kModControl = 2, kModAlt = 4, kModSuper = 8 };

struct PointEvent {
  Position pos;       // relative to the widget
  Position absolute;  // relative to the canvas
};

enum class MouseButton { kPrimary, kSecondary, kTertiary };

struct MouseEvent : PointEvent {
  MouseButton button = MouseButton::kPrimary;
  uint32_t mods = 0;
};

struct ScrollEvent : PointEvent {
  float dx = 0, dy = 0;  // canvas units; positive dy scrolls the view up (wheel away)
};

struct DragEvent : PointEvent {
  Position delta;
};

// Key names: "A".."Z", "0".."9" (keypad digits too), "F1".."F25", "Escape", "Return",
// "KP_Enter" (the keypad's Enter), "Tab", "BackSpace",
// "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Left", "Right", "Up", "Down",
// "Space", "LeftShift", "RightShift", "LeftControl", "RightControl", "LeftAlt", "RightAlt",
// "LeftSuper", "RightSuper", and punctuation by its character.
struct KeyEvent {
  std::string name;
  uint32_t mods = 0;
};

enum class CursorShape { kDefault, kPointer, kText };

class Tappable {
 public:
  virtual ~Tappable() = default;
  virtual void Tapped(const PointEvent& e) = 0;
};

class SecondaryTappable {
 public:
  virtual ~SecondaryTappable() = default;
  virtual void TappedSecondary(const PointEvent& e) = 0;
};

class Hoverable {
 public:
  virtual ~Hoverable() = default;
  virtual void MouseIn(const MouseEvent& e) = 0;
  virtual void MouseMoved(const MouseEvent& e) = 0;
  virtual void MouseOut() = 0;
};

class Cursorable {
 public:
  virtual ~Cursorable() = default;
  virtual CursorShape Cursor() const = 0;
};

class Mouseable {
 public:
  virtual ~Mouseable() = default;
  virtual void MouseDown(const MouseEvent& e) = 0;
  virtual void MouseUp(const MouseEvent& e) = 0;
};

class Draggable {
 public:
  virtual ~Draggable() = default;
  virtual void Dragged(const DragEvent& e) = 0;
  virtual void DragEnd() = 0;
};

class Scrollable {
 public:
  virtual ~Scrollable() = default;
  virtual void Scrolled(const ScrollEvent& e) = 0;
};

class Focusable {
 public:
  virtual ~Focusable() = default;
  virtual bool AcceptsFocus() const { return true; }
  virtual void FocusGained() = 0;
  virtual void FocusLost() = 0;
  virtual void TypedRune(char32_t r) = 0;
  virtual void TypedKey(const KeyEvent& e) = 0;
};

class Disableable {
 public:
  virtual ~Disableable() = default;
  virtual bool Disabled() const = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
};

}  // namespace toolkit
