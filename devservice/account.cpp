/*
 * Keeps accounts, their devices, login sessions and sender/receiver roles in memory, mirrors them
 * to a JSON file, and serves them over HTTP. A request first passes its fault switch, then for
 * most endpoints a token check, and then reaches an AccountStore method. That method works under
 * one mutex, saves where the change calls for it, and releases the mutex before telling the hooks.
 * Methods ending in Locked expect the caller to hold that mutex. Persist must succeed before
 * anything is written to disk; until then the store lives in memory only.
 */
#include "devservice/account.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/pathutf8.h"
#include "base/utf.h"

namespace devservice {

using nlohmann::json;

namespace {

// An empty string passes, so the caller has to check the length as well.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A leading plus is dropped before counting, so "+12345" passes with 5 digits while "+1234" fails.
// The number is stored as given: with and without the plus are two different keys in by_phone_.
bool validPhone(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  return p.size() >= 5 && p.size() <= 20 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validDeviceCode(std::string_view c) {
  return !c.empty() && c.size() <= 64 && std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_';
  });
}

std::string digestOf(const std::string& key) { return base::ToHex(base::Sha256Sum(base::AsBytes(key))); }

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both, so the lengths must be compared first.
bool sameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// gmtime_r fills the caller's own struct, so threads do not share a buffer. The formats used here
// give 7 or 10 characters, well within buf.
std::string utcText(std::time_t t, const char* fmt) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

Refusal refuse(int status, std::string msg) { return Refusal{status, std::move(msg)}; }

}  // namespace

// Drops zeros and duplicates while keeping the order, and a device listed on both sides stays a
// sender only. Senders {3, 3, 0} with receivers {3, 5, 5} become {3} and {5}. The voice fields
// pass through unchanged; callers that need them cleared do so themselves.
RolesRecord NormalizeRoles(const RolesRecord& r) {
  RolesRecord out;
  std::set<int64_t> taken;
  for (int64_t id : r.senders)
    if (id != 0 && taken.insert(id).second) out.senders.push_back(id);
  std::set<int64_t> recv;
  for (int64_t id : r.receivers)
    if (id != 0 && !taken.count(id) && recv.insert(id).second) out.receivers.push_back(id);
  // Duplex needs somebody on both sides, so it falls away by itself when the last sender or
  // receiver goes.
  out.duplex = r.duplex && !out.senders.empty() && !out.receivers.empty();
  out.voice_sender = r.voice_sender;
  out.voice_receiver = r.voice_receiver;
  out.voice_on = r.voice_on;
  return out;
}

AccountStore::AccountStore(base::Clock& clock) : clock_(clock) {}

// Takes no lock, so it can be called with or without mu_ held.
int64_t AccountStore::NowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
}

// Returns the plain token to the caller and keeps only its digest as the key, so neither the map
// nor the file holds a usable token. An empty result means that no random bytes were to be had;
// callers answer 500.
std::string AccountStore::newTokenLocked(int64_t account_id, int64_t device_id) {
  // One session per device: an earlier token of the device ends here.
  for (auto it = tokens_.begin(); it != tokens_.end();)
    it = it->second.device_id == device_id ? tokens_.erase(it) : std::next(it);
  auto raw = base::RandomBytes(32);
  // 32 random bytes become 64 hex characters.
  std::string token = raw.ok() ? base::ToHex(*raw) : std::string();
  if (!token.empty()) tokens_[digestOf(token)] = Session{account_id, device_id};
  return token;
}

// Gives the device the next id and enters it in both places that must agree: the account's list
// and devices_. The caller has already checked the credential and made sure that the account has
// no device with this code.
AccountStore::DeviceState& AccountStore::addDeviceLocked(AccountState& a, const Credential& c) {
  DeviceState d;
  d.rec.id = next_device_++;
  d.rec.code = c.device_code;
  d.rec.name = c.device_name;
  d.rec.platform = c.platform;
  d.rec.code_short = c.device_code.substr(0, 4);
  d.rec.created_at = d.rec.last_seen = NowUnix();
  d.account_id = a.id;
  a.devices.push_back(d.rec.id);
  // The returned reference stays valid while other devices are added or removed, since map nodes
  // do not move.
  return devices_[d.rec.id] = std::move(d);
}

namespace {

// Checks a credential and fills in what may be left out.
std::optional<Refusal> checkCredential(Credential& c) {
  // Phone, key and device code are required; name and platform may be empty. Runs before the lock
  // is taken, as it touches only the caller's copy.
  if (!validPhone(c.phone)) return refuse(400, "手机号格式不对");
  if (c.auth_key.size() != 64 || !isLowerHex(c.auth_key)) return refuse(400, "登录密钥格式不对");
  if (!validDeviceCode(c.device_code)) return refuse(400, "设备编号格式不对");
  c.device_name = std::string(base::TrimSpace(c.device_name));
  if (c.device_name.empty()) c.device_name = "未命名设备";
  // The limit counts bytes, not characters, and applies after trimming. A name of 50 three-byte
  // characters is 150 bytes and is refused.
  if (c.device_name.size() > 128 || !base::ValidUTF8(c.device_name)) return refuse(400, "设备名称不对");
  if (c.platform.size() > 32) return refuse(400, "平台名称不对");
  return std::nullopt;
}

}  // namespace

