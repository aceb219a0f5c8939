// The global keys on a private X server: a key another client holds, and the copy key's
// keystroke reaching the focused window.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../xvfb.h"
#include "base/clock.h"
#include "client/clip/hotkey.h"
#include "client/engine/engine.h"
// Xlib's macros (Status, None) after every header of ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tandril {
namespace {

#define NEED_XVFB() \
  if (!testenv::PrivateXvfb::Use()) GTEST_SKIP() << "Xvfb is not available"

Hotkey hotkeyOf(const char* text) { return ParseHotkey(text).first; }

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<hotkeyResult> res;
  hotkeyDone done() {
    return [this](const hotkeyResult& r) {
      std::lock_guard<std::mutex> l(mu);
      res = r;
      cv.notify_all();
    };
  }
  std::optional<hotkeyResult> wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return res.has_value(); });
    return res;
  }
};

// A one-way latch.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return open; });
  }
};

// The system port, with its injected keystrokes counted; the first waits for `go`.
struct CountingPort : platform::HotkeyPort {
  std::unique_ptr<platform::HotkeyPort> in;
  std::atomic<int>* sends;
  Latch* entered;
  Latch* go;
  uint32_t ThreadID() const override { return in->ThreadID(); }
  platform::HotkeyStatus RegisterHotKey(int id, uint32_t m, uint32_t vk) override { return in->RegisterHotKey(id, m, vk); }
  bool UnregisterHotKey(int id) override { return in->UnregisterHotKey(id); }
  int GetMessageW(platform::HotkeyMsg& out) override { return in->GetMessageW(out); }
  bool PostThreadMessageW(uint32_t t, uint32_t m, uint64_t w, int64_t l) override {
    return in->PostThreadMessageW(t, m, w, l);
  }
  uint32_t SendInput(std::span<const platform::KeyInput> inputs) override {
    if ((*sends)++ == 0) {
      entered->Open();
      go->Wait();
    }
    return in->SendInput(inputs);
  }
};

// Another X client: a test window with the keyboard focus, and XTest keys.
struct Desk {
  Display* d = XOpenDisplay(nullptr);
  ::Window w = 0;
  ~Desk() {
    if (!d) return;
    if (w) XDestroyWindow(d, w);
    XCloseDisplay(d);
  }
  KeyCode code(KeySym s) const { return XKeysymToKeycode(d, s); }
  void key(KeySym s, bool down) {
    XTestFakeKeyEvent(d, code(s), down ? True : False, CurrentTime);
    XSync(d, False);
  }
  bool focusedWindow() {
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(d, w);
    XEvent ev;
    do XNextEvent(d, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    return true;
  }
  // Key presses the window gets, until the one of `until` (up to 10 s).
  std::vector<XKeyEvent> pressesUntil(KeySym until) {
    std::vector<XKeyEvent> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != KeyPress) continue;
        out.push_back(ev.xkey);
        if (XLookupKeysym(&ev.xkey, 0) == until) return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }
};

TEST(DesktopHotkeys, AKeyHeldByAnotherProgramFallsBackAndSaysSo) {
  NEED_XVFB();
  Desk other;
  ASSERT_NE(other.d, nullptr);
  XGrabKey(other.d, other.code(XK_a), ControlMask | ShiftMask, DefaultRootWindow(other.d), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other.d, False);

  hotkeyHost host(platform::OpenSystemHotkeys);
  Answer a;
  host.Start({hotkeyOf("ctrl+shift+a"), hotkeyOf("ctrl+shift+c")}, a.done(), {});
  auto res = a.wait();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->OK[hotkeySlotShot]);
  EXPECT_EQ(res->Got[hotkeySlotShot].String(), "ctrl+alt+x");
  EXPECT_TRUE(res->Switched(hotkeySlotShot));
  EXPECT_TRUE(res->OK[hotkeySlotCopy]);
  EXPECT_FALSE(res->Switched(hotkeySlotCopy));

  // Once the other program lets go, asking again without fallbacks gets the wanted key.
  XUngrabKey(other.d, other.code(XK_a), ControlMask | ShiftMask, DefaultRootWindow(other.d));
  XSync(other.d, False);
  Answer again;
  host.Apply({hotkeyOf("ctrl+shift+a"), hotkeyOf("ctrl+shift+c")}, false, again.done());
  res = again.wait();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->OK[0] && res->OK[1]);
  EXPECT_FALSE(res->Switched(hotkeySlotShot));
}

TEST(DesktopHotkeys, TheCopyKeyOpensTheGateAndTheFocusedWindowGetsCtrlCOnce) {
  NEED_XVFB();
  // The user lets go of C before the keystroke goes out, or (as the hotkey fires on the
  // press) still holds all three keys down while it does.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "C still held" : "C released");
    Desk desk;
    ASSERT_NE(desk.d, nullptr);
    ASSERT_TRUE(desk.focusedWindow());
    auto engine = NewEngine();
    base::FakeClock clock;
    std::atomic<int> sends{0};
    Latch entered, go;
    hotkeyHost host(
        [&]() -> base::Result<std::unique_ptr<platform::HotkeyPort>> {
          auto p = platform::OpenSystemHotkeys();
          if (!p.ok()) return p.error();
          auto c = std::make_unique<CountingPort>();
          c->in = std::move(p).value();
          c->sends = &sends;
          c->entered = &entered;
          c->go = &go;
          return std::unique_ptr<platform::HotkeyPort>(std::move(c));
        },
        clock);
    Answer a;
    host.Start({hotkeyOf("ctrl+shift+a"), hotkeyOf("ctrl+shift+c")}, a.done(), engineHotkeyActions(engine));
    auto res = a.wait();
    ASSERT_TRUE(res && res->OK[hotkeySlotCopy]);
    ASSERT_FALSE(engine->manualGateOpen());

    // The user holds Ctrl+Shift and presses C. (The user's keys and ours come from the same
    // test device here.)
    desk.key(XK_Control_L, true);
    desk.key(XK_Shift_L, true);
    desk.key(XK_c, true);
    ASSERT_TRUE(entered.Wait());
    EXPECT_TRUE(engine->manualGateOpen());
    if (!held) desk.key(XK_c, false);
    go.Open();
    std::vector<XKeyEvent> presses = desk.pressesUntil(XK_c);
    ASSERT_TRUE(clock.BlockUntil(1));  // the pause after the keystroke
    if (held) desk.key(XK_c, false);
    desk.key(XK_Shift_L, false);
    desk.key(XK_Control_L, false);
    clock.Advance(std::chrono::milliseconds(50));
    // Everything sent before the marker has reached the window.
    desk.key(XK_z, true);
    desk.key(XK_z, false);
    for (const XKeyEvent& e : desk.pressesUntil(XK_z)) presses.push_back(e);

    int cs = 0;
    for (XKeyEvent& e : presses) {
      if (XLookupKeysym(&e, 0) != XK_c) continue;
      cs++;
      EXPECT_TRUE(e.state & ControlMask);
      EXPECT_FALSE(e.state & ShiftMask);
    }
    EXPECT_EQ(cs, 1);
    EXPECT_EQ(sends, 1);
  }
}

}  // namespace
}  // namespace tandril

#undef NEED_XVFB
