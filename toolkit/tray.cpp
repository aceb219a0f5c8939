/*
 * Exports a tray icon and its menu as two D-Bus objects and keeps them in step with what the GUI
 * thread sets. The setters write into Shared under its mutex and post a change signal to the bus
 * worker; the exported getters and methods read the same state from the worker's side. Clicks
 * travel the other way: the worker passes the item id to the GUI thread, which looks up the action
 * there. Start has to succeed before signals can go out, and without a bus the setters still
 * update the state.
 */
#include "toolkit/tray.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "toolkit/app.h"
#include "toolkit/dbus_worker.h"
#include "toolkit/window.h"

namespace toolkit {

namespace {

constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
// The item's Menu property hands this path to the tray host, so the menu object must be exported
// under the same one.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

using PixmapT = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using Props = std::map<std::string, sdbus::Variant>;
using LayoutT = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using ToolTipT = sdbus::Struct<std::string, std::vector<PixmapT>, std::string, std::string>;

// Numbers the trays of this process, so that several of them ask for different bus names.
std::atomic<int> tray_count{0};

// Underscores mark mnemonics in menu labels: keep them literal.
std::string MenuLabel(const std::string& s) {
  // The label save_as becomes save__as, which a menu host shows with one underscore.
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

}  // namespace

// State shared between the Tray on the GUI thread and the handlers on the bus. The handlers hold
// it by shared_ptr, so it can outlive the Tray. Node data needs mu, while actions and window are
// left to the GUI thread and are reached from handlers only through RunOnMain.
struct Tray::Shared {
  App* app = nullptr;
  std::mutex mu;  // guards the fields below up to `host`
  std::map<int32_t, Node> nodes;
  uint32_t revision = 1;
  std::string id, title, service;
  std::vector<PixmapT> pixmaps;
  bool host = false;
  bool has_window = false;
  // Worker thread only.
  sdbus::IObject* item = nullptr;
  sdbus::IObject* menu = nullptr;
  // GUI thread only.
  Actions actions;
  std::weak_ptr<Window> window;

  // Builds the D-Bus properties of one node, limited to names; an empty list asks for all of them.
  // The node comes from the shared map, so callers hold mu.
  Props PropsOf(const Node& n, const std::vector<std::string>& names) {
    Props p;
    auto want = [&](const char* k) {
      if (names.empty()) return true;
      for (auto& s : names)
        if (s == k) return true;
      return false;
    };
    // A separator carries nothing but its type and visibility, even when the caller asks for a
    // label.
    if (n.separator) {
      if (want("type")) p["type"] = sdbus::Variant(std::string("separator"));
      if (want("visible")) p["visible"] = sdbus::Variant(true);
      return p;
    }
    if (want("label")) p["label"] = sdbus::Variant(MenuLabel(n.label));
    if (want("enabled")) p["enabled"] = sdbus::Variant(n.enabled);
    if (want("visible")) p["visible"] = sdbus::Variant(true);
    // An unchecked item has no toggle properties at all, so asking for its toggle-state yields
    // nothing rather than 0.
    if (n.checked) {
      if (want("toggle-type")) p["toggle-type"] = sdbus::Variant(std::string("checkmark"));
      if (want("toggle-state")) p["toggle-state"] = sdbus::Variant(int32_t(1));
    }
    if (n.submenu && want("children-display")) p["children-display"] = sdbus::Variant(std::string("submenu"));
    return p;
  }

  // Caller holds mu.
  LayoutT LayoutOf(int32_t id, int32_t depth, const std::vector<std::string>& names) {
    // An unknown id returns this default struct: id 0, no properties and no children.
    LayoutT out;
    auto it = nodes.find(id);
    if (it == nodes.end()) return out;
    std::get<0>(out) = id;
    // The root has no label or state of its own. It is always marked as a submenu, whatever names
    // were asked for.
    std::get<1>(out) = id == 0 ? Props{{"children-display", sdbus::Variant(std::string("submenu"))}}
                               : PropsOf(it->second, names);
    // Depth counts the levels still to descend, and a negative depth means no limit. With depth 1
    // the children are listed and called with 0, so they come without their own children; with -1
    // the value is passed on unchanged.
    if (depth != 0)
      for (int32_t c : it->second.children)
        std::get<2>(out).emplace_back(sdbus::Variant(LayoutOf(c, depth < 0 ? -1 : depth - 1, names)));
    return out;
  }

