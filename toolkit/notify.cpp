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

Notices::Notices(std::string app_name) : app_(std::move(app_name)) {}
Notices::~Notices() {
  // Stop the worker first: its queued sends write last_ under mu_.
  std::shared_ptr<DBusWorker> bus;
  {
    std::lock_guard<std::mutex> l(mu_);
    bus = std::move(bus_);
  }
  bus.reset();
}

std::string Notices::EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

base::Error Notices::LastError() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_;
}

base::Error Notices::Deliver(const std::string& title, const std::string& body) {
  std::shared_ptr<DBusWorker> bus;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!bus_ && !tried_) {
      tried_ = true;
      auto b = DBusWorker::Session();
      if (b.ok()) {
        bus_ = *b;
      } else {
        last_ = b.error();
        std::fprintf(stderr, "toolkit: desktop notices unavailable: %s\n", last_.Text().c_str());
      }
    }
    bus = bus_;
    if (!bus) return last_ ? last_ : base::Error("no session bus");
  }
  std::string app = app_, escaped = EscapeMarkup(body);
  base::Error err = bus->Call([&](sdbus::IConnection& c) { Notify(c, app, title, escaped); });
  std::lock_guard<std::mutex> l(mu_);
  last_ = err;
  return err;
}

base::Error Notices::SendSync(const std::string& title, const std::string& body) { return Deliver(title, body); }

void Notices::Send(const std::string& title, const std::string& body) {
  // The bus call runs on the worker; the caller never waits for the desktop.
  std::shared_ptr<DBusWorker> bus;
  {
    std::lock_guard<std::mutex> l(mu_);
    bus = bus_;
  }
  if (!bus) {
    // The first use connects (fast, local) and delivers.
    Deliver(title, body);
    return;
  }
  std::string app = app_, escaped = EscapeMarkup(body);
  bus->Post([this, app, title, escaped](sdbus::IConnection& c) {
    base::Error err;
    try {
      Notify(c, app, title, escaped);
    } catch (const sdbus::Error& e) {
      err = base::Error(e.getName() + ": " + e.getMessage());
    }
    std::lock_guard<std::mutex> l(mu_);
    last_ = err;
  });
}

}  // namespace toolkit
