/*
 * Runs one top-level window: GLFW events go in, a Cairo image shown through an OpenGL texture
 * comes out. The static callbacks find their Window through GLFW's user pointer, turn positions
 * and keys into canvas terms and hand them to the canvas, whose dirty signal wakes the app;
 * PaintIfDirty then draws and uploads the image. The native window is made by the first Show that
 * finds a display, so setters called earlier store their wish and Create or Show applies it. A
 * null handle_ means offscreen, and the code that touches GLFW tests for it. Close marks the
 * window closed at once, while Destroy may have to wait until no callback is running.
 */
#include "toolkit/window.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cmath>
#include <cstdio>

#include "toolkit/app.h"
#include "toolkit/entry.h"
#include "toolkit/paint.h"

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif

namespace toolkit {

// The native side of a GLFW window (window_x11.cpp, window_windows.cpp).
unsigned long nativeWindowID(GLFWwindow* w);
void setNativeAbove(GLFWwindow* w);
void setNativeOwner(GLFWwindow* w, GLFWwindow* owner);
// Where an input method composes and lists its candidates: at the focused entry (window
// pixels, top-left origin).
void placeNativeInput(GLFWwindow* w, int x, int y, int width, int height);

namespace {

// The ranges rely on GLFW numbering letters, digits and function keys in sequence: GLFW_KEY_F1 +
// 11 gives "F12". Keypad digits get the same names as the top row, while the two Enter keys stay
// distinct. A key without a name gives "", which KeyCb drops.
std::string KeyName(int key) {
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) return std::string(1, char('A' + (key - GLFW_KEY_A)));
  if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) return std::string(1, char('0' + (key - GLFW_KEY_0)));
  // Appended, not "F" + std::to_string(n): GCC 12 at -O3 wrongly sees a copy of over
  // PTRDIFF_MAX bytes in that concatenation (-Wstringop-overflow).
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F25) return std::string("F").append(std::to_string(key - GLFW_KEY_F1 + 1));
  if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9) return std::string(1, char('0' + (key - GLFW_KEY_KP_0)));
  switch (key) {
    case GLFW_KEY_ESCAPE: return "Escape";
    case GLFW_KEY_ENTER: return "Return";
    case GLFW_KEY_KP_ENTER: return "KP_Enter";
    case GLFW_KEY_TAB: return "Tab";
    case GLFW_KEY_BACKSPACE: return "BackSpace";
    case GLFW_KEY_DELETE: return "Delete";
    case GLFW_KEY_INSERT: return "Insert";
    case GLFW_KEY_HOME: return "Home";
    case GLFW_KEY_END: return "End";
    case GLFW_KEY_PAGE_UP: return "PageUp";
    case GLFW_KEY_PAGE_DOWN: return "PageDown";
    case GLFW_KEY_LEFT: return "Left";
    case GLFW_KEY_RIGHT: return "Right";
    case GLFW_KEY_UP: return "Up";
    case GLFW_KEY_DOWN: return "Down";
    case GLFW_KEY_SPACE: return "Space";
    case GLFW_KEY_LEFT_SHIFT: return "LeftShift";
    case GLFW_KEY_RIGHT_SHIFT: return "RightShift";
    case GLFW_KEY_LEFT_CONTROL: return "LeftControl";
    case GLFW_KEY_RIGHT_CONTROL: return "RightControl";
    case GLFW_KEY_LEFT_ALT: return "LeftAlt";
    case GLFW_KEY_RIGHT_ALT: return "RightAlt";
    case GLFW_KEY_LEFT_SUPER: return "LeftSuper";
    case GLFW_KEY_RIGHT_SUPER: return "RightSuper";
    case GLFW_KEY_MENU: return "Menu";
    case GLFW_KEY_MINUS: return "-";
    case GLFW_KEY_EQUAL: return "=";
    case GLFW_KEY_LEFT_BRACKET: return "[";
    case GLFW_KEY_RIGHT_BRACKET: return "]";
    case GLFW_KEY_BACKSLASH: return "\\";
    case GLFW_KEY_SEMICOLON: return ";";
    case GLFW_KEY_APOSTROPHE: return "'";
    case GLFW_KEY_GRAVE_ACCENT: return "`";
    case GLFW_KEY_COMMA: return ",";
    case GLFW_KEY_PERIOD: return ".";
    case GLFW_KEY_SLASH: return "/";
    default: return "";
  }
}

