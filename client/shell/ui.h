#pragma once
// The desktop UI record: start-up and shutdown of the client, the engine's events on the GUI
// thread, the activity log and its dialogs. One UI exists per program, owned by the GUI
// thread; the panes of the account and transfer areas fill in `panes`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/account/account.h"
#include "client/core/config.h"
#include "client/core/roles.h"
#include "client/engine/engine.h"
#include "client/engine/engine_route.h"
#include "client/shell/notify.h"
#include "toolkit/objects.h"
#include "toolkit/resource.h"

namespace toolkit {
class App;
class Window;
class Tray;
class DesktopScheme;
struct MenuItem;
struct Menu;
class Dialog;
class Label;
class Text;
}  // namespace toolkit

namespace tandril {

class voiceProc;

inline constexpr std::string_view kAppID = "app.tandril.client";
inline constexpr std::string_view kAppName = "Tandril";
inline constexpr int kAppBuild = 70;

inline constexpr base::Duration kUpdateFirstDelay = std::chrono::seconds(30);
inline constexpr base::Duration kUpdatePeriod = std::chrono::minutes(30);
inline constexpr base::Duration kRefreshPeriod = std::chrono::seconds(60);
inline constexpr base::Duration kQuitWatchdog = std::chrono::seconds(3);
// How long voice helpers get to end after their stop before they are killed at quit.
inline constexpr base::Duration kVoiceQuitGrace = std::chrono::milliseconds(300);
inline constexpr float kMainWidth = 420, kMainHeight = 760;
inline constexpr int kActivityMax = 200;
inline constexpr size_t kLogTailLines = 300;
// The log viewer reads at most this much of the end of the log file.
inline constexpr size_t kLogTailBytes = 512 * 1024;

// Transfer row directions.
inline constexpr int xferSend = 0;
inline constexpr int xferRecv = 1;

// The operations of the account and transfer panes that the shell calls. Each may be left
// unset: the shell then does nothing for it (or the simple default its comment names).
struct PaneHooks {
  // Account and roles.
  std::function<toolkit::ObjectPtr()> loginPage;
  std::function<toolkit::ObjectPtr()> buildRolesCard;
  std::function<void()> refreshRolesCard;
  std::function<void()> handleAuthLost;
  // Blocks its task: never call it on the GUI thread. The follow-up runs on the GUI thread
  // after a successful refresh. Returns false when it did not run (another refresh runs,
  // not logged in, no client); unset: never runs.
  std::function<bool(bool showErrors, std::function<void()> followUp)> refreshAccountInfoThen;
  std::function<void()> scheduleTrafficRefresh;
  std::function<void(uint8_t kind, int64_t bytes)> countSent;
  std::function<void(uint8_t kind, int64_t bytes)> countRecv;
  std::function<void(int64_t sender, int64_t receiver, bool on)> setVoiceLocal;
  // Unset: the roles are stored and handed to the engine.
  std::function<void(bool logChange, const Roles& r)> setRolesLocal;
  // Unset: as setRolesLocal, unless onlyIfUnset.
  std::function<void(bool onlyIfUnset, const Roles& r)> applyRoles;

  // Transfer rows, history and windows.
  std::function<void(uint64_t id, int dir, const std::string& name, int64_t total, int percent,
                     const std::string& state, const std::optional<DeviceIDs>& targets)>
      xferUpsert;
  std::function<void(const Event& ev)> xferMeta;
  std::function<void(uint64_t id, int percent, const std::string& state)> xferProgress;
  std::function<void(uint64_t id, bool ok)> xferFinish;
  std::function<void(uint64_t id, const SendResult& r)> xferSetResult;
  // Whether the row of id exists and is finished.
  std::function<bool(uint64_t id)> xferFinished;
  std::function<void(uint64_t id)> xferRemove;
  std::function<void()> xferClear;
  std::function<void()> xferSweepStale;
  std::function<std::string()> xferCurrentText;
  std::function<void(const Event& ev)> addRecvHist;
  std::function<void()> paintRecvHist;
  std::function<void(const std::string& label, const SendResult& r)> showResultWindow;
  std::function<void(const std::string& label, const SendResult& r)> updateResultWindow;
  std::function<void(int64_t id, const std::string& name)> showJoinedWindow;
  // Starts its own task and returns at once.
  std::function<void(bool manual)> checkUpdate;
  // Installed as the engine's hooks when set.
  std::function<std::pair<DeviceIDs, bool>(const base::Context&, const SendAsk&)> confirmSend;
  std::function<PickResult(const base::Context&, const PickRequest&)> pickTargets;
  std::function<void(const std::vector<std::string>& uris)> onDropped;
};

// The engine operations the shell uses beyond Engine's own methods; tests replace them.
struct EngineOps {
  // Sends the kept transfer again to the devices; may block up to 30 s.
  std::function<base::Error(uint64_t id, const DeviceIDs& devices)> resend;
};

// The error of a resend whose kept record is gone.
bool isResendExpired(const base::Error& err);

// One activity-log line split into its mark and the rest.
struct ActivityLine {
  std::string mark;
  std::string text;
};
ActivityLine splitActivity(const std::string& entry);

struct MarkIcon {
  toolkit::ResourcePtr icon;
  std::string colorName;  // the toolkit's standard colour name that tints it
};
MarkIcon markIcon(std::string_view mark);

// The log viewer's text: the last kLogTailLines lines of the file (of at most its last
// kLogTailBytes), trailing line feeds removed.
struct LogTail {
  enum State { Missing, Empty, Lines } state = Missing;
  std::string text;
  size_t lines = 0;
};
LogTail readLogTail(const std::filesystem::path& path, size_t maxLines = kLogTailLines,
                    size_t maxBytes = kLogTailBytes);

// Texts of the event dispatch.
std::string itemLabel(const Event& ev);
std::string sendLabel(const Event& ev);
std::string recvLabel(const Event& ev);
std::string compLogSuffix(const Event& ev);
std::string deviceStateText(const DeviceResult& r);

// A label that wraps at word boundaries, dimmed; of a message key.
std::shared_ptr<toolkit::Label> hintLabelText(const std::string& text);
std::shared_ptr<toolkit::Label> hintLabel(std::string_view key);

// The application icon (a PNG of size × size pixels, drawn once per size).
toolkit::ResourcePtr appIcon(int size);

class UI : public std::enable_shared_from_this<UI> {
 public:
  UI(toolkit::App& app, std::shared_ptr<Engine> engine, std::shared_ptr<Notifier> notify, Config cfg);
  ~UI();

