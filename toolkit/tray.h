#pragma once
// The system-tray icon and its menu, exported on the session bus as a StatusNotifierItem with
// a com.canonical.dbusmenu menu. It works without a tray host (the item simply waits to be
// shown) and reports, rather than fails, when there is no session bus.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "toolkit/menu.h"
#include "toolkit/resource.h"

namespace toolkit {

class App;
class Window;
class DBusWorker;

class Tray {
 public:
  explicit Tray(App& app);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Connects and exports the item (done by the setters on first use); the error says why
  // there is no tray (no session bus). Idempotent.
  base::Error Start();
  // Replaces the whole menu (GUI thread).
  void SetMenu(MenuPtr menu);
  const MenuPtr& GetMenu() const { return menu_; }
  // Publishes changes made to the current menu's items in place.
  void RefreshMenu();
  // A PNG icon, decoded and scaled once: setting the same one again changes nothing.
  void SetIcon(ResourcePtr png);
  // How many icons were decoded so far.
  int IconDecodes() const { return icon_decodes_; }
  // Activating the icon shows and focuses this window.
  void SetWindow(std::weak_ptr<Window> w);
  // True once a tray host (StatusNotifierWatcher) accepted the item.
  bool HostRegistered() const;
  base::Error Status() const;
  // The bus name the item is exported under.
  std::string ServiceName() const;

  struct Node {
    int32_t id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool checked = false;
    bool submenu = false;
    std::vector<int32_t> children;
  };
  struct Shared;
  using Actions = std::map<int32_t, std::function<void()>>;

 private:
  // The current menu as nodes, the root under id 0, and the actions of its enabled items.
  // Every build gets fresh ids from next_id_, numbered again from first_id_ past last_id_,
  // so that a click on an item of an older menu finds nothing.
  struct Flat {
    std::map<int32_t, Node> nodes;
    Actions actions;
  };
  Flat Flatten();
  void FlattenInto(const MenuPtr& menu, Node& parent, Flat& out);
  // Runs the action of item id, when the menu has one (GUI thread). A copy runs: the action
  // may replace the menu.
  static void RunAction(const Actions& actions, int32_t id);
  void Publish();

  App& app_;
  MenuPtr menu_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<DBusWorker> bus_;
  bool started_ = false;
  base::Error start_error_;
  int32_t first_id_ = 1, last_id_ = INT32_MAX;
  int32_t next_id_ = 1;
  ResourcePtr icon_;
  bool icon_set_ = false;
  int icon_decodes_ = 0;
};

}  // namespace toolkit
