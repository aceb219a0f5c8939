#pragma once
// The sync engine: preferences, roles and modes, the manual gate, the reports to the UI
// (Events and Status) and the start/stop lifecycle of the run loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "client/core/config.h"
#include "client/core/crypto.h"
#include "client/core/i18n.h"
#include "client/engine/engine_peers.h"
#include "client/engine/engine_recent.h"
#include "client/engine/engine_route.h"
#include "client/media/imageecho.h"
#include "client/engine/loopguard.h"
#include "client/engine/protocol.h"
#include "client/engine/recvrecord.h"
#include "client/core/roles.h"

namespace tandril {

class Clipboard;      // the clipboard service
struct ClipItem;      // one collected or captured item
struct CompressInfo;  // what image compression did to a sent image
struct SendResult;    // delivery result of a routed send

using DeviceIDs = std::vector<int64_t>;

// Connection status; newest wins on the Status queue.
enum Status : int {
  StatusOff = 0,
  StatusDeriving = 1,
  StatusConnecting = 2,
  StatusRetrying = 3,
  StatusWaiting = 4,
  StatusOnline = 5,
};
// The text of the status's message key; values outside 1-5 give that of StatusOff.
std::string String(Status s);

enum EventKind : int {
  EvLog = 1,
  EvQueued = 2,
  EvSendStart = 3,
  EvSendProgress = 4,
  EvSent = 5,
  EvSendFailed = 6,
  EvRecvStart = 7,
  EvRecvProgress = 8,
  EvReceived = 9,
  EvRecvFile = 10,
  EvRenamed = 11,
  EvVoice = 12,
  EvWarn = 13,
  EvError = 14,  // of a received file not saved: ItemKind, its name in Preview, Bytes, the folder in Path, Reason
  EvAuthLost = 15,
  EvRoles = 16,
  EvSendResult = 17,
  EvPickRemembered = 18,
  EvJoined = 19,
};

// One report on Events. A value: what it carries is not changed by the engine afterwards.
struct Event {
  EventKind Kind{};
  std::string Preview;
  tandril::Status Status = StatusOff;  // statuses travel on the Status queue
  std::string Text;
  // The message key of Text (warnings), and Text made anew in the current language from
  // that key and its arguments; empty where Text is not made of a message.
  std::string Key;
  Words Says;
  uint8_t ItemKind = 0;
  int64_t Bytes = 0;
  int Percent = 0;
  std::string Path;
  std::string Reason;  // the error's own text, where Text is a message made of it
  bool PasteOK = false;
  uint64_t ID = 0;
  bool Batch = false;
  int64_t Sender = 0;
  int64_t Receiver = 0;
  int64_t You = 0;
  DeviceIDs Receivers;
  DeviceIDs Senders;
  bool Duplex = false;
  VoiceState Voice;
  std::shared_ptr<const SendResult> Result;
  DeviceIDs Targets;
  int64_t Joined = 0;
  std::shared_ptr<const CompressInfo> Comp;
  bool Resend = false;
  bool Shot = false;
  std::shared_ptr<const base::Bytes> Data;
  int Width = 0;
  int Height = 0;
  int Runes = 0;
};

// What the big-send confirmation shows.
struct SendAsk {
  uint8_t Kind = 0;
  int64_t Total = 0;
  std::vector<std::string> Names;
  std::vector<int64_t> Sizes;
  std::optional<DeviceIDs> Targets;  // none: a broadcast
};

// What the device quick pick shows, and its answer.
struct PickRequest {
  uint8_t Kind = 0;
  int64_t Bytes = 0;
  std::optional<std::vector<std::string>> Names;
  std::string Format;
  int Width = 0;
  int Height = 0;
  std::shared_ptr<const base::Bytes> Preview;
  DeviceIDs Default;
};
struct PickResult {
  DeviceIDs Targets;
  bool Remember = false;
  bool OK = false;
};

// One outgoing transfer on the outbound queue; the writer owns it once queued.
struct transfer {
  uint64_t id = 0;
  uint8_t kind = 0;
  uint8_t flags = 0;                   // streamed files: flagBatch, plus flagRouted when routed
  frameList frames;                    // prebuilt sealed frames; empty for a streamed file
  int64_t bytes = 0;
  std::string name;
  std::string path;                    // streamed file on disk; empty otherwise
  std::optional<DeviceIDs> targets;    // none: broadcast; a list (even empty): routed
  std::shared_ptr<const base::Bytes> payload;
  // Waits before the last frame is written (a copied file whose send goes on the loop
  // guard's record while its frames are written); unset: nothing to wait for.
  std::function<void()> beforeLast;
};

using OutboundQueue = base::Chan<std::shared_ptr<transfer>>;
using CtrlQueue = base::Chan<base::Bytes>;

// What streaming one file of a batch gave: success, a failure of the local file (the
// connection stays up and the file is not retried), or a failure of the connection.
struct streamResult {
  base::Error err;
  bool fileError = false;
};

// What the run loop hands its two long-lived tasks.
struct RunArgs {
  base::Context ctx;                      // the run context
  std::string room;                       // room id of a pairing code; empty when logged in
  std::shared_ptr<const Box> box;         // sealer of the run
  std::shared_ptr<Clipboard> clip;        // may be empty until the clipboard service exists
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<CtrlQueue> ctrl;
  Config cfg;                             // the copy Start was given
};

class Engine;

// The resend record of a transfer is gone (older than 600 s or pushed out by newer ones).
inline const base::Error errResendExpired = base::Error::Sentinel("resend expired");

// An item's frames sealed again from its resend record, routed, under id.
base::Result<frameList> resealItem(const Box& box, const resendRec& rec, uint64_t id);

// The places where the other engine areas plug in. Set before the first Start; an unset
// task simply waits for the end of the run, an unset setter does nothing.
struct EngineSeams {
  // The clipboard collector ("剪贴板采集") and the connection keeper ("连接维持").
  std::function<void(Engine&, const RunArgs&)> collect;
  std::function<void(Engine&, const RunArgs&)> connect;
  // Creates the clipboard service on the first successful Start.
  std::function<base::Result<std::shared_ptr<Clipboard>>()> newClipboard;
  // Room id and key of a pairing code (memory-hard; runs on a task of its own).
  std::function<base::Result<DerivedKeys>(const std::string& code)> derive;
  // Whether received content is written with the clipboard marks ("mark_received_clip").
  std::function<void(bool on)> setMarkReceived;
  // The receive path: made by each connection's reader, then given every binary frame.
  std::function<std::function<void(base::Bytes&&)>(Engine&, const RunArgs&)> newFrameReader;
  // Writes the frames of a streamed batch file through writeFrame, which also keeps the
  // pings going between frames.
  std::function<streamResult(Engine&, const RunArgs&, const transfer&,
                             const std::function<base::Error(std::span<const uint8_t>)>& writeFrame)>
      sendStream;
  // Sends the files of a copied file list (the collector hands every file list here);
  // unset: file lists are not sent.
  std::function<void(Engine&, const base::Context&, const std::shared_ptr<const Box>&,
                     const std::vector<std::string>& paths, const std::shared_ptr<OutboundQueue>&, bool forced)>
      sendFiles;
  // After a transfer was written: its resend record and recent item.
  std::function<void(Engine&, const transfer&)> rememberSent;
  // Whether a resend record of the transfer exists.
  std::function<bool(Engine&, uint64_t id)> canResend;
  // Item sending: compresses, frames, picks the targets of and queues one item, waiting up
  // to queueWait for room; forced skips the image-echo check.
  std::function<base::Error(Engine&, const base::Context&, const std::shared_ptr<const Box>&,
                            const std::shared_ptr<OutboundQueue>&, bool forced, base::Duration queueWait,
                            const ClipItem&)>
      sendItem;
};

// One capture of a screenshot: (run context, log callback taking a message key) →
// encoded image.
using captureShotFn = std::function<base::Result<base::Bytes>(
    const base::Context&, const std::function<void(const std::string& key)>& log)>;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Prefer NewEngine.
  explicit Engine(base::Clock& clock = base::Clock::Real());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- reports to the UI (one consumer) ----
  // Progress reports are dropped once 128 wait; other reports are kept up to kEventsKept.
  static constexpr size_t kEventsKept = 8192;
  base::Chan<Event> Events{128};
  base::Latest<tandril::Status> Status;

