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
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/account/account.h"
#include "client/core/config.h"
#include "client/core/roles.h"
#include "client/engine/engine.h"
#include "client/engine/engine_route.h"
#include "client/clip/hotkey.h"
#include "client/shell/notify.h"
#include "toolkit/objects.h"
#include "toolkit/resource.h"
#include "toolkit/widget.h"

namespace toolkit {
class App;
class Button;
class Check;
class Container;
class Entry;
class Select;
class Scroll;
class TimerHandle;
class Window;
class Tray;
class DesktopScheme;
struct MenuItem;
struct Menu;
class Dialog;
class Label;
class Text;
}  // namespace toolkit

namespace platform {
class FolderDialog;
}

namespace tandril {

using toolkit::ObjectPtr;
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
// The least height of the main page's Recent list while it has rows: about two of them.
inline constexpr float kRecentMinHeight = 150;
inline constexpr float kSettingsWidth = 760, kSettingsHeight = 640;
inline constexpr float kSidebarWidth = 180;
// The tray's timed pause.
inline constexpr base::Duration kPauseHour = std::chrono::hours(1);
// The longest hideForSnip waits for the GUI thread to hide the window.
inline constexpr base::Duration kSnipHideLimit = std::chrono::seconds(1);
inline constexpr int kActivityMax = 200;
// How long a notice kept in the main window stays: about as long as a desktop notice shows.
inline constexpr base::Duration kNoticeShowFor = std::chrono::seconds(10);
inline constexpr size_t kLogTailLines = 300;
// The log viewer reads at most this much of the end of the log file.
inline constexpr size_t kLogTailBytes = 512 * 1024;

// Pages of this device (the roles card sets it).
inline constexpr int pageSender = 0;
inline constexpr int pageReceiver = 1;
inline constexpr int pageNone = 2;
inline constexpr int pageDuplex = 3;

// A device as the roles card shows it.
struct deviceOpt {
  int64_t ID = 0;
  std::string Name;
  std::string Label;
  std::string OS;
  bool Online = false;
  int64_t LastSeen = 0;
  std::string Seen;  // "online …ago"; empty while no snapshot is held
  bool IsMe = false;
};

// The header's status pill: words and theme colour names; empty words show no pill.
struct pillSpec {
  std::string words, bg, fg, dot;
  bool operator==(const pillSpec&) const = default;
};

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
  // The tray's role choices and device lists; unset: nothing.
  std::function<void()> takeOver;
  std::function<void()> becomeDuplex;
  std::function<void()> becomeReceiver;
  std::function<void(int64_t id)> setPartner;
  std::function<void(int64_t id)> setReceiver;
  std::function<void(int trigger)> onTriggerPick;
  // The main page's screenshot button text.
  std::function<void()> refreshShotBtn;
  // Every device but this one, online ones first; unset: the snapshot's order.
  std::function<std::vector<int64_t>()> otherDevices;
  // A fetched account snapshot, on the GUI thread.
  std::function<void(const AccountInfo& info)> onAccountInfo;
  // Asks whether this device should become the sender; yes: then runs after.
  std::function<void(std::function<void()> then)> confirmBecomeSender;
  // The settings window's account page.
  std::function<toolkit::ObjectPtr()> accountPane;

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
  // The newest update time among the rows not finished; none when no such row exists.
  std::function<std::optional<base::TimePoint>()> xferLastActive;
  std::function<void(const Event& ev)> addRecvHist;
  // Empties the received history (logout, lost login).
  std::function<void()> clearRecvHist;
  std::function<void()> paintRecvHist;
  // Repaints after a page change: the empty transfer view and the transfer list.
  std::function<void()> paintEmptyView;
  std::function<void()> xferRelayout;
  // Paints every row anew (a new page, language or theme), then lays the list out.
  std::function<void()> xferRepaint;
  // After a language or theme change: each pane paints its open windows and dialogs anew.
  std::vector<std::function<void()>> restyle;
  std::function<void(const std::string& label, const SendResult& r)> showResultWindow;
  std::function<void(const std::string& label, const SendResult& r)> updateResultWindow;
  std::function<void(int64_t id, const std::string& name)> showJoinedWindow;
  // Starts its own task and returns at once.
  std::function<void(bool manual)> checkUpdate;
  // Installed as the engine's hooks when set.
  std::function<std::pair<DeviceIDs, bool>(const base::Context&, const SendAsk&)> confirmSend;
  std::function<PickResult(const base::Context&, const PickRequest&)> pickTargets;
  // The quick-pick window on the GUI thread; done gets its answer there later.
  std::function<void(bool standalone, std::function<void(const PickResult&)> done, const PickRequest& req)>
      pickTargetsWindow;
  // The last measured send speed in bytes per second; unset or 0: none measured yet.
  std::function<double()> sendSpeed;
  std::function<void(const std::vector<std::string>& uris)> onDropped;
  // The settings window's files page and its controls (made with the other settings
  // controls); the send button follows the engine's running state.
  std::function<void()> buildFolderControls;
  std::function<toolkit::ObjectPtr()> folderPane;
  std::function<void(bool running)> setSendEnabled;
  // Asks for the receive folder; unset: the shell's picker stores it.
  std::function<void()> chooseRecvDir;
};

