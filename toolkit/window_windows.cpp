// The Win32 side of a GLFW window: its owner, its staying above and where an input method
// composes. GLFW passes composed text on as characters but leaves the IME's windows at the
// window's corner: IMM32 puts them at the entry.
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <imm.h>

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

void placeNativeInput(GLFWwindow* w, int x, int y, int width, int height);
void placeNativeInput(GLFWwindow* w, int x, int y, int width, int height) {
  HWND h = w ? glfwGetWin32Window(w) : nullptr;
  if (!h) return;
  HIMC imc = ImmGetContext(h);
  if (!imc) return;
  COMPOSITIONFORM comp{};
  comp.dwStyle = CFS_POINT;
  comp.ptCurrentPos = POINT{x, y};
  ImmSetCompositionWindow(imc, &comp);
  // The candidate list below the entry, never over it.
  CANDIDATEFORM cand{};
  cand.dwIndex = 0;
  cand.dwStyle = CFS_EXCLUDE;
  cand.ptCurrentPos = POINT{x, y + height};
  cand.rcArea = RECT{x, y, x + width, y + height};
  ImmSetCandidateWindow(imc, &cand);
  ImmReleaseContext(h, imc);
}

}  // namespace toolkit
