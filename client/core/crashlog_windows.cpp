// The log's file, standard error and fatal exceptions on Windows.
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <dbghelp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "client/core/crashlog_os.h"

namespace tandril::crashlog_detail {

namespace {

wchar_t g_reportPath[4096];
// The minidump beside the report, named as Windows Error Reporting names its local dumps:
// "<executable>.<pid>.dmp".
wchar_t g_dumpPath[4096];
using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
MiniDumpWriteDumpFn g_writeDump = nullptr;
FatalReport g_report = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

// C++ exceptions of GCC's runtime travel as SEH exceptions with these codes ("GCC" and a
// kind in the top byte); the runtime continues them from the top-level filter itself.
bool isGccException(const EXCEPTION_RECORD* r) {
  return (r->ExceptionCode & 0x20FFFFFF) == 0x20474343 && !(r->ExceptionFlags & EXCEPTION_NONCONTINUABLE);
}

// The signal a fault of this kind would be on POSIX, with the C runtime's number; 0 when
// the exception has no such signal.
int signalOf(DWORD code, const char** name) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      *name = "SIGSEGV";
      return SIGSEGV;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      *name = "SIGILL";
      return SIGILL;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      *name = "SIGFPE";
      return SIGFPE;
    default:
      *name = "EXCEPTION";
      return 0;
  }
}

void appendStr(char*& p, const char* s) {
  const size_t n = std::strlen(s);
  std::memcpy(p, s, n);
  p += n;
}

void appendHex(char*& p, unsigned long long v) {
  appendStr(p, "0x");
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = "0123456789ABCDEF"[v & 15];
    v >>= 4;
  } while (v);
  while (n) *p++ = tmp[--n];
}

// "!!! 进程收到致命信号 SIGSEGV(11)，进程结束", as the signal handlers of POSIX write it; an
// exception without a signal gives its code.
void fatalHead(char* head, const char* name, int sig, unsigned long code) {
  char* p = head;
  appendStr(p, "!!! 进程收到致命信号 ");
  appendStr(p, name);
  *p++ = '(';
  if (sig)
    appendNum(p, sig, 1);
  else
    appendHex(p, code);
  *p++ = ')';
  std::memcpy(p, "，进程结束", std::strlen("，进程结束") + 1);
}

// The faulting thread's stack, unwound from the exception's context.
int unwind(const CONTEXT* at, void** frames, int max) {
  CONTEXT c = *at;
  int n = 0;
  while (n < max && c.Rip) {
    frames[n++] = reinterpret_cast<void*>(c.Rip);
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(c.Rip, &imageBase, nullptr);
    if (!fn) {
      // A leaf function: the return address is on top of the stack.
      if (!c.Rsp) break;
      c.Rip = *reinterpret_cast<const DWORD64*>(c.Rsp);
      c.Rsp += 8;
      continue;
    }
    void* handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, c.Rip, fn, &c, &handlerData, &establisher, nullptr);
  }
  return n;
}

// The faulting process's threads, stacks and modules, as the system's fault reporting would
// keep them (it does not: the process ends here, without its dialog).
void writeDump(EXCEPTION_POINTERS* info) {
  if (!g_writeDump || !g_dumpPath[0]) return;
  const HANDLE h = CreateFileW(g_dumpPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  MINIDUMP_EXCEPTION_INFORMATION e{GetCurrentThreadId(), info, FALSE};
  g_writeDump(GetCurrentProcess(), GetCurrentProcessId(), h, MiniDumpNormal, info ? &e : nullptr, nullptr, nullptr);
  CloseHandle(h);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  if (isGccException(info->ExceptionRecord)) {
    return g_previousFilter ? g_previousFilter(info) : EXCEPTION_CONTINUE_EXECUTION;
  }
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  const char* name = nullptr;
  const int sig = signalOf(code, &name);
  char head[128];
  fatalHead(head, name, sig, code);
  void* frames[64];
  const int n = unwind(info->ContextRecord, frames, 64);
  if (g_report) g_report(head, frames, n);
  writeDump(info);
  // The process ends with the exception's code, without the system's fault dialog (Wine
  // would end only the faulting thread).
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

void onAbort(int sig) {
  char head[128];
  fatalHead(head, "SIGABRT", sig, 0);
  void* frames[64];
  const int n = captureStack(frames, 64);
  if (g_report) g_report(head, frames, n);
  signal(sig, SIG_DFL);
  raise(sig);
  std::_Exit(3);
}

}  // namespace

int openAppend(const std::filesystem::path& p) {
  // Append-only access: every write of the process and of children given the handle as
  // their standard error lands at the end. The folder's owner-only rights are inherited.
  const HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

void writeAll(int fd, const char* p, size_t n) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return;
  while (n > 0) {
    DWORD w = 0;
    const DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!WriteFile(h, p, chunk, &w, nullptr) || w == 0) return;
    p += w;
    n -= w;
  }
}

