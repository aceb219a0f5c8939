// What a test does on the Windows desktop around a running tandril.exe, one command a run:
//   desktool clip-png FILE [SECONDS] owns the clipboard with FILE as "PNG" for SECONDS (60)
//                                   (prints "ready" once it is there)
//   desktool attach PROBE [SECONDS]  waits for the tray icon's owner window and loads PROBE
//                                   (tandril-trayprobe.dll) into its process
//   desktool tray-menu PROBE         opens the tray menu through the icon's callback message
//                                   and prints what the probe read of it
//   desktool command ID              the tray menu's item ID chosen: its command to the owner
// Status 0 on success; an error line on stderr and status 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utf.h"

namespace {

// The tray icon's owner window and its callback message (toolkit/notifyicon_windows).
constexpr wchar_t kOwnerClass[] = L"TandrilNotifyIconOwner";
constexpr UINT kCallbackMessage = WM_APP + 0x4E;
constexpr UINT kIconID = 1;

int fail(const std::string& what) {
  std::fprintf(stderr, "desktool: %s\n", what.c_str());
  return 1;
}

std::string lastError() { return "error " + std::to_string(GetLastError()); }

HWND waitOwner(double seconds) {
  for (double waited = 0;; waited += 0.05) {
    if (HWND h = FindWindowW(kOwnerClass, nullptr)) return h;
    if (waited >= seconds) return nullptr;
    Sleep(50);
  }
}

int clipPNG(const std::wstring& file, double seconds) {
  std::ifstream in(std::filesystem::path(file), std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) return fail("cannot read the image");
  if (data.empty()) return fail("the image is empty");
  // A window of its own: the owner of what it puts there.
  HWND w = CreateWindowExW(0, L"STATIC", L"desktool", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!w) return fail("window: " + lastError());
  const UINT png = RegisterClipboardFormatW(L"PNG");
  bool opened = false;
  for (int i = 0; i < 100 && !(opened = OpenClipboard(w)); i++) Sleep(20);
  if (!opened) return fail("OpenClipboard: " + lastError());
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, data.size());
  if (!g) return fail("GlobalAlloc");
  std::memcpy(GlobalLock(g), data.data(), data.size());
  GlobalUnlock(g);
  EmptyClipboard();
  const bool set = SetClipboardData(png, g) != nullptr;
  CloseClipboard();
  if (!set) return fail("SetClipboardData: " + lastError());
  std::printf("ready\n");
  std::fflush(stdout);
  // Stays the owner for a while; the messages keep its window answering.
  const ULONGLONG until = GetTickCount64() + ULONGLONG(seconds * 1000);
  while (GetTickCount64() < until) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(20);
  }
  return 0;
}

int attach(const std::wstring& probe, double seconds) {
  HWND owner = waitOwner(seconds);
  if (!owner) return fail("no tray icon owner window");
  DWORD pid = 0;
  GetWindowThreadProcessId(owner, &pid);
  HANDLE proc = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!proc) return fail("OpenProcess: " + lastError());
  wchar_t full[MAX_PATH];
  if (!GetFullPathNameW(probe.c_str(), MAX_PATH, full, nullptr)) return fail("probe path: " + lastError());
  const size_t bytes = (wcslen(full) + 1) * sizeof(wchar_t);
  void* mem = VirtualAllocEx(proc, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!mem || !WriteProcessMemory(proc, mem, full, bytes, nullptr)) return fail("probe path in the process: " + lastError());
  auto* load = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  HANDLE t = CreateRemoteThread(proc, nullptr, 0, load, mem, 0, nullptr);
  if (!t) return fail("CreateRemoteThread: " + lastError());
  WaitForSingleObject(t, 20000);
  DWORD loaded = 0;
  GetExitCodeThread(t, &loaded);
  CloseHandle(t);
  VirtualFreeEx(proc, mem, 0, MEM_RELEASE);
  CloseHandle(proc);
  if (loaded == 0) return fail("the probe did not load");
  return 0;
}

int trayMenu(const std::wstring& probe) {
  HWND owner = waitOwner(0);
  if (!owner) return fail("no tray icon owner window");
  const std::wstring menu = probe + L".menu";
  DeleteFileW(menu.c_str());
  // Right-click, as the shell reports it with version 4: the anchor in wParam.
  if (!PostMessageW(owner, kCallbackMessage, MAKEWPARAM(300, 400), MAKELPARAM(WM_CONTEXTMENU, kIconID)))
    return fail("PostMessage: " + lastError());
  for (int i = 0; i < 500; i++) {
    Sleep(20);
    if (GetFileAttributesW(menu.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    std::ifstream in(std::filesystem::path(menu), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  return fail("no menu opened");
}

int command(unsigned id) {
  HWND owner = waitOwner(0);
  if (!owner) return fail("no tray icon owner window");
  if (!PostMessageW(owner, WM_COMMAND, MAKEWPARAM(id, 0), 0)) return fail("PostMessage: " + lastError());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> a(argv + 1, argv + argc);
  if ((a.size() == 2 || a.size() == 3) && a[0] == L"clip-png")
    return clipPNG(a[1], a.size() == 3 ? _wtof(a[2].c_str()) : 60);
  if ((a.size() == 2 || a.size() == 3) && a[0] == L"attach") return attach(a[1], a.size() == 3 ? _wtof(a[2].c_str()) : 30);
  if (a.size() == 2 && a[0] == L"tray-menu") return trayMenu(a[1]);
  if (a.size() == 2 && a[0] == L"command") return command(unsigned(_wtoi(a[1].c_str())));
  return fail("usage: clip-png FILE [SECONDS] | attach PROBE [SECONDS] | tray-menu PROBE | command ID");
}
