/*
 * Turns account operations into JSON requests to the service, and its answers into typed results
 * or classed errors. An endpoint method hands call a path, an optional body and a decoder; call
 * sends the request and passes status and body to readAnswer. The decoder fills a local of the
 * method, which is returned only when no error came back. Failures fall into three groups: no
 * reply (acctNetError), a refusal by the service (errAuth or errServiceAnswer), and a 2xx body
 * that cannot be decoded, which wraps no sentinel. Decoders take null for an object and keep
 * defaults for missing fields, so roles and rename replies are also checked by wantContent.
 */
#include "client/account/account.h"

#include "base/json.h"
#include "client/account/entrance.h"
#include "client/account/httpc.h"
#include "client/core/i18n.h"
#include "client/core/version.h"

namespace tandril {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Reads an optional field into out; absent or null keeps out; another type is an error.
template <class T>
base::Error field(const json& j, std::string_view key, T& out) {
  if (j.is_null()) return {};  // a null object has no fields
  auto v = base::GetOptional<T>(j, key);
  if (!v) return v.error();
  if (*v) out = std::move(**v);
  return {};
}

// The reply must be an object (null decodes to nothing).
base::Error wantObject(const json& j) {
  if (j.is_object() || j.is_null()) return {};
  return base::Error(std::string("json: cannot decode ") + j.type_name() + " into an object");
}

base::Error decodeRoles(const json& j, Roles& r) {
  if (auto e = wantObject(j)) return e;
  // The braced list is built in full before the loop starts, so a bad field does not stop the
  // later ones from being read. The first error in list order is returned and r may then be partly
  // filled; callers must drop it.
  for (auto e : {field(j, "sender_id", r.SenderID), field(j, "sender_ids", r.SenderIDs),
                 field(j, "receiver_id", r.ReceiverID), field(j, "receiver_ids", r.ReceiverIDs),
                 field(j, "voice_sender", r.VoiceSender), field(j, "voice_receiver", r.VoiceReceiver),
                 field(j, "voice_on", r.VoiceOn), field(j, "duplex", r.Duplex)})
    if (e) return e;
  return {};
}

// An answer that must say what the service stored: an empty one is no answer.
base::Error wantContent(const json& j) {
  // Only null and {} count as empty. An array passes here, so wantObject is still needed to refuse
  // it.
  if (j.is_null() || (j.is_object() && j.empty())) return base::Error("empty reply");
  return {};
}

}  // namespace

base::Error decodeStoredRoles(const json& j, Roles& r) {
  // Without this check {} would decode into default Roles and look like something the service had
  // stored.
  if (auto e = wantContent(j)) return e;
  return decodeRoles(j, r);
}

base::Error decodeLogin(const json& j, LoginResult& r) {
  if (auto e = wantObject(j)) return e;
  for (auto e : {field(j, "token", r.Token), field(j, "account_id", r.AccountID), field(j, "device_id", r.DeviceID),
                 field(j, "joined_receiver", r.JoinedReceiver)})
    if (e) return e;
  return {};
}

namespace {

base::Error decodeDevice(const json& j, DeviceInfo& d) {
  if (auto e = wantObject(j)) return e;
  for (auto e : {field(j, "id", d.ID), field(j, "name", d.Name), field(j, "platform", d.Platform),
                 field(j, "code_short", d.CodeShort), field(j, "created_at", d.CreatedAt),
                 field(j, "last_seen", d.LastSeen), field(j, "bytes_total", d.BytesTotal),
                 field(j, "online", d.Online), field(j, "is_this", d.IsThis)})
    if (e) return e;
  return {};
}

}  // namespace

