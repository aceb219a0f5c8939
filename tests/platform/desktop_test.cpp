// The X11 hotkey port and screen on a private X server.
// GoogleTest before Xlib, whose None macro breaks its templates.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <future>
#include <thread>

#include "../xvfb.h"
#include "platform/hotkey.h"
#include "platform/screen.h"
#include "scoped_env.h"

namespace platform {
namespace {

#define NEED_XVFB() \
  if (!testenv::PrivateXvfb::Use()) GTEST_SKIP() << "Xvfb is not available"

// Another X client on the same server.
struct OtherClient {
  Display* d = XOpenDisplay(nullptr);
  ~OtherClient() {
    if (d) XCloseDisplay(d);
  }
  KeyCode code(KeySym s) const { return XKeysymToKeycode(d, s); }
  void key(KeySym s, bool down) {
    XTestFakeKeyEvent(d, code(s), down ? True : False, CurrentTime);
    XSync(d, False);
  }
};

// Messages read on a thread of their own, as the hotkey thread reads them.
std::future<std::pair<int, HotkeyMsg>> nextMessage(HotkeyPort& port) {
  return std::async(std::launch::async, [&port] {
    HotkeyMsg m;
    int r = port.GetMessageW(m);
    return std::make_pair(r, m);
  });
}

TEST(X11Hotkeys, WithoutADisplayTheErrorSaysSo) {
  for (const char* value : {"", ":4711"}) {
    SCOPED_TRACE(value);
    testenv::ScopedEnv env;
    env.Set("DISPLAY", std::string(value));
    auto port = OpenSystemHotkeys();
    ASSERT_FALSE(port.ok());
    EXPECT_NE(port.error().Text().find("X display"), std::string::npos) << port.error().Text();
    auto screen = OpenSystemScreen();
    ASSERT_FALSE(screen.ok());
    EXPECT_NE(screen.error().Text().find("X display"), std::string::npos) << screen.error().Text();
  }
}

TEST(X11Hotkeys, AKeyHeldByAnotherClientIsRefusedAsAlreadyRegistered) {
  NEED_XVFB();
  OtherClient other;
  ASSERT_NE(other.d, nullptr);
  XGrabKey(other.d, other.code(XK_a), ControlMask | ShiftMask, DefaultRootWindow(other.d), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other.d, False);

  auto port = OpenSystemHotkeys();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  HotkeyStatus st = (*port)->RegisterHotKey(2, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 'A');
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.code, ERROR_HOTKEY_ALREADY_REGISTERED);
  // Another combination of the same key is free.
  EXPECT_TRUE((*port)->RegisterHotKey(2, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'A').ok);
  // An id registers one combination at a time.
  EXPECT_FALSE((*port)->RegisterHotKey(2, MOD_CONTROL | MOD_ALT, 'X').ok);
  EXPECT_TRUE((*port)->UnregisterHotKey(2));
  EXPECT_FALSE((*port)->UnregisterHotKey(2));
}

TEST(X11Hotkeys, PressesArriveOnceWithAnyLockStateAndPostedMessagesWake) {
  NEED_XVFB();
  OtherClient other;
  ASSERT_NE(other.d, nullptr);
  auto opened = OpenSystemHotkeys();
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  HotkeyPort& port = **opened;
  ASSERT_TRUE(port.RegisterHotKey(1, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'C').ok);

  for (bool numLock : {false, true}) {
    SCOPED_TRACE(numLock ? "Num Lock on" : "Num Lock off");
    if (numLock) {
      XkbLockModifiers(other.d, XkbUseCoreKbd, Mod2Mask, Mod2Mask);
      XSync(other.d, False);
    }
    auto got = nextMessage(port);
    other.key(XK_Control_L, true);
    other.key(XK_Alt_L, true);
    other.key(XK_c, true);
    // A held key repeats as presses only; with MOD_NOREPEAT they are not reported.
    other.key(XK_c, true);
    other.key(XK_c, false);
    other.key(XK_Alt_L, false);
    other.key(XK_Control_L, false);
    auto [r, m] = got.get();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(m.message, WM_HOTKEY);
    EXPECT_EQ(m.wparam, 1u);
    // The next message is the posted one: the repeat was dropped.
    auto next = nextMessage(port);
    ASSERT_TRUE(port.PostThreadMessageW(port.ThreadID(), WM_APP + 7, 0, 0));
    auto [r2, m2] = next.get();
    EXPECT_EQ(r2, 1);
    EXPECT_EQ(m2.message, WM_APP + 7);
  }
  XkbLockModifiers(other.d, XkbUseCoreKbd, Mod2Mask, 0);
  XSync(other.d, False);

  EXPECT_FALSE(port.PostThreadMessageW(port.ThreadID() + 1, WM_APP, 0, 0));
  auto quit = nextMessage(port);
  ASSERT_TRUE(port.PostThreadMessageW(port.ThreadID(), WM_QUIT, 0, 0));
  EXPECT_EQ(quit.get().first, 0);
}

TEST(X11Screen, TheRootWindowIsOneDisplayAndCapturesAsRGBA) {
  NEED_XVFB();
  OtherClient other;
  ASSERT_NE(other.d, nullptr);
  // A known picture on the root window: red and green from the position, blue fixed.
  Display* d = other.d;
  const int scr = DefaultScreen(d);
  const int W = 64, H = 48;
  Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), W, H, unsigned(DefaultDepth(d, scr)));
  GC gc = XCreateGC(d, pm, 0, nullptr);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      XSetForeground(d, gc, (unsigned long)((x * 4) << 16 | (y * 5) << 8 | 0x33));
      XDrawPoint(d, pm, gc, x, y);
    }
  XSetWindowBackgroundPixmap(d, DefaultRootWindow(d), pm);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);

  auto opened = OpenSystemScreen();
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  Screen& s = **opened;
  ASSERT_EQ(s.NumActiveDisplays(), 1);
  EXPECT_EQ(s.DisplayBounds(0), (ScreenRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(s.DisplayBounds(1).Empty());

  // The background tiles: desktop (70, 50) is picture (6, 2).
  auto img = s.Capture({70, 50, 10, 5});
  ASSERT_TRUE(img.ok()) << img.error().Text();
  EXPECT_EQ(img->bounds, (ScreenRect{70, 50, 10, 5}));
  ASSERT_EQ(img->pix.size(), 10u * 5 * 4);
  const uint8_t* p = &img->pix[0];
  EXPECT_EQ(int(p[0]), 6 * 4);
  EXPECT_EQ(int(p[1]), 2 * 5);
  EXPECT_EQ(int(p[2]), 0x33);
  EXPECT_EQ(int(p[3]), 255);
  const uint8_t* q = &img->pix[(size_t(4) * 10 + 9) * 4];  // (79, 54) is picture (15, 6)
  EXPECT_EQ(int(q[0]), 15 * 4);
  EXPECT_EQ(int(q[1]), 6 * 5);

  // Clipped to the screen; nothing of it on the screen is an error.
  auto edge = s.Capture({1910, 1070, 50, 50});
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->bounds, (ScreenRect{1910, 1070, 10, 10}));
  EXPECT_FALSE(s.Capture({3000, 0, 10, 10}).ok());

  XSetWindowBackground(d, DefaultRootWindow(d), BlackPixel(d, scr));
  XClearWindow(d, DefaultRootWindow(d));
  XFreeGC(d, gc);
  XFreePixmap(d, pm);
  XSync(d, False);
}

}  // namespace
}  // namespace platform

#undef NEED_XVFB
