#include "toolkit/notifyicon_windows.h"

#include <shellapi.h>
#include <windowsx.h>

#include <cstring>

#include "base/utf.h"
#include "platform/win32_error.h"

namespace toolkit::win {

namespace {

constexpr wchar_t kClass[] = L"TandrilNotifyIconOwner";

ATOM RegisterOwnerClass(WNDPROC proc) {
  static ATOM atom = [proc] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    return RegisterClassExW(&wc);
  }();
  return atom;
}

// A 32-bit top-down DIB section icon of the pixels, with its alpha as the mask.
HICON IconOf(const std::vector<uint8_t>& rgba, int w, int h) {
  if (w <= 0 || h <= 0 || rgba.size() < size_t(w) * size_t(h) * 4) return nullptr;
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = w;
  bi.bV5Height = -h;
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* px = static_cast<uint32_t*>(bits);
  for (size_t i = 0; i < size_t(w) * size_t(h); i++) {
    const uint8_t* p = &rgba[i * 4];
    px[i] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
  HBITMAP mask = CreateBitmap(w, h, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = color;
  ii.hbmMask = mask;
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(color);
  DeleteObject(mask);
  return icon;
}

}  // namespace

std::wstring NotifyIcon::Fit(const std::string& utf8, size_t units) {
  std::wstring w = base::ToWide(utf8);
  if (w.size() <= units) return w;
  size_t n = units;
  // Not the high half of a pair without its low half.
  if (n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) n--;
  w.resize(n);
  return w;
}

base::Result<std::unique_ptr<NotifyIcon>> NotifyIcon::Create(std::string tip, Callbacks cb) {
  if (!RegisterOwnerClass(&NotifyIcon::Proc))
    return base::Errorf("tray unavailable: window class: " + platform::Win32ErrorText(GetLastError()));
  std::unique_ptr<NotifyIcon> icon(new NotifyIcon());
  icon->cb_ = std::move(cb);
  icon->tip_ = Fit(tip, 127);
  // The shell broadcasts this to top-level windows when the taskbar (re)starts.
  icon->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // Hidden and top-level: it owns the menu (TrackPopupMenuEx wants a window that can be
  // brought to the foreground) and hears broadcasts, which message-only windows do not.
  icon->hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), icon.get());
  if (!icon->hwnd_)
    return base::Errorf("tray unavailable: owner window: " + platform::Win32ErrorText(GetLastError()));
  std::lock_guard<std::mutex> l(icon->mu_);
  icon->Push(true);
  return icon;
}

NotifyIcon::~NotifyIcon() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (added_) Remove();
    if (icon_) DestroyIcon(icon_);
    icon_ = nullptr;
  }
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

void NotifyIcon::Remove() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = IconID();
  Shell_NotifyIconW(NIM_DELETE, &nid);
  added_ = false;
}

bool NotifyIcon::Push(bool add) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = IconID();
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kCallbackMessage;
  nid.hIcon = icon_ ? icon_ : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wcsncpy(nid.szTip, tip_.c_str(), ARRAYSIZE(nid.szTip) - 1);
  if (add && added_) add = false;
  if (!add && !added_) add = true;  // the shell refused it before, or forgot it
  if (!Shell_NotifyIconW(add ? NIM_ADD : NIM_MODIFY, &nid)) {
    if (!add) return true;  // a modify the shell ignored keeps the icon as it was
    return false;
  }
  if (add) {
    added_ = true;
    adds_++;
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }
  return true;
}

bool NotifyIcon::Added() const {
  std::lock_guard<std::mutex> l(mu_);
  return added_;
}

int NotifyIcon::Adds() const {
  std::lock_guard<std::mutex> l(mu_);
  return adds_;
}

std::string NotifyIcon::Tip() const {
  std::lock_guard<std::mutex> l(mu_);
  return base::FromWide(tip_);
}

std::pair<std::string, std::string> NotifyIcon::LastBalloon() const {
  std::lock_guard<std::mutex> l(mu_);
  return {base::FromWide(balloon_title_), base::FromWide(balloon_text_)};
}

void NotifyIcon::SetTip(const std::string& tip) {
  std::lock_guard<std::mutex> l(mu_);
  std::wstring t = Fit(tip, 127);
  if (t == tip_ && added_) return;
  tip_ = std::move(t);
  Push(false);
}

