/*
 * Keeps the settings record in a JSON file whose login secrets are sealed with the user's data
 * protection. LoadConfig reads the bytes, decode lays them over the defaults, unseal opens the
 * secrets and repair then brings the record into a valid state. Text that does not decode goes
 * through salvage instead, and replaceDamaged writes the result back once a copy of the old file
 * exists. SaveConfig runs the other way, encoding first and then writing under g_fileMu. Functions
 * ending in "Locked" expect the caller to hold that mutex, which is not recursive. The
 * installation id is also kept in a second file, so it can outlive a damaged config.
 */
#include "client/core/config.h"

#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/entrances.h"
#include "base/files.h"
#include "base/json.h"
#include "base/pathutf8.h"
#include "base/utf.h"
#include "client/core/crashlog.h"
#include "client/core/version.h"
#include "platform/protect.h"
#include "platform/userdirs.h"

namespace tandril {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Serialises reads and writes of the file within the process.
std::mutex g_fileMu;

constexpr size_t kMaxConfigBytes = 16 << 20;
// Prefix of a value sealed with the user's data protection.
constexpr std::string_view kSealedPrefix = "sealed:v1:";

// Empty when both lists are empty, so a ServerURL that repair has filled in can still be empty.
std::string defaultServerURL() {
  auto list = base::OfficialEntrances();
  if (list.empty()) list = base::BuiltinEntrances();
  return list.empty() ? std::string() : list.front();
}

// Upper-case digits fail too: ensureDevice treats an id written in capitals as invalid and
// replaces it.
bool isLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Expects the opened value. A code that is still sealed fails here, and repair would then clear
// it.
bool isSixDigits(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Typed reads onto a field: an absent key or null keeps the field; a value of another
// type sets err. Once err is set, later reads do nothing.
template <typename T>
void read(const json& j, const char* key, T& out, base::Error& err) {
  if (err) return;
  auto r = base::GetOptional<T>(j, key);
  if (!r) {
    err = r.error();
    return;
  }
  // Two layers: the result above fails on a wrong type, while an empty optional here means an
  // absent key or null.
  if (*r) out = std::move(**r);
}

// The counters share the caller's err, so one of the wrong type also stops the reads that follow
// it in decode. Fields read before the error keep their new values, leaving the record partly
// filled.
void read(const json& j, const char* key, UsageStats& s, base::Error& err) {
  if (err || base::PresenceOf(j, key) != base::Presence::Value) return;
  const json& o = j.at(key);
  if (!o.is_object()) {
    err = base::Errorf(std::string("json: \"") + key + "\": want object");
    return;
  }
  read(o, "since", s.Since, err);
  read(o, "sent_n", s.SentN, err);
  read(o, "sent_img", s.SentImg, err);
  read(o, "sent_bytes", s.SentBytes, err);
  read(o, "recv_n", s.RecvN, err);
  read(o, "recv_img", s.RecvImg, err);
  read(o, "recv_bytes", s.RecvBytes, err);
}

// Decodes the file's text onto c: keys present replace the values, absent keys keep them,
// unknown keys are ignored. An error for text that is not JSON or a value of the wrong type.
base::Error decode(std::string_view text, Config& c) {
  auto parsed = base::Parse<json>(text);
  if (!parsed) return parsed.error();
  const json& j = *parsed;
  // A file holding just null is treated like an empty object, not as damage.
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Errorf("json: not an object");
  base::Error err;
  read(j, "server_url", c.ServerURL, err);
  read(j, "code", c.Code, err);
  read(j, "sync_images", c.SyncImages, err);
  read(j, "sync_files", c.SyncFiles, err);
  read(j, "ask_over_mb", c.AskOverMB, err);
  read(j, "compress_images", c.CompressImages, err);
  read(j, "auto_shot", c.AutoShot, err);
  read(j, "shot_to_clipboard", c.ShotToClipboard, err);
  read(j, "mark_received_clip", c.MarkReceivedClip, err);
  read(j, "notify", c.Notify, err);
  read(j, "voice_enabled", c.VoiceEnabled, err);
  read(j, "lang", c.Lang, err);
  read(j, "hint_shown", c.HintShown, err);
  read(j, "send_dir", c.SendDir, err);
  read(j, "recv_dir", c.RecvDir, err);
  read(j, "check_updates", c.CheckUpdates, err);
  read(j, "skip_update", c.SkipUpdate, err);
  read(j, "mode", c.Mode, err);
  read(j, "manual_sync", c.ManualSync, err);
  read(j, "pick_mode", c.PickMode, err);
  read(j, "last_pick", c.LastPick, err);
  read(j, "hotkey_shot", c.HotkeyShot, err);
  read(j, "hotkey_copy", c.HotkeyCopy, err);
  read(j, "prefs_rev", c.PrefsRev, err);
  read(j, "phone", c.Phone, err);
  read(j, "token", c.Token, err);
  read(j, "account_id", c.AccountID, err);
  read(j, "e2e_key", c.E2EKey, err);
  read(j, "device_id", c.DeviceID, err);
  read(j, "device_name", c.DeviceName, err);
  read(j, "server_device_id", c.ServerDevID, err);
  read(j, "stats", c.Stats, err);
  // Read into a field of its own, because repair must see both thresholds before it chooses one.
  read(j, "file_ask_mb", c.LegacyFileAskMB, err);
  return err;
}

// The members of a top-level object that a damaged text still holds whole: a value counts
// once the comma or brace after it was read, so that a number cut short is not taken.
// Nested values are left out.
class wholeMembers : public nlohmann::json_sax<json> {
 public:
  json members = json::object();

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return true; }  // not in JSON text
  // Collection is switched on by an object at the outermost level. With an array there, root_
  // stays false and nothing is gathered, even from objects inside it.
  bool start_object(std::size_t) override {
    if (depth_ == 0) root_ = true;
    return open();
  }
  // The next key proves that the value before it was complete. In {"code":"123456","account_id":12
  // the second key commits the code, while 12 stays pending when the text ends and is never taken.
  // The commit must come before key_ changes, or the value would be filed under the wrong name.
  bool key(string_t& k) override {
    if (depth_ == 1) {
      commit();
      key_ = k;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Returning false ends the parse; members committed up to that point remain usable.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(json v) {
    if (root_ && depth_ == 1) pending_ = std::move(v);
    return true;
  }
  // Leaves nothing pending for a key whose value is an object or array, so the next commit adds no
  // member for it.
  bool open() {
    pending_.reset();
    depth_++;
    return true;
  }
  // Tested before the decrement: depth 1 means the root object itself is closing. Its last member
  // has no key after it, so this is where it gets committed.
  bool close() {
    if (depth_ == 1) commit();
    depth_--;
    return true;
  }
  // A key that occurs twice keeps its later scalar value.
  void commit() {
    if (root_ && pending_) members[key_] = std::move(*pending_);
    pending_.reset();
  }
  int depth_ = 0;
  bool root_ = false;
  std::string key_;
  std::optional<json> pending_;
};

// Opens a sealed value in place. A plain value stays as it is; a sealed one that cannot be
// opened becomes empty (false).
bool unseal(std::string& v) {
  // Values without the prefix pass through, so a file with unsealed secrets still loads; the next
  // save seals them.
  if (v.rfind(kSealedPrefix, 0) != 0) return true;
  auto raw = base::FromHex(std::string_view(v).substr(kSealedPrefix.size()));
  if (raw) {
    auto plain = platform::UserProtector()->Unprotect(*raw);
    if (plain) {
      v.assign(plain->begin(), plain->end());
      return true;
    }
  }
  // Reached by bad hex as well as by a failed Unprotect. Clearing keeps the sealed text from being
  // used as a token or key.
  v.clear();
  return false;
}

// n protected bytes become 10 + 2n characters: the prefix, then hex. A failure is returned and
// makes encode fail, so the secret is never written in plain form instead.
base::Result<std::string> seal(const std::string& v) {
  auto sealed = platform::UserProtector()->Protect(base::AsBytes(v));
  if (!sealed) return base::Error::Wrapf("protect secret", sealed.error());
  return std::string(kSealedPrefix) + base::ToHex(*sealed);
}

// Run this after unseal: the checks on the code and the login look at plain values and would
// discard sealed ones.
void repair(Config& c) {
  if (c.ServerURL.empty()) c.ServerURL = defaultServerURL();
  // With file_ask_mb 25 and no ask_over_mb, LoadConfig arrives here with 0 and the threshold
  // becomes 25. With neither key it becomes 10 below. Zeroing the older field makes encode leave
  // it out from then on.
  if (c.AskOverMB <= 0 && c.LegacyFileAskMB > 0) c.AskOverMB = c.LegacyFileAskMB;
  c.LegacyFileAskMB = 0;
  if (c.AskOverMB <= 0) c.AskOverMB = 10;
  if (!isSixDigits(c.Code)) c.Code.clear();
  // Records below revision 4 have their trigger and mode overridden. Once the stamp below has been
  // saved, later loads skip this and keep the user's choices.
  if (c.PrefsRev < 4) {
    c.ManualSync = false;
    c.Mode = "compat";
  }
  c.PrefsRev = 4;
  c.Mode = NormalizeMode(c.Mode);
  // Must follow the revision step: a revision 3 record in ask mode has ManualSync set to false
  // above and back to true here.
  c.normalizePick();
  c.SendDir = std::string(base::TrimSpace(c.SendDir));
  c.RecvDir = std::string(base::TrimSpace(c.RecvDir));
  if (c.Lang != "zh" && c.Lang != "en") c.Lang = std::string(kLangAuto);
  c.ensureDevice();
  // A login counts as a whole: if the token, the key or the phone is unusable, the token, key and
  // account number all go.
  if (!c.LoggedIn()) {
    c.Token.clear();
    c.E2EKey.clear();
    c.AccountID = 0;
  }
}

// The defaults with what a damaged file still holds whole of this device and its login;
// sideID stands in for an installation id the file no longer holds. Sealed values that do
// not open, and a login that is not complete, are dropped by the usual repairs.
Config salvage(std::string_view text, const std::string& sideID, bool& idKept) {
  wholeMembers found;
  // The last argument turns off strict mode, so bytes after the first complete value are ignored.
  // The result is not checked, since failure is expected for damaged text and the members found so
  // far are what matters.
  json::sax_parse(text, &found, nlohmann::detail::input_format_t::json, false);
  const json& j = found.members;
  Config c = DefaultConfig();
  // A fresh err per field means a value of the wrong type loses that field alone, whereas decode
  // stops at the first one.
  auto take = [&j](const char* key, auto& field) {
    base::Error err;
    read(j, key, field, err);
  };
  take("server_url", c.ServerURL);
  take("code", c.Code);
  take("phone", c.Phone);
  take("token", c.Token);
  take("account_id", c.AccountID);
  take("e2e_key", c.E2EKey);
  take("device_id", c.DeviceID);
  take("device_name", c.DeviceName);
  take("server_device_id", c.ServerDevID);
  if (!isLowerHex(c.DeviceID, 32) && isLowerHex(sideID, 32)) c.DeviceID = sideID;
  // Must be settled before repair, whose ensureDevice fills in a new random id that would look
  // like a kept one.
  idKept = isLowerHex(c.DeviceID, 32);
  for (std::string* field : {&c.Token, &c.E2EKey, &c.Code}) unseal(*field);
  repair(c);
  return c;
}

// An unreadable or absent file gives an empty string, which fails the hex check and so is never
// taken as an id. Trimming removes the newline that keepDeviceIDLocked adds.
std::string readDeviceIDLocked() {
  auto r = base::ReadFile(DeviceIDPath(), 64);
  if (!r) return "";
  std::string id(r->begin(), r->end());
  return std::string(base::TrimSpace(id));
}

// Keeps the installation id beside the file; an error only when it had to be written.
base::Error keepDeviceIDLocked(const std::string& id) {
  // An unchanged id is not rewritten on every save, and a malformed one never replaces a good one
  // on disk.
  if (!isLowerHex(id, 32) || readDeviceIDLocked() == id) return {};
  return base::WriteFileAtomic(DeviceIDPath(), id + "\n", 0600);
}

// Keys appear in the order they are added here. Fields passed with omitEmpty are left out when
// empty, zero or false; the others are written out even then.
base::Result<std::string> encode(const Config& c) {
  ordered_json j = ordered_json::object();
  auto str = [&](const char* k, const std::string& v, bool omitEmpty) {
    if (!omitEmpty || !v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, int64_t v, bool omitEmpty) {
    if (!omitEmpty || v != 0) j[k] = v;
  };
  auto flag = [&](const char* k, bool v, bool omitEmpty) {
    if (!omitEmpty || v) j[k] = v;
  };
  auto secret = [&](const char* k, const std::string& v, bool omitEmpty) -> base::Error {
    // An empty secret is not sealed: the code is written as "", while token and e2e_key are left
    // out.
    if (v.empty()) {
      if (!omitEmpty) j[k] = "";
      return {};
    }
    auto s = seal(v);
    if (!s) return s.error();
    j[k] = *s;
    return {};
  };
  j["server_url"] = c.ServerURL;
  if (auto err = secret("code", c.Code, false)) return err;
  flag("sync_images", c.SyncImages, false);
  flag("sync_files", c.SyncFiles, false);
  num("ask_over_mb", c.AskOverMB, false);
  flag("compress_images", c.CompressImages, false);
  flag("auto_shot", c.AutoShot, false);
  flag("shot_to_clipboard", c.ShotToClipboard, false);
  flag("mark_received_clip", c.MarkReceivedClip, false);
  flag("notify", c.Notify, false);
  flag("voice_enabled", c.VoiceEnabled, true);
  str("lang", c.Lang, false);
  flag("hint_shown", c.HintShown, false);
  str("send_dir", c.SendDir, true);
  str("recv_dir", c.RecvDir, true);
  flag("check_updates", c.CheckUpdates, false);
  str("skip_update", c.SkipUpdate, true);
  str("mode", c.Mode, true);
  flag("manual_sync", c.ManualSync, false);
  str("pick_mode", c.PickMode, true);
  if (!c.LastPick.empty()) j["last_pick"] = c.LastPick;
  str("hotkey_shot", c.HotkeyShot, true);
  str("hotkey_copy", c.HotkeyCopy, true);
  num("prefs_rev", c.PrefsRev, true);
  str("phone", c.Phone, true);
  if (auto err = secret("token", c.Token, true)) return err;
  num("account_id", c.AccountID, true);
  if (auto err = secret("e2e_key", c.E2EKey, true)) return err;
  str("device_id", c.DeviceID, true);
  str("device_name", c.DeviceName, true);
  num("server_device_id", c.ServerDevID, true);
  ordered_json s = ordered_json::object();
  const UsageStats& u = c.Stats;
  // Zero counters are omitted, but the stats object itself is written even when it ends up empty.
  for (auto [k, v] : {std::pair<const char*, int64_t>{"since", u.Since},
                      {"sent_n", u.SentN},
                      {"sent_img", u.SentImg},
                      {"sent_bytes", u.SentBytes},
                      {"recv_n", u.RecvN},
                      {"recv_img", u.RecvImg},
                      {"recv_bytes", u.RecvBytes}})
    if (v != 0) s[k] = v;
  j["stats"] = std::move(s);
  num("file_ask_mb", c.LegacyFileAskMB, true);
  return base::Dump(j, 2);
}

// Replaces the damaged file by the record, unless a save has replaced it meanwhile.
base::Error replaceDamaged(const std::filesystem::path& path, const base::Bytes& damaged, const Config& c) {
  // Encoded before taking the lock, so the data protection calls do not hold up other users of the
  // file.
  auto text = encode(c);
  if (!text) return text.error();
  std::lock_guard<std::mutex> l(g_fileMu);
  auto now = base::ReadFile(path, kMaxConfigBytes);
  // LoadConfig released the mutex after its read, so a save may have come in between. Different
  // bytes, or a file that can no longer be read, end this without writing and without an error.
  if (!now || *now != damaged) return {};
  if (auto err = base::WriteFileAtomic(path, *text, 0600)) return err;
  if (auto err = keepDeviceIDLocked(c.DeviceID)) return err;
  return {};
}

}  // namespace

// Without a platform directory the path is relative to the working directory.
std::filesystem::path ConfigDir() {
  auto d = platform::ConfigDir();
  return (d ? *d : std::filesystem::path(".")) / "Tandril";
}

std::filesystem::path ConfigPath() { return ConfigDir() / "config.json"; }

std::filesystem::path DeviceIDPath() { return ConfigDir() / "device-id"; }

Config DefaultConfig() {
  Config c;
  c.ServerURL = defaultServerURL();
  return c;
}

// The comparison is case-sensitive; an empty or unknown mode becomes "compat".
std::string NormalizeMode(std::string_view mode) {
  if (mode == "both" || mode == "send" || mode == "recv") return std::string(mode);
  return "compat";
}

std::string cleanDeviceName(std::string_view name) {
  constexpr std::string_view suffix = ".local";
  // Strictly longer, so a name that is just ".local" is kept rather than emptied. "Studio.LOCAL"
  // becomes "Studio", with the case of the rest untouched.
  if (name.size() > suffix.size()) {
    std::string tail(name.substr(name.size() - suffix.size()));
    for (char& ch : tail)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (tail == suffix) return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::string(name);
}

void Config::ensureDevice() {
  if (!isLowerHex(DeviceID, 32)) {
    // 16 bytes give the 32 hex digits the check wants. If no random bytes are available, DeviceID
    // stays as it was, so callers may still see an invalid id.
    auto r = base::RandomBytes(16);
    if (r) DeviceID = base::ToHex(*r);
  }
  if (DeviceName.empty()) {
    auto h = platform::HostName();
    DeviceName = (h && !h->empty()) ? *h : std::string(PlatformOS());
  }
  DeviceName = cleanDeviceName(DeviceName);
}

// Keeps the rule that ask mode implies manual sync; a pick mode other than ask becomes fixed.
void Config::normalizePick() {
  if (PickMode != kPickAsk) {
    PickMode = std::string(kPickFixed);
  } else {
    ManualSync = true;
  }
}

void Config::SetTrigger(bool manual) {
  ManualSync = manual;
  // Ask mode cannot stay once manual is off, because the next normalizePick would switch
  // ManualSync on again.
  if (!manual) PickMode = std::string(kPickFixed);
}

void Config::SetPickMode(std::string_view mode) {
  PickMode = std::string(mode);
  normalizePick();
}

// The key is checked for length alone, and AccountID plays no part.
bool Config::LoggedIn() const { return !Token.empty() && E2EKey.size() == 64 && !Phone.empty(); }

// Phone is kept. Unlike the clearing in repair, this also resets ServerDevID.
void Config::ClearLogin() {
  Token.clear();
  E2EKey.clear();
  AccountID = 0;
  ServerDevID = 0;
}

Config LoadConfig(ConfigReset* reset) {
  const std::filesystem::path path = ConfigPath();
  const std::string badPath = base::PathToUTF8(path) + ".bad";
  std::optional<base::Bytes> data;
  base::Error badCopyErr, why, readErr;
  std::string sideID;
  Config c = DefaultConfig();
  {
    // The block ends before salvage and replaceDamaged run: the latter locks g_fileMu itself and
    // would deadlock if it were still held.
    std::lock_guard<std::mutex> l(g_fileMu);
    auto r = base::ReadFile(path, kMaxConfigBytes);
    std::error_code ec;
    // Tells a file that exists but cannot be read, which is logged below, from one that is absent,
    // as on a first start.
    if (!r && std::filesystem::exists(path, ec)) readErr = r.error();
    if (r) {
      data = std::move(*r);
      // A file without these keys counts as revision 0 and as having no threshold, so
      // that the older threshold key is taken over.
      c.PrefsRev = 0;
      c.AskOverMB = 0;
      const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
      why = decode(text, c);
      if (why) {
        // Keep the damaged file beside, so that replacing it cannot lose what it held.
        badCopyErr = base::WriteFileAtomic(base::PathFromUTF8(badPath), *data, 0600);
        sideID = readDeviceIDLocked();
      }
    }
  }
  // Nothing is written on this path, so a device id generated here lasts only in memory until
  // SaveConfig is called.
  if (!data) {
    if (readErr) Logf("[配置] 读不到配置文件，按默认设置启动: %v", readErr);
    c.ensureDevice();
    return c;
  }
  if (why) {
    bool idKept = false;
    const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    // Replaces the whole record, dropping whatever decode had stored before it met the error.
    c = salvage(text, sideID, idKept);
    const char* id = idKept ? "保留" : "读不出，已换新";
    const char* login = c.LoggedIn() || !c.Code.empty() ? "保留" : "需要重新登录";
    // Without the copy, the damaged file is the sole holder of the old content, so it is left in
    // place and the next load meets it again.
    if (badCopyErr) {
      Logf("[配置] 配置文件无法解析(%v)，按默认设置启动(本机标识%s，登录%s)；另存失败，原文件未动: %v", why, id, login,
           badCopyErr);
    } else {
      base::Error writeErr = replaceDamaged(path, *data, c);
      if (writeErr)
        Logf("[配置] 配置文件无法解析(%v)，设置已重置(本机标识%s，登录%s)；原文件已另存为 %s，写回失败: %v", why, id,
             login, badPath, writeErr);
      else
        Logf("[配置] 配置文件无法解析(%v)，设置已重置并写回(本机标识%s，登录%s)；原文件已另存为 %s", why, id, login,
             badPath);
    }
    if (reset) {
      reset->reset = true;
      // An empty badCopy tells the caller that no copy was made.
      reset->badCopy = badCopyErr ? std::string() : badPath;
    }
    return c;
  }
  // A secret that will not open is not treated as damage: the other settings stay, reset is not
  // touched and the file is not rewritten. Losing the token or the key makes repair drop the
  // login.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"token", &c.Token},
                            {"e2e_key", &c.E2EKey},
                            {"code", &c.Code}})
    if (!unseal(*field)) Logf("[配置] %s 无法解开(数据保护)，按空值读取", key);
  repair(c);
  return c;
}

base::Error SaveConfig(const Config& c) {
  const std::filesystem::path path = ConfigPath();
  // Done before the file is touched, so a failure to seal leaves the previous file as it was.
  auto text = encode(c);
  if (!text) return text.error();
  base::Error sideErr;
  {
    std::lock_guard<std::mutex> l(g_fileMu);
    if (auto err = platform::MakeDirs(path.parent_path(), 0700)) return err;
    if (auto err = base::WriteFileAtomic(path, *text, 0600)) return err;
    sideErr = keepDeviceIDLocked(c.DeviceID);
  }
  // Logged rather than returned, because the settings themselves are already on disk by now.
  if (sideErr) Logf("[配置] 本机标识没能另存到 %s: %v", base::PathToUTF8(DeviceIDPath()), sideErr);
  return {};
}

}  // namespace tandril
