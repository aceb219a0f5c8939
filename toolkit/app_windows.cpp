// The Win32 side of the application: opening with the shell, and the process's DPI
// awareness, which must be set before the first window.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "base/error.h"
#include "base/utf.h"
#include "platform/win32_error.h"

namespace toolkit {

base::Error shellOpen(const std::string& url);
base::Error shellOpen(const std::string& url) {
  std::wstring target = base::ToWide(url);
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return base::Errorf("cannot open " + url + ": " + platform::Win32ErrorText(GetLastError()));
  return {};
}

void setPerMonitorDpiAware();
void setPerMonitorDpiAware() {
  // Each monitor's own scale, the window's content scale following it when it moves.
  // GLFW asks for the same; a process that already chose keeps its choice.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

}  // namespace toolkit