void syncFile(int fd) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h != INVALID_HANDLE_VALUE) FlushFileBuffers(h);
}

void closeFile(int fd) { _close(fd); }

void pointStderrAt(int fd) {
  std::fflush(stderr);
  // The C runtime's descriptor 2 (and with it stderr and std::cerr), and the process's
  // standard error handle: setting the handle alone leaves the C runtime's stream where
  // it was.
  if (_dup2(fd, 2) != 0) return;
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

long processId() { return static_cast<long>(GetCurrentProcessId()); }

namespace {

void keepPath(wchar_t* to, size_t cap, const std::wstring& s) {
  to[0] = 0;
  if (!s.empty() && s.size() < cap) std::memcpy(to, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
}

}  // namespace

void setReportPath(const std::filesystem::path& p) {
  keepPath(g_reportPath, std::size(g_reportPath), p.native());
  g_dumpPath[0] = 0;
  if (p.empty()) return;
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::filesystem::path name = std::filesystem::path(std::wstring(exe, n)).filename();
  keepPath(g_dumpPath, std::size(g_dumpPath),
           (p.parent_path() / (name.native() + L"." + std::to_wstring(GetCurrentProcessId()) + L".dmp")).native());
}

int createReport() {
  if (!g_reportPath[0]) return -1;
  const HANDLE h = CreateFileW(g_reportPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

void installFatalHandlers(FatalReport report) {
  g_report = report;
  // Loaded now, from the system's folder alone: not in the middle of a fault.
  if (!g_writeDump) {
    if (HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
      g_writeDump = reinterpret_cast<MiniDumpWriteDumpFn>(
          reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  }
  // Faults of any thread that no handler takes: access violations, illegal instructions,
  // arithmetic faults, stack overflows. Only abort() goes through the C runtime's signals:
  // with a handler of SIGSEGV, SIGILL or SIGFPE the runtime's own exception handler would
  // call it in the middle of the dispatch, and continue the faulting code after it.
  const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(onUnhandledException);
  if (previous != onUnhandledException) g_previousFilter = previous;
  signal(SIGABRT, onAbort);
  // No fault dialog box of the system or of the C runtime's abort.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

int captureStack(void** frames, int max) {
  return static_cast<int>(CaptureStackBackTrace(1, static_cast<DWORD>(max), frames, nullptr));
}

void endAfterTerminate() {
  signal(SIGABRT, SIG_DFL);
  std::_Exit(3);
}

// Each frame as its module and offset: "    C:\...\tandril.exe+0x1a2b3 [0x7ff6...]".
void writeFrames(int fd, void* const* frames, int n) {
  for (int i = 0; i < n && frames[i]; i++) {
    char line[1200];
    char* p = line;
    appendStr(p, "    ");
    HMODULE mod = nullptr;
    wchar_t wname[MAX_PATH];
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &mod) &&
        GetModuleFileNameW(mod, wname, MAX_PATH) > 0) {
      const int len = WideCharToMultiByte(CP_UTF8, 0, wname, -1, p, 1024, nullptr, nullptr);
      if (len > 0) p += len - 1;
      *p++ = '+';
      appendHex(p, reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(mod));
      *p++ = ' ';
    }
    *p++ = '[';
    appendHex(p, reinterpret_cast<uintptr_t>(frames[i]));
    *p++ = ']';
    *p++ = '\n';
    writeAll(fd, line, static_cast<size_t>(p - line));
  }
}

size_t fatalTime(char* buf) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return formatStamp(buf, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

}  // namespace tandril::crashlog_detail