void NotifyIcon::SetIcon(const std::vector<uint8_t>& rgba, int w, int h) {
  HICON fresh = IconOf(rgba, w, h);
  std::lock_guard<std::mutex> l(mu_);
  HICON old = icon_;
  icon_ = fresh;
  Push(false);
  if (old) DestroyIcon(old);
}

void NotifyIcon::SetMenu(std::vector<NotifyMenuItem> items) { menu_ = std::move(items); }

HMENU NotifyIcon::BuildMenu(const std::vector<NotifyMenuItem>& items) {
  HMENU m = CreatePopupMenu();
  for (const auto& it : items) {
    if (it.separator) {
      AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    // "&" marks an access key in menu labels: keep it literal.
    std::wstring label;
    for (wchar_t c : base::ToWide(it.label)) {
      label.push_back(c);
      if (c == L'&') label.push_back(L'&');
    }
    UINT flags = MF_STRING | (it.disabled ? MF_GRAYED : 0) | (it.checked ? MF_CHECKED : 0);
    if (!it.children.empty()) {
      AppendMenuW(m, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(BuildMenu(it.children)), label.c_str());
    } else {
      AppendMenuW(m, flags, it.id, label.c_str());
    }
  }
  return m;
}

void NotifyIcon::OpenMenu(POINT at) {
  if (menu_open_ || menu_.empty()) return;
  menu_open_ = true;
  HMENU m = BuildMenu(menu_);
  // The owner must be in the foreground, or the menu stays open when the user clicks
  // elsewhere; the null message afterwards lets it close on the first click outside.
  SetForegroundWindow(hwnd_);
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  TrackPopupMenuEx(m, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, hwnd_, nullptr);
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(m);
  menu_open_ = false;
}

base::Error NotifyIcon::Balloon(const std::string& title, const std::string& body) {
  std::lock_guard<std::mutex> l(mu_);
  if (!added_ && !Push(true)) return base::Errorf("notice not shown: the shell has no notification area");
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = IconID();
  nid.uFlags = NIF_INFO;
  std::wstring t = Fit(title, ARRAYSIZE(nid.szInfoTitle) - 1), b = Fit(body, ARRAYSIZE(nid.szInfo) - 1);
  // An empty text removes a balloon instead of showing one.
  if (b.empty()) b = L" ";
  wcsncpy(nid.szInfoTitle, t.c_str(), ARRAYSIZE(nid.szInfoTitle) - 1);
  wcsncpy(nid.szInfo, b.c_str(), ARRAYSIZE(nid.szInfo) - 1);
  nid.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid))
    return base::Errorf("notice not shown: the shell refused the balloon");
  balloon_title_ = nid.szInfoTitle;
  balloon_text_ = nid.szInfo;
  return {};
}

LRESULT CALLBACK NotifyIcon::Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (self) return self->Handle(h, m, w, l);
  return DefWindowProcW(h, m, w, l);
}

LRESULT NotifyIcon::Handle(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kCallbackMessage) {
    // Version 4: the event in the low word of lParam, the icon's anchor point in wParam.
    switch (LOWORD(l)) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
        if (!cb_.activate || !cb_.activate()) OpenMenu(POINT{GET_X_LPARAM(w), GET_Y_LPARAM(w)});
        break;
      case WM_CONTEXTMENU:
        OpenMenu(POINT{GET_X_LPARAM(w), GET_Y_LPARAM(w)});
        break;
      default:
        break;  // button ups and downs come before the events above
    }
    return 0;
  }
  if (m == WM_COMMAND && HIWORD(w) == 0 && LOWORD(w) >= kFirstCommand) {
    if (cb_.command) cb_.command(LOWORD(w));
    return 0;
  }
  if (taskbar_created_ && m == taskbar_created_) {
    // A new taskbar knows nothing of the icon; one that only says so again still has it.
    std::lock_guard<std::mutex> lock(mu_);
    Remove();
    Push(true);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

namespace {
std::mutex notice_mu;
std::weak_ptr<NotifyIcon>& noticeIcon() {
  static auto* icon = new std::weak_ptr<NotifyIcon>();
  return *icon;
}
}  // namespace

void SetNoticeIcon(std::weak_ptr<NotifyIcon> icon) {
  std::lock_guard<std::mutex> l(notice_mu);
  noticeIcon() = std::move(icon);
}

std::shared_ptr<NotifyIcon> NoticeIcon() {
  std::lock_guard<std::mutex> l(notice_mu);
  return noticeIcon().lock();
}

}  // namespace toolkit::win
