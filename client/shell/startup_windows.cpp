// Start-up's system part on Windows. A GUI program has no console of its own: a line for
// the user goes to the standard handle it was given, else to the console of the program
// that started it. Requests to end the program come through the instance window's quit
// message (an installer's), not through signals.
#include <windows.h>

#include <cstdio>

#include "base/utf.h"
#include "client/shell/startup_os.h"

namespace tandril {

namespace {
bool usable(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }

void writeTo(DWORD which, std::string_view text) {
  HANDLE h = ::GetStdHandle(which);
  if (!usable(h) && ::AttachConsole(ATTACH_PARENT_PROCESS)) h = ::GetStdHandle(which);
  if (!usable(h)) {
    // A console attached just now gives its output through this name.
    h = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                      nullptr);
    if (!usable(h)) return;
  }
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring w = base::ToWide(text);
    DWORD n = 0;
    ::WriteConsoleW(h, w.data(), DWORD(w.size()), &n, nullptr);
    return;
  }
  DWORD n = 0;
  ::WriteFile(h, text.data(), DWORD(text.size()), &n, nullptr);
}
}  // namespace

void prepareProcess() {}

void quitOnSystemRequests(toolkit::App&, std::weak_ptr<UI>) {}

void tellUser(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

void printOut(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }

void endProcess(int status) {
  std::fflush(nullptr);
  // Not ExitProcess: its library detach steps could wait for a lock that a task held.
  ::TerminateProcess(::GetCurrentProcess(), UINT(status));
  ::ExitProcess(UINT(status));
}

}  // namespace tandril
