// A probe loaded into a running program by tandril-desktool.exe, as an accessibility tool
// would: it reads the program's tray menu whenever one opens and records what the program
// hands the shell for its tray icon (tips and balloons), each into a file beside the probe:
//   <probe>.menu     the last menu that opened: "label [grey] [checked] #id" or "---" a line
//   <probe>.shell    one line per balloon, "balloon\t<title>\t<text>", and per new tip, "tip\t<tip>"
// Menus of other processes cannot be read under Wine, hence the probe inside the program.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

HMODULE self;
std::mutex fileMu;

std::wstring besideProbe(const wchar_t* suffix) {
  wchar_t p[MAX_PATH];
  const DWORD n = GetModuleFileNameW(self, p, MAX_PATH);
  return std::wstring(p, n) + suffix;
}

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(size_t(n - 1));
  // One line per record.
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

void append(const std::string& line) {
  std::lock_guard<std::mutex> l(fileMu);
  FILE* f = _wfopen(besideProbe(L".shell").c_str(), L"ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fclose(f);
}

// ---- the shell's tray calls ----

using notifyFn = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
notifyFn realNotify;
std::wstring lastTip;

BOOL WINAPI recordNotify(DWORD msg, PNOTIFYICONDATAW nid) {
  if (nid && (msg == NIM_ADD || msg == NIM_MODIFY)) {
    if (nid->uFlags & NIF_INFO) append("balloon\t" + utf8(nid->szInfoTitle) + "\t" + utf8(nid->szInfo));
    if ((nid->uFlags & NIF_TIP) && lastTip != nid->szTip) {
      lastTip = nid->szTip;
      append("tip\t" + utf8(nid->szTip));
    }
  }
  return realNotify(msg, nid);
}

// Points the program's import of Shell_NotifyIconW at recordNotify.
bool hookImport() {
  HMODULE shell = GetModuleHandleW(L"shell32.dll");
  if (!shell) shell = LoadLibraryW(L"shell32.dll");
  realNotify = reinterpret_cast<notifyFn>(reinterpret_cast<void*>(GetProcAddress(shell, "Shell_NotifyIconW")));
  if (!realNotify) return false;
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return false;
  bool hooked = false;
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; imp++) {
    if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), "shell32.dll") != 0) continue;
    for (auto* t = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk); t->u1.Function; t++) {
      if (reinterpret_cast<void*>(t->u1.Function) != reinterpret_cast<void*>(realNotify)) continue;
      DWORD old = 0;
      VirtualProtect(&t->u1.Function, sizeof t->u1.Function, PAGE_READWRITE, &old);
      t->u1.Function = reinterpret_cast<ULONG_PTR>(&recordNotify);
      VirtualProtect(&t->u1.Function, sizeof t->u1.Function, old, &old);
      hooked = true;
    }
  }
  return hooked;
}

// ---- the tray menu ----

void readMenu(HMENU m, const std::string& indent, std::string& out) {
  for (int i = 0, n = GetMenuItemCount(m); i < n; i++) {
    wchar_t text[512] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_STRING | MIIM_STATE | MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU;
    mi.dwTypeData = text;
    mi.cch = 511;
    if (!GetMenuItemInfoW(m, UINT(i), TRUE, &mi)) continue;
    if (mi.fType & MFT_SEPARATOR) {
      out += indent + "---\n";
      continue;
    }
    // Labels double a literal "&".
    std::wstring label;
    for (const wchar_t* c = text; *c; c++) {
      label.push_back(*c);
      if (*c == L'&' && c[1] == L'&') c++;
    }
    std::string line = indent + utf8(label.c_str());
    if (mi.fState & MFS_GRAYED) line += " [grey]";
    if (mi.fState & MFS_CHECKED) line += " [checked]";
    if (!mi.hSubMenu) line += " #" + std::to_string(mi.wID);
    out += line + "\n";
    if (mi.hSubMenu) readMenu(mi.hSubMenu, indent + "  ", out);
  }
}

// Each menu of this process that opens is read, then closed.
DWORD WINAPI watchMenus(void*) {
  const DWORD pid = GetCurrentProcessId();
  const std::wstring path = besideProbe(L".menu"), part = path + L".part";
  for (;;) {
    Sleep(20);
    HWND popup = nullptr;
    while ((popup = FindWindowExW(nullptr, popup, L"#32768", nullptr)) != nullptr) {
      DWORD owner = 0;
      GetWindowThreadProcessId(popup, &owner);
      if (owner == pid && IsWindowVisible(popup)) break;
    }
    if (!popup) continue;
    auto* m = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    std::string text;
    if (m) readMenu(m, "", text);
    if (FILE* f = _wfopen(part.c_str(), L"wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    EndMenu();
    // Until it has closed.
    for (int i = 0; i < 250 && IsWindow(popup) && IsWindowVisible(popup); i++) Sleep(20);
  }
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE h, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    self = h;
    DisableThreadLibraryCalls(h);
    append(hookImport() ? "probe\tready" : "probe\tno tray import");
    if (HANDLE t = CreateThread(nullptr, 0, watchMenus, nullptr, 0, nullptr)) CloseHandle(t);
  }
  return TRUE;
}
