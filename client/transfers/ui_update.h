#pragma once
// The update check, the background download of the installer, the announcement (a notice and
// the update dialog, or an automatic installation once no transfer is busy) and starting the
// installer. One updatePane per UI; every field is the GUI thread's.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/services/update.h"

namespace toolkit {
class App;
class Dialog;
}  // namespace toolkit

namespace tandril {

class UI;

inline constexpr base::Duration kUpdateCheckTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kUpdateDownloadTimeout = std::chrono::minutes(30);
// An unfinished transfer row updated within this is a busy transfer.
inline constexpr base::Duration kTransferBusyFor = std::chrono::seconds(120);
// How long an automatic installation waits while transfers are busy.
inline constexpr base::Duration kInstallPostpone = std::chrono::seconds(60);

// An absolute https address with a host: what the download page may open.
bool openableURL(const std::string& url);

class updatePane : public std::enable_shared_from_this<updatePane> {
 public:
  explicit updatePane(UI& ui);

  // ---- seams (tests replace them); each may block, none runs on the GUI thread but openURL ----
  std::function<base::Result<ReleaseInfo>(const base::Context&)> fetch;
  std::function<base::Result<std::filesystem::path>(const base::Context&, const ReleaseInfo&)> download;
  std::function<base::Error(const std::filesystem::path&, const std::string& sha256)> runInstaller;
  std::function<base::Error(const std::string& url)> openURL;  // GUI thread
  std::function<void()> quit;                                   // GUI thread

  bool busy() const { return tasks_->load() > 0; }

  void checkUpdate(bool manual);
  void prepareUpdate(const ReleaseInfo& rel, bool manual);
  void announceUpdate(const ReleaseInfo& rel, const std::string& path, bool manual);
  bool transferBusy() const;
  void showUpdateDialog(const ReleaseInfo& rel, const std::string& path);
  void installUpdate(const std::string& path, const std::string& sha256, std::function<void()> onFailure);
  void openDownloadPage(const ReleaseInfo& rel);

  UI& ui;
  std::string updateNotified;
  std::string autoInstallTried;
  std::string updateReady;
  std::string updateReadyVer;
  bool updateDownloading = false;
  // A check is under way; a manual click joins it, which then answers as manual.
  bool checking = false;
  bool checkManual = false;
  // The update dialog on screen, if any (tests).
  std::weak_ptr<toolkit::Dialog> dialog;
  // A postponed announcement waits (tests).
  bool postponed() const { return pending_.has_value(); }

 private:
  std::weak_ptr<updatePane> weak() { return weak_from_this(); }
  void go(const std::string& label, std::function<void()> body);
  // Runs fn on the GUI thread while the pane and its UI still exist.
  void post(std::function<void(updatePane&)> fn);
  void onChecked(const base::Result<ReleaseInfo>& got, bool manual);
  struct announcement {
    ReleaseInfo rel;
    std::string path;
    bool manual = false;
  };
  // The one postponed announcement; a later one replaces its arguments.
  std::optional<announcement> pending_;
  std::shared_ptr<base::TimerHandle> pendingTimer_;
  toolkit::App* app_;
  std::weak_ptr<UI> wui_;
  std::shared_ptr<std::atomic<int>> tasks_ = std::make_shared<std::atomic<int>>(0);
};

// The update pane of ui, made on first use.
std::shared_ptr<updatePane> updatePaneOf(UI& ui);

}  // namespace tandril
