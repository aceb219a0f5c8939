#pragma once
// Top-level windows: a GLFW window whose canvas is drawn with Cairo into an image shown
// through an OpenGL texture, repainted only when something changed. Without a screen a
// window keeps working offscreen (layout, input injection, rendering to PNG).
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/canvas.h"

struct GLFWwindow;

namespace toolkit {

class App;

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(App* app, std::string title);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void SetTitle(std::string title);
  const std::string& Title() const { return title_; }
  // Content size in canvas units.
  void Resize(Size s);
  Size GetSize() const { return canvas_.GetSize(); }
  void SetContent(ObjectPtr o);
  const ObjectPtr& Content() const { return canvas_.Content(); }
  Canvas& GetCanvas() { return canvas_; }

  void Show();
  void Hide();
  bool Visible() const { return visible_; }
  void RequestFocus();
  void CenterOnScreen();
  // The window's place on the screen (its top-left corner), while it is on screen; MoveTo
  // puts it there, or there once it is shown. A window hidden and shown again comes back
  // where it was.
  std::optional<std::pair<int, int>> ScreenPos() const;
  void MoveTo(int x, int y);
  // Covers the primary monitor (or leaves full screen).
  void SetFullScreen(bool on);
  // Covers the monitor whose top-left corner is at (x, y) in desktop pixels (the primary
  // monitor when no monitor starts there).
  void SetFullScreenAt(int x, int y);
  bool FullScreen() const { return full_screen_; }
  // A borderless window (set before the first Show).
  void SetDecorated(bool on) { decorated_ = on; }
  // Kept above other windows.
  void SetKeepAbove(bool on);
  // Belongs to owner: the window manager keeps it over the owner and brings it with it.
  void SetOwner(std::weak_ptr<Window> owner);
  // A fixed-size window cannot be resized by the user (Resize still sets its size).
  void SetFixedSize(bool on);
  bool FixedSize() const { return fixed_size_; }

  // The user's close request (title bar) calls the intercept instead of closing.
  void SetCloseIntercept(std::function<void()> fn) { close_intercept_ = std::move(fn); }
  // Runs when the window closes (by the user or by Close).
  void SetOnClosed(std::function<void()> fn) { on_closed_ = std::move(fn); }
  void Close();
  bool Closed() const { return closed_; }

  // Files dropped on the window, as local paths.
  void SetOnDropped(std::function<void(Position, const std::vector<std::string>&)> fn) { on_dropped_ = std::move(fn); }

  // Test seams: the same paths as real input.
  void InjectCloseRequest();
  void InjectDrop(Position at, const std::vector<std::string>& paths);

  // True when a real window exists on the screen (a window closed from inside one of its
  // input callbacks keeps it until the loop runs again).
  bool OnScreen() const { return handle_ != nullptr; }
  // The X11 window id while on an X screen, else 0.
  unsigned long X11ID() const;
  // Internal (GUI thread): repaint when changed.
  void PaintIfDirty();

 private:
  void Create();
  void Destroy();
  void ApplySize();
  static void InstallCallbacks(GLFWwindow* w);
  // The app, or null once it is gone.
  App* GetApp() const;

  std::weak_ptr<App*> app_;
  std::string title_;
  bool keep_above_ = false;
  std::weak_ptr<Window> owner_;
  void ApplyOwner();
  Canvas canvas_;
  GLFWwindow* handle_ = nullptr;
  unsigned int texture_ = 0;
  cairo_surface_t* surface_ = nullptr;
  bool visible_ = false;
  bool closed_ = false;
  bool want_center_ = false;
  std::optional<std::pair<int, int>> want_pos_;
  bool want_focus_ = false;
  bool full_screen_ = false;
  bool full_screen_at_ = false;
  int full_screen_x_ = 0, full_screen_y_ = 0;
  bool decorated_ = true;
  bool fixed_size_ = false;
  Position cursor_;
  int last_cursor_ = -1;
  std::function<void()> close_intercept_, on_closed_;
  std::function<void(Position, const std::vector<std::string>&)> on_dropped_;

  friend struct WindowCallbacks;
  friend class App;
};

}  // namespace toolkit