// Translates bit by bit, so GLFW's lock-key bits (Caps Lock, Num Lock) do not reach the canvas.
uint32_t Mods(int m) {
  uint32_t out = 0;
  if (m & GLFW_MOD_SHIFT) out |= kModShift;
  if (m & GLFW_MOD_CONTROL) out |= kModControl;
  if (m & GLFW_MOD_ALT) out |= kModAlt;
  if (m & GLFW_MOD_SUPER) out |= kModSuper;
  return out;
}

// Buttons other than right and middle, extra side buttons included, count as primary.
MouseButton MouseButtonOf(int b) {
  if (b == GLFW_MOUSE_BUTTON_RIGHT) return MouseButton::kSecondary;
  if (b == GLFW_MOUSE_BUTTON_MIDDLE) return MouseButton::kTertiary;
  return MouseButton::kPrimary;
}

// The two cursors are made on the first call, so GLFW must be initialised by then, and are shared
// by the windows. Null makes glfwSetCursor go back to the default arrow.
GLFWcursor* CursorFor(CursorShape s) {
  static GLFWcursor* hand = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
  static GLFWcursor* ibeam = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
  switch (s) {
    case CursorShape::kPointer: return hand;
    case CursorShape::kText: return ibeam;
    default: return nullptr;
  }
}

Window* Of(GLFWwindow* w) { return static_cast<Window*>(glfwGetWindowUserPointer(w)); }

