#pragma once
// The desktop's colour-scheme preference as the toolkit's theme variant, read at start and
// followed while the program runs: on Linux the freedesktop appearance setting
// "color-scheme" through the settings portal on the session bus; on Windows the
// registry's AppsUseLightTheme and accent colour (appearance_windows.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "toolkit/theme.h"

namespace toolkit {

class App;
class DBusWorker;

// 1 (prefer dark) is the dark variant; 0 (no preference), 2 (prefer light), any other
// value and no setting at all are the light variant.
Variant VariantOfColorScheme(std::optional<uint32_t> scheme);

class DesktopScheme {
 public:
  // Reads the setting (a missing portal or session bus counts as no setting), makes its
  // variant the current one and follows later changes: each change sets the variant on the
  // GUI thread, marks every open window for repainting and then calls onChange there.
  static std::unique_ptr<DesktopScheme> Follow(App& app, std::function<void(Variant)> onChange = {});
  ~DesktopScheme();
  DesktopScheme(const DesktopScheme&) = delete;
  DesktopScheme& operator=(const DesktopScheme&) = delete;

  // The variant of the setting as last read.
  Variant Current() const;
  // The desktop's accent colour as last read, where it has one (Windows).
  std::optional<Color> Accent() const;

  struct State;

 private:
  DesktopScheme(App& app, std::function<void(Variant)> onChange);
  std::shared_ptr<DBusWorker> bus_;  // Linux
  std::shared_ptr<State> st_;
};

}  // namespace toolkit
