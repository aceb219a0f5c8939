#pragma once
// The Win32 notification-area icon (Shell_NotifyIconW, NOTIFYICON_VERSION_4) on a hidden
// top-level owner window: tooltip, icon from pixels, the menu opened by its callback
// message (TrackPopupMenuEx), the balloon, and re-adding the icon when the taskbar
// restarts. Needs only Win32; the Tray and the notices of the toolkit are built on it.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace toolkit::win {

struct NotifyMenuItem {
  UINT id = 0;  // sent to the command callback when chosen; 0 for headers and separators
  std::string label;
  bool disabled = false;
  bool checked = false;
  bool separator = false;
  std::vector<NotifyMenuItem> children;  // a submenu
};

class NotifyIcon {
 public:
  // The message the shell sends the owner window about the icon.
  static constexpr UINT kCallbackMessage = WM_APP + 0x4E;
  // The menu's first command id: ids below it are the menu's own.
  static constexpr UINT kFirstCommand = 0x100;

  struct Callbacks {
    // A left click or Enter on the icon; false (or none) when there is nothing to show,
    // and the menu opens instead.
    std::function<bool()> activate;
    std::function<void(UINT id)> command;  // a menu item was chosen
  };

  // Makes the owner window (on the calling thread, whose message loop then serves it) and
  // adds the icon; an icon the shell refused is retried on every change and when the
  // taskbar (re)starts.
  static base::Result<std::unique_ptr<NotifyIcon>> Create(std::string tip, Callbacks cb);
  ~NotifyIcon();
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  void SetTip(const std::string& tip);
  // Straight (not premultiplied) RGBA rows; an empty image keeps the default application icon.
  void SetIcon(const std::vector<uint8_t>& rgba, int w, int h);
  void SetMenu(std::vector<NotifyMenuItem> items);
  // Opens the menu at a screen point, as a right click does; returns when it closes.
  void OpenMenu(POINT at);
  // Shows a balloon notice (NIF_INFO) from the icon; callable from any thread. Texts are
  // cut to the shell's limits at a character boundary.
  base::Error Balloon(const std::string& title, const std::string& body);

  HWND Window() const { return hwnd_; }
  UINT IconID() const { return 1; }
  bool Added() const;
  // How many times the icon was added (the first time, and after each taskbar restart).
  int Adds() const;
  // The tip as last handed to the shell (UTF-8).
  std::string Tip() const;
  // The balloon's title and text as last handed to the shell (UTF-8).
  std::pair<std::string, std::string> LastBalloon() const;

  // The UTF-16 text cut to at most `units` code units (the terminating zero excluded),
  // never between the halves of a surrogate pair.
  static std::wstring Fit(const std::string& utf8, size_t units);

 private:
  NotifyIcon() = default;
  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l);
  LRESULT Handle(HWND h, UINT m, WPARAM w, LPARAM l);
  // Adds or modifies; caller holds mu_.
  bool Push(bool add);
  // Takes the icon from the shell; caller holds mu_.
  void Remove();
  HMENU BuildMenu(const std::vector<NotifyMenuItem>& items);

  HWND hwnd_ = nullptr;
  UINT taskbar_created_ = 0;
  Callbacks cb_;
  std::vector<NotifyMenuItem> menu_;
  bool menu_open_ = false;
  mutable std::mutex mu_;  // guards the fields below (Balloon comes from any thread)
  std::wstring tip_;
  std::wstring balloon_title_, balloon_text_;
  HICON icon_ = nullptr;
  bool added_ = false;
  int adds_ = 0;
};

// The icon notices are shown from: the application's tray icon while it has one.
void SetNoticeIcon(std::weak_ptr<NotifyIcon> icon);
std::shared_ptr<NotifyIcon> NoticeIcon();

}  // namespace toolkit::win
