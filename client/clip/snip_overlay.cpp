/*
 * Freezes the primary display in a picture and lets the user drag out the part to keep.
 * overlayCapture takes the picture on the calling task, then builds the window on the GUI thread
 * and waits on a one-slot channel for the outcome. Mouse and key events change the snipOverlay
 * widget, its renderer places the masks and size label from that state, and finish reports the
 * outcome once. Coordinates pass from widget units through snipPhysRect to desktop pixels, which
 * cropPNG turns into offsets in the picture.
 */
#include "client/clip/snip_overlay.h"

#include <algorithm>
#include <cmath>

#include "base/chan.h"
#include "base/format.h"
#include "base/task.h"
#include "client/clip/snip.h"
#include "client/media/imagefmt.h"
#include "toolkit/app.h"
#include "toolkit/text.h"
#include "toolkit/window.h"

namespace tandril {

namespace {

using platform::ScreenRect;
using toolkit::Position;
using toolkit::Size;

constexpr float kLabelSize = 12;

toolkit::TextStyle mono() {
  toolkit::TextStyle s;
  s.monospace = true;
  return s;
}

// Halves away from zero.
int roundHalfAway(double v) { return int(std::round(v)); }

// Sizes below zero become zero: with H 600 and a drag down to y 620, the lower mask would get a
// height of -20. Unchanged objects are left alone.
void place(const toolkit::ObjectPtr& o, float x, float y, float w, float h) {
  const Position p{x, y};
  const Size s{std::max(w, 0.f), std::max(h, 0.f)};
  if (!(o->Pos() == p)) o->Move(p);
  if (!(o->GetSize() == s)) o->Resize(s);
}

class snipOverlayRenderer : public toolkit::WidgetRenderer {
 public:
  explicit snipOverlayRenderer(snipOverlay* o) : o(o) {
    objects_ = {o->bg, o->masks[0], o->masks[1], o->masks[2], o->masks[3], o->border, o->labelBg, o->label};
  }
  snipOverlay* o;

  void Layout(Size size) override {
    o->lastSize = size;
    const float W = size.w, H = size.h;
    place(o->bg, 0, 0, W, H);
    if (!o->dragging) {
      place(o->masks[0], 0, 0, W, H);
      for (int i = 1; i < 4; i++) place(o->masks[size_t(i)], 0, 0, 0, 0);
      o->border->Hide();
      o->label->Hide();
      o->labelBg->Hide();
      return;
    }
    auto [mn, mx] = o->selection();
    const float x0 = mn.x, y0 = mn.y, x1 = mx.x, y1 = mx.y;
    // The four masks surround the selection without overlapping, so the dimming is even. For a
    // 1000 × 600 widget and a selection from (200, 100) to (500, 300): top 1000 × 100, bottom 1000
    // × 300, left 200 × 200, right 500 × 200.
    place(o->masks[0], 0, 0, W, y0);
    place(o->masks[1], 0, y1, W, H - y1);
    place(o->masks[2], 0, y0, x0, y1 - y0);
    place(o->masks[3], x1, y0, W - x1, y1 - y0);
    place(o->border, x0, y0, x1 - x0, y1 - y0);
    o->border->Show();
    // DragEnd uses the same conversion, so the size shown is the size of the picture delivered.
    const ScreenRect phys = snipPhysRect(o->shot->bounds, mn, mx, W, H);
    const std::string text = base::Sprintf("%d × %d", phys.w, phys.h);
    if (o->label->text != text) o->label->text = text;
    const Size t = toolkit::MeasureText(text, kLabelSize, mono());
    // The label sits 4 units above the selection. With y0 10 and a text height of 14 that gives 10
    // - 20 - 4 = -14, off the widget, so it moves inside to y 14.
    float m = y0 - (6 + t.h) - 4;
    if (m < 0) m = y0 + 4;
    place(o->labelBg, x0, m, 12 + t.w, 6 + t.h);
    place(o->label, x0 + 6, m + 3, t.w, t.h);
    o->labelBg->Show();
    o->label->Show();
  }
  Size MinSize() const override { return {100, 100}; }
  const std::vector<toolkit::ObjectPtr>& Objects() const override { return objects_; }
  void Refresh() override {
    Layout(o->GetSize());
    for (auto& obj : objects_) obj->Refresh();
  }

