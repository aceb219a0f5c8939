// The colour scheme on Windows: light or dark apps and the accent from the registry,
// followed on the ImmersiveColorSet setting change.
#include "toolkit/app.h"
#include "toolkit/appearance.h"
#include "toolkit/window.h"
#include "toolkit/wintheme_windows.h"

namespace toolkit {

struct DesktopScheme::State {
  std::atomic<Variant> current{kVariantLight};
  std::mutex mu;  // guards accent
  std::optional<Color> accent;
  std::weak_ptr<App*> app;
  std::function<void(Variant)> onChange;
  std::unique_ptr<win::ColorPrefsWatcher> watcher;  // GUI thread
};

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
  std::unique_ptr<DesktopScheme> d(new DesktopScheme());
  d->st_ = std::make_shared<State>();
  d->st_->app = app.Handle();
  d->st_->onChange = std::move(onChange);
  SetVariant(store(*d->st_, win::ReadColorPrefs()));
  std::weak_ptr<State> weak = d->st_;
  // The watcher's window gets the broadcast on this (the GUI) thread.
  auto watcher = win::ColorPrefsWatcher::Create([weak] {
    auto st = weak.lock();
    if (!st) return;
    Variant before = st->current.load();
    Variant v = store(*st, win::ReadColorPrefs());
    auto h = st->app.lock();
    if (!h || !*h) return;
    SetVariant(v);
    for (auto& w : (*h)->Windows()) w->GetCanvas().MarkDirty();
    if (v != before && st->onChange) st->onChange(v);
  });
  if (watcher.ok()) d->st_->watcher = std::move(*watcher);
  return d;
}

DesktopScheme::~DesktopScheme() = default;

Variant DesktopScheme::Current() const { return st_->current.load(); }

std::optional<Color> DesktopScheme::Accent() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->accent;
}

}  // namespace toolkit