// GLFW forbids destroying a window from inside a callback: a window closed there keeps its
// screen window until the loop runs again.
thread_local int callback_depth = 0;
// A counter and not a flag, because a GLFW call made inside one callback can set off another;
// Close destroys the screen window only at depth 0.
struct InCallback {
  InCallback() { callback_depth++; }
  ~InCallback() { callback_depth--; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

}  // namespace

// GLFW takes plain function pointers, so these are static; being a friend of Window, the struct
// can pass them on to its private state.
struct WindowCallbacks {
  // The window an event is for, or null once it is closed (its events still arrive until
  // its screen window goes).
  static Window* Live(GLFWwindow* w) {
    Window* self = Of(w);
    return self && !self->closed_ ? self : nullptr;
  }
  // Screen coordinates to canvas units.
  static Position ToCanvas(Window* self, double x, double y) {
    // GLFW reports the cursor in window coordinates, which may differ from framebuffer pixels.
    // With window and framebuffer both 800 wide and scale 2, k is 0.5 and x = 100 becomes 50; with
    // a 1600 framebuffer k is 1. A zero width counts as ratio 1, which avoids dividing by zero.
    int ww = 0, wh = 0, fw = 0, fh = 0;
    glfwGetWindowSize(self->handle_, &ww, &wh);
    glfwGetFramebufferSize(self->handle_, &fw, &fh);
    double k = (ww > 0 ? double(fw) / ww : 1.0) / self->canvas_.Scale();
    return {float(x * k), float(y * k)};
  }
  // last_cursor_ starts at -1, so the first real shape is set; after that GLFW is called only when
  // the shape changes.
  static void UpdateCursor(Window* self) {
    int shape = int(self->canvas_.Cursor());
    if (shape == self->last_cursor_) return;
    self->last_cursor_ = shape;
    glfwSetCursor(self->handle_, CursorFor(self->canvas_.Cursor()));
  }
  static void CursorPos(GLFWwindow* w, double x, double y) {
    InCallback in;
    Window* self = Live(w);
    if (!self) return;
    // Remembered because GLFW's button, scroll and drop callbacks carry no position; those
    // handlers use this one.
    self->cursor_ = ToCanvas(self, x, y);
    self->canvas_.MouseMoved(self->cursor_);
    // A handler may have closed the window during the call above, so closed_ is tested again.
    if (!self->closed_) UpdateCursor(self);
  }
  static void CursorEnter(GLFWwindow* w, int entered) {
    InCallback in;
    Window* self = Live(w);
    if (self && !entered) self->canvas_.MouseLeft();
  }
  static void MouseButtonCb(GLFWwindow* w, int button, int action, int mods) {
    InCallback in;
    Window* self = Live(w);
    if (!self) return;
    if (action == GLFW_PRESS)
      self->canvas_.MouseDown(self->cursor_, MouseButtonOf(button), Mods(mods));
    else
      self->canvas_.MouseUp(self->cursor_, MouseButtonOf(button), Mods(mods));
    if (!self->closed_) UpdateCursor(self);
  }
  static void ScrollCb(GLFWwindow* w, double dx, double dy) {
    InCallback in;
    Window* self = Live(w);
    if (!self) return;
    constexpr float kStep = 40;  // canvas units per wheel notch
    self->canvas_.Scroll(self->cursor_, float(dx) * kStep, float(dy) * kStep);
  }
  static void KeyCb(GLFWwindow* w, int key, int, int action, int mods) {
    InCallback in;
    Window* self = Live(w);
    if (!self) return;
    KeyEvent e{KeyName(key), Mods(mods)};
    // Keys without a name are not reported as key events; text they produce can still arrive
    // through CharCb.
    if (e.name.empty()) return;
    // Auto-repeat takes the other branch, so a held key gives repeated KeyDown calls and one
    // KeyUp.
    if (action == GLFW_RELEASE)
      self->canvas_.KeyUp(e);
    else
      self->canvas_.KeyDown(e);
  }
  // Typed text comes from here and not from KeyCb: GLFW applies the keyboard layout to characters,
  // whereas its key codes follow the US layout.
  static void CharCb(GLFWwindow* w, unsigned int cp) {
    InCallback in;
    if (Window* self = Live(w)) self->canvas_.TypeRune(char32_t(cp));
  }
  static void DropCb(GLFWwindow* w, int n, const char** paths) {
    InCallback in;
    Window* self = Live(w);
    if (!self) return;
    std::vector<std::string> list;
    // Copied into strings, since GLFW's path array is valid only until the callback returns.
    for (int i = 0; i < n; i++) list.emplace_back(paths[i]);
    self->InjectDrop(self->cursor_, list);
  }
  static void CloseCb(GLFWwindow* w) {
    InCallback in;
    // GLFW has already set its close flag; it is cleared because the intercept may keep the window
    // open.
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    if (Window* self = Live(w)) self->InjectCloseRequest();
  }
  static void FramebufferCb(GLFWwindow* w, int, int) {
    InCallback in;
    if (Window* self = Live(w)) self->ApplySize();
  }
  static void ScaleCb(GLFWwindow* w, float, float) {
    InCallback in;
    if (Window* self = Live(w)) self->ApplySize();
  }
  static void RefreshCb(GLFWwindow* w) {
    InCallback in;
    // Only marks the canvas; drawing is left to PaintIfDirty.
    if (Window* self = Live(w)) self->canvas_.MarkDirty();
  }
};

// No screen window exists yet: the canvas starts at 320 by 240 units and can be laid out before
// Show.
Window::Window(App* app, std::string title) : title_(std::move(title)) {
  if (app) app_ = app->Handle();
  canvas_.Resize({320, 240});
  canvas_.SetOnDirty([this] {
    if (App* a = GetApp()) a->Wake();
  });
}

// The handle is a shared pointer holding the App's address, so once it expires this gives null and
// not a stale pointer.
App* Window::GetApp() const {
  auto p = app_.lock();
  return p ? *p : nullptr;
}

// Releases the native resources without going through Close, so on_closed_ does not run and the
// app is not told.
Window::~Window() { Destroy(); }

void Window::SetTitle(std::string title) {
  title_ = std::move(title);
  if (handle_) glfwSetWindowTitle(handle_, title_.c_str());
}

// Canvas units times scale give the native size: 320 by 240 at scale 1.5 asks for 480 by 360.
void Window::Resize(Size s) {
  canvas_.Resize(s);
  if (handle_) {
    float k = canvas_.Scale();
    glfwSetWindowSize(handle_, int(std::lround(s.w * k)), int(std::lround(s.h * k)));
  }
}

void Window::SetContent(ObjectPtr o) { canvas_.SetContent(std::move(o)); }

// Does nothing when a screen window exists, the window is closed, or there is no app or display;
// in the last cases it stays offscreen.
void Window::Create() {
  App* app = GetApp();
  if (handle_ || closed_ || !app || !app->HasDisplay()) return;
  // Created hidden, so Show can set place and owner before the window appears.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHint(GLFW_DECORATED, decorated_ ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, fixed_size_ ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_FLOATING, keep_above_ ? GLFW_TRUE : GLFW_FALSE);
  // A full-screen window stays when another takes the focus (GLFW would iconify it).
  glfwWindowHint(GLFW_AUTO_ICONIFY, GLFW_FALSE);
  // A copy, because ApplySize overwrites the canvas size with one worked out from the framebuffer.
  Size s = canvas_.GetSize();
  // GLFW rejects a zero size, hence at least 1.
  handle_ = glfwCreateWindow(std::max(1, int(s.w)), std::max(1, int(s.h)), title_.c_str(), nullptr, nullptr);
  if (!handle_) {
    std::fprintf(stderr, "toolkit: cannot create window \"%s\"; drawing offscreen\n", title_.c_str());
    return;
  }
  // Must come before the callbacks, which find their Window through this pointer.
  glfwSetWindowUserPointer(handle_, this);
  InstallCallbacks(handle_);
  float xs = 1, ys = 1;
  glfwGetWindowContentScale(handle_, &xs, &ys);
  canvas_.SetScale(xs > 0 ? xs : 1);
  // The scale is known only once the window exists, so the size is set again: 320 by 240 at scale
  // 2 becomes 640 by 480.
  glfwSetWindowSize(handle_, int(std::lround(s.w * canvas_.Scale())), int(std::lround(s.h * canvas_.Scale())));
  canvas_.SetClipboard(
      [this] {
        // GLFW gives null when the clipboard is empty or holds no text; that becomes an empty
        // string. The handle is tested because the canvas keeps these functions after Destroy.
        const char* t = handle_ ? glfwGetClipboardString(handle_) : nullptr;
        return std::string(t ? t : "");
      },
      [this](const std::string& t) {
        if (handle_) glfwSetClipboardString(handle_, t.c_str());
      });
  if (app->Icon()) {
    if (auto pm = Pixmap::FromPNG(app->Icon()->content)) {
      // The window manager gets a 64-pixel copy.
      cairo_surface_t* small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
      cairo_t* cr = cairo_create(small);
      // Each axis is scaled by itself, so the picture fills the square: a 128 by 256 icon uses
      // factors 0.5 and 0.25.
      cairo_scale(cr, 64.0 / pm->Width(), 64.0 / pm->Height());
      cairo_set_source_surface(cr, pm->Surface(), 0, 0);
      cairo_paint(cr);
      cairo_destroy(cr);
      auto icon = Pixmap::Adopt(small);
      RGBAImage img = icon->ToRGBA();
      GLFWimage gi{img.width, img.height, img.pix.data()};
      // GLFW copies the pixels before it returns, so img may be a local.
      glfwSetWindowIcon(handle_, 1, &gi);
    }
  }
  glfwMakeContextCurrent(handle_);
  // Buffer swaps do not wait for the screen refresh. The setting applies to the current context,
  // so it follows the line above.
  glfwSwapInterval(0);
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  // The texture has no mipmaps, which GL's default minifying filter needs to show anything.
  // Nearest also keeps pixels sharp when image and framebuffer match one to one.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  ApplySize();
  // A full-screen wish made before the window existed was only stored; it is carried out here.
  if (full_screen_) SetFullScreen(true);
}

void Window::SetKeepAbove(bool on) {
  keep_above_ = on;
  if (handle_) glfwSetWindowAttrib(handle_, GLFW_FLOATING, on ? GLFW_TRUE : GLFW_FALSE);
}

void Window::SetFixedSize(bool on) {
  fixed_size_ = on;
  if (handle_) glfwSetWindowAttrib(handle_, GLFW_RESIZABLE, on ? GLFW_FALSE : GLFW_TRUE);
}

void Window::SetFullScreenAt(int x, int y) {
  // Set before SetFullScreen, which reads it to choose the monitor.
  full_screen_at_ = true;
  full_screen_x_ = x;
  full_screen_y_ = y;
  SetFullScreen(true);
}

void Window::SetFullScreen(bool on) {
  full_screen_ = on;
  // Forgets the chosen monitor, so a later plain SetFullScreen(true) uses the primary one.
  if (!on) full_screen_at_ = false;
  if (!handle_) return;
  GLFWmonitor* mon = glfwGetPrimaryMonitor();
  if (on && full_screen_at_) {
    int n = 0;
    GLFWmonitor** all = glfwGetMonitors(&n);
    for (int i = 0; i < n; i++) {
      int mx = 0, my = 0;
      glfwGetMonitorPos(all[i], &mx, &my);
      if (mx == full_screen_x_ && my == full_screen_y_) {
        mon = all[i];
        break;
      }
    }
  }
  const GLFWvidmode* mode = mon ? glfwGetVideoMode(mon) : nullptr;
  if (on && mode) {
    // GLFW ignores the position when a monitor is given.
    glfwSetWindowMonitor(handle_, mon, 0, 0, mode->width, mode->height, mode->refreshRate);
  } else if (!on) {
    Size s = canvas_.GetSize();
    float k = canvas_.Scale();
    glfwSetWindowMonitor(handle_, nullptr, 50, 50, int(s.w * k), int(s.h * k), 0);
  }
  ApplySize();
}

void Window::InstallCallbacks(GLFWwindow* w) {
  glfwSetCursorPosCallback(w, WindowCallbacks::CursorPos);
  glfwSetCursorEnterCallback(w, WindowCallbacks::CursorEnter);
  glfwSetMouseButtonCallback(w, WindowCallbacks::MouseButtonCb);
  glfwSetScrollCallback(w, WindowCallbacks::ScrollCb);
  glfwSetKeyCallback(w, WindowCallbacks::KeyCb);
  glfwSetCharCallback(w, WindowCallbacks::CharCb);
  glfwSetDropCallback(w, WindowCallbacks::DropCb);
  glfwSetWindowCloseCallback(w, WindowCallbacks::CloseCb);
  glfwSetFramebufferSizeCallback(w, WindowCallbacks::FramebufferCb);
  glfwSetWindowContentScaleCallback(w, WindowCallbacks::ScaleCb);
  glfwSetWindowRefreshCallback(w, WindowCallbacks::RefreshCb);
}

// Recomputes the canvas from what the screen gave. The scale is set first because the size divides
// by it: a 1600 by 1200 framebuffer at scale 2 gives 800 by 600 units. An empty framebuffer, as
// when minimised, keeps the last size.
void Window::ApplySize() {
  if (!handle_) return;
  float xs = 1, ys = 1;
  glfwGetWindowContentScale(handle_, &xs, &ys);
  if (xs > 0) canvas_.SetScale(xs);
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(handle_, &fw, &fh);
  if (fw > 0 && fh > 0) canvas_.Resize({float(fw) / canvas_.Scale(), float(fh) / canvas_.Scale()});
  canvas_.MarkDirty();
}

void Window::Show() {
  if (closed_) return;
  Create();
  visible_ = true;
  if (handle_) {
    // At most one of the two wishes is pending: CenterOnScreen drops want_pos_ and MoveTo clears
    // want_center_, so the latest request wins.
    if (want_center_) {
      want_center_ = false;
      CenterOnScreen();
    }
    // Mapped again, a window would be placed anew by the window manager.
    if (want_pos_) {
      glfwSetWindowPos(handle_, want_pos_->first, want_pos_->second);
      want_pos_.reset();
    }
    // Tried again here because SetOwner has no effect on the screen while either window lacks a
    // native handle.
    ApplyOwner();
    glfwShowWindow(handle_);
    if (keep_above_) setNativeAbove(handle_);
  }
  canvas_.MarkDirty();
}

void Window::Hide() {
  // Must come before visible_ is cleared: ScreenPos asks GLFW only for a visible window and
  // otherwise returns the stored place.
  if (handle_ && visible_) want_pos_ = ScreenPos();
  visible_ = false;
  if (handle_) glfwHideWindow(handle_);
}

// While hidden or offscreen this is the place waiting for the next Show, empty if none was set.
std::optional<std::pair<int, int>> Window::ScreenPos() const {
  if (!handle_ || !visible_) return want_pos_;
  int x = 0, y = 0;
  glfwGetWindowPos(handle_, &x, &y);
  return std::make_pair(x, y);
}

void Window::MoveTo(int x, int y) {
  want_center_ = false;
  if (handle_ && visible_) {
    glfwSetWindowPos(handle_, x, y);
    return;
  }
  want_pos_ = std::make_pair(x, y);
}

void Window::SetOwner(std::weak_ptr<Window> owner) {
  owner_ = std::move(owner);
  ApplyOwner();
}

void Window::ApplyOwner() {
  auto o = owner_.lock();
  if (handle_ && o && o->handle_) setNativeOwner(handle_, o->handle_);
}

unsigned long Window::X11ID() const { return nativeWindowID(handle_); }

void Window::RequestFocus() {
  if (handle_ && visible_) glfwFocusWindow(handle_);
}

// Without a screen window the wish waits for Show. Otherwise half the spare room goes on each
// side: an 800-wide window on a 1920-wide monitor starts 560 pixels from its left edge.
void Window::CenterOnScreen() {
  want_pos_.reset();
  if (!handle_) {
    want_center_ = true;
    return;
  }
  GLFWmonitor* mon = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = mon ? glfwGetVideoMode(mon) : nullptr;
  if (!mode) return;
  int mx = 0, my = 0, ww = 0, wh = 0;
  glfwGetMonitorPos(mon, &mx, &my);
  glfwGetWindowSize(handle_, &ww, &wh);
  glfwSetWindowPos(handle_, mx + (mode->width - ww) / 2, my + (mode->height - wh) / 2);
}

// With an intercept set, the window stays open unless the intercept itself calls Close.
void Window::InjectCloseRequest() {
  if (closed_) return;
  if (close_intercept_)
    close_intercept_();
  else
    Close();
}

void Window::InjectDrop(Position at, const std::vector<std::string>& paths) {
  if (closed_) return;
  if (on_dropped_ && !paths.empty()) on_dropped_(at, paths);
}

void Window::Close() {
  if (closed_) return;
  // Set before any handler runs, so a Close called from on_closed_ returns at once.
  closed_ = true;
  visible_ = false;
  if (handle_) glfwHideWindow(handle_);
  // Moved to a local so that it runs at most once and is not held by the window afterwards.
  auto fn = std::move(on_closed_);
  on_closed_ = nullptr;
  if (fn) fn();
  // Inside a callback the app destroys the screen window when its loop runs again (or
  // when it goes); without an app, the window's own end does.
  if (callback_depth == 0) Destroy();
  // Comes last: nothing here touches the window after the app has been told.
  if (App* app = GetApp()) app->WindowClosed(this);
}

// Can run more than once, as after Close and again in the destructor, because each resource is
// cleared when freed.
void Window::Destroy() {
  if (handle_) {
    // The texture belongs to this window's own context, which must be current for the delete to
    // reach it.
    glfwMakeContextCurrent(handle_);
    if (texture_) glDeleteTextures(1, &texture_);
    texture_ = 0;
    glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(handle_);
    handle_ = nullptr;
  }
  if (surface_) {
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }
}

// A hidden window is skipped before the canvas is painted; Show marks it dirty again.
void Window::PaintIfDirty() {
  if (!handle_ || !visible_ || !canvas_.Dirty()) return;
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(handle_, &fw, &fh);
  if (fw <= 0 || fh <= 0) return;
  // The image is kept between paints and remade only when the framebuffer size changes.
  if (!surface_ || cairo_image_surface_get_width(surface_) != fw || cairo_image_surface_get_height(surface_) != fh) {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, fw, fh);
  }
  cairo_t* cr = cairo_create(surface_);
  // Lets the canvas draw in its own units while the image is in framebuffer pixels.
  cairo_scale(cr, canvas_.Scale(), canvas_.Scale());
  canvas_.Paint(cr);
  cairo_destroy(cr);
  // Cairo must finish pending drawing before the pixels are read directly below.
  cairo_surface_flush(surface_);
  // Only a focused Entry moves the input method's place; at scale 1.5 an entry at (10, 20) is
  // reported at (15, 30).
  if (auto entry = std::dynamic_pointer_cast<Entry>(canvas_.Focused())) {
    const float k = canvas_.Scale();
    const Position at = entry->AbsolutePos();
    const Size sz = entry->GetSize();
    placeNativeInput(handle_, int(at.x * k), int(at.y * k), int(sz.w * k), int(sz.h * k));
  }