  // Called on the bus side, so it only forwards the id. The weak pointer lets a queued click do
  // nothing when the state has gone before the GUI thread reaches it.
  void Clicked(int32_t id) {
    if (!app) return;
    app->RunOnMain([self = self_weak, id] {
      if (auto s = self.lock()) RunAction(s->actions, id);
    });
  }

  // Takes the same route as a click, since window belongs to the GUI thread. Without a window, or
  // after it was destroyed, activation does nothing.
  void Activated() {
    if (!app) return;
    app->RunOnMain([self = self_weak] {
      auto s = self.lock();
      if (!s) return;
      if (auto w = s->window.lock()) {
        w->Show();
        w->RequestFocus();
      }
    });
  }

  // Set by the Tray constructor to point at this same object. Being weak, it does not make the
  // object keep itself alive.
  std::weak_ptr<Shared> self_weak;
};

Tray::Tray(App& app) : app_(app), shared_(std::make_shared<Shared>()) {
  shared_->app = &app;
  shared_->self_weak = shared_;
  shared_->id = app.ID();
  shared_->title = app.Metadata().name.empty() ? app.ID() : app.Metadata().name;
  // The name joins process id and tray number: the first tray of process 4321 gets
  // org.kde.StatusNotifierItem-4321-1.
  shared_->service =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++tray_count);
  // Seeds an empty root, so that a GetLayout for id 0 finds a node before any menu is set.
  shared_->nodes[0] = Node{};
}

Tray::~Tray() {
  bus_.reset();
  shared_->app = nullptr;
}

// Reads without the mutex because service is written only in the constructor.
std::string Tray::ServiceName() const { return shared_->service; }

// Goes back to false when the watcher loses its bus name, and is set again by the next
// registration.
bool Tray::HostRegistered() const {
  std::lock_guard<std::mutex> l(shared_->mu);
  return shared_->host;
}

// Holds no error before Start has run, so an empty result alone does not prove that the item is
// exported.
base::Error Tray::Status() const { return start_error_; }

namespace {

// Announces the service name to the tray host and records whether it was accepted. Both Start and
// the watcher's reappearance lead here.
void RegisterWithWatcher(sdbus::IConnection& c, const std::shared_ptr<Tray::Shared>& s) {
  std::string service;
  {
    // The name is copied so that mu is free during the call below. That call may wait up to two
    // seconds, and the setters and property getters need the same mutex.
    std::lock_guard<std::mutex> l(s->mu);
    service = s->service;
  }
  bool ok = true;
  try {
    auto proxy = sdbus::createProxy(c, kWatcher, kWatcherPath);
    proxy->callMethod("RegisterStatusNotifierItem")
        .onInterface(kWatcher)
        .withTimeout(std::chrono::seconds(2))
        .withArguments(service);
  } catch (const sdbus::Error&) {
    ok = false;  // no tray host yet; the item stays exported and registers when one appears
  }
  std::lock_guard<std::mutex> l(s->mu);
  s->host = ok;
}

}  // namespace

// The outcome of the first call is final: started_ is set before connecting, so after a failure
// later calls return the stored error and do not try again.
base::Error Tray::Start() {
  if (started_) return start_error_;
  started_ = true;
  auto bus = DBusWorker::Session();
  if (!bus.ok()) {
    start_error_ = base::Error::Wrapf("tray unavailable", bus.error());
    std::fprintf(stderr, "toolkit: %s\n", start_error_.Text().c_str());
    return start_error_;
  }
  bus_ = *bus;
  auto s = shared_;
  // A plain pointer, because the signal handler below captures it and sits in a proxy given to the
  // worker's Keep. A shared pointer there could make the worker hold itself.
  DBusWorker* worker = bus_.get();
  start_error_ = bus_->Call([s, worker](sdbus::IConnection& c) {
    std::string service;
    {
      std::lock_guard<std::mutex> l(s->mu);
      service = s->service;
    }
    c.requestName(service);

    // The menu.
    std::shared_ptr<sdbus::IObject> menu = sdbus::createObject(c, kMenuPath);
    menu->registerMethod("GetLayout")
        .onInterface(kMenuIface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([s](const int32_t& parent, const int32_t& depth, const std::vector<std::string>& names) {
          // One lock covers both values, so the revision returned belongs to the layout sent with
          // it.
          std::lock_guard<std::mutex> l(s->mu);
          return std::make_tuple(s->revision, s->LayoutOf(parent, depth, names));
        });
    menu->registerMethod("GetGroupProperties")
        .onInterface(kMenuIface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([s](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
          std::lock_guard<std::mutex> l(s->mu);
          std::vector<sdbus::Struct<int32_t, Props>> out;
          // Unknown ids are skipped silently, and so is the root. With nodes 0, 5 and 6, an empty
          // ids list returns 5 and 6.
          auto add = [&](int32_t id) {
            auto it = s->nodes.find(id);
            if (it != s->nodes.end() && id != 0) out.emplace_back(id, s->PropsOf(it->second, names));
          };
          if (ids.empty())
            for (auto& [id, n] : s->nodes) add(id);
          for (int32_t id : ids) add(id);
          return out;
        });
    menu->registerMethod("GetProperty")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([s](const int32_t& id, const std::string& name) {
          std::lock_guard<std::mutex> l(s->mu);
          auto it = s->nodes.find(id);
          if (it == s->nodes.end()) throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownId", "unknown item");
          // Asking for a single name leaves at most one entry in the map, which is why begin() is
          // the answer. An empty map means the item lacks that property.
          Props p = s->PropsOf(it->second, {name});
          if (p.empty()) throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownProperty", "unknown property");
          return p.begin()->second;
        });
    menu->registerMethod("Event")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([s](const int32_t& id, const std::string& event, const sdbus::Variant&, const uint32_t&) {
          // Other events, such as hovering, are ignored. The id is not checked here: RunAction
          // does nothing for one without an action.
          if (event == "clicked") s->Clicked(id);
        });
    menu->registerMethod("EventGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([s](const std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>& events) {
          std::vector<int32_t> errors;
          // Each event stands alone: an unknown id goes into the error list and the rest are still
          // handled. The lock covers only the lookup and is released before Clicked.
          for (auto& e : events) {
            int32_t id = std::get<0>(e);
            bool known;
            {
              std::lock_guard<std::mutex> l(s->mu);
              known = s->nodes.count(id) > 0;
            }
            if (!known)
              errors.push_back(id);
            else if (std::get<1>(e) == "clicked")
              s->Clicked(id);
          }
          return errors;
        });
    menu->registerMethod("AboutToShow")
        .onInterface(kMenuIface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](const int32_t&) { return false; });
    menu->registerMethod("AboutToShowGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([](const std::vector<int32_t>&) {
          return std::make_tuple(std::vector<int32_t>{}, std::vector<int32_t>{});
        });
    menu->registerProperty("Version").onInterface(kMenuIface).withGetter([] { return uint32_t(3); });
    menu->registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] { return std::string("ltr"); });
    menu->registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
    menu->registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] {
      return std::vector<std::string>{};
    });
    menu->registerSignal("LayoutUpdated").onInterface(kMenuIface).withParameters<uint32_t, int32_t>("revision", "parent");
    menu->registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuIface)
        .withParameters<std::vector<sdbus::Struct<int32_t, Props>>,
                        std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>("updatedProps", "removedProps");
    menu->registerSignal("ItemActivationRequested").onInterface(kMenuIface).withParameters<int32_t, uint32_t>("id", "timestamp");
    // Puts the menu's interface on the bus, so the methods, properties and signals above have to
    // be registered before it.
    menu->finishRegistration();

    // The item.
    std::shared_ptr<sdbus::IObject> item = sdbus::createObject(c, kItemPath);
    // The getter is captured by value because it is called long after this helper and its argument
    // are gone.
    auto str = [&](const char* name, std::function<std::string()> get) {
      item->registerProperty(name).onInterface(kItemIface).withGetter([get] { return get(); });
    };
    str("Category", [] { return std::string("ApplicationStatus"); });
    str("Id", [s] {
      std::lock_guard<std::mutex> l(s->mu);
      return s->id;
    });
    str("Title", [s] {
      std::lock_guard<std::mutex> l(s->mu);
      return s->title;
    });
    str("Status", [] { return std::string("Active"); });
    str("IconName", [] { return std::string(); });
    str("OverlayIconName", [] { return std::string(); });
    str("AttentionIconName", [] { return std::string(); });
    str("AttentionMovieName", [] { return std::string(); });
    item->registerProperty("WindowId").onInterface(kItemIface).withGetter([] { return int32_t(0); });
    item->registerProperty("IconPixmap").onInterface(kItemIface).withGetter([s] {
      std::lock_guard<std::mutex> l(s->mu);
      return s->pixmaps;
    });
    item->registerProperty("OverlayIconPixmap").onInterface(kItemIface).withGetter([] { return std::vector<PixmapT>{}; });
    item->registerProperty("AttentionIconPixmap").onInterface(kItemIface).withGetter([] {
      return std::vector<PixmapT>{};
    });
    item->registerProperty("ToolTip").onInterface(kItemIface).withGetter([s] {
      std::lock_guard<std::mutex> l(s->mu);
      // The third field is the tooltip's heading, so hovering shows the title without an icon or
      // further text.
      return ToolTipT(std::string(), std::vector<PixmapT>{}, s->title, std::string());
    });
    // True without a window, which tells the host that a plain click should open the menu. With a
    // window set, the host may call Activate instead.
    item->registerProperty("ItemIsMenu").onInterface(kItemIface).withGetter([s] {
      std::lock_guard<std::mutex> l(s->mu);
      return !s->has_window;
    });
    item->registerProperty("Menu").onInterface(kItemIface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
    item->registerMethod("Activate")
        .onInterface(kItemIface)
        .withInputParamNames("x", "y")
        .implementedAs([s](const int32_t&, const int32_t&) { s->Activated(); });
    item->registerMethod("SecondaryActivate")
        .onInterface(kItemIface)
        .withInputParamNames("x", "y")
        .implementedAs([](const int32_t&, const int32_t&) {});
    item->registerMethod("ContextMenu")
        .onInterface(kItemIface)
        .withInputParamNames("x", "y")
        .implementedAs([](const int32_t&, const int32_t&) {});
    item->registerMethod("Scroll")
        .onInterface(kItemIface)
        .withInputParamNames("delta", "orientation")
        .implementedAs([](const int32_t&, const std::string&) {});
    for (const char* sig : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
      item->registerSignal(sig).onInterface(kItemIface);
    item->registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>("status");
    item->finishRegistration();

    // Register now, and again whenever a tray host (re)starts.
    std::shared_ptr<sdbus::IProxy> daemon = sdbus::createProxy(c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Subscribed before the first registration attempt, so that a watcher starting just after a
    // failed attempt is still noticed.
    daemon->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([s, worker](const std::string& name, const std::string&, const std::string& owner) {
          if (name != kWatcher) return;
          // An empty new owner means the watcher has left the bus. The item stays exported and
          // only the flag changes.
          if (owner.empty()) {
            std::lock_guard<std::mutex> l(s->mu);
            s->host = false;
            return;
          }
          // Posted rather than called, so that the blocking registration does not run inside the
          // signal handler.
          worker->Post([s](sdbus::IConnection& conn) { RegisterWithWatcher(conn, s); });
        });
    daemon->finishRegistration();

    // These plain pointers are for emitting signals on the worker. They do not own the objects;
    // the shared pointers given to Keep do.
    s->item = item.get();
    s->menu = menu.get();
    worker->Keep(menu);
    worker->Keep(item);
    worker->Keep(daemon);
    // Comes last because a host may read the item's properties and menu as soon as it accepts the
    // name.
    RegisterWithWatcher(c, s);
  });
  if (start_error_) {
    start_error_ = base::Error::Wrapf("tray unavailable", start_error_);
    std::fprintf(stderr, "toolkit: %s\n", start_error_.Text().c_str());
    // Dropping the bus makes Publish and SetIcon stop after updating the shared state, since they
    // test bus_ before posting.
    bus_.reset();
  }
  return start_error_;
}

