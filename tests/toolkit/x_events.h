#pragma once
// Sends X events to our own top-level windows, found by title, as the X server would deliver
// them: the real input path of a window, callbacks included.
#include <memory>
#include <string>

namespace toolkit::testing {

class XEvents {
 public:
  // Null when there is no X display.
  static std::unique_ptr<XEvents> Open();
  ~XEvents();
  // The top-level window with this title, or 0.
  unsigned long Find(const std::string& title);
  // Waits (up to 5 s) until no top-level window has this title: the server takes a
  // destroy request from another connection in its own time.
  bool WaitGone(const std::string& title);
  // A key press of the key with this keysym name ("a", "Return", "KP_Enter").
  void Press(unsigned long window, const std::string& keysym);
  // The window manager's close request.
  void CloseRequest(unsigned long window);
  // The size limits the window asks of the window manager (WM_NORMAL_HINTS); a limit that is
  // not set reads as 0.
  struct SizeLimits {
    int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  };
  SizeLimits Limits(unsigned long window);
  // The window this one belongs to (WM_TRANSIENT_FOR), or 0.
  unsigned long Owner(unsigned long window);
  // True while the window is mapped and viewable: shown on the screen.
  bool Shown(unsigned long window);

 private:
  XEvents() = default;
  unsigned long FindNamed(const std::string& title);
  void* display_ = nullptr;
  unsigned long time_ = 1000;
};

}  // namespace toolkit::testing
