/*
 * Writes the client's log and judges from the markers in it whether the previous run ended
 * normally. InitLog examines the old log first, then rotates it when large, opens the descriptor
 * and writes this run's start marker; from then on LogLine appends under g_mu. Guard and Recover
 * run a body and turn what it throws into an entry, with the stack recorded at the throw where
 * known. Fatal ends take a separate path without the lock, relying on a descriptor, a banner and a
 * report path prepared at start-up.
 */
#include "client/core/crashlog.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>

#include "base/pathutf8.h"
#include "base/task.h"
#include "client/core/config.h"
#include "client/core/crashlog_os.h"
#include "platform/protect.h"
#include "platform/reveal.h"
#include "platform/userdirs.h"

namespace tandril {

namespace crashlog_detail {
void enterGuard();
void leaveGuard();
std::string throwStack();

// Digits come out lowest first into tmp and are copied back in reverse. The sign is not counted in
// width: 7 with width 2 gives "07", -5 gives "-05". Advances p, writes no terminator, and needs
// width to fit tmp's 24 bytes.
void appendNum(char*& p, long v, int width) {
  char tmp[24];
  int n = 0;
  const bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && n < 20);
  while (n < width) tmp[n++] = '0';
  if (neg) *p++ = '-';
  while (n) *p++ = tmp[--n];
}

size_t formatStamp(char* buf, long y, long mo, long d, long h, long mi, long s) {
  char* p = buf;
  appendNum(p, y, 4);
  *p++ = '-';
  appendNum(p, mo, 2);
  *p++ = '-';
  appendNum(p, d, 2);
  *p++ = ' ';
  appendNum(p, h, 2);
  *p++ = ':';
  appendNum(p, mi, 2);
  *p++ = ':';
  appendNum(p, s, 2);
  return static_cast<size_t>(p - buf);
}
}  // namespace crashlog_detail

namespace {

namespace logos = crashlog_detail;

constexpr std::string_view kStartMark = "──── 启动 ";
constexpr std::string_view kExitMark = "──── 退出:";
constexpr uintmax_t kRotateAbove = 512 * 1024;
constexpr size_t kTailBytes = 64 * 1024;
constexpr size_t kLastLineMax = 200;

// The log lock guards the file, every write, and the crash reporter.
std::mutex g_mu;
int g_fd = -1;
std::function<void(const std::string&)> g_reporter;
base::Clock* g_clock = nullptr;

// Read by the fatal handlers, which cannot take a lock.
std::atomic<int> g_fatalFd{-1};
char g_banner[512];

bool g_prevCrashed = false;
std::string g_prevCrashLine;

base::Clock& clock() { return g_clock ? *g_clock : base::Clock::Real(); }

std::string localTimeText() {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock().WallNow());
  const std::tm tm = logos::localTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string trimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The stack of the fault being handled (inside a catch block): where it was thrown when
// known, else where it was caught.
std::string faultStack() {
  std::string s = crashlog_detail::throwStack();
  if (s.empty()) s = base::CurrentStack(2);
  return trimNewlines(s);
}

// Counts the guards on this thread while a body runs.
struct GuardScope {
  GuardScope() { crashlog_detail::enterGuard(); }
  ~GuardScope() { crashlog_detail::leaveGuard(); }
};

// --- fatal handlers -------------------------------------------------------------------

void writeStr(int fd, const char* s) { logos::writeAll(fd, s, std::strlen(s)); }

void writeFatal(int fd, const char* head, void* const* frames, int n) {
  char t[32];
  const size_t tl = logos::fatalTime(t);
  logos::writeAll(fd, t, tl);
  writeStr(fd, " ");
  writeStr(fd, head);
  writeStr(fd, "\n");
  logos::writeFrames(fd, frames, n);
  logos::syncFile(fd);
}

// Writes the last log entry and the crash report file.
void reportFatal(const char* head, void* const* frames, int n) {
  const int fd = g_fatalFd.load();
  if (fd >= 0) writeFatal(fd, head, frames, n);
  const int rf = logos::createReport();
  if (rf >= 0) {
    writeStr(rf, g_banner);
    writeStr(rf, "\n");
    writeFatal(rf, head, frames, n);
    logos::closeFile(rf);
  }
}

void onTerminate() {
  std::string what = std::current_exception() ? base::CurrentExceptionText() : std::string("std::terminate");
  std::string head = "!!! 未处理的异常，进程终止: " + what;
  void* frames[64];
  const int n = logos::captureStack(frames, 64);
  reportFatal(head.c_str(), frames, n);
  logos::endAfterTerminate();
}

void prepareCrashReport(const std::string& banner) {
  std::snprintf(g_banner, sizeof g_banner, "Tandril 崩溃报告  %s", banner.c_str());
  auto dir = platform::CrashDumpDir();
  // Cleared first, so that when the folder is unavailable createReport finds no path and returns
  // -1 rather than using an earlier one.
  logos::setReportPath({});
  if (!dir || platform::MakeDirs(*dir, 0700)) return;
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // On POSIX this call also stores the UTC offset that fatalTime needs later, so it belongs before
  // the handlers are installed.
  const std::tm tm = logos::localTime(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  logos::setReportPath(*dir / base::PathFromUTF8("Tandril-" + std::string(stamp) + "-" + std::to_string(logos::processId()) + ".crash"));
}

}  // namespace

std::filesystem::path LogPath() { return ConfigDir() / "tandril.log"; }

// A missing, empty or unreadable log counts as no crash, and so does a start marker lying further
// back than the tail that is read.
CrashCheck checkCrash(const std::filesystem::path& log) {
  CrashCheck none;
  std::ifstream in(log, std::ios::binary);
  if (!in) return none;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return none;
  // A 100 KiB log is read from 36 KiB on; one of 64 KiB or less is read whole.
  const std::streamoff from = size > static_cast<std::streamoff>(kTailBytes) ? size - static_cast<std::streamoff>(kTailBytes) : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  in.seekg(from);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return none;
  text.resize(static_cast<size_t>(in.gcount()));
  // The last start marker belongs to the latest run, so exit markers of earlier runs are left out
  // of the search.
  const size_t at = text.rfind(kStartMark);
  if (at == std::string::npos) return none;
  std::string_view rest = std::string_view(text).substr(at);
  if (rest.find(kExitMark) != std::string_view::npos) return none;
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  // If nothing was logged after the start marker, there is no line feed left and the last line is
  // the marker itself, without the time before it, because rest begins at the marker.
  const size_t nl = rest.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
  while (!last.empty() && last.back() == '\r') last.remove_suffix(1);
  CrashCheck out;
  out.crashed = true;
  if (last.size() > kLastLineMax) {
    out.lastLine = std::string(last.substr(0, kLastLineMax)) + "…";
  } else {
    out.lastLine = std::string(last);
  }
  return out;
}

void InitLog(const std::string& banner, LogOptions options) {
  // Both hooks are set before the first early return, so guards still catch faults when no log can
  // be opened; LogLine then drops their entries.
  base::SetGuardHook([](const std::string& label, const std::function<void()>& body) { Guard(label, body); });
  platform::SetProtectLog([](const std::string& line) { LogLine(line); });
  const std::filesystem::path path = LogPath();
  if (platform::MakeDirs(path.parent_path(), 0700)) return;

  // Must come before the rotation, which moves the file away, and before the new start marker,
  // which would hide the previous run's.
  const CrashCheck prev = checkCrash(path);
  g_prevCrashed = prev.crashed;
  g_prevCrashLine = prev.lastLine;

  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  // A missing file sets ec and skips this. Exactly 512 KiB stays; one byte more moves the log to
  // ".old", replacing the previous one.
  if (!ec && size > kRotateAbove) {
    const std::filesystem::path old = base::PathFromUTF8(base::PathToUTF8(path) + ".old");
    std::filesystem::remove(old, ec);
    std::filesystem::rename(path, old, ec);
  }

  const int fd = logos::openAppend(path);
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_fd >= 0) logos::closeFile(g_fd);
    g_fd = fd;
  }
  if (options.redirectStderr) logos::pointStderrAt(fd);
  if (options.fatalHandlers) {
    // The descriptor and the report path must be in place before the handlers go in, since a fault
    // may arrive straight after.
    g_fatalFd.store(fd);
    prepareCrashReport(banner);
    logos::installFatalHandlers(reportFatal);
    std::set_terminate(onTerminate);
  }
  Logf("%s%s ────", kStartMark, banner);
  // The quoted line cannot hold the exit marker, since checkCrash found none after the start
  // marker, so this entry does not make the present run look finished.
  if (g_prevCrashed) Logf("!!! 上一次运行没有正常退出(崩溃 / 被系统结束)。上次日志最后一行:%s", g_prevCrashLine);
}

