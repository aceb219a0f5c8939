/*
 * Stands in for desktop services on a session bus, so that tests can drive D-Bus clients without a
 * real desktop. PrivateSessionBus starts a daemon and puts its address in the environment, which
 * has to happen before any connection meant to use that bus. Each fake's Start then takes a
 * DBusWorker, claims its bus name and registers its object in one job. Handlers write what they
 * receive into a State shared by pointer, and test threads read it back under its mutex. Calls to
 * the item under test also run as jobs on the worker, with results passed through shared pointers.
 */
#include "toolkit/testing/fake_desktop.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/process.h"

#include "toolkit/dbus_worker.h"

namespace toolkit::testing {

base::Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::Start() {
  base::Command cmd;
  // With --nofork the daemon stays the very process started here, so the destructor's Terminate
  // reaches it. --print-address=1 writes the address to standard output, which is captured.
  cmd.args = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
  cmd.out = base::Output::Capture();
  auto p = base::Process::Start(cmd);
  if (!p.ok()) return p.error();
  std::string addr;
  // Up to 500 rounds of 10 ms give the daemon about five seconds. A line counts only once its
  // newline has arrived, so a half-written address is not taken.
  for (int i = 0; i < 500 && addr.empty(); i++) {
    std::string out = p->Out();
    auto nl = out.find('\n');
    if (nl != std::string::npos) addr = out.substr(0, nl);
    if (addr.empty()) {
      // A daemon that has exited will print nothing more, so the wait ends early.
      if (!p->Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (addr.empty()) {
    p->Kill();
    return base::Error("dbus-daemon gave no address");
  }
  std::unique_ptr<PrivateSessionBus> b(new PrivateSessionBus());
  b->address_ = addr;
  // The old value is copied before setenv below, which may invalidate the pointer from getenv.
  // had_saved_ tells a variable that was unset from one set to an empty string, because the
  // destructor must unset the first and restore the second.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    b->saved_ = old;
    b->had_saved_ = true;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
  b->proc_ = std::make_shared<base::Process>(*p);
  return b;
}

// Asks the daemon to stop and gives it five seconds, then puts the environment back as Start found
// it. Buses that overlap in one process must therefore end in the reverse order of their start.
PrivateSessionBus::~PrivateSessionBus() {
  if (proc_) {
    proc_->Terminate();
    proc_->Wait(std::chrono::seconds(5));
  }
  if (had_saved_)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

namespace {
using Props = std::map<std::string, sdbus::Variant>;
using LayoutT = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using PixmapT = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;

// Turns one dbusmenu node (id, properties, children) into an Item. A property missing from the map
// leaves the Item's default, so a node without "enabled" counts as enabled. A property holding
// another type than the one asked for makes get throw.
FakeTrayHost::Item Parse(const LayoutT& l) {
  FakeTrayHost::Item it;
  it.id = std::get<0>(l);
  const Props& p = std::get<1>(l);
  auto get = [&](const char* k) -> const sdbus::Variant* {
    auto f = p.find(k);
    return f == p.end() ? nullptr : &f->second;
  };
  if (auto* v = get("label")) it.label = v->get<std::string>();
  if (auto* v = get("enabled")) it.enabled = v->get<bool>();
  if (auto* v = get("type")) it.separator = v->get<std::string>() == "separator";
  // Only state 1 is checked; 0 and any other value are not.
  if (auto* v = get("toggle-state")) it.checked = v->get<int32_t>() == 1;
  // Menu labels double underscores; show them as the program wrote them.
  std::string plain;
  // Keeps the first underscore of a pair and steps over the second: "a__b" becomes "a_b" and
  // "____" becomes "__". A single underscore stays, so "_File" is unchanged.
  for (size_t i = 0; i < it.label.size(); i++) {
    plain.push_back(it.label[i]);
    if (it.label[i] == '_' && i + 1 < it.label.size() && it.label[i + 1] == '_') i++;
  }
  it.label = plain;
  // Each child is a variant wrapping the same structure, so the recursion goes as deep as the
  // layout received.
  for (auto& c : std::get<2>(l)) it.children.push_back(Parse(c.get<LayoutT>()));
  return it;
}
}  // namespace

// Tests this item before its children and compares the whole label, after Parse has reduced its
// underscores. The result points into this tree and is valid only while the tree lives unchanged.
const FakeTrayHost::Item* FakeTrayHost::Item::Find(const std::string& want) const {
  if (label == want) return this;
  for (auto& c : children)
    if (auto* f = c.Find(want)) return f;
  return nullptr;
}

// Held by the host and by every handler that captures it, so it outlasts whichever goes first. The
// mutex guards item and revision.
struct FakeTrayHost::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string item;  // bus name of the registered item
  uint32_t revision = 0;
  // Touched only in worker jobs, hence without the mutex. Replacing it ends the subscription to
  // the item registered before.
  std::shared_ptr<sdbus::IProxy> menu_signals;
};

base::Result<std::unique_ptr<FakeTrayHost>> FakeTrayHost::Start() {
  auto bus = DBusWorker::Session();
  if (!bus.ok()) return bus.error();
  std::unique_ptr<FakeTrayHost> h(new FakeTrayHost());
  h->bus_ = *bus;
  h->st_ = std::make_shared<State>();
  auto st = h->st_;
  DBusWorker* worker = h->bus_.get();
  base::Error err = h->bus_->Call([st, worker](sdbus::IConnection& c) {
    c.requestName("org.kde.StatusNotifierWatcher");
    std::shared_ptr<sdbus::IObject> w = sdbus::createObject(c, "/StatusNotifierWatcher");
    // The handler below is owned by the object itself, so it captures a plain pointer; a shared
    // one would form a cycle and keep the object alive for good.
    sdbus::IObject* wp = w.get();
    const char* iface = "org.kde.StatusNotifierWatcher";
    w->registerMethod("RegisterStatusNotifierItem")
        .onInterface(iface)
        .withInputParamNames("service")
        .implementedAs([st, wp, worker](const std::string& service) {
          // A service such as "org.example.Item" is kept as it is, while "/some/path" is replaced
          // by the sender's unique name, for instance ":1.7".
          std::string name = service;
          // An item may register by object path; its bus name is then the caller's.
          if (!name.empty() && name[0] == '/') name = wp->getCurrentlyProcessedMessage()->getSender();
          {
            std::lock_guard<std::mutex> l(st->mu);
            st->item = name;
          }
          // Notified after the lock is released, so that a woken WaitForItem does not block on it
          // at once.
          st->cv.notify_all();
          // Follow the item's menu revisions.
          worker->Post([st, name](sdbus::IConnection& conn) {
            auto p = sdbus::createProxy(conn, name, "/MenuBar");
            // The signal carries the new revision and the id of the changed parent. Only the
            // revision is kept, as reported, even if it is lower than the last.
            p->uponSignal("LayoutUpdated")
                .onInterface("com.canonical.dbusmenu")
                .call([st](const uint32_t& rev, const int32_t&) {
                  std::lock_guard<std::mutex> l(st->mu);
                  st->revision = rev;
                });
            p->finishRegistration();
            // The proxy has to outlive this job, or its signals would stop arriving.
            st->menu_signals = std::move(p);
          });
        });
    w->registerMethod("RegisterStatusNotifierHost").onInterface(iface).withInputParamNames("service").implementedAs(
        [](const std::string&) {});
    // Lists one item at most: a later registration replaces the earlier one.
    w->registerProperty("RegisteredStatusNotifierItems").onInterface(iface).withGetter([st] {
      std::lock_guard<std::mutex> l(st->mu);
      return st->item.empty() ? std::vector<std::string>{} : std::vector<std::string>{st->item};
    });
    // Answers true without any host having registered, so an item that checks for a host before
    // showing itself finds one.
    w->registerProperty("IsStatusNotifierHostRegistered").onInterface(iface).withGetter([] { return true; });
    w->registerProperty("ProtocolVersion").onInterface(iface).withGetter([] { return int32_t(0); });
    w->registerSignal("StatusNotifierItemRegistered").onInterface(iface).withParameters<std::string>("service");
    w->finishRegistration();
    // The local pointer ends with this job; the object needs an owner beyond it to stay on the
    // bus, and the handler's plain pointer relies on that too.
    worker->Keep(w);
  });
  if (err) return err;
  return h;
}

// The signal proxy belongs to the worker's connection, so it is dropped in a job there before the
// host lets go of the bus.
FakeTrayHost::~FakeTrayHost() {
  if (bus_) bus_->Call([st = st_](sdbus::IConnection&) { st->menu_signals.reset(); });
  bus_.reset();
}

// Returns at once when an item is already known. A limit of zero makes it a plain check, which is
// how the methods below fetch the current name.
std::string FakeTrayHost::WaitForItem(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  st_->cv.wait_for(l, limit, [&] { return !st_->item.empty(); });
  return st_->item;
}

uint32_t FakeTrayHost::Revision() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->revision;
}

base::Result<FakeTrayHost::Item> FakeTrayHost::ReadMenu() {
  std::string item = WaitForItem(std::chrono::milliseconds(0));
  if (item.empty()) return base::Error("no item registered");
  // Jobs hold copies: one may run after a Call that gave up.
  auto out = std::make_shared<Item>();
  auto st = st_;
  base::Error err = bus_->Call([st, item, out](sdbus::IConnection& c) {
    auto p = sdbus::createProxy(c, item, "/MenuBar");
    uint32_t rev = 0;
    LayoutT layout;
    // Parent 0 is the root of the menu, depth -1 asks for all levels, and an empty list of names
    // asks for all properties.
    p->callMethod("GetLayout")
        .onInterface("com.canonical.dbusmenu")
        .withTimeout(std::chrono::seconds(5))
        .withArguments(int32_t(0), int32_t(-1), std::vector<std::string>{})
        .storeResultsTo(rev, layout);
    *out = Parse(layout);
    // Locked only after the remote call has returned, so threads reading the revision never wait
    // on the item's answer.
    std::lock_guard<std::mutex> l(st->mu);
    st->revision = rev;
  });
  // On an error the job may still be going to write to out, so out is read only after success.
  if (err) return err;
  return *out;
}

// Sends the "clicked" event a real tray would send, with an id taken from ReadMenu. Nothing checks
// here that the id exists or that its item is enabled; that is left to the program under test.
base::Error FakeTrayHost::Click(int32_t id) {
  std::string item = WaitForItem(std::chrono::milliseconds(0));
  if (item.empty()) return base::Error("no item registered");
  return bus_->Call([item, id](sdbus::IConnection& c) {
    auto p = sdbus::createProxy(c, item, "/MenuBar");
    p->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withTimeout(std::chrono::seconds(5))
        .withArguments(id, std::string("clicked"), sdbus::Variant(int32_t(0)), uint32_t(0));
  });
}

// Stands for a primary click on the icon itself, reported at screen position 0, 0.
base::Error FakeTrayHost::Activate() {
  std::string item = WaitForItem(std::chrono::milliseconds(0));
  if (item.empty()) return base::Error("no item registered");
  return bus_->Call([item](sdbus::IConnection& c) {
    auto p = sdbus::createProxy(c, item, "/StatusNotifierItem");
    p->callMethod("Activate")
        .onInterface("org.kde.StatusNotifierItem")
        .withTimeout(std::chrono::seconds(5))
        .withArguments(int32_t(0), int32_t(0));
  });
}

base::Result<std::string> FakeTrayHost::Title() {
  std::string item = WaitForItem(std::chrono::milliseconds(0));
  if (item.empty()) return base::Error("no item registered");
  // Shared for the same reason as in ReadMenu: the job may outlive this call.
  auto title = std::make_shared<std::string>();
  base::Error err = bus_->Call([item, title](sdbus::IConnection& c) {
    auto p = sdbus::createProxy(c, item, "/StatusNotifierItem");
    *title = p->getProperty("Title").onInterface("org.kde.StatusNotifierItem").get<std::string>();
  });
  if (err) return err;
  return *title;
}

// Reports the width of each pixmap whose data has exactly four bytes per pixel, in the order sent.
// A 22 by 22 pixmap needs 1936 bytes; one of another length is left out, so a missing size can
// mean bad data. The factors are widened before multiplying, which keeps the product from
// overflowing an int.
base::Result<std::vector<int>> FakeTrayHost::IconSizes() {
  std::string item = WaitForItem(std::chrono::milliseconds(0));
  if (item.empty()) return base::Error("no item registered");
  auto sizes = std::make_shared<std::vector<int>>();
  base::Error err = bus_->Call([item, sizes](sdbus::IConnection& c) {
    auto p = sdbus::createProxy(c, item, "/StatusNotifierItem");
    auto pix = p->getProperty("IconPixmap").onInterface("org.kde.StatusNotifierItem").get<std::vector<PixmapT>>();
    for (auto& px : pix)
      if (std::get<2>(px).size() == size_t(std::get<0>(px)) * size_t(std::get<1>(px)) * 4)
        sizes->push_back(std::get<0>(px));
  });
  if (err) return err;
  return *sizes;
}

struct FakeNoticeServer::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Notice> notices;
};

base::Result<std::unique_ptr<FakeNoticeServer>> FakeNoticeServer::Start() {
  auto bus = DBusWorker::Session();
  if (!bus.ok()) return bus.error();
  std::unique_ptr<FakeNoticeServer> s(new FakeNoticeServer());
  s->bus_ = *bus;
  s->st_ = std::make_shared<State>();
  auto st = s->st_;
  DBusWorker* worker = s->bus_.get();
  base::Error err = s->bus_->Call([st, worker](sdbus::IConnection& c) {
    const char* iface = "org.freedesktop.Notifications";
    c.requestName(iface);
    std::shared_ptr<sdbus::IObject> o = sdbus::createObject(c, "/org/freedesktop/Notifications");
    o->registerMethod("Notify")
        .onInterface(iface)
        .withInputParamNames("app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
                             "expire_timeout")
        .withOutputParamNames("id")
        .implementedAs([st](const std::string& app, const uint32_t&, const std::string&, const std::string& summary,
                            const std::string& body, const std::vector<std::string>&, const Props&, const int32_t&) {
          uint32_t id;
          {
            std::lock_guard<std::mutex> l(st->mu);
            st->notices.push_back({app, summary, body});
            // The id is the count after adding, so the first notice gets 1 and 0, which is not a
            // valid notice id, is never returned. A notice that replaces another is also appended
            // and gets a new id.
            id = uint32_t(st->notices.size());
          }
          st->cv.notify_all();
          return id;
        });
    // Announcing body-markup lets clients send markup; Notify records the body just as it came.
    o->registerMethod("GetCapabilities").onInterface(iface).withOutputParamNames("caps").implementedAs([] {
      return std::vector<std::string>{"body", "body-markup"};
    });
    // Accepted without effect: recorded notices stay in the list.
    o->registerMethod("CloseNotification").onInterface(iface).withInputParamNames("id").implementedAs(
        [](const uint32_t&) {});
    o->registerMethod("GetServerInformation")
        .onInterface(iface)
        .withOutputParamNames("name", "vendor", "version", "spec")
        .implementedAs([] {
          return std::make_tuple(std::string("fake"), std::string("tests"), std::string("1"), std::string("1.2"));
        });
    o->finishRegistration();
    worker->Keep(o);
  });
  if (err) return err;
  return s;
}

// State is not torn down here, since the registered handlers share it and may hold it longer.
FakeNoticeServer::~FakeNoticeServer() { bus_.reset(); }

// Counts all notices since Start, not just new ones: after two have arrived, WaitFor(3, ...) waits
// for one more. False means the limit passed first.
bool FakeNoticeServer::WaitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  return st_->cv.wait_for(l, limit, [&] { return st_->notices.size() >= n; });
}

// Returns a copy, which the caller can walk through while further notices arrive.
std::vector<FakeNoticeServer::Notice> FakeNoticeServer::Notices() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->notices;
}

