/*
 * Reads the light/dark and accent settings from the current user's registry and reports changes
 * through a hidden window. The watcher's address travels through CreateWindowExW into the window's
 * user data, where the window procedure finds it again. A change only triggers the callback; the
 * new values come from calling ReadColorPrefs again.
 */
#include "toolkit/wintheme_windows.h"

#include <cwchar>

#include "platform/win32_error.h"

namespace toolkit::win {

namespace {
constexpr wchar_t kClass[] = L"TandrilColorPrefsWatcher";

// A missing value, or one that isn't a DWORD, gives nullopt, so the caller's default stands.
std::optional<DWORD> ReadDword(const wchar_t* key, const wchar_t* name) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return v;
}
}  // namespace

// Alpha is dropped and red and blue swap: 0xFFD47800 becomes 0x0078D4.
ColorPrefs ReadColorPrefs() {
  ColorPrefs p;
  if (auto v = ReadDword(L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", L"AppsUseLightTheme"))
    p.light = *v != 0;
  // Stored as 0xAABBGGRR.
  if (auto v = ReadDword(L"Software\\Microsoft\\Windows\\DWM", L"AccentColor"))
    p.accent = (*v & 0xFF) << 16 | (*v & 0xFF00) | (*v >> 16 & 0xFF);
  return p;
}

base::Result<std::unique_ptr<ColorPrefsWatcher>> ColorPrefsWatcher::Create(std::function<void()> onChange) {
  // Registered once per process, since a second registration of the same class name would fail.
  static ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ColorPrefsWatcher::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    return RegisterClassExW(&wc);
  }();
  if (!atom) return base::Errorf("colour settings not followed: " + platform::Win32ErrorText(GetLastError()));
  std::unique_ptr<ColorPrefsWatcher> w(new ColorPrefsWatcher());
  w->on_change_ = std::move(onChange);
  w->hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleW(nullptr), w.get());
  if (!w->hwnd_) return base::Errorf("colour settings not followed: " + platform::Win32ErrorText(GetLastError()));
  return w;
}

ColorPrefsWatcher::~ColorPrefsWatcher() {
  if (!hwnd_) return;
  // Cleared first, so messages sent during destruction go to DefWindowProcW instead of this
  // object.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
}

LRESULT CALLBACK ColorPrefsWatcher::Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NCCREATE)
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
  auto* self = reinterpret_cast<ColorPrefsWatcher*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  // self is null until WM_NCCREATE stores it, and l may be null for other setting changes.
  if (self && m == WM_SETTINGCHANGE && l && std::wcscmp(reinterpret_cast<const wchar_t*>(l), L"ImmersiveColorSet") == 0) {
    if (self->on_change_) self->on_change_();
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

}  // namespace toolkit::win
