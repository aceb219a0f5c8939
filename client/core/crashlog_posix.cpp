// The log's file, standard error and fatal signals on POSIX.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/core/crashlog_os.h"

namespace tandril::crashlog_detail {

namespace {

// Seconds east of UTC, refreshed by each localTime call; fatalTime adds it, since localtime_r may
// take locks, which a signal handler must not.
std::atomic<long> g_utcOffset{0};
char g_reportPath[4096];
FatalReport g_report = nullptr;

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
  // The extra byte copies the terminator, which the report function needs to find the length of
  // head.
  std::memcpy(p, "，进程结束", std::strlen("，进程结束") + 1);
  void* frames[64];
  const int n = backtrace(frames, 64);
  if (g_report) g_report(head, frames, n);
  // The signal is blocked while its handler runs, so the default action strikes once the handler
  // returns.
  raise(sig);
}

}  // namespace

int openAppend(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    // An interrupted write is retried; other failures end the loop silently, since the log has
    // nowhere to report them.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void syncFile(int fd) { ::fdatasync(fd); }
void closeFile(int fd) { ::close(fd); }

void pointStderrAt(int fd) {
  std::fflush(stderr);
  ::dup2(fd, STDERR_FILENO);
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  g_utcOffset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  return tm;
}

long processId() { return static_cast<long>(getpid()); }

void setReportPath(const std::filesystem::path& p) {
  g_reportPath[0] = 0;
  const std::string s = p.native();
  // A path too long for the buffer leaves it empty, and createReport then returns -1 rather than
  // opening a cut name.
  if (!s.empty() && s.size() < sizeof g_reportPath) std::memcpy(g_reportPath, s.c_str(), s.size() + 1);
}

int createReport() {
  if (!g_reportPath[0]) return -1;
  return ::open(g_reportPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

void installFatalHandlers(FatalReport report) {
  g_report = report;
  // Loads the unwinder now, so the signal handler never has to.
  void* warm[2];
  backtrace(warm, 2);
  // A stack overflow leaves no room on the normal stack for the handler. sigaltstack applies to
  // the calling thread only.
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
}

int captureStack(void** frames, int max) { return backtrace(frames, max); }

void endAfterTerminate() {
  // Otherwise abort would enter onFatalSignal and log this end a second time.
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

void writeFrames(int fd, void* const* frames, int n) { backtrace_symbols_fd(frames, n, fd); }

// The local time from the last known offset, without the time zone database.
size_t fatalTime(char* buf) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = ts.tv_sec + g_utcOffset.load(std::memory_order_relaxed);
  long long days = t / 86400;
  long secs = static_cast<long>(t % 86400);
  // Division rounds towards zero: t = -1 gives day 0 and -1 seconds, corrected here to day -1 and
  // 86399 seconds.
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  // Civil date from days since 1970-01-01.
  days += 719468;
  // Years run from 1 March, so the leap day falls last, in eras of 400 years. Day 0 becomes
  // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1 and year 369 + 1600 +
  // 1 = 1970.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = static_cast<long>(days - era * 146097);
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long d = doy - (153 * mp + 2) / 5 + 1;
  const long m = mp < 10 ? mp + 3 : mp - 9;
  const long y = static_cast<long>(yoe + era * 400) + (m <= 2 ? 1 : 0);
  return formatStamp(buf, y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace tandril::crashlog_detail
