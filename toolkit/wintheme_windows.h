#pragma once
// The user's colour settings on Windows: light or dark apps and the accent colour, from the
// registry, and a hidden top-level window that hears when they change (WM_SETTINGCHANGE
// "ImmersiveColorSet", which is broadcast to top-level windows only). Needs only Win32.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace toolkit::win {

struct ColorPrefs {
  bool light = true;               // AppsUseLightTheme; light when missing
  std::optional<uint32_t> accent;  // 0xRRGGBB, from DWM's AccentColor
  bool operator==(const ColorPrefs&) const = default;
};

ColorPrefs ReadColorPrefs();

class ColorPrefsWatcher {
 public:
  // onChange runs on the calling thread's message loop after each change of the settings.
  static base::Result<std::unique_ptr<ColorPrefsWatcher>> Create(std::function<void()> onChange);
  ~ColorPrefsWatcher();
  ColorPrefsWatcher(const ColorPrefsWatcher&) = delete;
  ColorPrefsWatcher& operator=(const ColorPrefsWatcher&) = delete;
  HWND Window() const { return hwnd_; }

 private:
  ColorPrefsWatcher() = default;
  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l);
  HWND hwnd_ = nullptr;
  std::function<void()> on_change_;
};

}  // namespace toolkit::win
