#pragma once
// Reads the pop-up menu a tray icon opens, from inside the menu's modal loop, as an
// accessibility tool would: one line per item, "label [grey] [checked] #id", "---" for a
// separator, children indented; then closes it.
#include <windows.h>

#include <string>
#include <vector>

#include "base/utf.h"

namespace wintest {

struct MenuReader {
  static std::vector<std::string>& Shown() {
    static std::vector<std::string> shown;
    return shown;
  }
  static int& Seen() {
    static int seen = 0;
    return seen;
  }

  static void Read(HMENU m, const std::string& indent) {
    for (int i = 0, n = GetMenuItemCount(m); i < n; i++) {
      wchar_t text[256] = {};
      MENUITEMINFOW mi{};
      mi.cbSize = sizeof mi;
      mi.fMask = MIIM_STRING | MIIM_STATE | MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU;
      mi.dwTypeData = text;
      mi.cch = 255;
      if (!GetMenuItemInfoW(m, UINT(i), TRUE, &mi)) continue;
      if (mi.fType & MFT_SEPARATOR) {
        Shown().push_back(indent + "---");
        continue;
      }
      std::string line = indent + base::FromWide(text);
      if (mi.fState & MFS_GRAYED) line += " [grey]";
      if (mi.fState & MFS_CHECKED) line += " [checked]";
      if (!mi.hSubMenu) line += " #" + std::to_string(mi.wID);
      Shown().push_back(line);
      if (mi.hSubMenu) Read(mi.hSubMenu, indent + "  ");
    }
  }

  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND popup = FindWindowW(L"#32768", nullptr);
    if (!popup || !IsWindowVisible(popup)) return;
    KillTimer(nullptr, timer);
    Seen()++;
    Shown().clear();
    Read(reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0)), "");
    EndMenu();
  }

  // Sends the shell's callback message for event to the icon's owner window; returns how
  // many menus it opened.
  static int Send(HWND owner, UINT message, UINT icon, UINT event) {
    const int before = Seen();
    UINT_PTR timer = SetTimer(nullptr, 0, 20, OnTimer);
    SendMessageW(owner, message, MAKEWPARAM(300, 400), MAKELPARAM(event, icon));
    KillTimer(nullptr, timer);
    // A chosen item's command comes as a message after the menu has closed.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return Seen() - before;
  }
};

}  // namespace wintest
