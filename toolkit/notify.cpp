/*
 * Sends desktop notices over the session bus, which the first notice connects. Deliver makes the
 * one connection attempt under the lock, then calls the server and waits for the answer. Send
 * takes that same route while there is no connection, and once there is one it queues the call on
 * the bus worker instead. Either way the result lands in the shared outcome that LastError reads.
 */
#include "toolkit/notify.h"

#include <cstdio>

#include "toolkit/dbus_worker.h"

namespace toolkit {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
void Notify(sdbus::IConnection& c, const std::string& app, const std::string& title, const std::string& body) {
  auto proxy = sdbus::createProxy(c, kService, kPath);
  uint32_t id = 0;
  proxy->callMethod("Notify")
      .onInterface(kService)
      .withTimeout(std::chrono::seconds(3))
      .withArguments(app, uint32_t(0), std::string(), title, body, std::vector<std::string>{},
                     std::map<std::string, sdbus::Variant>{}, int32_t(-1))
      .storeResultsTo(id);
}

}  // namespace

base::Error Notices::Deliver(const std::string& title, const std::string& body) {
  std::shared_ptr<DBusWorker> bus;
  base::Error unavailable;
  {
    std::lock_guard<std::mutex> l(mu_);
    // tried_ is set before connecting, so a failed attempt is not repeated by later notices.
    if (!bus_ && !tried_) {
      tried_ = true;
      auto b = DBusWorker::Session();
      if (b.ok())
        bus_ = *b;
      else
        unavailable = b.error();
    }
    bus = bus_;
  }
  if (unavailable) {
    std::fprintf(stderr, "toolkit: desktop notices unavailable: %s\n", unavailable.Text().c_str());
    outcome_->Set(unavailable);
    return unavailable;
  }
  // An earlier attempt found no bus: answer with the last recorded error, or a general one if none
  // is recorded.
  if (!bus) {
    base::Error last = outcome_->Get();
    return last ? last : base::Error("no session bus");
  }
  // The job holds its own copies: it may run after a caller that gave up has returned.
  base::Error err = bus->Call([app = app_, title, escaped = EscapeMarkup(body)](sdbus::IConnection& c) {
    Notify(c, app, title, escaped);
  });
  outcome_->Set(err);
  return err;
}

base::Error Notices::SendSync(const std::string& title, const std::string& body) { return Deliver(title, body); }

void Notices::Send(const std::string& title, const std::string& body) { Send(title, body, nullptr); }

void Notices::Send(const std::string& title, const std::string& body, std::function<void(const base::Error&)> failed) {
  // The bus call runs on the worker; the caller never waits for the desktop.
  std::shared_ptr<DBusWorker> bus;
  {
    std::lock_guard<std::mutex> l(mu_);
    bus = bus_;
  }
  if (!bus) {
    // The first use connects (fast, local) and delivers.
    base::Error err = Deliver(title, body);
    if (err && failed) failed(err);
    return;
  }
  // The job captures the shared outcome and copies of the texts but not this, so it does not
  // depend on the Notices object still existing.
  bus->Post([outcome = outcome_, app = app_, title, escaped = EscapeMarkup(body),
             failed = std::move(failed)](sdbus::IConnection& c) {
    base::Error err;
    // Nobody waits for a posted job, so a D-Bus error is turned into an outcome here and handed to
    // failed.
    try {
      Notify(c, app, title, escaped);
    } catch (const sdbus::Error& e) {
      err = base::Error(e.getName() + ": " + e.getMessage());
    }
    outcome->Set(err);
    if (err && failed) failed(err);
  });
}

}  // namespace toolkit