// Creates the account together with its first device and logs that device in. No hook is told, in
// contrast to a new device at Login.
Outcome<LoginReply> AccountStore::Register(const Credential& in) {
  Credential c = in;
  if (auto r = checkCredential(c)) return {std::nullopt, *r};
  std::lock_guard<std::mutex> l(mu_);
  // Checked before an account id is used up, and under the same lock as the insertion, so two
  // requests with one number cannot both succeed.
  if (by_phone_.count(c.phone)) return {std::nullopt, refuse(409, "这个手机号已经注册过了")};
  AccountState& a = accounts_[next_account_];
  a.id = next_account_++;
  a.phone = c.phone;
  a.auth_digest = digestOf(c.auth_key);
  by_phone_[a.phone] = a.id;
  DeviceState& d = addDeviceLocked(a, c);
  LoginReply rep{newTokenLocked(a.id, d.rec.id), a.id, d.rec.id, false};
  if (rep.token.empty()) return {std::nullopt, refuse(500, "服务器内部错误")};
  saveLocked();
  return {rep, {}};
}

// A known device code reuses its device and so keeps its id and roles; an unknown one adds a
// device. Either way the device's earlier token is replaced. Changes are collected under the lock
// and announced after it.
Outcome<LoginReply> AccountStore::Login(const Credential& in) {
  Credential c = in;
  if (auto r = checkCredential(c)) return {std::nullopt, *r};
  std::vector<AccountChange> changes;
  LoginReply rep;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto p = by_phone_.find(c.phone);
    if (p == by_phone_.end()) return {std::nullopt, refuse(401, "账号不存在")};
    AccountState& a = accounts_[p->second];
    // The store holds a digest of the key, so the key offered is hashed before comparing.
    if (!sameDigest(a.auth_digest, digestOf(c.auth_key))) return {std::nullopt, refuse(401, "密码错误")};
    DeviceState* dev = nullptr;
    for (int64_t id : a.devices)
      if (devices_[id].rec.code == c.device_code) dev = &devices_[id];
    if (dev) {
      dev->rec.name = c.device_name;
      dev->rec.platform = c.platform;
      dev->rec.last_seen = NowUnix();
    } else {
      dev = &addDeviceLocked(a, c);
      // Only a new device is announced. A repeated login may refresh name and platform, but sends
      // nothing to the hooks.
      changes.push_back({AccountChange::Kind::kDevices, a.id, dev->rec.id});
      // A new computer of an account with senders joins as its receiver when it has none
      // yet; otherwise it waits until it is made one.
      if (!a.roles.senders.empty() && a.roles.receivers.empty()) {
        // With senders {1} and no receivers, new device 2 makes the receivers {2} and the reply
        // says joined_receiver. A third device finds the place taken and joins without a role.
        a.roles.receivers.push_back(dev->rec.id);
        a.roles = NormalizeRoles(a.roles);
        rep.joined_receiver = true;
        changes.push_back({AccountChange::Kind::kRoles, a.id, 0});
        changes.push_back({AccountChange::Kind::kJoinedReceiver, a.id, dev->rec.id});
      }
    }
    rep.token = newTokenLocked(a.id, dev->rec.id);
    rep.account_id = a.id;
    rep.device_id = dev->rec.id;
    if (rep.token.empty()) return {std::nullopt, refuse(500, "服务器内部错误")};
    saveLocked();
  }
  // Must come after the block above: notify locks mu_ itself, and std::mutex cannot be locked
  // twice by one thread.
  notify(changes);
  return {rep, {}};
}

// An unknown token is ignored and causes no write. The device and its roles stay; only the session
// ends.
void AccountStore::Logout(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  if (tokens_.erase(digestOf(token))) saveLocked();
}

// The ownership check for device ids sent by a client. A device of another account looks the same
// as one that does not exist, so callers give the same answer for both.
AccountStore::DeviceState* AccountStore::deviceOfLocked(const Session& s, int64_t device_id) {
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.account_id != s.account_id) return nullptr;
  return &it->second;
}

// Any device of the session's account can be renamed, not just the one asking. The trimmed name is
// stored and returned, so the client can show what was really kept.
Outcome<std::string> AccountStore::RenameDevice(const Session& s, int64_t device_id, const std::string& name) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return {std::nullopt, refuse(400, "名称不能为空")};
  if (!base::ValidUTF8(n)) return {std::nullopt, refuse(400, "名称不对")};
  // Counts characters, unlike the byte limit at login.
  if (base::RuneCount(n) > kMaxDeviceName) return {std::nullopt, refuse(400, "名称太长")};
  {
    std::lock_guard<std::mutex> l(mu_);
    DeviceState* d = deviceOfLocked(s, device_id);
    if (!d) return {std::nullopt, refuse(404, "设备不存在")};
    d->rec.name = n;
    saveLocked();
  }
  notify({{AccountChange::Kind::kDevices, s.account_id, device_id}});
  return {n, {}};
}

