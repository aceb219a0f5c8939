#pragma once
// The account: the login and registration page, logout and a login the service no longer
// accepts; the account fetch (one at a time) with its traffic debounce; the settings
// window's account page with the summary card, the daily bars and the device list, and the
// removal of a device. One accountArea per UI, GUI thread only except the fetch.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/account/account.h"
#include "client/core/config.h"
#include "client/core/crypto.h"
#include "client/shell/ui.h"
#include "toolkit/objects.h"
#include "toolkit/widget.h"

namespace toolkit {
class App;
class Button;
class Entry;
class Label;
class Window;
}  // namespace toolkit

namespace tandril {

inline constexpr base::Duration kAuthTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kLogoutTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kFetchTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kRemoveTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kTrafficDebounce = std::chrono::seconds(3);

// One traffic bar: the first child at the full width and height h, standing on the bottom.
class barLayout : public toolkit::Layout {
 public:
  explicit barLayout(float h) : h(h) {}
  float h;
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// Equal cells in a row, gap apart, each as high as the container.
class hgridLayout : public toolkit::Layout {
 public:
  explicit hgridLayout(float gap) : gap(gap) {}
  float gap;
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// The height of each day's bar (at least 2, the largest day 20).
std::vector<float> barHeights(const std::vector<DayTraffic>& days);
// A 20 px chart with one bar per day, the last one bright.
toolkit::ContainerPtr dailyBars(const std::vector<DayTraffic>& days);
// Cut at the first blank: "12.5 MB" gives "12.5" and "MB".
std::pair<std::string, std::string> splitSize(const std::string& text);

class accountArea : public std::enable_shared_from_this<accountArea> {
 public:
  explicit accountArea(UI& ui);

  // ---- seams (tests replace them) ----
  std::function<base::Result<AccountClient>(const std::string& server)> accountClient;
  std::function<base::Result<DerivedKeys>(std::string_view phone, std::string_view password)> deriveKeys;

  // Whether a background task of this area is still running.
  bool busy() const { return tasks_->load() > 0; }

  // ---- login page ----
  ObjectPtr loginPage();
  void doAuth(bool reg);
  void onAuthError(bool reg, const base::Error& err);
  void setLoginState(const std::string& state, const std::string& messageKey);
  bool loginRegisters() const { return loginState == "new" || loginState == "either"; }
  void doLogout();
  void handleAuthLost();

  // ---- account fetch ----
  // On the calling task (never the GUI thread): fetches the snapshot with a copy of the
  // configuration taken from the GUI thread and applies it there, then runs followUp. While
  // another fetch runs, followUp waits for that one instead. False when nothing was fetched
  // (not logged in, no client for the server).
  bool refreshAccountInfoThen(bool showErrors, std::function<void()> followUp);
  // As refreshAccountInfoThen with the copy given (taken on the GUI thread).
  bool fetchWith(const Config& copy, bool showErrors, std::function<void()> followUp);
  // GUI thread: a fetch on a task of this label, with a copy of the configuration made now.
  void startFetch(const std::string& label, std::function<void()> followUp);
  void scheduleTrafficRefresh();

  // ---- account pane ----
  using paintFn = std::function<void(std::shared_ptr<const AccountInfo>)>;
  ObjectPtr accountPane();
  ObjectPtr accountTopCard(const AccountInfo* info);
  ObjectPtr accountDevices(const AccountInfo& info, std::function<void()> reload);
  // A fetch on a task whose follow-up paints with the snapshot then held.
  void reloadPane(paintFn paint);
  // Paints the pane last built, when there is one, with the snapshot held now.
  void repaintPane();
  void confirmRemoveDevice(std::shared_ptr<toolkit::Window> parent, int64_t id, const std::string& name,
                           std::function<void()> done);
  std::shared_ptr<toolkit::Window> paneWin() const;

  // ---- state ----
  UI& ui;
  std::shared_ptr<toolkit::Entry> passEntry;
  bool acctBusy = false;
  std::string loginState;
  std::function<void()> loginPaint;
  ObjectPtr loginRoot;
  std::shared_ptr<toolkit::Button> loginBtn;
  std::shared_ptr<toolkit::Label> loginNote;
  toolkit::ContainerPtr loginStateBox;
  std::shared_ptr<base::TimerHandle> trafficTmr;
  // The box of the last account pane built (tests).
  toolkit::ContainerPtr paneBox;
  std::function<void()> paneRepaint;

 private:
  std::weak_ptr<accountArea> weak() { return weak_from_this(); }
  // Forgets the login here and in the engine: snapshot, received history, roles.
  void forgetLogin();
  void stopVoice();
  void authDone(const base::Result<LoginResult>& reply, const std::string& e2eHex, const std::string& phone,
                const std::string& server, bool reg);
  void fetchDone(const std::string& token, int64_t account, const base::Result<AccountInfo>& info, bool showErrors,
                 const std::function<void()>& followUp, bool& ok);
  void countTask(const std::string& label, std::function<void()> body);
  void removeDevice(std::weak_ptr<toolkit::Window> parent, int64_t id, const std::string& name,
                    std::function<void()> done);
  std::shared_ptr<std::atomic<int>> tasks_ = std::make_shared<std::atomic<int>>(0);
  // Fetches run one at a time; acctRefreshMu guards whether one runs and the follow-ups
  // waiting for it (held only briefly, never across the request).
  struct fetchState {
    std::mutex acctRefreshMu;
    bool running = false;
    std::vector<std::function<void()>> waiting;
  };
  std::shared_ptr<fetchState> fetch_ = std::make_shared<fetchState>();
  std::weak_ptr<UI> wui_;
  toolkit::App* app_;
  base::Clock& clock_;
};

// Makes this area and fills the UI's account hooks with it (after installRoles).
std::shared_ptr<accountArea> installAccount(UI& ui);
// The area installed on ui, or null.
std::shared_ptr<accountArea> accountAreaOf(const UI& ui);

}  // namespace tandril
