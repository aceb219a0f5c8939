// A probe of the running client's windows for tests that drive tandril.exe from outside:
//   wintool instances   the titles of the Tandril.Instance windows, one a line
//   wintool windows     the top-level windows of the programs holding them, one a line:
//                       "<class>\t<visible 0|1>\t<title>"
//   wintool hide        hides the visible windows of those programs
//   wintool quit        sends the quit message to every Tandril.Instance window; prints how many
//   wintool appdata     the user's roaming application data folder
// Exit status 0, or 1 when no Tandril.Instance window exists.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/utf.h"
#include "platform/instance.h"

namespace {

std::vector<HWND> instanceWindows() {
  std::vector<HWND> out;
  HWND w = nullptr;
  while ((w = ::FindWindowExW(nullptr, w, platform::kInstanceWindowClass, nullptr))) out.push_back(w);
  return out;
}

// Asked with a time limit: GetWindowTextW waits for a busy program's window for ever.
std::string text(HWND w) {
  wchar_t buf[512] = {};
  DWORD_PTR n = 0;
  if (!::SendMessageTimeoutW(w, WM_GETTEXT, 512, LPARAM(buf), SMTO_ABORTIFHUNG, 2000, &n)) return "";
  return base::FromWide(std::wstring_view(buf, std::min<size_t>(n, 511)));
}

std::string className(HWND w) {
  wchar_t buf[256];
  const int n = ::GetClassNameW(w, buf, 256);
  return base::FromWide(std::wstring_view(buf, size_t(n > 0 ? n : 0)));
}

struct scan {
  std::set<DWORD> pids;
  std::vector<HWND> found;
};

BOOL CALLBACK collect(HWND w, LPARAM lp) {
  auto* s = reinterpret_cast<scan*>(lp);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  if (s->pids.count(pid)) s->found.push_back(w);
  return TRUE;
}

std::vector<HWND> programWindows(const std::vector<HWND>& holders) {
  scan s;
  for (HWND h : holders) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(h, &pid);
    s.pids.insert(pid);
  }
  ::EnumWindows(collect, LPARAM(&s));
  return s.found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wintool instances|windows|hide|quit\n");
    return 64;
  }
  const std::string cmd = argv[1];
  _setmode(_fileno(stdout), _O_BINARY);
  if (cmd == "appdata") {
    PWSTR p = nullptr;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &p))) return 2;
    std::printf("%s\n", base::FromWide(p).c_str());
    ::CoTaskMemFree(p);
    return 0;
  }
  const std::vector<HWND> holders = instanceWindows();
  if (holders.empty()) return 1;
  if (cmd == "instances") {
    for (HWND h : holders) std::printf("%s\n", text(h).c_str());
  } else if (cmd == "windows") {
    for (HWND w : programWindows(holders))
      std::printf("%s\t%d\t%s\n", className(w).c_str(), ::IsWindowVisible(w) ? 1 : 0, text(w).c_str());
  } else if (cmd == "hide") {
    for (HWND w : programWindows(holders))
      if (::IsWindowVisible(w)) ::ShowWindow(w, SW_HIDE);
  } else if (cmd == "quit") {
    const UINT quit = ::RegisterWindowMessageW(platform::kQuitMessage);
    int n = 0;
    for (HWND h : holders) n += ::PostMessageW(h, quit, 0, 0) ? 1 : 0;
    std::printf("%d\n", n);
  } else {
    return 64;
  }
  return 0;
}