struct FakeAppearance::State {
  std::mutex mu;
  std::optional<uint32_t> scheme;
  sdbus::IObject* obj = nullptr;  // used on the worker only
};

base::Result<std::unique_ptr<FakeAppearance>> FakeAppearance::Start(std::optional<uint32_t> scheme) {
  auto bus = DBusWorker::Session();
  if (!bus.ok()) return bus.error();
  std::unique_ptr<FakeAppearance> s(new FakeAppearance());
  s->bus_ = *bus;
  s->st_ = std::make_shared<State>();
  // Set before the object exists, so even the first read finds it; no lock is needed while nobody
  // else has the state.
  s->st_->scheme = scheme;
  auto st = s->st_;
  DBusWorker* worker = s->bus_.get();
  base::Error err = s->bus_->Call([st, worker](sdbus::IConnection& c) {
    const char* iface = "org.freedesktop.portal.Settings";
    c.requestName("org.freedesktop.portal.Desktop");
    std::shared_ptr<sdbus::IObject> o = sdbus::createObject(c, "/org/freedesktop/portal/desktop");
    // Shared by both read methods. The thrown sdbus::Error goes back to the caller as a D-Bus
    // error reply, which is how a portal says that a setting is missing.
    auto read = [st](const std::string& ns, const std::string& key) {
      std::lock_guard<std::mutex> l(st->mu);
      if (ns != "org.freedesktop.appearance" || key != "color-scheme" || !st->scheme)
        throw sdbus::Error("org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return *st->scheme;
    };
    o->registerMethod("ReadOne")
        .onInterface(iface)
        .withInputParamNames("namespace", "key")
        .withOutputParamNames("value")
        .implementedAs([read](const std::string& ns, const std::string& key) { return sdbus::Variant(read(ns, key)); });
    o->registerMethod("Read")
        .onInterface(iface)
        .withInputParamNames("namespace", "key")
        .withOutputParamNames("value")
        .implementedAs([read](const std::string& ns, const std::string& key) {
          return sdbus::Variant(sdbus::Variant(read(ns, key)));
        });
    o->registerSignal("SettingChanged").onInterface(iface).withParameters<std::string, std::string, sdbus::Variant>(
        "namespace", "key", "value");
    o->finishRegistration();
    // The pointer does not own the object, which is handed to the worker on the next line. It is
    // stored within Start's job, so Set finds it once Start has succeeded.
    st->obj = o.get();
    worker->Keep(o);
  });
  if (err) return err;
  return s;
}

FakeAppearance::~FakeAppearance() { bus_.reset(); }

// Stores the value before announcing it, so a client that reads again on the signal gets the new
// one. The lock is released before the signal goes out.
base::Error FakeAppearance::Set(uint32_t scheme) {
  auto st = st_;
  return bus_->Call([st, scheme](sdbus::IConnection&) {
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->scheme = scheme;
    }
    st->obj->emitSignal("SettingChanged")
        .onInterface("org.freedesktop.portal.Settings")
        .withArguments(std::string("org.freedesktop.appearance"), std::string("color-scheme"),
                       sdbus::Variant(sdbus::Variant(scheme)));
  });
}

}  // namespace toolkit::testing
