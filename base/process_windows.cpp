// Child processes on Win32: CreateProcessW, suspended until it is in a job object that
// ends it and its descendants together (and with us: the job is closed when we go), with
// no console window, standard input from NUL and output to NUL, a file or an overlapped
// named pipe read here.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>
#include <thread>
#include <vector>

#include "base/pathutf8.h"
#include "base/process.h"
#include "base/process_state.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win32.h"

namespace base {

namespace {

HANDLE H(void* p) { return static_cast<HANDLE>(p); }

void CloseH(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

Error Win32Error(const std::string& what, DWORD code) { return Errorf(what + ": " + Win32ErrorText(code)); }

// The exit code of a child that Kill or Terminate ended: 128 + the signal, as a shell reports it.
UINT EndCode(int sig) { return 128 + static_cast<UINT>(sig); }

}  // namespace

Process::State::~State() {
  for (void** h : {&process, &job, &stop_event})
    if (*h) ::CloseHandle(H(*h));
}

// The reaper closes nothing: the process handle keeps the pid from being reused.
bool Process::State::Signal(int sig) {
  std::lock_guard<std::mutex> l(m);
  if (reaped || !process) return false;
  const BOOL ok = job ? ::TerminateJobObject(H(job), EndCode(sig)) : ::TerminateProcess(H(process), EndCode(sig));
  if (ok && !sent_signal) sent_signal = sig;
  return ok;
}

void Process::State::StopReader() {
  if (stop_event) ::SetEvent(H(stop_event));
}

namespace {

// Appends one argument so that the C runtime's parser and CommandLineToArgvW give it back
// whole: quoted when empty or holding blanks or quotes, with each backslash run before a
// quote (or the closing quote) doubled and each quote escaped.
void AppendArgument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

Result<std::wstring> CommandLine(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a.find('\0') != std::string::npos) return Errorf("an argument holds a NUL character");
  // The program's name is read up to the next blank outside quotes, with no escapes.
  if (args[0].find('"') != std::string::npos) return Errorf("a program name cannot hold a quote");
  std::wstring line = L"\"" + ToWide(args[0]) + L"\"";
  for (size_t i = 1; i < args.size(); ++i) {
    line += L' ';
    AppendArgument(line, ToWide(args[i]));
  }
  return line;
}

bool IsProgramFile(const std::filesystem::path& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool HasExtension(const std::filesystem::path& p, const wchar_t* ext) {
  return ::CompareStringOrdinal(p.extension().c_str(), -1, ext, -1, TRUE) == CSTR_EQUAL;
}

// The program a name gives: a path when it holds a separator, else looked up in PATH, with
// ".exe" added when it has no extension of a program. Batch files are refused: CreateProcessW
// would hand them to cmd.exe, which reads the command line by rules of its own.
Result<std::filesystem::path> FindProgram(const std::string& name) {
  const std::filesystem::path given = PathFromUTF8(name);
  if (HasExtension(given, L".bat") || HasExtension(given, L".cmd"))
    return Errorf("batch files are not started (cmd.exe would read their arguments)");
  const bool exe = HasExtension(given, L".exe") || HasExtension(given, L".com");
  const auto find_in = [&](const std::filesystem::path& dir) -> std::optional<std::filesystem::path> {
    std::filesystem::path p = dir / given;
    if (exe) {
      if (IsProgramFile(p)) return p;
      return std::nullopt;
    }
    p += L".exe";
    if (IsProgramFile(p)) return p;
    return std::nullopt;
  };
  if (name.find_first_of("/\\:") != std::string::npos) {
    if (std::optional<std::filesystem::path> p = find_in({})) return *p;
  } else {
    std::wstring path_var(32767, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", path_var.data(), static_cast<DWORD>(path_var.size()));
    path_var.resize(n < path_var.size() ? n : 0);
    size_t start = 0;
    while (start <= path_var.size()) {
      size_t end = path_var.find(L';', start);
      if (end == std::wstring::npos) end = path_var.size();
      std::wstring dir = path_var.substr(start, end - start);
      dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
      if (!dir.empty())
        if (std::optional<std::filesystem::path> p = find_in(dir)) return *p;
      start = end + 1;
    }
  }
  return Errorf(Win32ErrorText(ERROR_FILE_NOT_FOUND));
}

std::wstring VarName(const std::wstring& var) {
  // Hidden per-drive variables start with '=' ("=C:=C:\\x").
  return var.substr(0, var.find(L'=', 1));
}

bool SameName(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Our environment with cmd.env added (names compare without case, as Windows does),
// sorted by name as CreateProcessW expects.
std::wstring BuildEnv(const Command& cmd) {
  std::vector<std::wstring> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) vars.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : cmd.env) {
    const std::wstring name = ToWide(k);
    std::erase_if(vars, [&](const std::wstring& var) { return SameName(VarName(var), name); });
  }
  for (const auto& [k, v] : cmd.env) vars.push_back(ToWide(k) + L"=" + ToWide(v));
  std::stable_sort(vars.begin(), vars.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(VarName(a).c_str(), -1, VarName(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& v : vars) block.append(v).push_back(L'\0');
  block.push_back(L'\0');
  if (vars.empty()) block.push_back(L'\0');
  return block;
}

// One pipe of captured output: the inbound end of a named pipe that overlapped reads can
// wait on together with the stop event. Only this user may open it, and only once.
Error MakePipe(HANDLE& read_end, HANDLE& write_end) {
  static std::atomic<unsigned> serial{0};
  wchar_t name[80];
  std::swprintf(name, 80, L"\\\\.\\pipe\\tandril-out-%lu-%u", ::GetCurrentProcessId(), serial.fetch_add(1));
  OwnerOnlySecurity owner_only;
  read_end = ::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                65536, 0, owner_only.Attributes());
  if (read_end == INVALID_HANDLE_VALUE) {
    read_end = nullptr;
    return Win32Error("pipe", ::GetLastError());
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  write_end = ::CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (write_end == INVALID_HANDLE_VALUE) {
    write_end = nullptr;
    return Win32Error("pipe", ::GetLastError());
  }
  return {};
}

// Waits for the child to end, then records its status under the state mutex.
void ReapLoop(const std::shared_ptr<Process::State>& s) {
  ::WaitForSingleObject(H(s->process), INFINITE);
  DWORD code = 0;
  const bool known = ::GetExitCodeProcess(H(s->process), &code);
  std::lock_guard<std::mutex> l(s->m);
  if (known && s->sent_signal && code == EndCode(s->sent_signal)) {
    s->status = {-1, s->sent_signal};
  } else if (known) {
    s->status = {static_cast<int>(code), 0};
  }
  s->reaped = true;
  s->waiters.NotifyAll();
}

struct PipeRead {
  HANDLE h = nullptr;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  bool pending = false;
  char buf[65536];
};

// Collects captured output until both pipes are closed by the child's side or the reader
// is stopped.
void ReadLoop(const std::shared_ptr<Process::State>& s, HANDLE out_r, HANDLE err_r) {
  PipeRead pipes[2];
  pipes[0].h = out_r;
  pipes[1].h = err_r;
  for (PipeRead& p : pipes) {
    if (!p.h) continue;
    p.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!p.event) CloseH(p.h);
    p.ov.hEvent = p.event;
  }
  for (;;) {
    for (PipeRead& p : pipes) {
      if (!p.h || p.pending) continue;
      // Done at once or later, the result is taken through the event below.
      if (::ReadFile(p.h, p.buf, sizeof p.buf, nullptr, &p.ov) || ::GetLastError() == ERROR_IO_PENDING)
        p.pending = true;
      else
        CloseH(p.h);
    }
    // The stop event first: a pipe that is never idle cannot hide it.
    HANDLE waits[3] = {H(s->stop_event)};
    DWORD n = 1;
    for (PipeRead& p : pipes)
      if (p.pending) waits[n++] = p.event;
    if (n == 1) break;
    const DWORD w = ::WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) break;
    for (int i = 0; i < 2; ++i) {
      PipeRead& p = pipes[i];
      if (!p.pending) continue;
      DWORD got = 0;
      if (::GetOverlappedResult(p.h, &p.ov, &got, FALSE)) {
        p.pending = false;
        std::lock_guard<std::mutex> l(s->m);
        (i == 0 ? s->out : s->err).append(p.buf, got);
      } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
        p.pending = false;
        CloseH(p.h);  // the writers have gone (ERROR_BROKEN_PIPE) or the pipe failed
      }
    }
  }
  for (PipeRead& p : pipes) {
    if (p.pending) {
      DWORD got = 0;
      ::CancelIoEx(p.h, &p.ov);
      ::GetOverlappedResult(p.h, &p.ov, &got, TRUE);
    }
    CloseH(p.h);
    CloseH(p.event);
  }
  std::lock_guard<std::mutex> l(s->m);
  s->io_done = true;
  s->waiters.NotifyAll();
}

// Handles the parent opens for one start; closed when it goes out of scope.
struct StartHandles {
  HANDLE null = nullptr;
  HANDLE out_file = nullptr, err_file = nullptr;
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  HANDLE out_std = nullptr, err_std = nullptr;
  HANDLE job = nullptr;
  ~StartHandles() {
    for (HANDLE* h : {&null, &out_file, &err_file, &out_r, &out_w, &err_r, &err_w, &out_std, &err_std, &job})
      CloseH(*h);
  }
};

Error OpenOutput(const Output& o, HANDLE& file, HANDLE& r, HANDLE& w) {
  if (o.kind == Output::Kind::kFile) {
    // Appending handles write at the end whatever else writes there, as O_APPEND does.
    OwnerOnlySecurity owner_only;
    if (owner_only.Failure()) return Win32Error("open " + o.path, owner_only.Failure());
    file = ::CreateFileW(PathFromUTF8(o.path).c_str(), o.append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, owner_only.Attributes(true),
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      file = nullptr;
      return Win32Error("open " + o.path, ::GetLastError());
    }
    if (!o.append && !::SetEndOfFile(file)) return Win32Error("truncate " + o.path, ::GetLastError());
  } else if (o.kind == Output::Kind::kCapture) {
    return MakePipe(r, w);
  }
  return {};
}

// An inheritable copy of one of our standard handles, or NUL when we have none.
HANDLE InheritStd(DWORD which, HANDLE null) {
  const HANDLE h = ::GetStdHandle(which);
  HANDLE dup = nullptr;
  if (h && h != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return dup;
  return null;
}

struct AttributeList {
  std::vector<char> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list) ::DeleteProcThreadAttributeList(list);
  }
};

// Inheritable handles exist only while one start holds this: another start cannot pass
// them on to its child, even where the handle list is not honoured.
std::mutex g_start_mu;

}  // namespace

