// The devservice's account API and relay switches, as a client on the network reaches them:
// a list of requests separated by NUL bytes, each a byte that picks the endpoint (and
// whether the request carries a device's token) followed by the body. Every answer of the
// account API is a JSON object, with a non-empty "error" unless it is a 200; the account's
// roles stay normalized and name only its own devices.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "devservice/account.h"
#include "devservice/relay.h"
#include "devservice/server.h"

namespace {

using namespace devservice;

struct Endpoint {
  const char* method;
  const char* path;
};
const Endpoint kEndpoints[] = {
    {"POST", "/api/register"}, {"POST", "/api/login"},         {"POST", "/api/logout"},
    {"GET", "/api/me"},        {"POST", "/api/devices/rename"}, {"POST", "/api/devices/remove"},
    {"POST", "/api/roles"},    {"POST", "/api/voice"},          {"POST", "/test/relay"},
};

void check(const AccountStore& store, int64_t account, const std::string& path, const Response& res) {
  if (path.rfind("/api/", 0) == 0) {
    auto doc = base::Parse(res.body);
    if (!doc || !doc->is_object()) __builtin_trap();
    if (res.status != 200) {
      auto err = base::GetString(*doc, "error");
      if (!err || err->empty() || res.status < 400 || res.status > 499) __builtin_trap();
    }
  } else if (res.status != 200 && res.status != 400) {
    __builtin_trap();
  }
  auto a = store.Account(account);
  if (!a) __builtin_trap();
  if (!(NormalizeRoles(a->roles) == a->roles)) __builtin_trap();
  std::set<int64_t> own;
  for (const auto& d : a->devices) own.insert(d.id);
  for (const auto* list : {&a->roles.senders, &a->roles.receivers})
    for (int64_t id : *list)
      if (!own.count(id)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::FakeClock clock;  // never moves: no switch of /test/account is reachable here
  Server srv{Options{}};
  auto store = RegisterAccount(srv, clock);
  auto relay = RegisterRelay(srv, store);
  const std::string key(64, 'a');
  auto first = store->Register(Credential{"13800138000", key, "dev1", "desk", "windows"});
  auto second = store->Login(Credential{"13800138000", key, "dev2", "laptop", "windows"});
  if (!first.ok() || !second.ok()) __builtin_trap();
  const int64_t account = first.value->account_id;
  const std::string tokens[] = {first.value->token, second.value->token};

  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 16 && !in.empty(); n++) {
    const size_t end = in.find('\0');
    std::string_view one = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    if (one.empty()) continue;
    const uint8_t pick = uint8_t(one[0]);
    const Endpoint& ep = kEndpoints[pick % std::size(kEndpoints)];
    Request req;
    req.method = ep.method;
    req.target = ep.path;
    req.body = std::string(one.substr(1));
    const int who = pick / std::size(kEndpoints) % 3;  // 0: no token
    if (who) req.headers.emplace_back("Authorization", "Bearer " + tokens[who - 1]);
    check(*store, account, ep.path, srv.Dispatch(req));
  }
  return 0;
}