// Takes the device out of the account, its sessions and its roles in one locked step, so no other
// call sees it half removed. Traffic it has already added to the account's totals stays there.
Outcome<bool> AccountStore::RemoveDevice(const Session& s, int64_t device_id) {
  // Filled in beforehand, but not sent when the device is refused, because that path returns
  // before notify.
  std::vector<AccountChange> changes{{AccountChange::Kind::kDevices, s.account_id, device_id}};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!deviceOfLocked(s, device_id)) return {std::nullopt, refuse(404, "设备不存在")};
    AccountState& a = accounts_[s.account_id];
    a.devices.erase(std::remove(a.devices.begin(), a.devices.end(), device_id), a.devices.end());
    devices_.erase(device_id);
    // Ends the device's sessions; its next request gets 401. This includes the caller when a
    // device removes itself.
    for (auto it = tokens_.begin(); it != tokens_.end();)
      it = it->second.device_id == device_id ? tokens_.erase(it) : std::next(it);
    // Worked on as a copy so that it can be compared with the old roles below.
    RolesRecord r = a.roles;
    std::erase(r.senders, device_id);
    std::erase(r.receivers, device_id);
    r = NormalizeRoles(r);
    // Voice needs both ends, so losing either one clears the pair and switches it off.
    if (r.voice_sender == device_id || r.voice_receiver == device_id) {
      r.voice_sender = r.voice_receiver = 0;
      r.voice_on = false;
      changes.push_back({AccountChange::Kind::kVoice, s.account_id, 0});
    }
    // Compared after normalizing, so a duplex flag that fell away counts as a change too.
    if (!(r == a.roles)) changes.push_back({AccountChange::Kind::kRoles, s.account_id, 0});
    a.roles = r;
    saveLocked();
  }
  notify(changes);
  return {true, {}};
}

// Replaces both lists and duplex, and returns the roles now in force. With if_unset, an account
// that already has a sender or receiver keeps its roles and the call still succeeds, so the caller
// must read the result to learn which applies.
Outcome<RolesRecord> AccountStore::SetRoles(const Session& s, RolesRecord roles, bool if_unset) {
  bool changed = false;
  RolesRecord out;
  {
    std::lock_guard<std::mutex> l(mu_);
    AccountState& a = accounts_[s.account_id];
    // Every id is checked before anything is changed, so one foreign device refuses the whole
    // request. Zeros are let through here and dropped by NormalizeRoles.
    for (auto* list : {&roles.senders, &roles.receivers})
      for (int64_t id : *list)
        if (id != 0 && !deviceOfLocked(s, id)) return {std::nullopt, refuse(400, "设备不在这个账号里")};
    // Looks at the lists, not at roles_set: roles that were emptied on purpose count as unset
    // here.
    bool has_roles = !a.roles.senders.empty() || !a.roles.receivers.empty();
    if (!(if_unset && has_roles)) {
      // Voice has its own call, so whatever the caller put in these fields is overwritten with the
      // current values.
      roles.voice_sender = a.roles.voice_sender;
      roles.voice_receiver = a.roles.voice_receiver;
      roles.voice_on = a.roles.voice_on;
      roles = NormalizeRoles(roles);
      // Cut after normalizing, so that zeros and duplicates use up no places. The first receivers
      // in the list are the ones kept.
      if (roles.receivers.size() > kMaxReceivers) roles.receivers.resize(kMaxReceivers);
      changed = !(roles == a.roles);
      a.roles = roles;
      a.roles_set = true;
      // Saved even when the lists are equal, since roles_set may just have become true. The hooks
      // hear only of a real difference.
      saveLocked();
    }
    out = a.roles;
  }
  if (changed) notify({{AccountChange::Kind::kRoles, s.account_id, 0}});
  return {out, {}};
}

// The pair is independent of the sender and receiver lists: any two devices of the account will
// do. Repeating the current setting neither writes nor notifies.
Outcome<RolesRecord> AccountStore::SetVoice(const Session& s, int64_t sender, int64_t receiver, bool on) {
  bool changed = false;
  RolesRecord out;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int64_t id : {sender, receiver})
      if (id != 0 && !deviceOfLocked(s, id)) return {std::nullopt, refuse(400, "设备不在这个账号里")};
    // Switching off accepts 0 or equal ids, which lets a client clear the pair; only switching on
    // needs two different devices.
    if (on && (sender == 0 || receiver == 0 || sender == receiver))
      return {std::nullopt, refuse(400, "语音需要两台不同的设备")};
    AccountState& a = accounts_[s.account_id];
    changed = a.roles.voice_sender != sender || a.roles.voice_receiver != receiver || a.roles.voice_on != on;
    a.roles.voice_sender = sender;
    a.roles.voice_receiver = receiver;
    a.roles.voice_on = on;
    out = a.roles;
    if (changed) saveLocked();
  }
  if (changed) notify({{AccountChange::Kind::kVoice, s.account_id, 0}});
  return {out, {}};
}

// Changes memory only; the time reaches the file with the next save. A device removed in the
// meantime is skipped.
void AccountStore::Touch(const Session& s) {
  std::lock_guard<std::mutex> l(mu_);
  if (DeviceState* d = deviceOfLocked(s, s.device_id)) d->rec.last_seen = NowUnix();
}

