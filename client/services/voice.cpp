/*
 * Keeps one helper process matching the wanted mode and secret, and digs the reason for a failure
 * out of its log. apply stores the wanted pair as a key, stops the old helper, clears strays by
 * image name, starts the new one and leaves a background task waiting for its end. That task and
 * the controller share State under mu. A generation number, raised at each start and stop, tells
 * the task whether the exit it saw still concerns the current helper.
 */
#include "client/services/voice.h"

#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/pathutf8.h"
#include "base/process.h"
#include "base/task.h"
#include "base/utf.h"
#include "client/core/crashlog.h"
#include "platform/tasks.h"
#include "platform/userdirs.h"

namespace tandril {

namespace fs = std::filesystem;

namespace {

// 30 checks have 29 pauses of 100 ms between them, so the wait for strays lasts about 2.9 s at
// most.
constexpr int kStrayChecks = 30;
constexpr base::Duration kStrayPause = std::chrono::milliseconds(100);
constexpr size_t kLastLines = 40;
// The reason lies at the end: a longer log is read from this many bytes before its end.
constexpr std::streamoff kLogTail = 8 << 20;

base::Clock& clockOf(const VoiceEnv& env) { return env.clock ? *env.clock : base::Clock::Real(); }
platform::ImageTasks& tasksOf(const VoiceEnv& env) {
  return env.tasks ? *env.tasks : platform::ImageTasks::System();
}
fs::path logOf(const VoiceEnv& env) { return env.logPath ? env.logPath() : voiceLogPath(); }

void sleepOn(base::Clock& clock, base::Duration d) {
  base::Timer t(clock, d);
  t.C().Pop();
}

// Opens in binary mode so that offsets are byte counts: a 10 MiB log is read from 2 MiB on, and
// the first line may then be a fragment.
std::optional<std::string> readTail(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const std::streamoff from = size > kLogTail ? size - kLogTail : 0;
  in.seekg(from);
  std::string s(static_cast<size_t>(size - from), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  if (in.bad()) return std::nullopt;
  // The file may have shrunk since its size was taken; only the bytes really read are kept.
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

void logStopped(bool stopped) {
  if (stopped) Logf("语音:已停止");
}

}  // namespace

fs::path voiceLogPath() {
  auto cfg = platform::ConfigDir();
  const fs::path dir = (cfg ? *cfg : platform::TempDir()) / "Tandril";
  (void)platform::MakeDirs(dir, 0700);
  return dir / "voice.log";
}

// The key is the hex text itself, not the decoded bytes, so the case of its letters matters, and
// so does the order of the two ids.
std::string voiceSecret(std::string_view e2eKeyHex, int64_t voiceSender, int64_t voiceReceiver) {
  const std::string msg = base::Sprintf("tessdorn-speak|%d|%d", voiceSender, voiceReceiver);
  return base::ToHex(base::HmacSha256(base::AsBytes(e2eKeyHex), base::AsBytes(msg)));
}

std::string lastVoiceError(const fs::path& log) {
  auto text = readTail(log);
  if (!text) return {};
  const std::string_view all = base::TrimSpace(*text);
  // Even an empty text gives one (empty) line, so lines.back() below is valid.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    const size_t nl = all.find('\n', pos);
    lines.push_back(all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  for (size_t i = 0; i < lines.size() && i < kLastLines; ++i) {
    std::string_view line = lines[lines.size() - 1 - i];
    if (line.find("错误") == std::string_view::npos) continue;
    line = base::TrimSpace(line);
    constexpr std::string_view kPrefix = "错误:";
    // Only a prefix at the start of the line goes: "错误: x" gives "x", while "12:00 错误: x" stays
    // whole.
    if (line.substr(0, kPrefix.size()) == kPrefix) line.remove_prefix(kPrefix.size());
    return std::string(base::TrimSpace(line));
  }
  return std::string(base::TrimSpace(lines.back()));
}

std::string lastVoiceError() { return lastVoiceError(voiceLogPath()); }

fs::path voiceBinary(const VoiceEnv& env) {
  auto self = env.selfExe ? env.selfExe() : platform::ExecutablePath();
  if (!self || self->empty()) return {};
  const fs::path p = self->parent_path() / base::PathFromUTF8(env.helperName);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return {};
  return p;
}

bool voiceRunning(const VoiceEnv& env) {
  auto r = tasksOf(env).Running(env.helperName);
  // A failed query counts as not running, which also ends the wait for strays in apply.
  return r.ok() && *r;
}

void stopVoice(const VoiceEnv& env) { (void)tasksOf(env).KillAll(env.helperName); }

VoiceExitDecision decideVoiceExit(base::Duration runTime, const fs::path& log) {
  // Exactly 20 s already counts as a restart; the log is read only for shorter runs.
  if (runTime >= kVoiceMinRun) return {true, {}};
  return {false, lastVoiceError(log)};
}

struct voiceProc::State {
  VoiceEnv env;
  std::mutex mu;
  std::optional<base::Process> cmd;
  // "mode|secret" of the wanted helper; empty when none is wanted, the start failed or the helper
  // ended by itself.
  std::string key;
  base::TimePoint started{};
  int64_t gen = 0;
  // Stopped helpers whose delayed kill may not have run yet.
  std::vector<base::Process> stopped;

  // With mu held; true when a helper was stopped (the caller logs it after unlocking).
  bool stopLocked() {
    if (!cmd) return false;
    // The task waiting for this helper now holds an old generation, so a requested stop never
    // reaches its exit callback.
    ++gen;
    base::Process p = *cmd;
    cmd.reset();
    // A request to end first; the kill reaches only our own child while it is unreaped.
    p.Terminate();
    // Dropping the helpers that have ended keeps the list from growing with each restart.
    std::erase_if(stopped, [](const base::Process& q) { return !q.Running(); });
    stopped.push_back(p);
    // The timer holds the process handle and not State, so it needs nothing from the controller
    // when it fires.
    clockOf(env).AfterFunc(kVoiceKillDelay, [p] { p.Kill(); });
    return true;
  }

  void killStoppedLocked() {
    for (const auto& p : stopped) p.Kill();
    stopped.clear();
  }
};

voiceProc::voiceProc() : voiceProc(VoiceEnv{}) {}

voiceProc::voiceProc(VoiceEnv env) : s_(std::make_shared<State>()) { s_->env = std::move(env); }

voiceProc::~voiceProc() { stopAllNow(); }

// mu stays held through the wait for strays and the start, so stopAll and pid called meanwhile
// block too.
base::Error voiceProc::apply(std::string_view mode, std::string_view secret, ExitCallback onExit) {
  State& s = *s_;
  std::unique_lock<std::mutex> l(s.mu);
  const std::string key = mode.empty() ? std::string() : std::string(mode) + "|" + std::string(secret);
  // A repeated call for a helper still held changes nothing: its onExit is dropped and the first
  // callback stays in force.
  if (key == s.key && (key.empty() || s.cmd)) return {};
  const bool stopped = s.stopLocked();
  // Covers the early returns: it is destroyed before l, releases the lock and only then writes the
  // log line.
  struct LogAfter {
    std::unique_lock<std::mutex>& l;
    bool stopped;
    ~LogAfter() {
      if (l.owns_lock()) l.unlock();
      logStopped(stopped);
    }
  } after{l, stopped};
  s.key = key;
  if (key.empty()) return {};

  const fs::path bin = voiceBinary(s.env);
  if (bin.empty()) {
    s.key.clear();
    return errVoiceBinaryNotFound;
  }
  base::Clock& clock = clockOf(s.env);
  // Must come before the start, since it kills by image name and would take the new helper too.
  stopVoice(s.env);
  // If a stray outlives the last check, the start goes ahead anyway.
  for (int i = 1; i <= kStrayChecks && voiceRunning(s.env); ++i)
    if (i < kStrayChecks) sleepOn(clock, kStrayPause);

  const fs::path log = logOf(s.env);
  base::Command c;
  // The secret goes through the environment, which only this user can read, never
  // through the command line, which every local user can.
  c.args = {base::PathToUTF8(bin), "-headless", "-mode", std::string(mode), "-gate", "vad"};
  c.env = {{std::string(kVoiceSecretEnv), std::string(secret)}};
  c.out = base::Output::File(base::PathToUTF8(log), false);
  c.err = base::Output::File(base::PathToUTF8(log), false);
  auto proc = base::Process::Start(c);
  if (!proc) {
    // Forgetting the key lets the next apply with the same arguments try again.
    s.key.clear();
    return proc.error();
  }
  s.cmd = *proc;
  s.started = clock.Now();
  // The waiting task needs mu to judge an exit, so even a helper that ends at once is judged after
  // cmd and gen are set.
  const int64_t g = ++s.gen;
  const pid_t pid = proc->Pid();

  base::Go("语音进程", [st = s_, p = *proc, g, cb = std::move(onExit)] {
    p.Wait();
    bool current = false;
    base::Duration ran{};
    {
      std::lock_guard<std::mutex> l(st->mu);
      // With starts and a stop numbered 1, 2 and 3, the first helper's task holds 1, finds 3 and
      // leaves the new helper's state alone.
      current = st->gen == g && st->cmd && st->cmd->Pid() == p.Pid();
      if (current) {
        ran = clockOf(st->env).Since(st->started);
        st->cmd.reset();
        st->key.clear();
      }
    }
    // Called with mu released, so the callback may call apply again without a deadlock.
    if (current && cb) cb(ran);
  });
  l.unlock();
  // Clearing the flag keeps the destructor of after from logging the same stop twice.
  logStopped(std::exchange(after.stopped, false));
  Logf("语音:已在后台启动(%s,pid %d)", std::string(mode), pid);
  return {};
}

void voiceProc::stopAll() {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    stopped = s_->stopLocked();
    s_->key.clear();
  }
  logStopped(stopped);
}

void voiceProc::stopAllNow() {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    stopped = s_->stopLocked();
    s_->key.clear();
    // Works because stopLocked has just put the current helper on the stopped list; the reverse
    // order would leave it to the delayed kill.
    s_->killStoppedLocked();
  }
  logStopped(stopped);
}

// A helper that has just ended is still reported until its waiting task has cleared cmd.
std::optional<pid_t> voiceProc::pid() const {
  std::lock_guard<std::mutex> l(s_->mu);
  if (!s_->cmd) return std::nullopt;
  return s_->cmd->Pid();
}

voiceProc& voiceHelper() {
  // The destructor never runs for this object, so ending the helper at quit takes a call to
  // stopAllNow.
  static voiceProc* p = new voiceProc();  // lives to the end of the process
  return *p;
}

}  // namespace tandril
