#pragma once
// Delivery receipts of routed transfers: the control messages "route", "routed" and "ack",
// one track per routed transfer, the receipt timer and the send results with their late
// updates.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"

namespace tandril {

class Engine;
struct transfer;

using DeviceIDs = std::vector<int64_t>;

enum DeviceState : int {
  StateDelivered = 0,    // acknowledged ok
  StateOffline = 1,      // the relay did not reach it
  StateFailed = 2,       // acknowledged with ok false
  StateUnconfirmed = 3,  // reached, but no receipt before the timer
};

// One target's outcome.
struct DeviceResult {
  int64_t ID = 0;
  DeviceState State = StateDelivered;
  std::string Err;  // the receiver's reason, for StateFailed
  bool operator==(const DeviceResult&) const = default;
};

// The outcome of one routed send.
struct SendResult {
  uint64_t ID = 0;
  uint8_t Kind = 0;
  int64_t Bytes = 0;
  std::string Name;
  bool Batch = false;
  DeviceIDs Targets;
  std::vector<DeviceResult> Results;  // in target order; empty when Legacy
  bool Legacy = false;                // the relay never answered "routed"
  bool Resendable = false;
  bool Late = false;                  // an update after the first result

  bool Unconfirmed() const;
  int Delivered() const;
  DeviceIDs Missing() const;  // results not delivered, in order
  bool AllDelivered() const;
};

// A transfer id as 16 lower-case hexadecimal digits of its big-endian bytes.
std::string xferHex(uint64_t id);
// Exactly 8 bytes of hexadecimal (either case), read big-endian.
std::optional<uint64_t> parseXferHex(std::string_view text);

// {"t":"route","to":[...],"x":"..."}
base::Bytes routeFrame(uint64_t id, const DeviceIDs& targets);
// {"err":"...","ok":false,"t":"ack","x":"..."}; "err" only when the reason is not empty.
base::Bytes ackFrame(uint64_t id, bool ok, std::string_view reason);

// A control message received from the relay; every key but "t" may be missing.
struct ctrlFrame {
  std::string t;
  std::optional<std::string> x;
  std::optional<DeviceIDs> to;
  int64_t from = 0;
  std::optional<DeviceIDs> sent;
  std::optional<DeviceIDs> offline;
  std::optional<bool> ok;
  std::string err;
};
// Fails on anything but a JSON object whose keys have the types above.
std::optional<ctrlFrame> parseCtrlFrame(std::span<const uint8_t> msg);

// How long to wait for receipts after the last frame of a payload of b bytes.
base::Duration ackWait(int64_t b);

// The tracks of routed transfers and the results kept for late receipts (trackMu guards
// both). Lives in the Engine and outlives connections.
class deliveryTracks {
 public:
  static constexpr base::Duration kNoRouteWait = std::chrono::seconds(3);
  static constexpr base::Duration kLateKeep = std::chrono::seconds(300);

  explicit deliveryTracks(Engine& e) : e_(e) {}
  ~deliveryTracks();
  deliveryTracks(const deliveryTracks&) = delete;
  deliveryTracks& operator=(const deliveryTracks&) = delete;

  // Called by the writer for transfers with a target list.
  void trackStart(const transfer& t);
  void trackSent(uint64_t id, int64_t bytes);
  // False when the transfer has no open track (none, or its result came).
  bool trackAbort(uint64_t id);
  // The transfer will not be sent again: its track goes without a result.
  void trackDrop(uint64_t id);

  // The transfers sent whole whose receipts have not all come while their receipt timer
  // runs, oldest first, at most `most`: what a relay that went down may have held for
  // their targets. Each carries what its track knows (no frames).
  std::vector<std::shared_ptr<transfer>> unanswered(size_t most) const;

  // Called by the control dispatch.
  void handleRouted(const ctrlFrame& m);
  void handleAck(const ctrlFrame& m);

  // Open tracks and kept late results.
  size_t openTracks() const;
  size_t lateResults() const;

 private:
  struct sendTrack {
    uint64_t id = 0;
    uint8_t kind = 0;
    int64_t bytes = 0;
    std::string name;
    std::string path;  // a streamed file's
    uint8_t flags = 0;
    bool batch = false;
    DeviceIDs targets;
    uint64_t sentSeq = 0;  // orders the transfers sent whole
    std::set<int64_t> sent;
    DeviceIDs offline;
    std::optional<base::TimePoint> routedAt;
    std::map<int64_t, DeviceResult> acks;
    std::optional<base::TimePoint> doneAt;
    std::shared_ptr<base::TimerHandle> timer;
    uint64_t timerGen = 0;  // of the armed timer; 0: none
    bool finished = false;
  };
  struct lateResult {
    SendResult res;
    base::TimePoint at;
    bool firstOut = false;  // the first result was reported; updates wait until then
    bool dirty = false;     // changed before that
  };

  void armLocked(sendTrack& t, base::Duration d);
  static void stopTimerLocked(sendTrack& t);
  void maybeFinish(uint64_t id);
  void trackTimeout(uint64_t id, uint64_t gen);
  void finishTrack(uint64_t id, bool legacy);
  void lateAck(uint64_t id, int64_t device, DeviceState state, const std::string& reason);
  void pruneLateLocked(base::TimePoint now);
  void report(SendResult res);

  Engine& e_;
  mutable std::mutex trackMu;
  std::map<uint64_t, sendTrack> tracks;
  std::map<uint64_t, lateResult> lateRes;
  uint64_t timerSeq = 0;
  uint64_t sentSeq = 0;
};

}  // namespace tandril
