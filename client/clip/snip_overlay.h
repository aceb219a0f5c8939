#pragma once
// The selection overlay: the primary display frozen in a picture, shown full screen under
// a dimming mask, where the user drags a rectangle (with its size in physical pixels) and
// gets that part of the picture as PNG.
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/screen.h"
#include "toolkit/objects.h"
#include "toolkit/widget.h"

namespace toolkit {
class App;
}

namespace tandril {

// The first display whose bounds start at (0, 0), else display 0 when it is not empty.
std::optional<platform::ScreenRect> primaryDisplay(platform::Screen& screen);

// The selection (toolkit units of a W × H widget) in the capture's physical pixels,
// clipped to the capture.
platform::ScreenRect snipPhysRect(const platform::ScreenRect& capture, toolkit::Position min, toolkit::Position max,
                                  float W, float H);
// Under 4 pixels wide or high.
bool snipTooSmall(const platform::ScreenRect& r);
// The rectangle (desktop pixels) of the capture as PNG.
base::Result<base::Bytes> cropPNG(const platform::ScreenImage& capture, const platform::ScreenRect& r);

class snipOverlay : public toolkit::Widget,
                    public toolkit::Tappable,
                    public toolkit::SecondaryTappable,
                    public toolkit::Draggable {
 public:
  // Told once: the physical rectangle and whether it is a selection.
  using doneFn = std::function<void(const platform::ScreenRect& r, bool ok)>;
  snipOverlay(std::shared_ptr<const platform::ScreenImage> shot, doneFn done);

  std::shared_ptr<const platform::ScreenImage> shot;
  doneFn done;
  toolkit::Position start, cur;
  bool dragging = false;
  bool finished = false;
  std::shared_ptr<toolkit::Image> bg;
  std::array<std::shared_ptr<toolkit::Rectangle>, 4> masks;  // top, bottom, left, right
  std::shared_ptr<toolkit::Rectangle> border;
  std::shared_ptr<toolkit::Text> label;
  std::shared_ptr<toolkit::Rectangle> labelBg;
  toolkit::Size lastSize;

  void Cancel();
  void finish(const platform::ScreenRect& r, bool ok);
  // The dragged rectangle in toolkit units: (minimum, maximum).
  std::pair<toolkit::Position, toolkit::Position> selection() const;

  void Tapped(const toolkit::PointEvent& e) override;
  void TappedSecondary(const toolkit::PointEvent& e) override;
  void Dragged(const toolkit::DragEvent& e) override;
  void DragEnd() override;
  std::unique_ptr<toolkit::WidgetRenderer> CreateRenderer() override;
};

std::shared_ptr<snipOverlay> newSnipOverlay(std::shared_ptr<const platform::ScreenImage> shot,
                                            snipOverlay::doneFn done);

struct overlayDeps {
  // Unset ones take the desktop's screen and the current application.
  std::function<base::Result<std::unique_ptr<platform::Screen>>()> openScreen;
  toolkit::App* app = nullptr;
};

// Captures the primary display and runs the overlay on the GUI thread until a selection,
// a cancel (errSnipCanceled) or the context's end (errSnipCanceled, the window closed).
// Failures to start are errors wrapping errSnipOverlayFailed.
base::Result<base::Bytes> overlayCapture(const base::Context& ctx, const overlayDeps& deps = {});

// Brings the overlay that is open back to the front with the keyboard focus (a second press
// of the hotkey); any thread. Nothing happens while none is open.
void raiseSnipOverlay(toolkit::App* app = nullptr);

}  // namespace tandril
