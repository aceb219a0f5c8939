// The colour scheme on Windows: light or dark apps and the accent from the registry,
// followed on the ImmersiveColorSet setting change.
#include "toolkit/app.h"
#include "toolkit/appearance_state.h"
#include "toolkit/wintheme_windows.h"

namespace toolkit {

namespace {
Variant store(DesktopScheme::State& st, const win::ColorPrefs& p) {
  Variant v = p.light ? kVariantLight : kVariantDark;
  st.current = v;
  std::lock_guard<std::mutex> l(st.mu);
  st.accent = p.accent ? std::optional<Color>(Rgb(*p.accent)) : std::nullopt;
  return v;
}
}  // namespace

std::unique_ptr<DesktopScheme> DesktopScheme::Follow(App& app, std::function<void(Variant)> onChange) {
  std::unique_ptr<DesktopScheme> d(new DesktopScheme(app, std::move(onChange)));
  SetVariant(store(*d->st_, win::ReadColorPrefs()));
  std::weak_ptr<State> weak = d->st_;
  // The watcher's window gets the broadcast on this (the GUI) thread.
  auto watcher = win::ColorPrefsWatcher::Create([weak] {
    auto st = weak.lock();
    if (!st) return;
    Variant before = st->current.load();
    Variant v = store(*st, win::ReadColorPrefs());
    st->Apply(v, v != before);
  });
  if (watcher.ok()) d->st_->keep = std::shared_ptr<win::ColorPrefsWatcher>(std::move(*watcher));
  return d;
}

}  // namespace toolkit
