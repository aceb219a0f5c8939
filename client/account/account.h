#pragma once
// The account service client: one JSON-over-HTTP request function and one method per
// endpoint. Made for each operation and used by one task.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/core/config.h"
#include "client/core/roles.h"

namespace tandril {

class HttpClient;
class entrancePicker;

// Every reply with status 401 wraps errAuth ("auth: <the service's message>").
inline const base::Error errAuth = base::Error::Sentinel("auth");
// A refused login: the account does not exist / the password is wrong.
inline const base::Error errNoAccount = base::Error::Sentinel("no account");
inline const base::Error errBadPassword = base::Error::Sentinel("bad password");
// Wrapped by every other answer that is not 2xx (the text stays the service's own).
inline const base::Error errServiceAnswer = base::Error::Sentinel("service answer");

// The error is an answer of the service (not 2xx), rather than a failure to reach it.
inline bool isServiceAnswer(const base::Error& err) {
  return err.Is(errServiceAnswer) || err.Is(errAuth) || err.Is(errNoAccount) || err.Is(errBadPassword);
}

// The reply to registration and login.
struct LoginResult {
  std::string Token;
  int64_t AccountID = 0;
  int64_t DeviceID = 0;  // stored as "server_device_id"
  bool JoinedReceiver = false;
};

// One device of the account.
struct DeviceInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Platform;
  std::string CodeShort;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t LastSeen = 0;
  int64_t BytesTotal = 0;
  bool Online = false;
  bool IsThis = false;
};

struct TrafficInfo {
  int64_t Total = 0;
  int64_t Month = 0;
  std::string MonthLabel;
};

struct DayTraffic {
  std::string Day;
  int64_t Bytes = 0;
};

// The account snapshot of "/api/me".
struct AccountInfo {
  int64_t AccountID = 0;
  std::string Phone;
  int64_t DeviceID = 0;
  std::vector<DeviceInfo> Devices;
  TrafficInfo Traffic;
  std::map<std::string, int64_t> Monthly;
  std::vector<DayTraffic> Daily;
  tandril::Roles Roles;
  int64_t ServerTime = 0;
};

class AccountClient {
 public:
  // Overall limit of one request.
  static constexpr base::Duration kTimeout = std::chrono::seconds(20);
  // Reply bodies are read up to this size; the rest is ignored.
  static constexpr size_t kMaxReply = 1 << 20;

  AccountClient(std::string base, base::Clock& clock = base::Clock::Real());
  ~AccountClient();
  AccountClient(AccountClient&&) noexcept;
  AccountClient& operator=(AccountClient&&) noexcept;

  // The service's base URL (scheme and host, no path).
  const std::string& Base() const { return base_; }

  base::Result<LoginResult> Register(const base::Context& ctx, const std::string& phone, const std::string& auth_key,
                                     const Config& cfg);
  // As Register; a refusal passes through loginError.
  base::Result<LoginResult> Login(const base::Context& ctx, const std::string& phone, const std::string& auth_key,
                                  const Config& cfg);
  base::Error Logout(const base::Context& ctx, const std::string& token);
  // The name the service accepted.
  base::Result<std::string> RenameDevice(const base::Context& ctx, const std::string& token, int64_t device_id,
                                         const std::string& name);
  base::Error RemoveDevice(const base::Context& ctx, const std::string& token, int64_t device_id);
  // The service's roles, normalized.
  base::Result<Roles> SetRoles(const base::Context& ctx, const std::string& token, bool if_unset, const Roles& roles);
  base::Result<Roles> SetVoice(const base::Context& ctx, const std::string& token, int64_t sender, int64_t receiver,
                               bool on);
  // The snapshot with normalized roles and cleaned device names.
  base::Result<AccountInfo> Me(const base::Context& ctx, const std::string& token);

  // One request: the body (when given) as JSON with its keys in the given order, the reply
  // (when a decoder is given) decoded by it.
  using Decoder = std::function<base::Error(const nlohmann::json&)>;
  base::Error call(const base::Context& ctx, const std::string& method, const std::string& path,
                   const std::string& token, const std::optional<nlohmann::ordered_json>& body,
                   const Decoder& reply);

 private:
  std::string base_;
  std::unique_ptr<HttpClient> http_;
};

// What a request makes of the service's answer: for 2xx the body decoded by reply (when
// given), else the service's error.
base::Error readAnswer(int status, const std::string& body, const AccountClient::Decoder& reply);
// The decoders of the answers to registration and login, to the roles and voice calls, and
// to "/api/me" (before the roles are normalized and the names cleaned).
base::Error decodeLogin(const nlohmann::json& j, LoginResult& r);
base::Error decodeStoredRoles(const nlohmann::json& j, Roles& r);
base::Error decodeInfo(const nlohmann::json& j, AccountInfo& a);

// A client for the configured server URL: the base is apiBase of the picker's current entrance
// for that URL (the last choice for the official addresses, a custom one unchanged). Never
// touches the network.
base::Result<AccountClient> NewAccountClient(const std::string& server_url);
base::Result<AccountClient> NewAccountClient(const std::string& server_url, entrancePicker& picker,
                                             base::Clock& clock = base::Clock::Real());

// A request that got no reply: the acct.neterr text (with the fake-IP hint on a new line when
// it applies), wrapping the transport's error.
base::Error acctNetError(const base::Error& transport);

// errNoAccount or errBadPassword for the two known refusals of a login; anything else unchanged.
base::Error loginError(const base::Error& err);

// The fake-IP hint when the error's text mentions 198.18. or 198.19.; else empty.
std::string netHint(const base::Error& err);

// A phone longer than 6 bytes as its first 3 bytes, "****" and its last 4 bytes.
std::string maskPhone(std::string_view phone);

}  // namespace tandril