// A recently synchronised item as the tray lists it.
struct trayRecent {
  uint64_t ID = 0;
  uint8_t Kind = 0;
  std::string Name;
  bool Sent = false;
  base::WallTime At{};
};

// The engine operations the shell uses beyond Engine's own methods; tests replace them.
struct EngineOps {
  // Sends the kept transfer again to the devices; may block up to 30 s.
  std::function<base::Error(uint64_t id, const DeviceIDs& devices)> resend;
  // Recent items for the tray, newest first; unset: none.
  std::function<std::vector<trayRecent>()> recent;
  // Puts a recent item back on the clipboard; false when it is gone or fails.
  std::function<bool(uint64_t id)> recopy;
  // Starts a screenshot; unset: StartSnip of the engine.
  std::function<void()> startSnip;
};

// The program's operations on its engine; once the engine is gone they do nothing.
EngineOps engineOps(std::weak_ptr<Engine> engine);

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

// Settings rows and groups.
ObjectPtr settingRow(const std::string& title, const std::string& sub, ObjectPtr control);
ObjectPtr settingGroup(const std::string& caption, std::vector<ObjectPtr> rows);
// A small bold caption.
std::shared_ptr<toolkit::Text> sectionTitle(const std::string& text);
// A pill: the content on a fully rounded rectangle of the colour.
ObjectPtr capsule(ObjectPtr content, const std::string& colorName);
// The language drop-down's values and captions.
const std::vector<std::string>& langCodes();
std::vector<std::string> langLabels();
int langIndex(std::string_view code);
// The recorder's reading of a key press: Escape cancels; a valid key with Ctrl, Alt or
// Win held is a combination; anything else is nothing.
enum class recordOutcome { cancel, combination, nothing };
std::pair<Hotkey, recordOutcome> recordHotkeyKey(bool ctrl, bool shift, bool alt, bool cmd, const std::string& key);

// A fixed left column of `width` beside the page area.
class sidebarLayout : public toolkit::Layout {
 public:
  explicit sidebarLayout(float width) : width(width) {}
  float width;
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// Header at the top, footer at the bottom, the middle between them 10 apart.
class pickRightLayout : public toolkit::Layout {
 public:
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// Asks for a folder off the GUI thread: the system's dialog, else the toolkit's over
// `window`; done runs on the GUI thread with a chosen, non-empty path only.
void pickFolder(toolkit::App& app, std::shared_ptr<toolkit::Window> window, const std::string& start,
                std::function<void(const std::string&)> done, platform::FolderDialog* native);
void toolkitPickFolder(std::shared_ptr<toolkit::Window> window, const std::string& start,
                       std::function<void(const std::string&)> done);

// The application icon (a PNG of size × size pixels, drawn once per size).
toolkit::ResourcePtr appIcon(int size);

class toggle;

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
  // Sends under way that repeat an earlier one: the statistics counted that one already.
  std::map<uint64_t, bool> resendIDs;

