#pragma once
// The account API of the stand-in service, over an in-memory store: phone-number accounts
// with the client's authentication key, devices, roles, voice pairing and traffic counters,
// random bearer tokens. The store can be kept in a file, so that accounts and logins outlive
// the program (tandril-devservice --data DIR).
//
// Endpoints (JSON bodies; every error reply is {"error": text} with its status):
//   POST /api/register   credential -> {token, account_id, device_id, joined_receiver}
//   POST /api/login      credential -> as register; 401 "账号不存在" / "密码错误"
//   POST /api/logout     (token) {} -> {}
//   GET  /api/me         (token) -> the account snapshot
//   POST /api/devices/rename  (token) {device_id, name} -> {name}
//   POST /api/devices/remove  (token) {device_id} -> {}
//   POST /api/roles      (token) {sender_id(s), receiver_id(s), duplex, if_unset} -> roles
//   POST /api/voice      (token) {sender_id, receiver_id, on} -> roles
// An unknown or missing token is answered with 401.
//
// Test switches (the service listens on loopback only):
//   POST /test/account  {"faults": {PATH: {"status": S, "error": E, "body": B, "delay_ms": D}
//                                  | null, ...},
//                        "clear": b, "reset_requests": b}
//     PATH is one of the endpoints above. A request to it first waits D ms (on the service's
//     clock), then, with S (or B) set, is answered with status S (200 when only B is given)
//     and the body B, or {"error": E}, instead of being served; the store is not touched.
//     Without S and B it is served as usual after the wait. A change of the switch lets
//     waiting requests go at once (they answer as the switch then says). null or {} removes
//     a path's switch; paths left out keep theirs; "clear" removes every switch first;
//     "reset_requests" sets the counters to 0.
//   GET /test/account gives "faults" and "requests": every request that reached an endpoint
//     (refused, faulted or served), by path.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "devservice/server.h"

namespace devservice {

struct DeviceRecord {
  int64_t id = 0;
  std::string code;        // the client's installation id ("device_code")
  std::string name;
  std::string platform;
  std::string code_short;  // tells devices of the same name apart
  int64_t created_at = 0;  // Unix seconds
  int64_t last_seen = 0;
  int64_t bytes_total = 0;
  bool online = false;     // at least one relay connection
};

// Normalized: no 0 or repeats, no device on both sides, duplex only with both sides set.
struct RolesRecord {
  std::vector<int64_t> senders;
  std::vector<int64_t> receivers;
  bool duplex = false;
  int64_t voice_sender = 0;
  int64_t voice_receiver = 0;
  bool voice_on = false;
  bool operator==(const RolesRecord&) const = default;
};

struct AccountRecord {
  int64_t id = 0;
  std::string phone;
  std::vector<DeviceRecord> devices;  // in the order they joined
  RolesRecord roles;
  bool roles_set = false;                  // roles were stored at least once
  int64_t traffic_total = 0;
  std::map<std::string, int64_t> monthly;  // "2006-01" -> bytes
  std::map<std::string, int64_t> daily;    // "2006-01-02" -> bytes
};

// Whom a token belongs to.
struct Session {
  int64_t account_id = 0;
  int64_t device_id = 0;
};

// Something about an account changed; hooks run after the store's lock is released.
struct AccountChange {
  enum class Kind { kRoles, kVoice, kDevices, kJoinedReceiver };
  Kind kind;
  int64_t account_id = 0;
  int64_t device_id = 0;  // kJoinedReceiver: the device that joined
};

struct LoginReply {
  std::string token;
  int64_t account_id = 0;
  int64_t device_id = 0;
  bool joined_receiver = false;
};

struct Credential {
  std::string phone;
  std::string auth_key;  // 64 lower-case hex characters
  std::string device_code;
  std::string device_name;
  std::string platform;
};

// A refused operation: the HTTP status and the service's message.
struct Refusal {
  int status = 400;
  std::string message;
};

template <class T>
struct Outcome {
  std::optional<T> value;
  Refusal refusal;  // when no value
  bool ok() const { return value.has_value(); }
};

// Thread-safe; every method takes the one lock briefly and returns copies.
class AccountStore {
 public:
  explicit AccountStore(base::Clock& clock = base::Clock::Real());

  // Account API.
  Outcome<LoginReply> Register(const Credential& c);
  Outcome<LoginReply> Login(const Credential& c);
  void Logout(const std::string& token);
  Outcome<std::string> RenameDevice(const Session& s, int64_t device_id, const std::string& name);
  Outcome<bool> RemoveDevice(const Session& s, int64_t device_id);
  Outcome<RolesRecord> SetRoles(const Session& s, RolesRecord roles, bool if_unset);
  Outcome<RolesRecord> SetVoice(const Session& s, int64_t sender, int64_t receiver, bool on);
  // Marks the device as seen now.
  void Touch(const Session& s);