// Rebuilds the whole menu and swaps it in. A click that arrives between the two assignments is
// harmless to the order: its action is looked up on this same GUI thread, after the new actions
// are in place.
void Tray::Publish() {
  Flat flat = Flatten();
  uint32_t rev;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->nodes = std::move(flat.nodes);
    // Taken under the lock with the new nodes, so rev is the number of this build. It starts at 1,
    // so the first menu is announced as 2.
    rev = ++shared_->revision;
  }
  shared_->actions = std::move(flat.actions);
  if (!bus_) return;
  auto s = shared_;
  bus_->Post([s, rev](sdbus::IConnection&) {
    // Parent 0 is the root, so hosts fetch the entire layout again. The test covers an item that
    // was not exported.
    if (s->menu) s->menu->emitSignal("LayoutUpdated").onInterface(kMenuIface).withArguments(rev, int32_t(0));
  });
}

// Start comes first so that the Publish at the end has a bus to signal on. A menu with a label
// also renames the tray; an empty label or a null menu leaves the title as it was.
void Tray::SetMenu(MenuPtr menu) {
  Start();
  menu_ = std::move(menu);
  if (menu_ && !menu_->label.empty()) {
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->title = menu_->label;
  }
  Publish();
}

// Rebuilds everything even for one changed label, so the ids handed out earlier are replaced as
// well.
void Tray::RefreshMenu() { Publish(); }

