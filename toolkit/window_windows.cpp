// The Win32 side of a GLFW window: its owner and its staying above.
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace toolkit {

// There is no X11 window on Windows.
unsigned long nativeWindowID(GLFWwindow* w);
unsigned long nativeWindowID(GLFWwindow*) { return 0; }

// An owned window stays above its owner and goes with it when it is minimized.
void setNativeOwner(GLFWwindow* w, GLFWwindow* owner);
void setNativeOwner(GLFWwindow* w, GLFWwindow* owner) {
  HWND h = w ? glfwGetWin32Window(w) : nullptr, o = owner ? glfwGetWin32Window(owner) : nullptr;
  if (!h || !o) return;
  SetWindowLongPtrW(h, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(o));
}

void setNativeAbove(GLFWwindow* w);
void setNativeAbove(GLFWwindow* w) {
  HWND h = w ? glfwGetWin32Window(w) : nullptr;
  if (!h) return;
  SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

}  // namespace toolkit