base::Error decodeInfo(const json& j, AccountInfo& a) {
  if (auto e = wantObject(j)) return e;
  for (auto e : {field(j, "account_id", a.AccountID), field(j, "phone", a.Phone), field(j, "device_id", a.DeviceID),
                 field(j, "server_time", a.ServerTime)})
    if (e) return e;
  // A null body is accepted and leaves the caller's values as they were.
  if (j.is_null()) return {};
  if (auto it = j.find("devices"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Error("json: \"devices\": want array");
    for (const auto& d : *it) {
      DeviceInfo info;
      // A null element passes decodeDevice and is added with default values, so a.Devices grows by
      // one for each array element. Entries are appended, so a should start out empty.
      if (auto e = decodeDevice(d, info)) return e;
      a.Devices.push_back(std::move(info));
    }
  }
  if (auto it = j.find("traffic"); it != j.end() && !it->is_null()) {
    if (auto e = wantObject(*it)) return e;
    for (auto e : {field(*it, "total", a.Traffic.Total), field(*it, "month", a.Traffic.Month),
                   field(*it, "month_label", a.Traffic.MonthLabel)})
      if (e) return e;
  }
  if (auto it = j.find("monthly"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error("json: \"monthly\": want object");
    for (const auto& [label, v] : it->items()) {
      // The labels are data, not known field names, so field() does not fit here; a value that
      // does not convert ends the whole decode.
      auto n = base::As<int64_t>(v);
      if (!n) return n.error();
      a.Monthly[label] = *n;
    }
  }
  if (auto it = j.find("daily"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Error("json: \"daily\": want array");
    for (const auto& d : *it) {
      DayTraffic day;
      if (auto e = wantObject(d)) return e;
      if (auto e = field(d, "day", day.Day)) return e;
      if (auto e = field(d, "bytes", day.Bytes)) return e;
      a.Daily.push_back(std::move(day));
    }
  }
  // No wantContent here, unlike decodeStoredRoles: in a snapshot, null or empty roles are valid
  // and leave a.Roles at its defaults.
  if (auto it = j.find("roles"); it != j.end())
    if (auto e = decodeRoles(*it, a.Roles)) return e;
  return {};
}

namespace {

// A decoder's message, cut to a length that can be shown.
std::string shortText(const std::string& s) {
  constexpr size_t kMax = 200;
  if (s.size() <= kMax) return s;
  // s[n] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut moves back
  // to that character's lead byte: for a three-byte character at bytes 199 to 201, n goes from 200
  // to 199 and the whole character is left out. Reading s[200] is in range because the size is
  // over 200 here.
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;  // not inside a character
  return s.substr(0, n) + "…";
}

// The register and login body, keys in this order.
ojson credential(const std::string& phone, const std::string& auth_key, const Config& cfg) {
  // ordered_json keeps insertion order; nlohmann::json would sort the keys by name and put
  // auth_key first.
  ojson c;
  c["phone"] = phone;
  c["auth_key"] = auth_key;
  // The configured DeviceID travels as "device_code". It is not the numeric "device_id" that the
  // service assigns and decodeLogin reads.
  c["device_code"] = cfg.DeviceID;
  c["device_name"] = cfg.DeviceName;
  c["platform"] = std::string(PlatformOS());
  return c;
}

}  // namespace

AccountClient::AccountClient(std::string base, base::Clock& clock)
    : base_(std::move(base)), http_(std::make_unique<HttpClient>(clock)) {}
// The destructor and the moves are defaulted here because the header only forward-declares
// HttpClient, and unique_ptr needs the complete type to delete it.
AccountClient::~AccountClient() = default;
AccountClient::AccountClient(AccountClient&&) noexcept = default;
AccountClient& AccountClient::operator=(AccountClient&&) noexcept = default;

base::Error AccountClient::call(const base::Context& ctx, const std::string& method, const std::string& path,
                                const std::string& token, const std::optional<ojson>& body, const Decoder& reply) {
  HttpRequest req;
  req.method = method;
  req.url = base_ + path;
  // Without a body req.body stays as it was constructed, while an empty ojson object is sent as
  // "{}".
  if (body) req.body = base::Dump(*body);  // invalid UTF-8 is written as U+FFFD
  req.headers = {{"Content-Type", "application/json"}};
  req.user_agent = UserAgent();
  req.bearer = token;
  req.timeout = kTimeout;
  req.max_body = kMaxReply;
  req.keep_partial_body = true;  // a body cut short is decoded as far as it came
  auto resp = http_->Do(ctx, req);
  // An error from Do means there is no status to judge. Any status that did arrive, 4xx and 5xx
  // included, goes to readAnswer instead.
  if (!resp) return acctNetError(resp.error());
  return readAnswer(resp->status, resp->body, reply);
}

base::Error readAnswer(int st, const std::string& body, const AccountClient::Decoder& reply) {
  if (st >= 200 && st <= 299) {
    // With no decoder the status alone decides and the body is not even parsed; Logout and
    // RemoveDevice work this way.
    if (!reply) return {};
    auto j = base::Parse(body);
    // Parse errors and decoder errors end in the same message. It wraps no sentinel, so
    // isServiceAnswer does not take an undecodable 2xx for a refusal.
    base::Error err = j ? reply(*j) : j.error();
    if (err) return base::Error(Tf("acct.badreply", shortText(err.Text())));
    return {};
  }
  std::string msg;
  // Errors are ignored in this block: a body that is not JSON, or whose "error" is missing, empty
  // or not a string, leaves msg empty. An HTML page sent with status 502 thus becomes "HTTP 502".
  if (auto j = base::Parse(body); j && j->is_object()) {
    auto e = base::GetOptional<std::string>(*j, "error");
    if (e && *e) msg = **e;
  }
  if (msg.empty()) msg = "HTTP " + std::to_string(st);
  // loginError depends on this prefix: its ": " is what comes right before the service's message
  // in the text compared there.
  if (st == 401) return base::Error::Wrap("auth: " + msg, errAuth);
  return base::Error::Wrap(msg, errServiceAnswer);
}

base::Result<LoginResult> AccountClient::Register(const base::Context& ctx, const std::string& phone,
                                                  const std::string& auth_key, const Config& cfg) {
  LoginResult r;
  auto err = call(ctx, "POST", "/api/register", "", credential(phone, auth_key, cfg),
                  [&](const json& j) { return decodeLogin(j, r); });
  if (err) return err;
  return r;
}

base::Result<LoginResult> AccountClient::Login(const base::Context& ctx, const std::string& phone,
                                               const std::string& auth_key, const Config& cfg) {
  LoginResult r;
  auto err = call(ctx, "POST", "/api/login", "", credential(phone, auth_key, cfg),
                  [&](const json& j) { return decodeLogin(j, r); });
  // Only Login translates refusals; a 401 from Register stays a plain errAuth.
  if (err) return loginError(err);
  return r;
}

base::Error AccountClient::Logout(const base::Context& ctx, const std::string& token) {
  return call(ctx, "POST", "/api/logout", token, ojson::object(), nullptr);
}

base::Result<std::string> AccountClient::RenameDevice(const base::Context& ctx, const std::string& token,
                                                      int64_t device_id, const std::string& name) {
  std::string accepted;
  auto err = call(ctx, "POST", "/api/devices/rename", token, ojson{{"device_id", device_id}, {"name", name}},
                  [&](const json& j) {
                    // Both checks are needed: wantObject refuses arrays and scalars but lets null
                    // through, and wantContent then refuses null and {}.
                    if (auto e = wantObject(j)) return e;
                    if (auto e = wantContent(j)) return e;
                    return field(j, "name", accepted);
                  });
  if (err) return err;
  return accepted;
}

base::Error AccountClient::RemoveDevice(const base::Context& ctx, const std::string& token, int64_t device_id) {
  return call(ctx, "POST", "/api/devices/remove", token, ojson{{"device_id", device_id}}, nullptr);
}

base::Result<Roles> AccountClient::SetRoles(const base::Context& ctx, const std::string& token, bool if_unset,
                                            const Roles& roles) {
  // Roles are normalized on the way out and again on the way back, so the caller gets the
  // service's stored roles in normal form, not an echo of its argument. The voice fields are not
  // part of this body; SetVoice sends those.
  Roles n = roles.Normalize();
  ojson body{{"duplex", n.Duplex},
            {"if_unset", if_unset},
            {"receiver_id", n.ReceiverID},
            {"receiver_ids", n.ReceiverIDs},
            {"sender_id", n.SenderID},
            {"sender_ids", n.SenderIDs}};
  Roles out;
  auto err =
      call(ctx, "POST", "/api/roles", token, body, [&](const json& j) { return decodeStoredRoles(j, out); });
  if (err) return err;
  return out.Normalize();
}

base::Result<Roles> AccountClient::SetVoice(const base::Context& ctx, const std::string& token, int64_t sender,
                                            int64_t receiver, bool on) {
  Roles out;
  auto err = call(ctx, "POST", "/api/voice", token, ojson{{"on", on}, {"receiver_id", receiver}, {"sender_id", sender}},
                  [&](const json& j) { return decodeStoredRoles(j, out); });
  if (err) return err;
  return out.Normalize();
}

base::Result<AccountInfo> AccountClient::Me(const base::Context& ctx, const std::string& token) {
  AccountInfo info;
  auto err = call(ctx, "GET", "/api/me", token, std::nullopt, [&](const json& j) { return decodeInfo(j, info); });
  if (err) return err;
  // decodeInfo keeps the values as received, so normalizing and cleaning happen here, once the
  // whole snapshot has decoded.
  info.Roles = info.Roles.Normalize();
  for (auto& d : info.Devices) d.Name = cleanDeviceName(d.Name);
  return info;
}

base::Result<AccountClient> NewAccountClient(const std::string& server_url) {
  return NewAccountClient(server_url, defaultPicker());
}

base::Result<AccountClient> NewAccountClient(const std::string& server_url, entrancePicker& picker,
                                             base::Clock& clock) {
  // The base is fixed when the client is made; if the picker later chooses another entrance, this
  // client stays on its old one.
  auto b = apiBase(picker.Current(server_url));
  if (!b) return b.error();
  return AccountClient(*b, clock);
}

base::Error acctNetError(const base::Error& transport) {
  std::string text = Tf("acct.neterr", transport);
  std::string hint = netHint(transport);
  if (!hint.empty()) text += "\n" + hint;
  // Wrapping keeps the transport's error in the chain, so callers can still test for it with Is.
  return base::Error::Wrap(text, transport);
}

base::Error loginError(const base::Error& err) {
  if (!err || !err.Is(errAuth)) return err;
  const std::string& t = err.Text();
  // The texts are matched at the end and with their ": ", so "auth: 密码错误" gives errBadPassword,
  // while a longer message that merely ends in the same words does not match. The sentinel
  // replaces the error, so the result is no longer errAuth; isServiceAnswer lists both sentinels
  // for that reason.
  auto ends = [&](std::string_view s) { return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0; };
  if (ends(": 账号不存在")) return errNoAccount;
  if (ends(": 密码错误")) return errBadPassword;
  return err;
}

std::string netHint(const base::Error& err) {
  const std::string& t = err.Text();
  if (t.find("198.18.") != std::string::npos || t.find("198.19.") != std::string::npos) return T("net.fakeip");
  return {};
}

std::string maskPhone(std::string_view phone) {
  // Six bytes or fewer come back unmasked. The number of stars is fixed and says nothing of the
  // length: "12345678901" becomes "123****8901".
  if (phone.size() <= 6) return std::string(phone);
  return std::string(phone.substr(0, 3)) + "****" + std::string(phone.substr(phone.size() - 4));
}

}  // namespace tandril