  // Lookups for the relay and tests.
  std::optional<Session> Authenticate(const std::string& token) const;
  std::optional<AccountRecord> Account(int64_t account_id) const;
  std::optional<RolesRecord> Roles(int64_t account_id) const;
  // A relay connection of the device opened or closed; online while any is open.
  void Connected(int64_t device_id);
  void Disconnected(int64_t device_id);
  // Counts relayed bytes for the device, its account, this month and today (UTC).
  void AddTraffic(int64_t device_id, int64_t bytes);

  // The store's clock as Unix seconds.
  int64_t NowUnix() const;

  // Keeps the store in file (JSON, mode 0600): takes what the file holds, when it exists,
  // and writes the whole store there after every change of accounts, devices, roles or
  // sessions (tokens are kept as their SHA-256 only). A file that cannot be read or
  // understood is an error and is left as it is.
  base::Error Persist(const std::filesystem::path& file);
  // Writes the store to its file now (presence and traffic, which change too often to be
  // written each time); nothing without a file.
  base::Error Save();

  // Called after roles, voice pairing or the device list of an account changed.
  void OnChange(std::function<void(const AccountChange&)> hook);

  // Receivers an account may have; a new device joins as receiver while there is room.
  static constexpr size_t kMaxReceivers = 5;
  // Characters (code points) a new device name may have.
  static constexpr size_t kMaxDeviceName = 64;

 private:
  struct DeviceState {
    DeviceRecord rec;
    int64_t account_id = 0;
    int connections = 0;
  };
  struct AccountState {
    int64_t id = 0;
    std::string phone;
    std::string auth_digest;  // SHA-256 of the authentication key
    std::vector<int64_t> devices;
    RolesRecord roles;
    bool roles_set = false;
    int64_t traffic_total = 0;
    std::map<std::string, int64_t> monthly;
    std::map<std::string, int64_t> daily;
  };

  std::string newTokenLocked(int64_t account_id, int64_t device_id);
  base::Error loadLocked(const std::string& text);
  // Writes the store when it is kept in a file; a failure is logged (the change stands).
  void saveLocked();
  base::Error writeLocked();
  DeviceState& addDeviceLocked(AccountState& a, const Credential& c);
  DeviceState* deviceOfLocked(const Session& s, int64_t device_id);
  void notify(const std::vector<AccountChange>& changes);

  base::Clock& clock_;
  mutable std::mutex mu_;
  int64_t next_account_ = 1001;
  int64_t next_device_ = 5001;
  std::map<std::string, int64_t> by_phone_;
  std::map<int64_t, AccountState> accounts_;
  std::map<int64_t, DeviceState> devices_;
  std::map<std::string, Session> tokens_;  // by the token's SHA-256
  std::filesystem::path file_;
  std::vector<std::function<void(const AccountChange&)>> hooks_;
};

// A test switch of one account endpoint.
struct EndpointFault {
  int status = 0;                   // answer with this status instead of serving (0: serve)
  std::string error;                // the "error" text of that answer
  std::optional<std::string> body;  // the answer's body as it is, instead of {"error": ...}
  base::Duration delay{0};          // wait this long before answering
  bool Answers() const { return status != 0 || body.has_value(); }
  bool operator==(const EndpointFault&) const = default;
};

// The switches and request counters of the account endpoints; thread-safe.
class AccountFaults {
 public:
  explicit AccountFaults(base::Clock& clock = base::Clock::Real());
  ~AccountFaults();
  // The endpoints that switches and counters apply to.
  static bool Known(const std::string& path);

  // Sets (or, with none, removes) the switch of path; lets requests waiting on it go.
  void Set(const std::string& path, std::optional<EndpointFault> f);
  void ClearAll();
  std::map<std::string, EndpointFault> All() const;
  int64_t Requests(const std::string& path) const;
  std::map<std::string, int64_t> AllRequests() const;
  void ResetRequests();

  // For a request to path: counts it, waits out the switch's delay (cut short by a change
  // of the switch or by Release) and returns the switch to answer with, when it has one.
  std::optional<EndpointFault> Enter(const std::string& path);
  // Lets every waiting request go and makes later ones skip their wait (the service stops).
  void Release();

 private:
  // Shared with the timers of waiting requests, which may fire after the switches are gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, EndpointFault> faults;
    std::map<std::string, int64_t> requests;
    uint64_t generation = 0;  // changes with every change of the switches
    bool released = false;
  };
  base::Clock& clock_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Normalizes roles as the client does; the voice fields stay as they are.
RolesRecord NormalizeRoles(const RolesRecord& r);

// Registers the account endpoints and their test switches on srv over a new store and
// returns the store (the relay authenticates its connections with it). Delays of the
// switches run on clock. Persist the store before Start to keep it; it is saved on Stop.
std::shared_ptr<AccountStore> RegisterAccount(Server& srv, base::Clock& clock = base::Clock::Real());

}  // namespace devservice