 private:
  std::vector<toolkit::ObjectPtr> objects_;
};

std::shared_ptr<toolkit::Pixmap> pixmapOf(const platform::ScreenImage& img) {
  toolkit::RGBAImage rgba;
  rgba.width = img.bounds.w;
  rgba.height = img.bounds.h;
  rgba.pix = img.pix;
  return toolkit::Pixmap::FromRGBA(rgba);
}

}  // namespace

// Windows puts the origin of the desktop at the primary display's top left corner, so the position
// identifies it. nullopt becomes a start failure in overlayCapture.
std::optional<ScreenRect> primaryDisplay(platform::Screen& screen) {
  const int n = screen.NumActiveDisplays();
  for (int i = 0; i < n; i++) {
    const ScreenRect r = screen.DisplayBounds(i);
    if (r.x == 0 && r.y == 0 && !r.Empty()) return r;
  }
  if (n > 0) {
    const ScreenRect r = screen.DisplayBounds(0);
    if (!r.Empty()) return r;
  }
  return std::nullopt;
}

// Edges are scaled and rounded one by one, and the size is their difference. A 1920 × 1080 capture
// at (0, 0) in a 1280 × 720 widget has a scale of 1.5: (100, 50) to (300, 150.5) gives left 150,
// top 75, right 450, bottom 226, so 300 × 151. An unsized widget or a selection wholly outside
// gives an empty rectangle, which snipTooSmall also catches.
ScreenRect snipPhysRect(const ScreenRect& capture, Position min, Position max, float W, float H) {
  if (W <= 0 || H <= 0) return {};
  const double sx = double(capture.w) / W, sy = double(capture.h) / H;
  int l = capture.x + roundHalfAway(min.x * sx), r = capture.x + roundHalfAway(max.x * sx);
  int t = capture.y + roundHalfAway(min.y * sy), b = capture.y + roundHalfAway(max.y * sy);
  if (l > r) std::swap(l, r);
  if (t > b) std::swap(t, b);
  l = std::max(l, capture.x);
  t = std::max(t, capture.y);
  r = std::min(r, capture.x + capture.w);
  b = std::min(b, capture.y + capture.h);
  if (r <= l || b <= t) return {};
  return {l, t, r - l, b - t};
}

bool snipTooSmall(const ScreenRect& r) { return r.w < 4 || r.h < 4; }

base::Result<base::Bytes> cropPNG(const platform::ScreenImage& capture, const ScreenRect& r) {
  const int x0 = std::max(r.x, capture.bounds.x), y0 = std::max(r.y, capture.bounds.y);
  const int x1 = std::min(r.x + r.w, capture.bounds.x + capture.bounds.w);
  const int y1 = std::min(r.y + r.h, capture.bounds.y + capture.bounds.h);
  if (x1 <= x0 || y1 <= y0 || capture.pix.size() < size_t(capture.bounds.w) * size_t(capture.bounds.h) * 4)
    return base::Error("crop: the rectangle lies outside the capture");
  // Encoded straight from the capture's rows.
  const size_t stride = size_t(capture.bounds.w) * 4;
  // Desktop coordinates become an offset from the capture's own corner. For x 150 and y 75 in a
  // 1920 wide capture at (0, 0): 75 × 7680 + 150 × 4 = 576600. The stride stays that of the full
  // capture, so the encoder steps over the pixels beside the selection.
  const uint8_t* first =
      &capture.pix[size_t(y0 - capture.bounds.y) * stride + size_t(x0 - capture.bounds.x) * 4];
  return encodePNG(ImageRows{first, x1 - x0, y1 - y0, stride});
}

snipOverlay::snipOverlay(std::shared_ptr<const platform::ScreenImage> shot, doneFn done)
    : shot(std::move(shot)), done(std::move(done)) {
  // Read through this->, because the parameter of the same name has already been moved from.
  bg = std::make_shared<toolkit::Image>(pixmapOf(*this->shot));
  bg->fill = toolkit::ImageFill::kStretch;
  for (auto& m : masks) m = toolkit::NewRectangle(toolkit::Color{0, 0, 0, 0x8C});
  border = toolkit::NewRectangle(toolkit::kTransparent);
  border->stroke = toolkit::Rgb(0x3B82F6);
  border->stroke_width = 1.5f;
  labelBg = toolkit::NewRectangle(toolkit::Color{0, 0, 0, 0xC0});
  labelBg->radius = 4;
  label = toolkit::NewText("", toolkit::kWhite, kLabelSize);
  label->style = mono();
}

std::shared_ptr<snipOverlay> newSnipOverlay(std::shared_ptr<const platform::ScreenImage> shot,
                                            snipOverlay::doneFn done) {
  return std::make_shared<snipOverlay>(std::move(shot), std::move(done));
}

std::unique_ptr<toolkit::WidgetRenderer> snipOverlay::CreateRenderer() {
  return std::make_unique<snipOverlayRenderer>(this);
}

void snipOverlay::finish(const ScreenRect& r, bool ok) {
  if (finished) return;
  // Set before done runs, because done closes the window and the closing handler calls Cancel.
  // That nested call must find the outcome settled.
  finished = true;
  if (done) done(r, ok);
}

void snipOverlay::Cancel() { finish({}, false); }
void snipOverlay::Tapped(const toolkit::PointEvent&) { Cancel(); }
void snipOverlay::TappedSecondary(const toolkit::PointEvent&) { Cancel(); }

std::pair<Position, Position> snipOverlay::selection() const {
  return {{std::min(start.x, cur.x), std::min(start.y, cur.y)}, {std::max(start.x, cur.x), std::max(start.y, cur.y)}};
}

void snipOverlay::Dragged(const toolkit::DragEvent& e) {
  if (finished) return;
  if (!dragging) {
    dragging = true;
    // The first event arrives after the pointer has already moved: at (110, 60) with a delta of
    // (10, 10) the drag began at (100, 50).
    start = e.pos.Sub(e.delta);
  }
  cur = e.pos;
  Refresh();
}

void snipOverlay::DragEnd() {
  if (finished || !dragging) return;
  auto [mn, mx] = selection();
  const Size s = GetSize();
  const ScreenRect r = snipPhysRect(shot->bounds, mn, mx, s.w, s.h);
  // A selection under the minimum size counts as a cancel, so a slip of the mouse sends nothing.
  finish(r, !snipTooSmall(r));
}

// ---- the capture ----

namespace {

struct snipResult {
  base::Bytes data;
  base::Error err;
};

// What the GUI thread and the waiting task share.
struct overlayRun {
  // One slot, filled without waiting: the first outcome stays, and the GUI thread is not held up
  // when the waiting task has already left.
  base::Chan<snipResult> results{1};
  // Weak, because the widget's callback holds this struct; a shared pointer back would keep both
  // alive for good.
  std::weak_ptr<snipOverlay> widget;  // GUI thread only
  std::weak_ptr<toolkit::Window> window;
  void deliver(snipResult r) { results.TryPush(std::move(r)); }
};

// The overlay now open; GUI thread only.
std::weak_ptr<toolkit::Window> openOverlay;

// Wrapping the sentinel is what lets platformCaptureShot recognise the failure and use the
// fallback.
base::Error overlayFailed(const std::string& why) {
  return base::Error::Wrap(errSnipOverlayFailed.Text() + ": " + why, errSnipOverlayFailed);
}

}  // namespace

base::Result<base::Bytes> overlayCapture(const base::Context& ctx, const overlayDeps& deps) {
  auto opened = deps.openScreen ? deps.openScreen() : platform::OpenSystemScreen();
  if (!opened.ok()) return overlayFailed("no display (" + opened.error().Text() + ")");
  platform::Screen& screen = **opened;
  const std::optional<ScreenRect> display = primaryDisplay(screen);
  if (!display) return overlayFailed("no display");
  auto captured = screen.Capture(*display);
  if (!captured.ok()) return overlayFailed("capture: " + captured.error().Text());
  auto shot = std::make_shared<const platform::ScreenImage>(std::move(captured).value());

  toolkit::App* app = deps.app ? deps.app : toolkit::App::Current();
  if (!app) return overlayFailed("no app");

  auto run = std::make_shared<overlayRun>();
  const ScreenRect where = *display;
  // The pointers and the rectangle are captured by value, as this may run after overlayCapture has
  // returned on an ended context.
  app->RunOnMain([run, shot, where, app] {
    try {
      if (!app->HasDisplay()) {
        run->deliver({{}, overlayFailed("not a desktop driver")});
        return;
      }
      auto w = app->NewSplashWindow();
      std::weak_ptr<toolkit::Window> weakW = w;
      auto widget = newSnipOverlay(shot, [run, shot, weakW](const ScreenRect& r, bool ok) {
        // Closed first, so the screen is free while the PNG is encoded.
        if (auto win = weakW.lock()) win->Close();
        if (!ok) {
          run->deliver({{}, errSnipCanceled});
          return;
        }
        auto png = cropPNG(*shot, r);
        if (png.ok())
          run->deliver({std::move(png).value(), {}});
        else
          run->deliver({{}, png.error()});
      });
      run->widget = widget;
      run->window = w;
      openOverlay = w;
      w->SetContent(widget);
      w->GetCanvas().SetOnKeyDown([weak = std::weak_ptr<snipOverlay>(widget)](const toolkit::KeyEvent& e) {
        if (e.name != "Escape") return;
        if (auto o = weak.lock()) o->Cancel();
      });
      // Closed any other way (the window manager, Alt+F4): a cancel, never a lost result.
      w->SetOnClosed([weak = std::weak_ptr<snipOverlay>(widget)] {
        if (auto o = weak.lock()) o->Cancel();
      });
      // Above everything and not iconified when another window takes the focus.
      w->SetKeepAbove(true);
      w->Resize({float(where.w), float(where.h)});
      w->SetFullScreenAt(where.x, where.y);
      w->Show();
      w->RequestFocus();
    } catch (...) {
      // Without a result here the waiting task would sit until its context ended.
      run->deliver({{}, overlayFailed(base::CurrentExceptionText())});
    }
  });

  std::optional<snipResult> got;
  base::Select()
      .Recv(run->results, [&](std::optional<snipResult> r) { got = std::move(r); })
      .Done(ctx, [] {})
      .Wait();
  if (got) {
    if (got->err) return got->err;
    return std::move(got->data);
  }
  // The widget and window belong to the GUI thread, so the clean-up is sent there. Cancel closes
  // the window through the callback; the Close after it covers a widget that is already finished
  // or gone. The outcome delivered this way has no reader.
  app->RunOnMain([run] {
    auto o = run->widget.lock();
    if (o && !o->finished) o->Cancel();
    if (auto w = run->window.lock()) w->Close();
  });
  return errSnipCanceled;
}

void raiseSnipOverlay(toolkit::App* app) {
  if (!app) app = toolkit::App::Current();
  if (!app) return;
  app->RunOnMain([] {
    auto w = openOverlay.lock();
    // Nothing is open while the flow is still starting or the system's tool is in use; a second
    // press then has no effect.
    if (!w || w->Closed()) return;
    w->Show();
    w->RequestFocus();
  });
}

}  // namespace tandril