// Holds g_mu through the write and the flush, so entries of different threads do not mix. The
// mutex is not recursive: calling this with g_mu held would deadlock.
void LogLine(std::string_view message) {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_fd < 0) return;
  std::string entry = localTimeText();
  entry.reserve(entry.size() + message.size() + 2);
  entry += ' ';
  entry += message;
  entry += '\n';
  logos::writeAll(g_fd, entry.data(), entry.size());
  logos::syncFile(g_fd);
}

void LogExit(std::string_view reason) { Logf("%s%s ────", kExitMark, reason); }

void SetCrashReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard<std::mutex> l(g_mu);
  g_reporter = std::move(reporter);
}

bool prevCrashed() { return g_prevCrashed; }
std::string prevCrashLine() { return g_prevCrashLine; }

void Guard(const std::string& label, const std::function<void()>& body) {
  std::string what, stack;
  try {
    // Destroyed while the exception unwinds, so the depth is back down before the catch block
    // runs; the stack was already recorded at the throw.
    GuardScope scope;
    body();
    return;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    what = base::CurrentExceptionText();
    stack = faultStack();
  }
  Logf("!!! 协程 %s 崩溃: %v\n%s", label, what, stack);
  std::function<void(const std::string&)> reporter;
  {
    std::lock_guard<std::mutex> l(g_mu);
    // Copied under the lock and called after it is released: a reporter that logs would otherwise
    // block on g_mu in LogLine.
    reporter = g_reporter;
  }
  if (reporter) reporter(base::Sprintf("内部错误(%s): %v —— 详情见 %s", label, what, LogPath()));
}

bool Recover(const std::string& label, const std::function<void()>& body) {
  std::string what, stack;
  try {
    GuardScope scope;
    body();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    what = base::CurrentExceptionText();
    stack = faultStack();
  }
  Logf("!!! %s 出错(已跳过这次): %v\n%s", label, what, stack);
  return false;
}

void revealInFileManager(const std::filesystem::path& p, std::function<void(bool shown)> done) {
  platform::RevealInFileManager(p, std::move(done));
}

void SetLogClockForTest(base::Clock* c) {
  std::lock_guard<std::mutex> l(g_mu);
  g_clock = c;
}

// The hooks and fatal handlers stay installed; with g_fatalFd at -1 they skip the log.
void ResetLogForTest() {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_fd >= 0) logos::closeFile(g_fd);
  g_fd = -1;
  g_fatalFd.store(-1);
  g_reporter = nullptr;
  g_clock = nullptr;
  g_prevCrashed = false;
  g_prevCrashLine.clear();
}

}  // namespace tandril
