#pragma once
// Control of the voice helper process: the one headless helper that the account's voice
// pairing wants, its voice log, and the reason a failed helper gives.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace platform {
class ImageTasks;
}

namespace tandril {

inline const base::Error errVoiceBinaryNotFound = base::Error::Sentinel("voice binary not found");

// The helper's file name beside the client, also the image name of its processes.
#ifdef _WIN32
inline constexpr std::string_view kVoiceExeName = "Tandril语音.exe";
#else
inline constexpr std::string_view kVoiceExeName = "Tandril语音";
#endif

// The environment variable that hands the helper its pairing secret.
inline constexpr std::string_view kVoiceSecretEnv = "TANDRIL_VOICE_SECRET";

// A helper that ran at least this long is started again after kVoiceRestartDelay; one that
// ended sooner failed.
inline constexpr base::Duration kVoiceMinRun = std::chrono::seconds(20);
inline constexpr base::Duration kVoiceRestartDelay = std::chrono::seconds(3);
// A stopped helper is killed this long after the stop.
inline constexpr base::Duration kVoiceKillDelay = std::chrono::seconds(2);

// Where the controller finds things; the defaults are the system's.
struct VoiceEnv {
  base::Clock* clock = nullptr;          // null: the real clock
  platform::ImageTasks* tasks = nullptr;  // null: the system's processes
  // The client's own executable; the helper is looked for in its folder.
  std::function<base::Result<std::filesystem::path>()> selfExe;  // empty: the running program
  // The helper's file name and image name.
  std::string helperName{kVoiceExeName};
  std::function<std::filesystem::path()> logPath;  // empty: voiceLogPath
};

// "voice.log" in the folder "Tandril" of the user's configuration folder (of the temporary
// folder when the system names none); the folder is created (0700) when missing.
std::filesystem::path voiceLogPath();

// 64 lower-case hex characters: HMAC-SHA256 keyed with the bytes of the e2e key's hex text,
// over "tessdorn-speak|<sender>|<receiver>".
std::string voiceSecret(std::string_view e2eKeyHex, int64_t voiceSender, int64_t voiceReceiver);

// The reason a failed helper left in the voice log: the last line (of the last 40) holding
// "错误", without a leading "错误:"; else the last line; empty when the log cannot be read.
std::string lastVoiceError();
std::string lastVoiceError(const std::filesystem::path& log);

// The helper's path when a file of that name lies beside the client; empty otherwise.
std::filesystem::path voiceBinary(const VoiceEnv& env = {});
// A helper process of this user runs (false when that cannot be told).
bool voiceRunning(const VoiceEnv& env = {});
// Ends every helper process of this user at once, whoever started it; the outcome is ignored.
void stopVoice(const VoiceEnv& env = {});

// The client's answer to a wanted helper that ended by itself after `runTime`.
struct VoiceExitDecision {
  bool restart = false;  // ran kVoiceMinRun or longer: start it again after kVoiceRestartDelay
  std::string reason;    // otherwise it failed: lastVoiceError of the log (may be empty)
};
VoiceExitDecision decideVoiceExit(base::Duration runTime, const std::filesystem::path& log);

// The one headless helper process.
class voiceProc {
 public:
  // Called on a background task with the run time when the current helper ends by itself.
  using ExitCallback = std::function<void(base::Duration runTime)>;

  voiceProc();
  explicit voiceProc(VoiceEnv env);
  // Kills the helper at once.
  ~voiceProc();
  voiceProc(const voiceProc&) = delete;
  voiceProc& operator=(const voiceProc&) = delete;

  // Makes the helper run with this mode and secret, or stops it for an empty mode. Blocks up
  // to about 3 s while stray helpers end: call it from a background task.
  base::Error apply(std::string_view mode, std::string_view secret, ExitCallback onExit);
  // Stops the helper and forgets the wanted configuration.
  void stopAll();
  // As stopAll, but kills the helper, and any stopped one still waiting for its kill, at
  // once: for the client's quit, when the delayed kill would never run.
  void stopAllNow();

  // The running helper's process id, if any.
  std::optional<pid_t> pid() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The process-wide controller.
voiceProc& voiceHelper();

}  // namespace tandril