// Hashes the token and looks up the digest. The session is returned as a copy, so it can outlive a
// logout; methods that take one check the device ids again.
std::optional<Session> AccountStore::Authenticate(const std::string& token) const {
  std::lock_guard<std::mutex> l(mu_);
  if (token.empty()) return std::nullopt;
  auto it = tokens_.find(digestOf(token));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

// Builds a full copy under the lock, so the caller can read it at leisure without seeing later
// changes.
std::optional<AccountRecord> AccountStore::Account(int64_t account_id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return std::nullopt;
  const auto& a = it->second;
  AccountRecord r{a.id, a.phone, {}, a.roles, a.roles_set, a.traffic_total, a.monthly, a.daily};
  for (int64_t id : a.devices) {
    auto d = devices_.find(id);
    if (d != devices_.end()) r.devices.push_back(d->second.rec);
  }
  return r;
}

std::optional<RolesRecord> AccountStore::Roles(int64_t account_id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second.roles;
}

// Counts connections, since one device may hold several at once. Neither this nor Disconnected
// writes the file.
void AccountStore::Connected(int64_t device_id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return;
  it->second.connections++;
  it->second.rec.online = true;
  it->second.rec.last_seen = NowUnix();
}

void AccountStore::Disconnected(int64_t device_id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return;
  // The device may have been loaded or added again since the connection began, so the count stops
  // at 0. With two connections open, closing one leaves 1 and the device stays online.
  if (it->second.connections > 0) it->second.connections--;
  it->second.rec.online = it->second.connections > 0;
  it->second.rec.last_seen = NowUnix();
}

// Books the bytes on the device and on its account's total, month and day, with months and days in
// UTC. Nothing is saved here; the sums reach the file with the next save or an explicit Save.
void AccountStore::AddTraffic(int64_t device_id, int64_t bytes) {
  if (bytes <= 0) return;
  std::time_t now = static_cast<std::time_t>(NowUnix());
  std::lock_guard<std::mutex> l(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return;
  it->second.rec.bytes_total += bytes;
  AccountState& a = accounts_[it->second.account_id];
  a.traffic_total += bytes;
  // A missing key starts at 0, so a new month or day needs no set-up.
  a.monthly[utcText(now, "%Y-%m")] += bytes;
  a.daily[utcText(now, "%Y-%m-%d")] += bytes;
}

namespace {

// Integers of the accounts file. nlohmann's own conversion takes a float of any size, which
// past the range of int64 is undefined behaviour: a damaged file must be refused instead.
struct badNumber : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Turns a failed conversion into an exception, so that loadLocked can read field after field and
// handle failure in one place.
int64_t intOf(const json& v) {
  auto r = base::As<int64_t>(v);
  if (!r) throw badNumber(r.error().Text());
  return *r;
}

std::vector<int64_t> intsOf(const json& v) {
  auto r = base::As<std::vector<int64_t>>(v);
  if (!r) throw badNumber(r.error().Text());
  return std::move(r).value();
}

// Checks for an object first, since items() would also walk an array and use its indexes as keys.
std::map<std::string, int64_t> intMapOf(const json& v) {
  if (!v.is_object()) throw badNumber("not an object of numbers");
  std::map<std::string, int64_t> out;
  for (const auto& [k, e] : v.items()) out[k] = intOf(e);
  return out;
}

json rolesFile(const RolesRecord& r) {
  return json{{"senders", r.senders},           {"receivers", r.receivers},
              {"duplex", r.duplex},             {"voice_sender", r.voice_sender},
              {"voice_receiver", r.voice_receiver}, {"voice_on", r.voice_on}};
}

// The order must match the fields of RolesRecord, because this is aggregate initialization. A
// missing key throws and refuses the whole file.
RolesRecord rolesOfFile(const json& j) {
  return RolesRecord{intsOf(j.at("senders")),        intsOf(j.at("receivers")),
                     j.at("duplex").get<bool>(),        intOf(j.at("voice_sender")),
                     intOf(j.at("voice_receiver")),     j.at("voice_on").get<bool>()};
}

}  // namespace

// Binds the store to a file. An existing file replaces what is in memory; a missing one is created
// from it. Call it before serving requests, as accounts registered earlier would be lost to an
// existing file.
base::Error AccountStore::Persist(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> l(mu_);
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    // At most 64 MiB are read (64 << 20 = 67,108,864 bytes).
    auto data = base::ReadFile(file, 64 << 20);
    if (!data.ok()) return base::Error::Wrapf("accounts file " + base::PathToUTF8(file), data.error());
    if (auto err = loadLocked(std::string(data->begin(), data->end())))
      return base::Error::Wrapf("accounts file " + base::PathToUTF8(file), err);
  } else if (ec) {
    return base::Errorf("accounts file %s: %s", base::PathToUTF8(file), ec.message());
  }
  // Set only after a good load. A damaged file therefore leaves file_ as it was, and later saves
  // cannot overwrite the data in it.
  file_ = file;
  // Writing at once shows at start-up whether the file can be written, not at the first change.
  return writeLocked();
}

base::Error AccountStore::Save() {
  std::lock_guard<std::mutex> l(mu_);
  return writeLocked();
}

// Reads everything into local maps and moves them into the store only when all checks have passed,
// so a failure leaves the store as it was. Connection counts and online flags are not in the file
// and start fresh.
base::Error AccountStore::loadLocked(const std::string& text) {
  auto doc = base::Parse(text);
  if (!doc.ok()) return doc.error();
  std::map<std::string, int64_t> by_phone;
  std::map<int64_t, AccountState> accounts;
  std::map<int64_t, DeviceState> devices;
  std::map<std::string, Session> tokens;
  int64_t next_account = 0, next_device = 0;
  try {
    const json& j = *doc;
    next_account = intOf(j.at("next_account"));
    next_device = intOf(j.at("next_device"));
    for (const json& a : j.at("accounts")) {
      AccountState st;
      st.id = intOf(a.at("id"));
      st.phone = a.at("phone").get<std::string>();
      st.auth_digest = a.at("auth_sha256").get<std::string>();
      st.devices = intsOf(a.at("devices"));
      st.roles = rolesOfFile(a.at("roles"));
      st.roles_set = a.at("roles_set").get<bool>();
      st.traffic_total = intOf(a.at("traffic_total"));
      st.monthly = intMapOf(a.at("monthly"));
      st.daily = intMapOf(a.at("daily"));
      // An id must lie below next_account, or the counter would later hand it out again: with
      // next_account 5, ids up to 4 are accepted.
      if (st.id >= next_account || !by_phone.emplace(st.phone, st.id).second || accounts.count(st.id))
        return base::Errorf("account %d: id or phone number taken twice", st.id);
      accounts[st.id] = std::move(st);
    }
    for (const json& d : j.at("devices")) {
      DeviceState st;
      st.rec.id = intOf(d.at("id"));
      st.account_id = intOf(d.at("account_id"));
      st.rec.code = d.at("code").get<std::string>();
      st.rec.name = d.at("name").get<std::string>();
      st.rec.platform = d.at("platform").get<std::string>();
      st.rec.code_short = d.at("code_short").get<std::string>();
      st.rec.created_at = intOf(d.at("created_at"));
      st.rec.last_seen = intOf(d.at("last_seen"));
      st.rec.bytes_total = intOf(d.at("bytes_total"));
      // Accounts are read first, because each device has to point to one of them.
      if (st.rec.id >= next_device || devices.count(st.rec.id) || !accounts.count(st.account_id))
        return base::Errorf("device %d: id taken twice or no such account", st.rec.id);
      devices[st.rec.id] = std::move(st);
    }
    for (const json& t : j.at("sessions")) {
      Session s{intOf(t.at("account_id")), intOf(t.at("device_id"))};
      auto d = devices.find(s.device_id);
      // A session must name a device that belongs to the same account, since later calls trust the
      // pair as it stands.
      if (d == devices.end() || d->second.account_id != s.account_id)
        return base::Errorf("session of device %d: no such device in account %d", s.device_id, s.account_id);
      tokens[t.at("token_sha256").get<std::string>()] = s;
    }
  } catch (const json::exception& e) {
    return base::Error(e.what());
  } catch (const badNumber& e) {
    return base::Error(e.what());
  }
  // The loop above checked that a device's account exists; this checks the other direction, that a
  // device listed by an account names that account as its owner.
  for (const auto& [id, a] : accounts)
    for (int64_t d : a.devices)
      if (!devices.count(d) || devices[d].account_id != id)
        return base::Errorf("account %d: device %d is not its own", id, d);
  next_account_ = next_account;
  next_device_ = next_device;
  by_phone_ = std::move(by_phone);
  accounts_ = std::move(accounts);
  devices_ = std::move(devices);
  tokens_ = std::move(tokens);
  return {};
}

// Writes the whole state each time, not a difference. The keys must match those loadLocked reads
// with at(), or the next start refuses the file.
base::Error AccountStore::writeLocked() {
  // Without a file the store is memory only, and saving counts as a success.
  if (file_.empty()) return {};
  json accounts = json::array(), devices = json::array(), sessions = json::array();
  for (const auto& [id, a] : accounts_)
    accounts.push_back(json{{"id", id},
                            {"phone", a.phone},
                            {"auth_sha256", a.auth_digest},
                            {"devices", a.devices},
                            {"roles", rolesFile(a.roles)},
                            {"roles_set", a.roles_set},
                            {"traffic_total", a.traffic_total},
                            {"monthly", a.monthly},
                            {"daily", a.daily}});
  for (const auto& [id, d] : devices_)
    devices.push_back(json{{"id", id},
                           {"account_id", d.account_id},
                           {"code", d.rec.code},
                           {"name", d.rec.name},
                           {"platform", d.rec.platform},
                           {"code_short", d.rec.code_short},
                           {"created_at", d.rec.created_at},
                           {"last_seen", d.rec.last_seen},
                           {"bytes_total", d.rec.bytes_total}});
  for (const auto& [digest, s] : tokens_)
    sessions.push_back(json{{"token_sha256", digest}, {"account_id", s.account_id}, {"device_id", s.device_id}});
  // Both counters are saved so that the id of a removed device is not given out again after a
  // restart.
  json doc{{"next_account", next_account_},
           {"next_device", next_device_},
           {"accounts", accounts},
           {"devices", devices},
           {"sessions", sessions}};
  // Replaced atomically, so a crash leaves the old file or the new one, not half of each. Mode
  // 0600 keeps it to its owner.
  if (auto err = base::WriteFileAtomic(file_, doc.dump(1) + "\n", 0600))
    return base::Error::Wrapf("accounts file " + base::PathToUTF8(file_), err);
  return {};
}

// A failed write is reported on stderr, and the change stays in memory. The caller still succeeds,
// and the next save writes the full state again.
void AccountStore::saveLocked() {
  if (auto err = writeLocked()) std::fprintf(stderr, "tandril-devservice: %s\n", err.Text().c_str());
}

// Hooks cannot be removed, so whatever one captures must live as long as the store.
void AccountStore::OnChange(std::function<void(const AccountChange&)> hook) {
  std::lock_guard<std::mutex> l(mu_);
  hooks_.push_back(std::move(hook));
}

// Runs in the thread of the caller, one change after another and each through the hooks in order
// of registration. A slow hook delays the reply to the request that caused the change.
void AccountStore::notify(const std::vector<AccountChange>& changes) {
  if (changes.empty()) return;
  std::vector<std::function<void(const AccountChange&)>> hooks;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied so that the hooks run without mu_ and may call back into the store.
    hooks = hooks_;
  }
  for (const auto& c : changes)
    for (const auto& h : hooks) h(c);
}

