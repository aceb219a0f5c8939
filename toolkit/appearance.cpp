/*
 * Turns the desktop portal's colour-scheme setting into the toolkit's variant and keeps the two in
 * step over D-Bus. Follow runs one job on the bus worker that subscribes to changes and then reads
 * the current value, and applies the result directly. A later signal updates the shared atomic
 * state first and, if the variant differs, queues Apply for the GUI thread. The queued call holds
 * that state itself and reaches the application through a weak handle, so it can arrive after
 * either owner has gone.
 */
#include "toolkit/appearance.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "toolkit/app.h"
#include "toolkit/appearance_state.h"
#include "toolkit/dbus_worker.h"

namespace toolkit {

namespace {
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The portal's value, which older portals wrap in a second variant.
std::optional<uint32_t> schemeOf(const sdbus::Variant& v) {
  // A doubly wrapped answer takes one recursion: a variant holding a variant holding 1 gives 1.
  // Other types give no setting, which ends up as the light variant.
  if (v.containsValueOfType<uint32_t>()) return v.get<uint32_t>();
  if (v.containsValueOfType<int32_t>()) return uint32_t(v.get<int32_t>());
  if (v.containsValueOfType<sdbus::Variant>()) return schemeOf(v.get<sdbus::Variant>());
  return std::nullopt;
}

std::optional<uint32_t> readScheme(sdbus::IProxy& p) {
  sdbus::Variant v;
  try {
    p.callMethod("ReadOne").onInterface(kSettings).withTimeout(std::chrono::seconds(1))
        .withArguments(std::string(kNamespace), std::string(kKey)).storeResultsTo(v);
  } catch (const sdbus::Error& e) {
    // Portals before version 2 only have Read; a missing key or portal is no setting.
    if (e.getName() != "org.freedesktop.DBus.Error.UnknownMethod") return std::nullopt;
    // Two attempts of at most 1 s each stay below the 3 s that Follow allows for the whole job.
    try {
      p.callMethod("Read").onInterface(kSettings).withTimeout(std::chrono::seconds(1))
          .withArguments(std::string(kNamespace), std::string(kKey)).storeResultsTo(v);
    } catch (const sdbus::Error&) {
      return std::nullopt;
    }
  }
  return schemeOf(v);
}
}  // namespace

Variant VariantOfColorScheme(std::optional<uint32_t> scheme) {
  return scheme && *scheme == 1 ? kVariantDark : kVariantLight;
}

namespace {
void applyOnMain(const std::shared_ptr<DesktopScheme::State>& st, Variant v) {
  auto h = st->app.lock();
  if (!h || !*h) return;
  (*h)->RunOnMain([st, v] { st->Apply(v, true); });
}
}  // namespace

std::unique_ptr<DesktopScheme> DesktopScheme::Follow(App& app, std::function<void(Variant)> onChange) {
  std::unique_ptr<DesktopScheme> d(new DesktopScheme(app, std::move(onChange)));
  auto bus = DBusWorker::Session();
  if (!bus.ok()) {
    SetVariant(kVariantLight);
    return d;
  }
  d->bus_ = *bus;
  auto st = d->st_;
  DBusWorker* worker = d->bus_.get();
  std::optional<uint32_t> first;
  // Shared with the job, which therefore writes its answer to memory of its own and not to a local
  // of this function.
  auto firstSlot = std::make_shared<std::optional<uint32_t>>();
  base::Error err = d->bus_->Call(
      [st, worker, firstSlot](sdbus::IConnection& c) {
        std::shared_ptr<sdbus::IProxy> p = sdbus::createProxy(c, kPortal, kPortalPath);
        // Subscribed before the read, so a change made after the answer is already listened for.
        p->uponSignal("SettingChanged")
            .onInterface(kSettings)
            .call([st](const std::string& ns, const std::string& key, const sdbus::Variant& value) {
              if (ns != kNamespace || key != kKey) return;
              Variant v = VariantOfColorScheme(schemeOf(value));
              // Signals that leave the variant as it was queue nothing: going from 0 to 2 is light
              // both times.
              if (st->current.exchange(v) != v) applyOnMain(st, v);
            });
        p->finishRegistration();
        // A second owner for the proxy, since the local pointer ends with this job and the
        // subscription would end with it.
        worker->Keep(p);
        *firstSlot = readScheme(*p);
      },
      std::chrono::seconds(3));
  if (!err) first = *firstSlot;
  // A failed call leaves first empty, which gives light. This first variant is set without Apply,
  // so onChange does not run for it.
  Variant v = VariantOfColorScheme(first);
  st->current = v;
  SetVariant(v);
  return d;
}

}  // namespace toolkit
