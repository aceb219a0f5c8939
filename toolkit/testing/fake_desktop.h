#pragma once
// Test doubles on the session bus (run tests under a private bus): a tray host that reads an
// item's menu and clicks it, and a notice server that records notices.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace toolkit {
class DBusWorker;
}

namespace toolkit::testing {

// A session bus of this test process alone (dbus-daemon), set as DBUS_SESSION_BUS_ADDRESS
// while it lives, so tests running side by side never see each other's names.
class PrivateSessionBus {
 public:
  // An error when dbus-daemon cannot be started.
  static base::Result<std::unique_ptr<PrivateSessionBus>> Start();
  ~PrivateSessionBus();
  const std::string& Address() const { return address_; }

 private:
  PrivateSessionBus() = default;
  std::string address_, saved_;
  bool had_saved_ = false;
  std::shared_ptr<base::Process> proc_;
};

class FakeTrayHost {
 public:
  // Takes the StatusNotifierWatcher name; an error when there is no session bus.
  static base::Result<std::unique_ptr<FakeTrayHost>> Start();
  ~FakeTrayHost();

  struct Item {
    int32_t id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool checked = false;
    std::vector<Item> children;
    // The first item (depth first) with this label, or null.
    const Item* Find(const std::string& label) const;
  };

  // Waits until an item has registered; its bus name, or empty on timeout.
  std::string WaitForItem(std::chrono::milliseconds limit);
  // The registered item's whole menu, read through com.canonical.dbusmenu.
  base::Result<Item> ReadMenu();
  // The menu revision the item reported last (LayoutUpdated or GetLayout).
  uint32_t Revision() const;
  base::Error Click(int32_t id);
  base::Error Activate();
  base::Result<std::string> Title();
  // Sizes of the icon pixmaps.
  base::Result<std::vector<int>> IconSizes();

  struct State;

 private:
  FakeTrayHost() = default;
  std::shared_ptr<DBusWorker> bus_;
  std::shared_ptr<State> st_;
};

class FakeNoticeServer {
 public:
  static base::Result<std::unique_ptr<FakeNoticeServer>> Start();
  ~FakeNoticeServer();
  struct Notice {
    std::string app, title, body;
  };
  // Waits until at least n notices have arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds limit);
  std::vector<Notice> Notices() const;

  struct State;

 private:
  FakeNoticeServer() = default;
  std::shared_ptr<DBusWorker> bus_;
  std::shared_ptr<State> st_;
};

// The settings portal's appearance setting "color-scheme": answers ReadOne and Read, and
// announces each Set with SettingChanged. Without a value set, reading finds no setting.
class FakeAppearance {
 public:
  static base::Result<std::unique_ptr<FakeAppearance>> Start(std::optional<uint32_t> scheme);
  ~FakeAppearance();
  base::Error Set(uint32_t scheme);

  struct State;

 private:
  FakeAppearance() = default;
  std::shared_ptr<DBusWorker> bus_;
  std::shared_ptr<State> st_;
};

}  // namespace toolkit::testing
