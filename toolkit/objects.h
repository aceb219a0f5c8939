#pragma once
// Retained canvas objects: text, rectangle, circle, image, raster and containers with layouts.
// Positions are relative to the parent; every object is used on the GUI thread only.
#include <cairo.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/geom.h"
#include "toolkit/resource.h"
#include "toolkit/text.h"
#include "toolkit/theme.h"

typedef struct _PangoLayout PangoLayout;

namespace toolkit {

class Canvas;
class CanvasObject;
using ObjectPtr = std::shared_ptr<CanvasObject>;

// What a paint call draws into: cr is in canvas units with its origin at the object.
struct PaintContext {
  cairo_t* cr = nullptr;
  float scale = 1;  // pixels per canvas unit
};

class CanvasObject : public std::enable_shared_from_this<CanvasObject> {
 public:
  CanvasObject() = default;
  CanvasObject(const CanvasObject&) = delete;
  CanvasObject& operator=(const CanvasObject&) = delete;
  virtual ~CanvasObject();

  Position Pos() const { return pos_; }
  virtual void Move(Position p);
  Size GetSize() const { return size_; }
  virtual void Resize(Size s);
  virtual Size MinSize() const;
  bool Visible() const { return visible_; }
  virtual void Show();
  virtual void Hide();
  // Asks for a repaint (widgets and containers also refresh their parts).
  virtual void Refresh();

  // Objects drawn over this one, in order; empty for primitives.
  virtual const std::vector<ObjectPtr>& Children() const;
  // Draws the object itself (not its children).
  virtual void Paint(PaintContext&) const {}
  // Children are clipped to this object's bounds.
  virtual bool Clips() const { return false; }

  CanvasObject* Parent() const { return parent_; }
  // The canvas showing this object's tree, or null.
  Canvas* OwningCanvas() const;
  // Position relative to the canvas's content origin.
  Position AbsolutePos() const;

  // Records this object as the parent of child (done by containers and renderers).
  void AdoptChild(const ObjectPtr& child);

 protected:
  // Marks the owning canvas for a repaint.
  void Repaint() const;
  void ReleaseChild(const ObjectPtr& child);

  Position pos_;
  Size size_;
  bool visible_ = true;

 private:
  friend class Canvas;
  CanvasObject* parent_ = nullptr;
  Canvas* canvas_ = nullptr;  // set on a canvas's root objects
};

enum class TextAlign { kLeading, kCenter, kTrailing };

// A single line (or, with wrap_width > 0, a wrapped paragraph) of text.
class Text : public CanvasObject {
 public:
  Text(std::string text, Color color, float size = 0);
  ~Text() override;
  std::string text;
  Color color;
  float text_size;  // 0 = the theme's "text" size
  TextStyle style;
  TextAlign align = TextAlign::kLeading;
  float wrap_width = 0;  // > 0: break lines at this width
  Size MinSize() const override;
  void Paint(PaintContext& pc) const override;
  float EffectiveSize() const;
  // Where the glyphs' ink lands when painted, in this object's coordinates.
  Rect InkRect() const;
  // The text of each line as laid out.
  std::vector<std::string> Lines() const;

 private:
  PangoLayout* Layout() const;
  // Where Paint puts the layout's origin.
  Position Origin() const;
  mutable PangoLayout* layout_ = nullptr;
  // What the cached layout was made from.
  mutable std::string key_;
  mutable float key_size_ = 0, key_wrap_ = 0;
  mutable TextStyle key_style_;
  mutable TextAlign key_align_ = TextAlign::kLeading;
  mutable float logical_x_ = 0;
  mutable uint64_t key_gen_ = 0;
  mutable Size measured_;
  mutable TextPainter painter_;
};

struct Shadow {
  Color color;
  float blur = 0;
  float spread = 0;
  Position offset;
};

class Rectangle : public CanvasObject {
 public:
  explicit Rectangle(Color fill = kTransparent) : fill(fill) {}
  Color fill;
  Color stroke;
  float stroke_width = 0;
  float radius = 0;
  std::optional<Shadow> shadow;
  void SetMinSize(Size s) { min_ = s; }
  Size MinSize() const override { return min_; }
  void Paint(PaintContext& pc) const override;