  // ---- hooks, installed by the shell before the first Start; each may be unset ----
  std::function<std::pair<DeviceIDs, bool>(const base::Context&, const SendAsk&)> ConfirmSend;
  std::function<PickResult(const base::Context&, const PickRequest&)> PickTargets;
  std::function<std::function<void()>()> SnipHide;

  EngineSeams seams;

  // ---- lifecycle ----
  base::Error Start(const Config& cfg);
  void Stop();
  bool Running() const;

  // ---- preferences ----
  void SetPrefs(const Config& cfg);
  void SetPaused(bool p);
  bool Paused() const { return paused.load(); }

  // ---- roles ----
  void SetRolesDuplex(const DeviceIDs& senders, const DeviceIDs& receivers, bool duplex);
  void SetRoles(int64_t sender, int64_t receiver);
  void SetRolesMulti(const DeviceIDs& senders, const DeviceIDs& receivers);
  void SetMyDevice(int64_t id);
  // (first sender or 0, copy of the receivers, this device's id)
  std::tuple<int64_t, DeviceIDs, int64_t> Roles() const;
  DeviceIDs Senders() const;
  bool Duplex() const;
  bool isSender(int64_t id) const;
  bool isReceiver(int64_t id) const;
  DeviceIDs duplexTargets(int64_t me) const;
  std::string effectiveMode() const;
  std::string SelfRole() const { return effectiveMode(); }
  void applyMode();

