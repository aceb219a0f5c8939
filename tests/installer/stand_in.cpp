// A stand-in for tandril.exe in the installer's tests. "--version" prints "Tandril <version>";
// otherwise it holds the single-instance window until the window's quit message comes, and
// appends "ready <version> <pid>" and "quit <pid>" to the file that TANDRIL_STAND_IN_LOG names.
// "--ignore-quit" notes the message and runs on.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#ifndef STAND_IN_VERSION
#error "STAND_IN_VERSION names the version the stand-in reports"
#endif

namespace {

UINT quitMessage = 0;
bool ignoreQuit = false;

void note(const char* what) {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"TANDRIL_STAND_IN_LOG", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  FILE* f = _wfopen(path, L"ab");
  if (!f) return;
  std::fprintf(f, "%s %lu\n", what, ::GetCurrentProcessId());
  std::fclose(f);
}

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == quitMessage && quitMessage != 0) {
    note("quit");
    if (!ignoreQuit) ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::wcscmp(argv[i], L"--version") == 0) {
      std::printf("Tandril %s\n", STAND_IN_VERSION);
      return 0;
    }
    if (std::wcscmp(argv[i], L"--ignore-quit") == 0) ignoreQuit = true;
  }
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, L"Local\\Tandril.default");
  if (!mutex) return 2;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return 0;
  quitMessage = ::RegisterWindowMessageW(L"Tandril.Instance.Quit");
  WNDCLASSW wc = {};
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Tandril.Instance";
  if (!::RegisterClassW(&wc)) return 2;
  HWND w = ::CreateWindowExW(0, wc.lpszClassName, L"default", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
  if (!w) return 2;
  note("ready " STAND_IN_VERSION);
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  ::DestroyWindow(w);
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
  return 0;
}