// The pointer stays with the GUI thread, and only the flag derived from it is shared under the
// lock for ItemIsMenu.
void Tray::SetWindow(std::weak_ptr<Window> w) {
  shared_->window = std::move(w);
  std::lock_guard<std::mutex> l(shared_->mu);
  shared_->has_window = !shared_->window.expired();
}

void Tray::SetIcon(ResourcePtr png) {
  Start();
  // icon_set_ tells a first call with null from the initial null icon_. Without it, that call
  // would look like a repeat and return early.
  if (icon_set_ && png == icon_) return;
  icon_set_ = true;
  icon_ = png;
  std::vector<PixmapT> pixmaps;
  if (png) {
    // Counts attempts, so a PNG that fails to decode is included. In that case, as for a null
    // icon, the pixmap list stays empty and replaces the old one.
    icon_decodes_++;
    if (auto pm = Pixmap::FromPNG(png->content)) {
      for (int size : {22, 32, 48, 64}) {
        cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surf);
        // Must precede the source, because cairo fixes a source's position by the matrix in force
        // when it is set. A 64 by 32 image drawn at size 32 is scaled by 0.5 and 1, so an icon
        // that is not square is stretched.
        cairo_scale(cr, double(size) / pm->Width(), double(size) / pm->Height());
        cairo_set_source_surface(cr, pm->Surface(), 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        auto scaled = Pixmap::Adopt(surf);
        RGBAImage img = scaled->ToRGBA();
        // ARGB32 in network byte order.
        std::vector<uint8_t> argb(size_t(size) * size_t(size) * 4);
        // Moves alpha from the last byte to the first: the RGBA pixel 10, 20, 30, 255 becomes 255,
        // 10, 20, 30. Writing single bytes makes the result independent of the machine's byte
        // order.
        for (size_t i = 0; i < size_t(size) * size_t(size); i++) {
          argb[i * 4] = img.pix[i * 4 + 3];
          argb[i * 4 + 1] = img.pix[i * 4];
          argb[i * 4 + 2] = img.pix[i * 4 + 1];
          argb[i * 4 + 3] = img.pix[i * 4 + 2];
        }
        pixmaps.emplace_back(size, size, std::move(argb));
      }
    }
  }
  {
    // The scaling above runs without the lock, so IconPixmap requests get the old set until the
    // finished one is moved in.
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->pixmaps = std::move(pixmaps);
  }
  if (!bus_) return;
  auto s = shared_;
  bus_->Post([s](sdbus::IConnection&) {
    // The signal carries no image. Hosts read IconPixmap again, so the new pixmaps must be stored
    // before this is posted.
    if (s->item) s->item->emitSignal("NewIcon").onInterface(kItemIface);
  });
}

}  // namespace toolkit