 private:
  Size min_;
};

// An ellipse filling the object's box.
class Circle : public CanvasObject {
 public:
  explicit Circle(Color fill = kTransparent) : fill(fill) {}
  Color fill;
  Color stroke;
  float stroke_width = 0;
  void Paint(PaintContext& pc) const override;
};

enum class ImageFill { kStretch, kContain, kOriginal };

// A bitmap or SVG image; with a tint, its alpha is used as a mask of that colour.
class Image : public CanvasObject {
 public:
  explicit Image(ResourcePtr res = nullptr) : resource_(std::move(res)) {}
  explicit Image(std::shared_ptr<Pixmap> pm) : pixmap_(std::move(pm)) {}
  ImageFill fill = ImageFill::kContain;
  float radius = 0;
  std::optional<Color> tint;
  void SetResource(ResourcePtr res);
  const ResourcePtr& GetResource() const { return resource_; }
  void SetPixmap(std::shared_ptr<Pixmap> pm);
  void SetMinSize(Size s) { min_ = s; }
  Size MinSize() const override;
  void Paint(PaintContext& pc) const override;

 private:
  ResourcePtr resource_;
  std::shared_ptr<Pixmap> pixmap_;
  Size min_;
  mutable const Resource* natural_of_ = nullptr;  // the resource natural_ was read from
  mutable Size natural_;
};

// Pixels made by a generator at the size (in pixels) the object is drawn at; regenerated
// when that size changes or on Refresh.
class Raster : public CanvasObject {
 public:
  using Generator = std::function<RGBAImage(int w, int h)>;
  explicit Raster(Generator gen) : gen_(std::move(gen)) {}
  void SetMinSize(Size s) { min_ = s; }
  Size MinSize() const override { return min_; }
  void Refresh() override;
  void Paint(PaintContext& pc) const override;

 private:
  Generator gen_;
  Size min_;
  mutable std::shared_ptr<Pixmap> cache_;
  mutable int cw_ = -1, ch_ = -1;
};

class Layout {
 public:
  virtual ~Layout() = default;
  virtual void Arrange(const std::vector<ObjectPtr>& objects, Size size) const = 0;
  virtual Size MinSize(const std::vector<ObjectPtr>& objects) const = 0;
};
using LayoutPtr = std::shared_ptr<const Layout>;

// Holds objects; a layout (when set) places them whenever the container is resized or refreshed.
class Container : public CanvasObject {
 public:
  Container(LayoutPtr layout, std::vector<ObjectPtr> objects);
  ~Container() override;
  const std::vector<ObjectPtr>& Objects() const { return objects_; }
  void SetObjects(std::vector<ObjectPtr> objects);
  void Add(ObjectPtr o);
  void Remove(const ObjectPtr& o);
  void RemoveAll();
  const LayoutPtr& GetLayout() const { return layout_; }
  void SetLayout(LayoutPtr l);
  Size MinSize() const override;
  void Resize(Size s) override;
  void Refresh() override;
  const std::vector<ObjectPtr>& Children() const override { return objects_; }
  void LayoutNow();

 private:
  LayoutPtr layout_;
  std::vector<ObjectPtr> objects_;
};
using ContainerPtr = std::shared_ptr<Container>;

ContainerPtr NewContainer(LayoutPtr layout, std::vector<ObjectPtr> objects);
ContainerPtr NewWithoutLayout(std::vector<ObjectPtr> objects);

std::shared_ptr<Text> NewText(std::string text, Color color, float size = 0);
std::shared_ptr<Rectangle> NewRectangle(Color fill);
std::shared_ptr<Circle> NewCircle(Color fill);

}  // namespace toolkit