// ---- Test switches ----

namespace {
// Must list the paths RegisterAccount sets up. A path missing here still works as an endpoint, but
// /test/account refuses a switch for it.
const char* const kEndpoints[] = {"/api/register",       "/api/login",          "/api/logout", "/api/me",
                                  "/api/devices/rename", "/api/devices/remove", "/api/roles",  "/api/voice"};
}  // namespace

AccountFaults::AccountFaults(base::Clock& clock) : clock_(clock) {}
AccountFaults::~AccountFaults() = default;

bool AccountFaults::Known(const std::string& path) {
  return std::find(std::begin(kEndpoints), std::end(kEndpoints), path) != std::end(kEndpoints);
}

// Stores the fault, or removes it for nullopt. It does not check the path; faultSwitches asks
// Known first.
void AccountFaults::Set(const std::string& path, std::optional<EndpointFault> f) {
  std::lock_guard<std::mutex> l(st_->mu);
  if (f)
    st_->faults[path] = *f;
  else
    st_->faults.erase(path);
  // A new generation ends every delay now running, on other paths too, so a held request does not
  // sit out a delay that has been lifted.
  st_->generation++;
  st_->cv.notify_all();
}

void AccountFaults::ClearAll() {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->faults.clear();
  st_->generation++;
  st_->cv.notify_all();
}

