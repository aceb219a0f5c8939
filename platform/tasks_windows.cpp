// Programs by image name on Win32: each process is opened by its id, and the handle, which
// keeps the id from being reused, is checked for the image and this user before it is ended.
#include <windows.h>

#include "base/utf.h"
#include "platform/tasks.h"
#include "platform/win32_error.h"
#include "platform/winproc_windows.h"

namespace platform {

namespace {

// An open process handle, closed when it goes.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
};

// The process still runs `image` and runs as `me`.
bool isOurs(HANDLE h, std::string_view image, const std::vector<uint8_t>& me) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code) || code != STILL_ACTIVE) return false;
  const std::wstring exe = ProcessImagePath(h);
  const size_t slash = exe.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? exe : exe.substr(slash + 1);
  const std::wstring want = base::ToWide(image);
  if (name.empty() ||
      ::CompareStringOrdinal(name.data(), int(name.size()), want.data(), int(want.size()), TRUE) != CSTR_EQUAL)
    return false;
  auto sid = ProcessUserSid(h);
  return sid && *sid == me;
}

// Calls fn with each listed process of that image that is still ours, opened with `access`.
template <class Fn>
base::Error eachOurs(ProcessList& list, std::string_view image, DWORD access, Fn&& fn) {
  auto me = CurrentUserSid();
  if (!me) return me.error();
  auto found = FindByExeName(list, image);
  if (!found) return found.error();
  const DWORD self = ::GetCurrentProcessId();
  for (const ProcessInfo& p : *found) {
    if (p.pid <= 0 || DWORD(p.pid) == self) continue;
    Handle h{::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(p.pid))};
    if (!h.h) continue;  // ended meanwhile, or not ours to touch
    if (isOurs(h.h, image, *me) && !fn(p, h.h)) break;
  }
  return {};
}

}  // namespace

base::Result<bool> ProcImageTasks::Running(std::string_view image) {
  bool running = false;
  if (auto err = eachOurs(list_, image, 0, [&](const ProcessInfo&, HANDLE) { return !(running = true); })) return err;
  return running;
}

base::Result<int> ProcImageTasks::KillAll(std::string_view image) {
  int killed = 0;
  base::Error first;
  auto err = eachOurs(list_, image, PROCESS_TERMINATE, [&](const ProcessInfo& p, HANDLE h) {
    if (::TerminateProcess(h, 1)) {
      ++killed;
    } else if (!first) {
      const DWORD code = ::GetLastError();
      // A process that ended meanwhile refuses too: that is no failure.
      DWORD exit = 0;
      if (!::GetExitCodeProcess(h, &exit) || exit == STILL_ACTIVE)
        first = base::Error("end " + std::string(image) + " (pid " + std::to_string(p.pid) + "): " + Win32ErrorText(code));
    }
    return true;
  });
  if (err) return err;
  if (first && killed == 0) return first;
  return killed;
}

}  // namespace platform
