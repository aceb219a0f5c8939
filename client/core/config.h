#pragma once
// The settings record of the desktop client and its file "config.json".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandril {

// Local usage counters under "stats"; each key is left out when zero.
struct UsageStats {
  int64_t Since = 0;  // start of the counting period, Unix seconds
  int64_t SentN = 0;
  int64_t SentImg = 0;
  int64_t SentBytes = 0;
  int64_t RecvN = 0;
  int64_t RecvImg = 0;
  int64_t RecvBytes = 0;
  bool operator==(const UsageStats&) const = default;
};

// Interface language values ("lang").
inline constexpr std::string_view kLangAuto = "auto";
// Pick modes ("pick_mode").
inline constexpr std::string_view kPickFixed = "fixed";
inline constexpr std::string_view kPickAsk = "ask";

// The settings, in the order of the file's keys. A plain value: copy it freely.
struct Config {
  std::string ServerURL;
  std::string Code;
  bool SyncImages = true;
  bool SyncFiles = true;
  int64_t AskOverMB = 10;
  bool CompressImages = true;
  bool AutoShot = true;
  bool ShotToClipboard = false;
  bool MarkReceivedClip = true;
  bool Notify = true;
  bool VoiceEnabled = false;  // kept as read; nothing acts on it
  std::string Lang = "auto";
  bool HintShown = false;
  std::string SendDir;
  std::string RecvDir;
  bool CheckUpdates = true;
  std::string SkipUpdate;
  std::string Mode = "compat";  // "both", "send", "recv" or "compat"
  bool ManualSync = false;
  std::string PickMode = "fixed";  // "fixed" or "ask"
  std::vector<int64_t> LastPick;
  std::string HotkeyShot;
  std::string HotkeyCopy;
  int64_t PrefsRev = 4;
  std::string Phone;
  std::string Token;  // stored protected
  int64_t AccountID = 0;
  std::string E2EKey;  // 64 lower-case hex characters; stored protected
  std::string DeviceID;
  std::string DeviceName;
  int64_t ServerDevID = 0;
  UsageStats Stats;
  int64_t LegacyFileAskMB = 0;  // "file_ask_mb", migrated on load and never written

  // A valid 32-character lower-case hex DeviceID (drawn at random when needed) and a
  // cleaned DeviceName (the host name when empty).
  void ensureDevice();
  // PickMode other than "ask" becomes "fixed"; "ask" turns ManualSync on.
  void normalizePick();
  // Sets ManualSync; turning it off also sets PickMode to "fixed".
  void SetTrigger(bool manual);
  void SetPickMode(std::string_view mode);
  // Token set, E2EKey exactly 64 bytes and Phone set.
  bool LoggedIn() const;
  // Forgets Token, E2EKey, AccountID and ServerDevID; everything else stays.
  void ClearLogin();

  bool operator==(const Config&) const = default;
};

// The user's configuration folder (or ".") joined with "Tandril" and "config.json".
std::filesystem::path ConfigPath();
// The folder of ConfigPath; it also holds the logs and the voice log.
std::filesystem::path ConfigDir();

// Beside the file: this installation's id, kept by every save, so that a damaged file does
// not make the computer a new device.
std::filesystem::path DeviceIDPath();

// What LoadConfig did with a file it could not decode.
struct ConfigReset {
  bool reset = false;   // the settings were reset
  std::string badCopy;  // where the damaged file was kept; empty when it could not be
};

// The defaults, with DeviceID and DeviceName still empty.
Config DefaultConfig();
// Reads the file with every migration and repair. Never fails. A file that cannot be
// decoded is kept as "config.json.bad" and replaced at once by the defaults with what it
// still holds whole of this device and its login (relay, phone, installation id, name,
// service id, and the login or pairing code when complete); the installation id comes from
// DeviceIDPath when the file's own cannot be read. Otherwise the file is never written.
Config LoadConfig(ConfigReset* reset = nullptr);
// Writes the whole record (folder 0700, file 0600, replaced atomically), and DeviceID to
// DeviceIDPath when that holds another. Token, E2EKey and Code are written sealed with the
// user's data protection.
base::Error SaveConfig(const Config& c);

// "both", "send" and "recv" stay; anything else is "compat".
std::string NormalizeMode(std::string_view mode);
// Drops a trailing ".local" (any case) from a name longer than 6 bytes.
std::string cleanDeviceName(std::string_view name);

}  // namespace tandril
