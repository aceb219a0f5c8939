/*
 * Acts as the X server and window manager towards windows found by title, over a display
 * connection of its own, and reads back what the server holds about them. Open makes the
 * connection and the object keeps it until it is destroyed. A test first turns a title into a
 * window id with Find, then passes that id to the calls that send events or read properties.
 * Senders only flush their request, so the receiving program must run its event loop before
 * anything happens there.
 */
#include "x_events.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace toolkit::testing {

namespace {
Display* D(void* p) { return static_cast<Display*>(p); }
int IgnoreError(Display*, XErrorEvent*) { return 0; }
}  // namespace

std::unique_ptr<XEvents> XEvents::Open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  std::unique_ptr<XEvents> x(new XEvents());
  x->display_ = d;
  return x;
}

XEvents::~XEvents() { XCloseDisplay(D(display_)); }

unsigned long XEvents::Find(const std::string& title) {
  Display* d = D(display_);
  XSync(d, False);
  // A window can go between the tree query and reading its name.
  auto* previous = XSetErrorHandler(IgnoreError);
  unsigned long found = FindNamed(title);
  // X errors arrive later than the calls that cause them. This sync brings them in while they are
  // still ignored; Xlib's default handler would end the process.
  XSync(d, False);
  XSetErrorHandler(previous);
  return found;
}

bool XEvents::WaitGone(const std::string& title) {
  for (int i = 0; i < 500; i++) {
    if (!Find(title)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

unsigned long XEvents::FindNamed(const std::string& title) {
  Display* d = D(display_);
  ::Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  unsigned long found = 0;
  // Looks only at direct children of the root and takes the first whose name equals the title
  // exactly.
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; i++) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name) {
      if (title == name) found = kids[i];
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return found;
}

void XEvents::Press(unsigned long window, const std::string& keysym) {
  Display* d = D(display_);
  XKeyEvent e{};
  e.type = KeyPress;
  e.display = d;
  e.window = window;
  e.root = DefaultRootWindow(d);
  e.time = ++time_;  // a later time than the last press, or it counts as a repeat
  e.same_screen = True;
  e.keycode = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  XSendEvent(d, window, True, KeyPressMask, reinterpret_cast<XEvent*>(&e));
  XFlush(d);
}

void XEvents::CloseRequest(unsigned long window) {
  Display* d = D(display_);
  XClientMessageEvent e{};
  e.type = ClientMessage;
  e.display = d;
  e.window = window;
  e.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.format = 32;
  e.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window, whatever events
  // it has selected.
  XSendEvent(d, window, False, NoEventMask, reinterpret_cast<XEvent*>(&e));
  XFlush(d);
}

XEvents::SizeLimits XEvents::Limits(unsigned long window) {
  Display* d = D(display_);
  XSync(d, False);
  XSizeHints h{};
  long supplied = 0;
  SizeLimits out;
  if (!XGetWMNormalHints(d, window, &h, &supplied)) return out;
  // A size counts only when its flag is set; otherwise the zeros in out stay.
  if (h.flags & PMinSize) out.min_w = h.min_width, out.min_h = h.min_height;
  if (h.flags & PMaxSize) out.max_w = h.max_width, out.max_h = h.max_height;
  return out;
}

unsigned long XEvents::Owner(unsigned long window) {
  Display* d = D(display_);
  XSync(d, False);
  ::Window owner = 0;
  if (!XGetTransientForHint(d, window, &owner)) return 0;
  return owner;
}

bool XEvents::Shown(unsigned long window) {
  Display* d = D(display_);
  XSync(d, False);
  auto* previous = XSetErrorHandler(IgnoreError);
  XWindowAttributes at{};
  const bool known = XGetWindowAttributes(d, window, &at) != 0;
  XSync(d, False);
  XSetErrorHandler(previous);
  // IsViewable needs the window's ancestors mapped too. A window already gone fails the query and
  // reads as not shown.
  return known && at.map_state == IsViewable;
}

}  // namespace toolkit::testing
