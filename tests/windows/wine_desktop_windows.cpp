// What a render suite needs of Wine's desktop on an X display without a window manager.
// Wine waits up to 2 s for a window manager whenever it unmaps a managed window: each window
// a case closes, and the stand-alone tray when its last icon goes (each case's app removes
// its own). So the program's windows are unmanaged, and one icon of the suite's keeps the
// tray shown until the suite ends. Nothing changes on Windows itself.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace testhelper {

namespace {

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Read by Wine's X11 driver once, when the process first uses it: before any window.
void unmanagedWindows() {
  std::wstring exe(MAX_PATH, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size()));
  if (n == 0 || n >= exe.size()) return;
  exe.resize(n);
  const std::wstring key = L"Software\\Wine\\AppDefaults\\" + exe.substr(exe.find_last_of(L"\\/") + 1) + L"\\X11 Driver";
  const LSTATUS rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Managed", REG_SZ, L"N", 2 * sizeof(wchar_t));
  if (rc != ERROR_SUCCESS) std::fprintf(stderr, "wine desktop: unmanaged windows not set (%ld)\n", long(rc));
}

HWND trayOwner = nullptr;

NOTIFYICONDATAW keptIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = trayOwner;
  nid.uID = 1;
  return nid;
}

}  // namespace

void holdWineDesktop() {
  if (!underWine()) return;
  unmanagedWindows();
  if (trayOwner) return;
  trayOwner = ::CreateWindowExW(0, L"STATIC", L"render suite tray", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  if (!trayOwner) return;
  NOTIFYICONDATAW nid = keptIcon();
  nid.uFlags = NIF_ICON;
  nid.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  if (!::Shell_NotifyIconW(NIM_ADD, &nid)) std::fprintf(stderr, "wine desktop: the suite's tray icon not added\n");
}

void releaseWineDesktop() {
  if (!trayOwner) return;
  NOTIFYICONDATAW nid = keptIcon();
  ::Shell_NotifyIconW(NIM_DELETE, &nid);
  ::DestroyWindow(trayOwner);
  trayOwner = nullptr;
}

}  // namespace testhelper
