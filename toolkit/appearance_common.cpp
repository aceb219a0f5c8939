// What both forms of DesktopScheme share.
#include "toolkit/app.h"
#include "toolkit/appearance_state.h"
#include "toolkit/window.h"

namespace toolkit {

DesktopScheme::DesktopScheme(App& app, std::function<void(Variant)> onChange) : st_(std::make_shared<State>()) {
  st_->app = app.Handle();
  st_->onChange = std::move(onChange);
}

// Members are destroyed in reverse order, which would take st_ before bus_; the reset lets go of
// the bus first.
DesktopScheme::~DesktopScheme() { bus_.reset(); }

void DesktopScheme::State::Apply(Variant v, bool changed) {
  auto h = app.lock();
  if (!h || !*h) return;
  SetVariant(v);
  for (auto& w : (*h)->Windows()) w->GetCanvas().MarkDirty();
  // Last, so the callback finds the new variant set and the windows already marked.
  if (changed && onChange) onChange(v);
}

Variant DesktopScheme::Current() const { return st_->current.load(); }

// Returns a copy made under the lock.
std::optional<Color> DesktopScheme::Accent() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->accent;
}

}  // namespace toolkit