Result<Process> Process::Start(const Command& cmd) {
  if (cmd.args.empty() || cmd.args[0].empty()) return Errorf("start: no program given");
  if (cmd.out.kind == Output::Kind::kStdout) return Errorf("start: standard output cannot follow itself");
  const std::string what = "start " + cmd.args[0] + (cmd.dir.empty() ? "" : " in " + cmd.dir);
  Result<std::wstring> line = CommandLine(cmd.args);
  if (!line) return Error::Wrapf(what, line.error());
  Result<std::filesystem::path> program = FindProgram(cmd.args[0]);
  if (!program) return Error::Wrapf(what, program.error());
  const std::wstring env = cmd.env.empty() ? std::wstring() : BuildEnv(cmd);
  const std::wstring dir = cmd.dir.empty() ? std::wstring() : PathFromUTF8(cmd.dir).wstring();

  StartHandles hs;
  hs.job = ::CreateJobObjectW(nullptr, nullptr);
  if (!hs.job) return Win32Error(what + ": job", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(hs.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  auto s = std::make_shared<State>();
  const bool capture = cmd.out.kind == Output::Kind::kCapture || cmd.err.kind == Output::Kind::kCapture;
  if (capture) {
    s->stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!s->stop_event) return Win32Error("event", ::GetLastError());
  }

  PROCESS_INFORMATION pi{};
  {
    std::lock_guard<std::mutex> l(g_start_mu);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    hs.null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    if (hs.null == INVALID_HANDLE_VALUE) {
      hs.null = nullptr;
      return Win32Error("open NUL", ::GetLastError());
    }
    if (Error e = OpenOutput(cmd.out, hs.out_file, hs.out_r, hs.out_w)) return e;
    const bool same_file = cmd.err.kind == Output::Kind::kFile && cmd.out.kind == Output::Kind::kFile &&
                           cmd.err.path == cmd.out.path && cmd.err.append == cmd.out.append;
    if (!same_file)
      if (Error e = OpenOutput(cmd.err, hs.err_file, hs.err_r, hs.err_w)) return e;
    const auto target = [&](const Output& o, HANDLE file, HANDLE pipe_w, HANDLE& std_copy, DWORD which) {
      switch (o.kind) {
        case Output::Kind::kFile: return file;
        case Output::Kind::kCapture: return pipe_w;
        case Output::Kind::kInherit: return std_copy = InheritStd(which, hs.null);
        default: return hs.null;
      }
    };
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = hs.null;
    si.StartupInfo.hStdOutput = target(cmd.out, hs.out_file, hs.out_w, hs.out_std, STD_OUTPUT_HANDLE);
    si.StartupInfo.hStdError = cmd.err.kind == Output::Kind::kStdout
                                   ? si.StartupInfo.hStdOutput
                                   : target(cmd.err, same_file ? hs.out_file : hs.err_file, hs.err_w, hs.err_std,
                                            STD_ERROR_HANDLE);
    // Only the three standard handles are inherited.
    std::vector<HANDLE> inherited;
    for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError})
      if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
    AttributeList attrs;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.buf.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.buf.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return Win32Error(what, ::GetLastError());
    attrs.list = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
      return Win32Error(what, ::GetLastError());
    si.lpAttributeList = list;

    std::wstring cmdline = *line;
    std::wstring env_block = env;
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!::CreateProcessW(program->c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                          env.empty() ? nullptr : env_block.data(), dir.empty() ? nullptr : dir.c_str(),
                          &si.StartupInfo, &pi))
      return Win32Error(what, ::GetLastError());
    // The child holds its own copies now.
    CloseH(hs.out_w);
    CloseH(hs.err_w);
    CloseH(hs.null);
    CloseH(hs.out_file);
    CloseH(hs.err_file);
    CloseH(hs.out_std);
    CloseH(hs.err_std);
  }
  // A process already in a job that forbids nesting cannot join ours: it then runs without
  // it, and Kill ends the child alone.
  if (::AssignProcessToJobObject(hs.job, pi.hProcess)) s->job = std::exchange(hs.job, nullptr);
  s->process = pi.hProcess;
  s->pid = static_cast<pid_t>(pi.dwProcessId);
  s->io_done = !capture;
  if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(pi.hThread);
    ::TerminateProcess(pi.hProcess, EndCode(kKillSignal));
    return Win32Error(what, err);
  }
  ::CloseHandle(pi.hThread);

  try {
    StartDetached([s] { ReapLoop(s); });
  } catch (const std::system_error& e) {
    ::TerminateProcess(pi.hProcess, EndCode(kKillSignal));
    return Errorf(what + ": " + e.what());
  }
  if (capture) {
    const HANDLE r_out = std::exchange(hs.out_r, nullptr), r_err = std::exchange(hs.err_r, nullptr);
    try {
      StartDetached([s, r_out, r_err] { ReadLoop(s, r_out, r_err); });
    } catch (const std::system_error& e) {
      for (HANDLE h : {r_out, r_err})
        if (h) ::CloseHandle(h);
      s->Signal(kKillSignal);
      return Errorf(what + ": " + e.what());
    }
  }
  return Process(std::move(s));
}

}  // namespace base