  std::shared_ptr<toolkit::Window> win;
  bool winShown = false;
  Status lastStatus = StatusOff;
  // The engine's online map when the roles card was last repainted for a status.
  std::map<int64_t, bool> statusOnline;
  bool statusKnown = false;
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
  // The exit marker with the reason, then the quit task: quitSteps and the watchdog.
  void quit(const std::string& why);
  bool quitting = false;
  // The watchdog's end of the process (tests replace it).
  std::function<void()> forceExit;
  // A tray icon is up to bring a hidden window back.
  bool trayReachable() const;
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
  // Notes a report of a received batch file; true for a failed save whose cause is new in
  // the batch arriving now.
  bool noteBatchFile(const Event& ev);
  // The batch arriving now: the causes of its failed saves noticed so far, and when its
  // last report came.
  std::set<std::string> batchFailCauses;
  std::optional<base::TimePoint> lastBatchReport;
  std::vector<std::string> resultLines(const SendResult& r);
  void resend(uint64_t id);
  void onDeviceJoined(int64_t id);

  // ---- activity log ----
  void pushMarked(std::string_view mark, const std::string& text);
  void pushLog(const std::string& text) { pushMarked("info", text); }
  void pushLogAsync(const std::string& text);
  std::shared_ptr<toolkit::Dialog> showActivity();
  // Over `over` (the main window when null).
  std::shared_ptr<toolkit::Dialog> showLogViewer(std::shared_ptr<toolkit::Window> over = nullptr);
  // Runs the export on a task; the outcome is shown on the GUI thread over `over`.
  void exportDiagnostics(std::shared_ptr<toolkit::Window> over = nullptr);
  // Shows the file in the file manager; where none comes up, a dialog over `over` (the
  // main window when null or closed) gives its path. Then runs then, on the GUI thread, with
  // whether the file manager came up.
  void reveal(const std::filesystem::path& p, std::shared_ptr<toolkit::Window> over,
              std::function<void(bool shown)> then = nullptr);
  // Tests: what the export and the file manager call.
  std::function<base::Result<std::filesystem::path>()> exportFn;
  std::function<void(const std::filesystem::path&, std::function<void(bool shown)>)> revealFn;

  // ---- main window and header ----
  void buildWindow();
  toolkit::ObjectPtr buildContent();
  toolkit::ObjectPtr mainPage();
  pillSpec heroPillSpec() const;
  void refreshHeader();
  // A positive d resumes by itself after d.
  void setPaused(bool paused, base::Duration d);
  void togglePause();
  void rebuild();
  // rebuild, with an open settings window opened again on the new controls.
  void rebuildAll();
  void startSync();
  void setRunning(bool running);
  void setStatus(Status s);
  void showWindow();
  void hideWindow();
  void onCloseRequest();
  // An important notice the desktop could not show stays in the main page, its texts in the
  // current language, until dismissed, until its cause ends (endUnshown) or kNoticeShowFor.
  void showUnshown(const Notice& n);
  void endUnshown(std::string_view cause);
  void paintNoticeBox();
  std::optional<Notice> unshown;
  std::shared_ptr<base::TimerHandle> unshownTimer;
  uint64_t unshownGen = 0;  // each shown notice; the timer of an older one is void
  toolkit::ContainerPtr noticeBox;
  // Where this start kept the damaged settings file it replaced; told once over the window.
  std::string resetCopy;
  std::shared_ptr<toolkit::Dialog> tellConfigReset();
  // The engine's SnipHide: on the engine's screenshot task, never the GUI thread.
  std::function<void()> hideForSnip();

  std::shared_ptr<toolkit::Button> pauseBtn;
  std::shared_ptr<base::TimerHandle> pauseTimer;
  uint64_t pauseGen = 0;  // each pause change; a resume of an older one is void
  toolkit::ContainerPtr pageBody, xferBox, recvBox, xferHead, xferEmpty, xferLower, xferLowerPage;
  std::shared_ptr<toolkit::Text> xferTitle;
  std::shared_ptr<toolkit::Scroll> xferWrap;
  toolkit::ObjectPtr xferCard;
  // Made by the roles card (the shell's own stand-in card while none is set).
  toolkit::ContainerPtr headerPill;
  toolkit::ObjectPtr heroTop;
  // The login page's phone entry, when it is shown.
  std::shared_ptr<toolkit::Entry> phoneEntry;
  int pageMode = pageSender;
  std::vector<deviceOpt> roleOpts;

