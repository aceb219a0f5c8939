// The account service's answers: a status, and a body decoded as the answer to login, to
// the roles and voice calls or to "/api/me". The input's first byte picks the status, its
// second the decoder; the rest is the body. Every refusal is an error of the kind its
// status says, with a message short enough to show; a decoded snapshot, once normalized
// as Me does it, stays the same when normalized again, and a device name loses at most one
// trailing ".local".
#include <cstdint>
#include <string>

#include "client/account/account.h"
#include "client/core/config.h"
#include "client/core/roles.h"

namespace {

using namespace tandril;

bool sameRoles(const Roles& a, const Roles& b) {
  return a.SenderID == b.SenderID && a.SenderIDs == b.SenderIDs && a.ReceiverID == b.ReceiverID &&
         a.ReceiverIDs == b.ReceiverIDs && a.VoiceSender == b.VoiceSender && a.VoiceReceiver == b.VoiceReceiver &&
         a.VoiceOn == b.VoiceOn && a.Duplex == b.Duplex;
}

void checkRoles(const Roles& raw) {
  const Roles n = raw.Normalize();
  if (!sameRoles(n.Normalize(), n)) __builtin_trap();
  if (n.Duplex && (n.SenderIDs.empty() || n.ReceiverIDs.empty())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int statuses[] = {200, 201, 204, 299, 400, 401, 403, 404, 409, 500, 502, 302, 100, 0};
  if (size < 2) return 0;
  const int status = statuses[data[0] % std::size(statuses)];
  const int which = data[1] % 4;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  LoginResult login;
  Roles roles;
  AccountInfo info;
  AccountClient::Decoder dec;
  switch (which) {
    case 0: dec = [&](const nlohmann::json& j) { return decodeLogin(j, login); }; break;
    case 1: dec = [&](const nlohmann::json& j) { return decodeStoredRoles(j, roles); }; break;
    case 2: dec = [&](const nlohmann::json& j) { return decodeInfo(j, info); }; break;
    default: break;  // an answer whose body is not read
  }
  const base::Error err = readAnswer(status, body, dec);
  const bool ok2xx = status >= 200 && status <= 299;
  if (!ok2xx) {
    if (!err || !isServiceAnswer(err)) __builtin_trap();
    if (err.Is(errAuth) != (status == 401)) __builtin_trap();
    if (loginError(err).Text().empty()) __builtin_trap();
    return 0;
  }
  if (!dec) {
    if (err) __builtin_trap();  // a body nobody reads cannot fail
    return 0;
  }
  if (err) {
    if (isServiceAnswer(err)) __builtin_trap();  // a bad reply is not the service's refusal
    if (err.Text().size() > 600) __builtin_trap();
    return 0;
  }
  checkRoles(roles);
  checkRoles(info.Roles);
  // Cleaning cuts one trailing ".local", in any case, and only from a longer name.
  for (const auto& d : info.Devices) {
    const std::string name = cleanDeviceName(d.Name);
    if (name == d.Name) continue;
    if (name.size() + 6 != d.Name.size() || d.Name.compare(0, name.size(), name) != 0) __builtin_trap();
  }
  return 0;
}
