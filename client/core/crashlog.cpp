#include "client/core/crashlog.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "base/pathutf8.h"
#include "base/task.h"
#include "client/core/config.h"
#include "platform/protect.h"
#include "platform/reveal.h"
#include "platform/userdirs.h"

namespace tandril {

namespace crashlog_detail {
void enterGuard();
void leaveGuard();
std::string throwStack();
}  // namespace crashlog_detail

namespace {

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
std::atomic<long> g_utcOffset{0};
char g_reportPath[4096];
char g_banner[512];

bool g_prevCrashed = false;
std::string g_prevCrashLine;

base::Clock& clock() { return g_clock ? *g_clock : base::Clock::Real(); }

std::string localTime() {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock().WallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  g_utcOffset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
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

// Async-signal-safe pieces: decimal numbers and the local time from the last known offset.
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

// "YYYY-MM-DD HH:MM:SS" of now in local time, written into buf (at least 32 bytes).
size_t signalSafeTime(char* buf) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = ts.tv_sec + g_utcOffset.load(std::memory_order_relaxed);
  long long days = t / 86400;
  long secs = static_cast<long>(t % 86400);
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  // Civil date from days since 1970-01-01.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = static_cast<long>(days - era * 146097);
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long d = doy - (153 * mp + 2) / 5 + 1;
  const long m = mp < 10 ? mp + 3 : mp - 9;
  const long y = static_cast<long>(yoe + era * 400) + (m <= 2 ? 1 : 0);
  char* p = buf;
  appendNum(p, y, 4);
  *p++ = '-';
  appendNum(p, m, 2);
  *p++ = '-';
  appendNum(p, d, 2);
  *p++ = ' ';
  appendNum(p, secs / 3600, 2);
  *p++ = ':';
  appendNum(p, secs / 60 % 60, 2);
  *p++ = ':';
  appendNum(p, secs % 60, 2);
  return static_cast<size_t>(p - buf);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void writeStr(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

void writeFatal(int fd, const char* head, void* const* frames, int n) {
  char t[32];
  const size_t tl = signalSafeTime(t);
  writeAll(fd, t, tl);
  writeStr(fd, " ");
  writeStr(fd, head);
  writeStr(fd, "\n");
  backtrace_symbols_fd(frames, n, fd);
  fdatasync(fd);
}

// Writes the last log entry and the crash report file.
void reportFatal(const char* head, void* const* frames, int n) {
  const int fd = g_fatalFd.load();
  if (fd >= 0) writeFatal(fd, head, frames, n);
  if (g_reportPath[0]) {
    const int rf = ::open(g_reportPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (rf >= 0) {
      writeStr(rf, g_banner);
      writeStr(rf, "\n");
      writeFatal(rf, head, frames, n);
      ::close(rf);
    }
  }
}

void onFatalSignal(int sig) {
  // SA_RESETHAND has restored the default action; raising again ends the process.
  char head[96] = "!!! 进程收到致命信号 ";
  char* p = head + std::strlen(head);
  const char* name = signalName(sig);
  std::memcpy(p, name, std::strlen(name));
  p += std::strlen(name);
  *p++ = '(';
  appendNum(p, sig, 1);
  *p++ = ')';
  std::memcpy(p, "，进程结束", std::strlen("，进程结束") + 1);
  void* frames[64];
  const int n = backtrace(frames, 64);
  reportFatal(head, frames, n);
  raise(sig);
}

void onTerminate() {
  std::string what = std::current_exception() ? base::CurrentExceptionText() : std::string("std::terminate");
  std::string head = "!!! 未处理的异常，进程终止: " + what;
  void* frames[64];
  const int n = backtrace(frames, 64);
  reportFatal(head.c_str(), frames, n);
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

void installFatalHandlers() {
  // Loads the unwinder now, so the signal handler never has to.
  void* warm[2];
  backtrace(warm, 2);
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);
}

void prepareCrashReport(const std::string& banner) {
  std::snprintf(g_banner, sizeof g_banner, "Tandril 崩溃报告  %s", banner.c_str());
  auto dir = platform::CrashDumpDir();
  g_reportPath[0] = 0;
  if (!dir || platform::MakeDirs(*dir, 0700)) return;
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string p = base::PathToUTF8(*dir / base::PathFromUTF8("Tandril-" + std::string(stamp) + "-" + std::to_string(getpid()) + ".crash"));
  if (p.size() < sizeof g_reportPath) std::memcpy(g_reportPath, p.c_str(), p.size() + 1);
}

}  // namespace

std::filesystem::path LogPath() { return ConfigDir() / "tandril.log"; }

CrashCheck checkCrash(const std::filesystem::path& log) {
  CrashCheck none;
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return none;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return none;
  const off_t size = st.st_size;
  const off_t from = size > static_cast<off_t>(kTailBytes) ? size - static_cast<off_t>(kTailBytes) : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return none;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  const size_t at = text.rfind(kStartMark);
  if (at == std::string::npos) return none;
  std::string_view rest = std::string_view(text).substr(at);
  if (rest.find(kExitMark) != std::string_view::npos) return none;
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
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
  base::SetGuardHook([](const std::string& label, const std::function<void()>& body) { Guard(label, body); });
  platform::SetProtectLog([](const std::string& line) { LogLine(line); });
  const std::filesystem::path path = LogPath();
  if (platform::MakeDirs(path.parent_path(), 0700)) return;

  const CrashCheck prev = checkCrash(path);
  g_prevCrashed = prev.crashed;
  g_prevCrashLine = prev.lastLine;

  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kRotateAbove) {
    const std::filesystem::path old = base::PathFromUTF8(base::PathToUTF8(path) + ".old");
    std::filesystem::remove(old, ec);
    std::filesystem::rename(path, old, ec);
  }

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
  }
  if (options.redirectStderr) {
    std::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
  }
  if (options.fatalHandlers) {
    g_fatalFd.store(fd);
    prepareCrashReport(banner);
    installFatalHandlers();
  }
  Logf("%s%s ────", kStartMark, banner);
  if (g_prevCrashed) Logf("!!! 上一次运行没有正常退出(崩溃 / 被系统结束)。上次日志最后一行:%s", g_prevCrashLine);
}

void LogLine(std::string_view message) {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_fd < 0) return;
  std::string entry = localTime();
  entry.reserve(entry.size() + message.size() + 2);
  entry += ' ';
  entry += message;
  entry += '\n';
  writeAll(g_fd, entry.data(), entry.size());
  ::fdatasync(g_fd);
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

void revealInFileManager(const std::filesystem::path& p) { platform::RevealInFileManager(p); }

void SetLogClockForTest(base::Clock* c) {
  std::lock_guard<std::mutex> l(g_mu);
  g_clock = c;
}

void ResetLogForTest() {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_fatalFd.store(-1);
  g_reporter = nullptr;
  g_clock = nullptr;
  g_prevCrashed = false;
  g_prevCrashLine.clear();
}

}  // namespace tandril