  // ---- tray ----
  void buildTray();
  std::string trayStatusText() const;
  std::string traySubline() const;
  std::string recentLine(const trayRecent& item) const;

  // ---- settings window ----
  void buildSettings();
  void applyLivePrefs();
  void showSettings();
  void showHotkeySettings();
  void closeSettings();
  toolkit::ObjectPtr settingsTabs();
  toolkit::ObjectPtr syncPane();
  toolkit::ObjectPtr generalPane();
  toolkit::ObjectPtr aboutPane();
  std::string recvDirText() const;
  std::string serverHint() const;
  void onSettingsClosed();
  void onLangChanged(const std::string& caption);
  void onNotifyChanged(bool on);
  void onUpdateChanged(bool on);
  // Where dialogs of the settings window show: that window while it is open.
  std::shared_ptr<toolkit::Window> dialogWindow() const;

  std::shared_ptr<toolkit::Entry> serverEntry, askEntry;
  std::shared_ptr<toggle> imageSwitch, fileSwitch, compressSwitch, autoShotSwitch, shotClipSwitch, markRecvSwitch;
  std::shared_ptr<toolkit::Check> notifyCheck, updateCheck;
  std::shared_ptr<toolkit::Select> langSelect;
  std::function<void(int)> settingsSelect;
  int settingsPage = 0;  // the page settingsSelect shows
  std::shared_ptr<toolkit::Window> settingsWin;
  // The system's folder dialog (null: the toolkit's); tests set a fake.
  platform::FolderDialog* folderDialog = nullptr;

  // ---- hotkey recorder ----
  void refreshHotkeyButtons();
  void startHotkeyRecord(const std::string& slot);
  void hotkeyRecorder(toolkit::Window& w);
  bool hotkeyModifier(const std::string& key, bool down);
  void hotkeyKeyDown(const toolkit::KeyEvent& e);
  void setHotkey(std::string slot, const Hotkey& h);
  void onHotkeyResult(const hotkeyResult& r);
  void onHotkeyResultAsync(const hotkeyResult& r);

  std::shared_ptr<toolkit::Button> hotkeyShotBtn, hotkeyCopyBtn;
  std::string hotkeyRecord, hotkeyNote;
  bool hkCtrl = false, hkShift = false, hkAlt = false, hkCmd = false;
  // Unset: ApplyHotkeys; uiDo unset: the toolkit's run-on-GUI-thread call.
  std::function<void(const HotkeyPair&, bool autoFallback, hotkeyDone)> hotkeyApply;
  std::function<void(std::function<void()>)> uiDo;

  // ---- account view helpers ----
  // Syncing by a pairing code, without an account: no roles, both sides send and receive.
  bool codeMode() const;
  // The relay has told who is online on the connection it holds now; until then no device
  // shows as online (the engine keeps its online set from the last connection).
  bool presenceKnown() const;
  // Whether the device is online and the counts of PeerSummary, while presence is known;
  // nobody online otherwise.
  bool peerOnline(int64_t id) const { return presenceKnown() && engine->deviceOnline(id); }
  std::tuple<int, int, bool> peerSummary() const;
  int64_t myDevID() const;
  Roles shownRoles() const;
  std::string meRole() const;
  std::string devName(int64_t id) const;
  std::string devNames(const DeviceIDs& ids) const;

  // Runs a guarded task; the program goes on after a fault.
  void go(const std::string& label, std::function<void()> body);
  // How many tasks started by go are still running (the long-lived loops are not counted).
  int runningTasks() const { return tasks_->load(); }

 private:
  void refreshThen(std::function<void()> followUp);
  std::weak_ptr<UI> weak() { return weak_from_this(); }
  std::unique_ptr<toolkit::DesktopScheme> scheme_;
  std::shared_ptr<std::atomic<int>> tasks_ = std::make_shared<std::atomic<int>>(0);
  friend int runMain(int argc, char** argv);
};

// The program: start-up, the event loop, the exit; never returns.
int runMain(int argc, char** argv);

}  // namespace tandril