std::map<std::string, EndpointFault> AccountFaults::All() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->faults;
}

// A path that was not called yet has no entry and counts as 0.
int64_t AccountFaults::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> l(st_->mu);
  auto it = st_->requests.find(path);
  return it == st_->requests.end() ? 0 : it->second;
}

std::map<std::string, int64_t> AccountFaults::AllRequests() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->requests;
}

void AccountFaults::ResetRequests() {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->requests.clear();
}

// Wakes held requests and turns off later delays for good; nothing sets released back. Status and
// body faults still answer.
void AccountFaults::Release() {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->released = true;
  st_->cv.notify_all();
}

// Counts the request, holds it for the configured delay, then returns the fault that is to answer
// in place of the endpoint, or nothing to let it through. A fault with only a delay slows the
// endpoint without replacing its reply.
std::optional<EndpointFault> AccountFaults::Enter(const std::string& path) {
  base::Duration delay{0};
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->requests[path]++;
    auto it = st_->faults.find(path);
    if (it != st_->faults.end() && !st_->released) delay = it->second.delay;
    // Read under the same lock as the delay. If Set runs before the wait below begins, the
    // generations already differ and the wait ends at once.
    gen = st_->generation;
  }
  if (delay > base::Duration::zero()) {
    auto done = std::make_shared<bool>(false);  // guarded by st_->mu
    // The timer comes from the injected clock, so its time source can be swapped. The callback
    // holds st and done by shared_ptr because it may still be running after this call has
    // returned.
    auto timer = clock_.AfterFunc(delay, [st = st_, done] {
      std::lock_guard<std::mutex> l(st->mu);
      *done = true;
      st->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> l(st_->mu);
      st_->cv.wait(l, [&] { return *done || st_->generation != gen || st_->released; });
    }
    // Needed when a change or Release ended the wait early and the timer is still pending.
    timer->Stop();
  }
  // Looked up again, since the switch may have changed during the wait: a fault removed in the
  // meantime lets the request through to the endpoint.
  std::lock_guard<std::mutex> l(st_->mu);
  auto it = st_->faults.find(path);
  if (it == st_->faults.end() || !it->second.Answers()) return std::nullopt;
  return it->second;
}

// ---- HTTP ----

