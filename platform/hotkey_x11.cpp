// Hotkeys on X11: passive grabs of the root window on a connection of our own.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/hotkey.h"

namespace platform {

namespace {

std::atomic<uint32_t> nextThreadID{1};

// The keysym of a virtual key; 0 for keys we do not map.
KeySym keysymOf(uint32_t vk) {
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= VK_F1 && vk <= VK_F12) return XK_F1 + (vk - VK_F1);
  switch (vk) {
    case VK_SHIFT: return XK_Shift_L;
    case VK_CONTROL: return XK_Control_L;
    case VK_MENU: return XK_Alt_L;
    case VK_LWIN: return XK_Super_L;
    default: return 0;
  }
}

bool isModifier(uint32_t vk) { return vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_LWIN; }

constexpr unsigned kModMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned xModsOf(uint32_t mods) {
  unsigned m = 0;
  if (mods & MOD_SHIFT) m |= ShiftMask;
  if (mods & MOD_CONTROL) m |= ControlMask;
  if (mods & MOD_ALT) m |= Mod1Mask;
  if (mods & MOD_WIN) m |= Mod4Mask;
  return m;
}

class X11HotkeyPort : public HotkeyPort {
 public:
  X11HotkeyPort(Display* d, int wake) : d_(d), c_(XGetXCBConnection(d)), root_(DefaultRootWindow(d)), wake_(wake) {
    Bool supported = False;
    // Held keys then repeat as presses only, so a repeat is told from a new press.
    XkbSetDetectableAutoRepeat(d_, True, &supported);
    int ev = 0, err = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(d_, &ev, &err, &major, &minor);
    numLock_ = numLockMask();
  }

  ~X11HotkeyPort() override {
    for (auto& [id, r] : regs_) ungrab(r.code, r.mods);
    XCloseDisplay(d_);
    close(wake_);
  }

  uint32_t ThreadID() const override { return tid_; }

  HotkeyStatus RegisterHotKey(int id, uint32_t modifiers, uint32_t vk) override {
    if (regs_.count(id)) return {false, ERROR_HOTKEY_ALREADY_REGISTERED, "Hot key is already registered."};
    const KeySym sym = isModifier(vk) ? 0 : keysymOf(vk);
    const KeyCode code = sym ? XKeysymToKeycode(d_, sym) : 0;
    if (code == 0) return {false, 87, "The parameter is incorrect."};
    const unsigned mods = xModsOf(modifiers);
    XFlush(d_);
    std::vector<unsigned> done;
    for (unsigned v : lockVariants()) {
      xcb_void_cookie_t ck = xcb_grab_key_checked(c_, 0, root_, uint16_t(mods | v), code, XCB_GRAB_MODE_ASYNC,
                                                  XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* e = xcb_request_check(c_, ck)) {
        const int xerr = e->error_code;
        std::free(e);
        for (unsigned u : done) xcb_ungrab_key(c_, code, root_, uint16_t(mods | u));
        xcb_flush(c_);
        if (xerr == BadAccess) return {false, ERROR_HOTKEY_ALREADY_REGISTERED, "Hot key is already registered."};
        return {false, xerr, base::Sprintf("X error %d", xerr)};
      }
      done.push_back(v);
    }
    regs_[id] = Reg{code, mods, (modifiers & MOD_NOREPEAT) != 0, false};
    return {true, 0, {}};
  }

  bool UnregisterHotKey(int id) override {
    auto it = regs_.find(id);
    if (it == regs_.end()) return false;
    ungrab(it->second.code, it->second.mods);
    regs_.erase(it);
    return true;
  }