  // ---- this area's fields ----
  toolkit::App& app;
  toolkit::Tray* desk = nullptr;  // absent when there is no tray
  toolkit::ResourcePtr icon;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Notifier> notify;
  Config cfg;
  std::vector<std::string> logs;  // the activity log, newest first
  std::atomic<bool> started{false};
  std::map<uint64_t, SendResult> xferResult;

  std::shared_ptr<toolkit::Window> win;
  bool winShown = false;
  Status lastStatus = StatusOff;
  std::optional<base::TimePoint> lastUpdateCheck;
  std::shared_ptr<toolkit::MenuItem> trayStatus;
  std::shared_ptr<toolkit::Menu> trayMenu;

  // Read by the shell, filled by the account panes.
  Roles roles;
  std::shared_ptr<const AccountInfo> acctInfo;

  PaneHooks panes;
  EngineOps ops;
  // The voice helper controller that quit ends.
  voiceProc* voice = nullptr;
  base::Clock& clock;

  // ---- start-up and shutdown ----
  // Window and tray, engine hooks, crash reporter, the crash warning, first engine start.
  void setUp();
  // The started callback: the long-lived tasks.
  void onStarted();
  // The exit marker, then the quit task: quitSteps and the watchdog.
  void quit();
  bool quitting = false;
  // Voice helpers and the engine stopped, the toolkit's quit posted. Blocks.
  void quitSteps();
  // The endless loops of the started callback; they end with ctx (tests).
  void refreshLoop(const base::Context& ctx);
  void updateLoop(const base::Context& ctx);
  // "check_updates", read by the update loop; the GUI thread writes it with cfg.
  std::atomic<bool> checkUpdates{true};

  // ---- event dispatch ----
  void consumeEvents();
  void apply(Event ev);
  void onSendResult(const Event& ev);
  std::vector<std::string> resultLines(const SendResult& r);
  void resend(uint64_t id);
  void onDeviceJoined(int64_t id);

  // ---- activity log ----
  void pushMarked(std::string_view mark, const std::string& text);
  void pushLog(const std::string& text) { pushMarked("info", text); }
  void pushLogAsync(const std::string& text);
  std::shared_ptr<toolkit::Dialog> showActivity();
  std::shared_ptr<toolkit::Dialog> showLogViewer();
  // Runs the export on a task; the outcome is shown on the GUI thread.
  void exportDiagnostics();
  // Tests: what the export calls.
  std::function<base::Result<std::filesystem::path>()> exportFn;
  std::function<void(const std::filesystem::path&)> revealFn;

  // ---- main window and tray (their full forms come with the window and tray panes) ----
  void buildWindow();
  toolkit::ObjectPtr buildContent();
  void showWindow();
  void hideWindow();
  void onCloseRequest();
  void rebuild();
  void refreshHeader();
  void setRunning(bool running);
  void setStatus(Status s);
  std::function<void()> hideForSnip();
  void buildTray();
  std::string trayStatusText() const;

  // ---- account view helpers ----
  int64_t myDevID() const;
  Roles shownRoles() const;
  std::string devName(int64_t id) const;
  std::string devNames(const DeviceIDs& ids) const;

  // Runs a guarded task that is tracked nowhere; the program goes on after a fault.
  void go(const std::string& label, std::function<void()> body);

 private:
  void refreshThen(std::function<void()> followUp);
  std::weak_ptr<UI> weak() { return weak_from_this(); }
  std::shared_ptr<toolkit::Text> statusLabel_;
  std::unique_ptr<toolkit::DesktopScheme> scheme_;
  friend int runMain(int argc, char** argv);
};

// The program: start-up, the event loop, the exit; never returns.
int runMain(int argc, char** argv);

}  // namespace tandril
