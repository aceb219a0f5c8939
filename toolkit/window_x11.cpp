// The X11 side of a GLFW window: its id, its owner and its staying above. Kept out of the
// unity batches and away from our headers: Xlib's macros (CursorShape, None, Bool) would
// clash with them.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>

namespace toolkit {

unsigned long nativeWindowID(GLFWwindow* w);

unsigned long nativeWindowID(GLFWwindow* w) { return w ? glfwGetX11Window(w) : 0; }

void setNativeOwner(GLFWwindow* w, GLFWwindow* owner);
void setNativeOwner(GLFWwindow* w, GLFWwindow* owner) {
  Display* d = glfwGetX11Display();
  const ::Window x = nativeWindowID(w), o = nativeWindowID(owner);
  if (!d || !x || !o) return;
  XSetTransientForHint(d, x, o);
  XFlush(d);
}

// Asks the window manager to keep the shown window above others (GLFW does so only for
// windows that are not full screen) and records the state on the window, where a window
// manager that starts later reads it.
void setNativeAbove(GLFWwindow* w);
void setNativeAbove(GLFWwindow* w) {
  Display* d = glfwGetX11Display();
  const ::Window x = nativeWindowID(w);
  if (!d || !x) return;
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False), above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = x;
  ev.xclient.message_type = state;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 1;  // add
  ev.xclient.data.l[1] = long(above);
  ev.xclient.data.l[3] = 1;  // from an application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool has = false;
  if (XGetWindowProperty(d, x, state, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) == Success && data) {
    for (unsigned long i = 0; i < n; i++) has = has || reinterpret_cast<Atom*>(data)[i] == above;
    XFree(data);
  }
  if (!has)
    XChangeProperty(d, x, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<const unsigned char*>(&above), 1);
  XRaiseWindow(d, x);
  XFlush(d);
}

// GLFW's X11 input goes through the X input method, which places its own window.
void placeNativeInput(GLFWwindow* w, int x, int y, int width, int height);
void placeNativeInput(GLFWwindow*, int, int, int, int) {}

}  // namespace toolkit
