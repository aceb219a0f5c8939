/*
 * Creates a widget's renderer on first use, passes measuring, layout and refresh to it, and adopts
 * its objects after creation and each refresh, releasing them before the renderer goes.
 */
#include "toolkit/widget.h"

namespace toolkit {

Widget::~Widget() {
  if (renderer_) {
    for (auto& o : renderer_->Objects()) ReleaseChild(o);
    renderer_->Destroy();
  }
}

WidgetRenderer* Widget::Renderer() const {
  if (!renderer_) {
    auto* self = const_cast<Widget*>(this);
    renderer_ = self->CreateRenderer();
    for (auto& o : renderer_->Objects()) self->AdoptChild(o);
    if (size_.w > 0 || size_.h > 0) renderer_->Layout(size_);
  }
  return renderer_.get();
}

Size Widget::MinSize() const { return Renderer()->MinSize(); }

void Widget::Resize(Size s) {
  if (size_ == s && renderer_) return;
  size_ = s;
  Renderer()->Layout(s);
  Repaint();
}

void Widget::Refresh() {
  WidgetRenderer* r = Renderer();
  r->Refresh();
  // A refresh may have replaced objects, so the current list is adopted again.
  for (auto& o : r->Objects()) AdoptChild(o);
  Repaint();
}

const std::vector<ObjectPtr>& Widget::Children() const { return Renderer()->Objects(); }

}  // namespace toolkit