  int GetMessageW(HotkeyMsg& out) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!posted_.empty()) {
          out = posted_.front();
          posted_.pop_front();
          return out.message == WM_QUIT ? 0 : 1;
        }
      }
      if (!ready_.empty()) {
        out = ready_.front();
        ready_.pop_front();
        return 1;
      }
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      if (!ready_.empty()) continue;
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)!read(wake_, &n, sizeof n);
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    }
  }

  bool PostThreadMessageW(uint32_t threadID, uint32_t message, uint64_t wparam, int64_t lparam) override {
    if (threadID != tid_) return false;
    {
      std::lock_guard<std::mutex> l(mu_);
      posted_.push_back({message, wparam, lparam});
    }
    const uint64_t one = 1;
    return write(wake_, &one, sizeof one) == sizeof one;
  }

  uint32_t SendInput(std::span<const KeyInput> inputs) override {
    if (!xtest_) return 0;
    // The press of our own hotkey holds the keyboard grabbed until its key goes up:
    // injected keys would come back to us instead of reaching the focused program.
    XUngrabKeyboard(d_, CurrentTime);
    for (auto& [id, r] : regs_) r.down = false;
    // The user's finger may still hold the hotkey's key: the server drops the press of a
    // key that is already down, so such a key goes up first.
    char down[32] = {};
    XQueryKeymap(d_, down);
    auto isDown = [&down](KeyCode c) { return (down[c / 8] >> (c % 8)) & 1; };
    uint32_t n = 0;
    for (const KeyInput& in : inputs) {
      const KeySym sym = keysymOf(in.wVk);
      const KeyCode code = sym ? XKeysymToKeycode(d_, sym) : 0;
      if (code == 0) break;
      const bool press = !(in.dwFlags & KEYEVENTF_KEYUP);
      if (press && isDown(code) && !isModifier(in.wVk)) XTestFakeKeyEvent(d_, code, False, CurrentTime);
      XTestFakeKeyEvent(d_, code, press ? True : False, CurrentTime);
      down[code / 8] = char(press ? down[code / 8] | (1 << (code % 8)) : down[code / 8] & ~(1 << (code % 8)));
      n++;
    }
    XFlush(d_);
    return n;
  }

 private:
  struct Reg {
    KeyCode code;
    unsigned mods;
    bool noRepeat;
    bool down;
  };

  // Grabs must also match with Caps Lock and Num Lock on.
  std::vector<unsigned> lockVariants() const {
    std::vector<unsigned> v{0, LockMask};
    if (numLock_) {
      v.push_back(numLock_);
      v.push_back(numLock_ | LockMask);
    }
    return v;
  }

  void ungrab(KeyCode code, unsigned mods) {
    for (unsigned v : lockVariants()) XUngrabKey(d_, code, mods | v, root_);
    XFlush(d_);
  }

  unsigned numLockMask() {
    unsigned mask = 0;
    const KeyCode nl = XKeysymToKeycode(d_, XK_Num_Lock);
    XModifierKeymap* mm = XGetModifierMapping(d_);
    if (!mm) return 0;
    for (int m = 0; m < 8 && nl; m++)
      for (int k = 0; k < mm->max_keypermod; k++)
        if (mm->modifiermap[m * mm->max_keypermod + k] == nl) mask = 1u << m;
    XFreeModifiermap(mm);
    return mask;
  }

  void handle(const XEvent& ev) {
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    const XKeyEvent& k = ev.xkey;
    for (auto& [id, r] : regs_) {
      if (r.code != k.keycode) continue;
      if (ev.type == KeyRelease) {
        r.down = false;
        continue;
      }
      if ((k.state & kModMask) != r.mods) continue;
      const bool repeat = r.down;
      r.down = true;
      if (repeat && r.noRepeat) continue;
      ready_.push_back({WM_HOTKEY, uint64_t(id), 0});
    }
  }

  Display* d_;
  xcb_connection_t* c_;
  ::Window root_;
  int wake_;
  const uint32_t tid_ = nextThreadID.fetch_add(1);
  bool xtest_ = false;
  unsigned numLock_ = 0;
  std::map<int, Reg> regs_;     // port thread only
  std::deque<HotkeyMsg> ready_;  // hotkey messages read from the server; port thread only
  std::mutex mu_;                // guards posted_
  std::deque<HotkeyMsg> posted_;
};

}  // namespace

base::Result<std::unique_ptr<HotkeyPort>> OpenSystemHotkeys() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return base::Error("global hotkeys: no X display (DISPLAY is not set)");
  Display* d = XOpenDisplay(name);
  if (!d) return base::Error(base::Sprintf("global hotkeys: cannot open X display %s", name));
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    XCloseDisplay(d);
    return base::Error(base::Sprintf("global hotkeys: eventfd: %s", std::strerror(errno)));
  }
  return std::unique_ptr<HotkeyPort>(new X11HotkeyPort(d, wake));
}

}  // namespace platform
