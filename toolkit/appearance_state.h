#pragma once
// The state both forms of DesktopScheme keep (appearance.cpp, appearance_windows.cpp).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "toolkit/appearance.h"

namespace toolkit {

struct DesktopScheme::State {
  std::atomic<Variant> current{kVariantLight};
  std::mutex mu;  // guards accent
  std::optional<Color> accent;
  std::weak_ptr<App*> app;
  std::function<void(Variant)> onChange;
  // What the form keeps alive while the scheme is followed (the Windows settings watcher).
  std::shared_ptr<void> keep;

  // GUI thread: makes v the current variant and marks every open window for repainting;
  // onChange runs when `changed`. Nothing once the application is gone.
  void Apply(Variant v, bool changed);
};

}  // namespace toolkit