  // ---- manual gate of the copy hotkey ----
  void OpenManualGate(base::Duration d);
  bool manualGateOpen() const;
  bool consumeManualGate();

  // ---- screenshots (client/clip/snip.cpp) ----
  // Starts the screenshot flow unless one runs; returns at once.
  void StartSnip();
  // The message key of what keeps a screenshot from being taken; empty when nothing does.
  std::string snipBlocked();
  // Queues a captured screenshot; no error when it was queued.
  base::Error SendShot(const ClipItem& item);
  // The capture the flow uses; unset: the platform's (overlay, else the screen-clip tool).
  captureShotFn captureShot;

  // ---- confirmation hook ----
  std::pair<DeviceIDs, bool> confirm(const base::Context& ctx, const SendAsk& ask);
  // The size above which a file send is confirmed first: "ask_over_mb" in bytes, 0 when
  // that is 0 or negative (every non-empty send asks).
  int64_t askLimit() const {
    const int64_t mb = askOverMB.load();
    if (mb <= 0) return 0;
    constexpr int64_t kMiB = 1048576;
    return mb > INT64_MAX / kMiB ? INT64_MAX : mb * kMiB;
  }
  bool needsAsk(int64_t total) const { return total > askLimit(); }

  // ---- reporting; never blocks ----
  void emit(Event ev);
  template <typename... A>
  void log(std::string_view format, const A&... args) {
    report(EvLog, base::Sprintf(format, args...));
  }
  template <typename... A>
  void warn(std::string_view format, const A&... args) {
    report(EvWarn, base::Sprintf(format, args...));
  }
  // A warning of a message, its key (may be empty) and the maker of its text beside the text.
  void warnKey(std::string_view key, Words says);
  void warnKey(std::string_view key);
  void setStatus(tandril::Status s);