  // Each window has its own context, and another window's may be current.
  glfwMakeContextCurrent(handle_);
  glViewport(0, 0, fw, fh);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // Maps the view to 0..1 with y growing downwards, matching Cairo's top row first, so the image
  // is not upside down.
  glOrtho(0, 1, 1, 0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_BLEND);
  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, texture_);
  // Cairo gives the row length in bytes and GL wants pixels: 1280 bytes are 320 pixels. Without
  // it, padded rows would come out slanted.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, cairo_image_surface_get_stride(surface_) / 4);
  // Cairo's ARGB32 is a native 32-bit word, stored as blue, green, red, alpha on little-endian
  // machines, hence GL_BGRA. The whole image is sent each time, so a changed size needs no
  // separate step.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, fw, fh, 0, GL_BGRA, GL_UNSIGNED_BYTE, cairo_image_surface_get_data(surface_));
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex2f(0, 0);
  glTexCoord2f(1, 0);
  glVertex2f(1, 0);
  glTexCoord2f(1, 1);
  glVertex2f(1, 1);
  glTexCoord2f(0, 1);
  glVertex2f(0, 1);
  glEnd();
  glDisable(GL_TEXTURE_2D);
  glfwSwapBuffers(handle_);
}

}  // namespace toolkit

#undef GL_BGRA
#undef GL_UNPACK_ROW_LENGTH