namespace {

Response reply(const Request& req, int status, const json& body) {
  return Server::Text(req, status, base::Dump(body), "application/json");
}

Response refused(const Request& req, const Refusal& r) { return reply(req, r.status, json{{"error", r.message}}); }

// The single ids repeat the first entry of each list, or 0 for an empty one: senders {4, 7} give
// sender_id 4 and sender_ids [4, 7].
json rolesJSON(const RolesRecord& r) {
  return json{{"sender_id", r.senders.empty() ? 0 : r.senders[0]},
              {"sender_ids", r.senders},
              {"receiver_id", r.receivers.empty() ? 0 : r.receivers[0]},
              {"receiver_ids", r.receivers},
              {"voice_sender", r.voice_sender},
              {"voice_receiver", r.voice_receiver},
              {"voice_on", r.voice_on},
              {"duplex", r.duplex}};
}

// The prefix must match exactly, including case, and something must follow it. Anything else gives
// an empty string, which Authenticate refuses.
std::string bearerOf(const Request& req) {
  std::string v = req.Header("Authorization");
  const std::string prefix = "Bearer ";
  if (v.size() <= prefix.size() || v.compare(0, prefix.size(), prefix) != 0) return {};
  return v.substr(prefix.size());
}

// The body as a JSON object; an empty body counts as {}.
std::optional<json> bodyOf(const Request& req) {
  if (base::TrimSpace(req.body).empty()) return json::object();
  auto j = base::Parse(req.body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Reads an optional field; a value of the wrong type fails the request.
template <class T>
bool field(const json& j, const char* key, T& out) {
  // A field that is absent leaves out at the value the caller gave it, so defaults are set where
  // the variable is declared.
  auto v = base::GetOptional<T>(j, key);
  if (!v.ok()) return false;
  if (*v) out = **v;
  return true;
}

const Refusal kBadRequest{400, "请求格式不对"};
const Refusal kNoSession{401, "登录已失效，请重新登录"};

using Authed = std::function<Response(const Request&, const Session&, const json&)>;

}  // namespace

namespace {

// The answer a switch gives instead of the endpoint.
Response faultReply(const Request& req, const EndpointFault& f) {
  // A fault that sets only a body leaves status at 0 and answers 200. A given body is sent as it
  // stands, so it can also be broken JSON; otherwise the error text is wrapped like a normal
  // refusal.
  int status = f.status != 0 ? f.status : 200;
  if (f.body) return Server::Text(req, status, *f.body, "application/json");
  return reply(req, status, json{{"error", f.error}});
}

json faultJSON(const EndpointFault& f) {
  json j{{"status", f.status},
         {"error", f.error},
         {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(f.delay).count()}};
  if (f.body) j["body"] = *f.body;
  return j;
}

// POST and GET /test/account.
Response faultSwitches(const Request& req, AccountFaults& faults) {
  // Both methods end by returning the switches and counts as they are afterwards, so a POST also
  // confirms its effect.
  auto bad = [&](const std::string& why) { return Server::Text(req, 400, why + "\n"); };
  if (req.method == "POST") {
    auto doc = base::Parse(req.body);
    if (!doc.ok() || !doc->is_object()) return bad("want a JSON object");
    auto clear = base::GetOptional<bool>(*doc, "clear");
    auto reset = base::GetOptional<bool>(*doc, "reset_requests");
    if (!clear.ok()) return bad(clear.error().Text());
    if (!reset.ok()) return bad(reset.error().Text());
    // Every entry is checked before any is applied.
    std::vector<std::pair<std::string, std::optional<EndpointFault>>> changes;
    if (doc->contains("faults")) {
      const json& all = (*doc)["faults"];
      if (!all.is_object()) return bad("faults: want an object");
      for (auto it = all.begin(); it != all.end(); ++it) {
        if (!AccountFaults::Known(it.key())) return bad("faults: no such endpoint: " + it.key());
        const json& v = it.value();
        // null and {} both remove the switch of that endpoint.
        if (v.is_null() || (v.is_object() && v.empty())) {
          changes.push_back({it.key(), std::nullopt});
          continue;
        }
        if (!v.is_object()) return bad("faults." + it.key() + ": want an object or null");
        EndpointFault f;
        int64_t status = 0, delay_ms = 0;
        std::string body;
        // Kept apart from the text, because an empty body is a valid answer and differs from
        // having none.
        bool has_body = v.contains("body") && !v["body"].is_null();
        if (!field(v, "status", status) || !field(v, "error", f.error) || !field(v, "delay_ms", delay_ms) ||
            !field(v, "body", body))
          return bad("faults." + it.key() + ": a field of the wrong type");
        // Checked while still 64 bits wide, before the cast to int. 0 means no status of its own.
        if (status != 0 && (status < 100 || status > 599)) return bad("faults." + it.key() + ": bad status");
        f.status = int(status);
        if (delay_ms < 0) return bad("faults." + it.key() + ": negative delay");
        f.delay = std::chrono::milliseconds(delay_ms);
        if (has_body) f.body = body;
        changes.push_back({it.key(), f});
      }
    }
    // Clearing comes first, so one request can drop the old switches and set new ones. The
    // counters are reset last.
    if (clear.value().value_or(false)) faults.ClearAll();
    for (auto& [path, f] : changes) faults.Set(path, f);
    if (reset.value().value_or(false)) faults.ResetRequests();
  } else if (req.method != "GET") {
    return Server::Text(req, 405, "GET or POST\n");
  }
  json fs = json::object();
  for (const auto& [path, f] : faults.All()) fs[path] = faultJSON(f);
  json counts = json::object();
  for (const auto& [path, n] : faults.AllRequests()) counts[path] = n;
  return reply(req, 200, json{{"faults", fs}, {"requests", counts}});
}

}  // namespace

// Builds the store and its switches and binds the endpoints to them. The handlers share ownership
// of both, so they stay valid for as long as the server keeps the handlers. The caller gets the
// store to call Persist and OnChange.
std::shared_ptr<AccountStore> RegisterAccount(Server& srv, base::Clock& clock) {
  auto store = std::make_shared<AccountStore>(clock);
  auto faults = std::make_shared<AccountFaults>(clock);
  // Frees requests held by a delay, so that they do not keep the server from stopping.
  srv.OnStop([faults] { faults->Release(); });
  // Bound directly and not through handle, so the switches can still be lifted when every account
  // endpoint is set to fail.
  srv.Handle("", "/test/account", [faults](const Request& req) { return faultSwitches(req, *faults); });
  // Every account endpoint passes its switch first.
  auto handle = [&srv, faults](const char* method, const char* path, Server::Handler h) {
    // Captures faults and a copy of the path, but not srv, which is needed only while the handlers
    // are being registered.
    srv.Handle(method, path, [faults, p = std::string(path), h](const Request& req) {
      if (auto f = faults->Enter(p)) return faultReply(req, *f);
      return h(req);
    });
  };

  // Fails only on broken JSON or a wrong type. A missing field stays empty and is judged by
  // checkCredential, which gives a more exact message.
  auto credential = [](const Request& req, Credential& c) {
    auto j = bodyOf(req);
    return j && field(*j, "phone", c.phone) && field(*j, "auth_key", c.auth_key) &&
           field(*j, "device_code", c.device_code) && field(*j, "device_name", c.device_name) &&
           field(*j, "platform", c.platform);
  };
  auto login_reply = [](const Request& req, const Outcome<LoginReply>& o) {
    if (!o.ok()) return refused(req, o.refusal);
    return reply(req, 200,
                 json{{"token", o.value->token},
                      {"account_id", o.value->account_id},
                      {"device_id", o.value->device_id},
                      {"joined_receiver", o.value->joined_receiver}});
  };
  handle("POST", "/api/register", [store, credential, login_reply](const Request& req) {
    Credential c;
    if (!credential(req, c)) return refused(req, kBadRequest);
    return login_reply(req, store->Register(c));
  });
  handle("POST", "/api/login", [store, credential, login_reply](const Request& req) {
    Credential c;
    if (!credential(req, c)) return refused(req, kBadRequest);
    return login_reply(req, store->Login(c));
  });

  // Endpoints that need a token: 401 before anything else is looked at.
  auto authed = [store, handle](const char* method, const char* path, Authed h, Server&) {
    // The order is switch, token, body, handler. A fault therefore answers even without a valid
    // token, and an invalid token gives 401 even when the body is broken.
    handle(method, path, [store, h](const Request& req) {
      auto sess = store->Authenticate(bearerOf(req));
      if (!sess) return refused(req, kNoSession);
      auto j = bodyOf(req);
      if (!j) return refused(req, kBadRequest);
      return h(req, *sess, *j);
    });
  };

  authed("POST", "/api/logout", [store](const Request& req, const Session&, const json&) {
    // The header is read again because a Session does not carry its token.
    store->Logout(bearerOf(req));
    return reply(req, 200, json::object());
  }, srv);

  authed("GET", "/api/me", [store](const Request& req, const Session& s, const json&) {
    // Comes before the copy is taken, so the reply already shows the new last_seen.
    store->Touch(s);
    auto a = store->Account(s.account_id);
    // The account is gone although the token was good a moment ago; the client is told to log in
    // again.
    if (!a) return refused(req, kNoSession);
    // One reading serves both the month and server_time, so the two agree even when the month
    // turns during the request.
    std::time_t now = static_cast<std::time_t>(store->NowUnix());
    std::string month = utcText(now, "%Y-%m");
    json devices = json::array();
    for (const auto& d : a->devices)
      devices.push_back(json{{"id", d.id},
                             {"name", d.name},
                             {"platform", d.platform},
                             {"code_short", d.code_short},
                             {"created_at", d.created_at},
                             {"last_seen", d.last_seen},
                             {"bytes_total", d.bytes_total},
                             {"online", d.online},
                             {"is_this", d.id == s.device_id}});
    json daily = json::array();
    for (const auto& [day, bytes] : a->daily) daily.push_back(json{{"day", day}, {"bytes", bytes}});
    // The current month has no entry until some traffic is booked in it, and is then shown as 0.
    auto m = a->monthly.find(month);
    json snap{{"account_id", a->id},
              {"phone", a->phone},
              {"device_id", s.device_id},
              {"devices", devices},
              {"traffic", json{{"total", a->traffic_total},
                               {"month", m == a->monthly.end() ? 0 : m->second},
                               {"month_label", month}}},
              {"monthly", a->monthly},
              {"daily", daily},
              {"roles", rolesJSON(a->roles)},
              {"server_time", static_cast<int64_t>(now)}};
    return reply(req, 200, snap);
  }, srv);

  authed("POST", "/api/devices/rename", [store](const Request& req, const Session& s, const json& j) {
    int64_t id = 0;
    std::string name;
    if (!field(j, "device_id", id) || !field(j, "name", name)) return refused(req, kBadRequest);
    auto o = store->RenameDevice(s, id, name);
    if (!o.ok()) return refused(req, o.refusal);
    return reply(req, 200, json{{"name", *o.value}});
  }, srv);

  authed("POST", "/api/devices/remove", [store](const Request& req, const Session& s, const json& j) {
    int64_t id = 0;
    if (!field(j, "device_id", id)) return refused(req, kBadRequest);
    auto o = store->RemoveDevice(s, id);
    if (!o.ok()) return refused(req, o.refusal);
    return reply(req, 200, json::object());
  }, srv);

  authed("POST", "/api/roles", [store](const Request& req, const Session& s, const json& j) {
    RolesRecord r;
    int64_t sender = 0, receiver = 0;
    bool if_unset = false;
    if (!field(j, "sender_ids", r.senders) || !field(j, "receiver_ids", r.receivers) ||
        !field(j, "sender_id", sender) || !field(j, "receiver_id", receiver) || !field(j, "duplex", r.duplex) ||
        !field(j, "if_unset", if_unset))
      return refused(req, kBadRequest);
    // A list wins over the single id.
    if (r.senders.empty() && sender != 0) r.senders = {sender};
    if (r.receivers.empty() && receiver != 0) r.receivers = {receiver};
    auto o = store->SetRoles(s, r, if_unset);
    if (!o.ok()) return refused(req, o.refusal);
    return reply(req, 200, rolesJSON(*o.value));
  }, srv);

  authed("POST", "/api/voice", [store](const Request& req, const Session& s, const json& j) {
    int64_t sender = 0, receiver = 0;
    bool on = false;
    // Missing fields mean 0 and off, so an empty body switches voice off and clears the pair.
    if (!field(j, "sender_id", sender) || !field(j, "receiver_id", receiver) || !field(j, "on", on))
      return refused(req, kBadRequest);
    auto o = store->SetVoice(s, sender, receiver, on);
    if (!o.ok()) return refused(req, o.refusal);
    return reply(req, 200, rolesJSON(*o.value));
  }, srv);

  return store;
}

}  // namespace devservice