  // ---- loop guards and received-file memory ----
  bool noteOutgoing(uint8_t kind, std::span<const uint8_t> payload);
  // noteOutgoing in two steps on the payload's contentDigest, for senders that may still
  // drop the item after the guard: the test alone (a refusal counts, a pass does not),
  // then the count of a send that was queued. bytes: the length the digest covers after
  // its kind byte (contentDigestBytes), or -1 when not known.
  // A receipt of that length whose digest is still being taken is waited for, as long as
  // ctx lasts: a send whose wait ended with ctx is refused.
  bool checkOutgoing(const Digest& d, int64_t bytes = -1, const base::Context& ctx = base::Context::Background());
  void countOutgoing(const Digest& d, int64_t bytes = -1);
  // checkOutgoing passes whatever the digest of content of that length: nothing of that
  // length was received within the window, nor sent often enough to be refused.
  bool outgoingClear(int64_t bytes) const;
  bool noteIncomingDigest(const Digest& d, int64_t bytes = -1);
  // noteIncomingDigest passes and recentRecvFile finds nothing, whatever the digest of
  // content of that length: nothing of that length was sent within the window, nor
  // received often enough to be refused, and no saved copy of that length is still there.
  bool incomingClear(int64_t bytes);
  // What noteIncomingDigest records of content it let in, for a receipt let in by
  // incomingClear before its digest was taken (held in recvLog meanwhile).
  void countIncoming(const Digest& d, int64_t bytes) { recvLog.bump(d, bytes); }
  std::optional<std::filesystem::path> recentRecvFile(const Digest& d);
  void rememberRecvFile(const std::filesystem::path& path, const Digest& d, int64_t bytes = -1);
  void rememberRecvFile(recvFileStamp saved, const Digest& d, int64_t bytes) {
    recvFiles.remember(std::move(saved), d, bytes);
  }
  // A refused image echo: the first one warns, naming the remote-desktop tool found
  // in procs; later ones log a line for their direction.
  void warnImageEcho(bool received, platform::ProcessList& procs = platform::ProcessList::System()) {
    echoNotice n = imageEchoNotice(imgEchoWarned, received, [&procs] { return runningTandrilApp(procs); });
    if (n.warn)
      warnKey(n.key, std::move(n.says));
    else
      report(EvLog, n.says());
  }

  // ---- resends and recent items ----
  // Keeps a resend record of a routed transfer that was written whole.
  void rememberSend(const transfer& t);
  // A live resend record of the transfer exists.
  bool canResend(uint64_t id);
  // Sends the kept transfer again, under a new id, to those devices; waits up to 30 s for
  // room on the queue, so it never runs on the GUI thread. errResendExpired when the
  // record is gone.
  base::Error Resend(uint64_t id, const DeviceIDs& devices);
  void rememberRecent(RecentItem item) { recent.remember(std::move(item)); }
  // The item is known and at most 600 s old.
  bool CanRecopy(uint64_t id) const;
  // Copies of the at most 6 newest items of the last 600 s.
  std::vector<RecentItem> Recent() const;

  // ---- targets ----
  // The targets of a send (none: a broadcast) and whether it may proceed; in pick mode
  // "ask" a forced send asks PickTargets.
  std::pair<std::optional<DeviceIDs>, bool> targetsFor(const base::Context& ctx, bool forced, PickRequest req);
  // The last pick when there is one, else the receivers.
  DeviceIDs defaultPick(const DeviceIDs& receivers) const;
  void SetLastPick(const DeviceIDs& ids);

  // ---- control messages and peer presence ----
  void handleControl(std::span<const uint8_t> msg);
  void handlePeersNotice(const peersNotice& n);
  bool deviceOnline(int64_t id) const;
  bool hasPeer() const;
  // (receivers online, receivers, whether any sender is online)
  std::tuple<int, int, bool> PeerSummary() const;
  std::map<int64_t, bool> OnlineIDs() const;
  bool peerAbsent();
  // The pairing probe of one connection.
  void assumePairedIfServerSilent(const base::Context& run);

  // The run's context, sealer and queues, read together; all empty when not running.
  struct RunFields {
    std::optional<base::Context> ctx;
    std::shared_ptr<const Box> box;
    std::shared_ptr<OutboundQueue> outbound;
    std::shared_ptr<CtrlQueue> ctrl;
  };
  RunFields runFields() const;
  std::shared_ptr<Clipboard> clipboard() const;

  base::Clock& clock() const { return clock_; }

  // ---- state; atomics are read without a lock by every engine task ----
  std::atomic<int64_t> askOverMB{0};
  std::atomic<bool> syncImages{false};
  std::atomic<bool> compressImages{false};
  std::atomic<bool> syncFiles{false};
  std::atomic<int32_t> peers{0};
  std::atomic<bool> sawPeerMsg{false};
  std::atomic<bool> online{false};
  std::atomic<bool> nopeerWarned{false};
  std::atomic<bool> clipConflictWarned{false};
  std::atomic<bool> markedWarned{false};
  std::atomic<bool> imgEchoWarned{false};

  hashLog sentLog;
  hashLog recvLog;
  echoLog picLog;  // image fingerprints of items just synchronised
  // Transfers finished here; the shell gives it its file in the profile.
  recvRecord finished;

  std::atomic<bool> manualMode{false};
  std::atomic<bool> autoShot{false};
  std::atomic<bool> shotToClip{false};
  std::atomic<bool> snipBusy{false};
  std::atomic<int64_t> manualGateUntil{0};  // Unix nanoseconds; 0 = closed
  std::atomic<bool> sendOff{false};
  std::atomic<bool> recvOff{false};
  std::atomic<bool> sendOffWarned{false};
  std::atomic<bool> recvOffWarned{false};
  std::atomic<int64_t> myDev{0};

  std::atomic<bool> manualPref{false};
  std::atomic<bool> pickAsk{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> pausedWarned{false};
  std::atomic<bool> notPart{false};
  std::atomic<bool> notPartWarned{false};
  std::atomic<bool> serverRoutes{false};
  std::atomic<bool> textDropWarned{false};
  std::atomic<bool> batchBusy{false};
  bool BatchBusy() const { return batchBusy.load(); }

  // Voice pairing last announced by the relay.
  mutable std::mutex voiceMu;
  VoiceState voice;

  // Devices online according to the last "peers" notice.
  mutable std::mutex onlineMu;
  std::map<int64_t, bool> onlineIDs;
  // Takes a mark with every "peers" notice: the writer holds transfers for their targets.
  base::Chan<bool> peersNoticed{1};

  // Last picked targets.
  mutable std::mutex lastPickMu;
  DeviceIDs lastPick;

  // The areas of delivery tracking, resends and recent items add their records here, each
  // under a lock of its own.
  deliveryTracks delivery{*this};
  recentItems recent;
  resendRecords resends;

 private:
  void report(EventKind kind, std::string text);
  void runLoop(Config cfg, base::Context ctx, base::Context done, std::shared_ptr<Clipboard> clip);
  int64_t unixNanos() const;

  base::Clock& clock_;

  // mu guards the run state below.
  mutable std::mutex mu;
  bool starting = false;
  std::optional<base::Context> cancel;  // the run context, cancelled by Stop
  std::optional<base::Context> done;    // ended by the run loop when it ends
  std::shared_ptr<Clipboard> clip;
  std::optional<base::Context> runCtx;
  std::shared_ptr<const Box> runBox;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<CtrlQueue> ctrl;

  // rolesMu guards the role lists.
  mutable std::mutex rolesMu;
  DeviceIDs rSenders;
  bool rDuplex = false;
  DeviceIDs rRecv;

  // The configured mode, used while no roles are known.
  std::atomic<int> baseMode{0};

  recvFileLog recvFiles;
};

// Creates an engine with the preferences of the default configuration; hooks unset.
std::shared_ptr<Engine> NewEngine(base::Clock& clock = base::Clock::Real());

// Exactly six ASCII digits.
bool isPairingCode(std::string_view code);

}  // namespace tandril
