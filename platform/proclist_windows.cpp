// The process list on Win32: a Toolhelp32 snapshot, each process's executable and owner
// asked of the process itself where it lets us.
#include <windows.h>
#include <tlhelp32.h>

#include "base/pathutf8.h"
#include "base/utf.h"
#include "platform/proclist.h"
#include "platform/win32_error.h"
#include "platform/winproc_windows.h"

namespace platform {

namespace {

class SystemProcessList : public ProcessList {
 public:
  base::Result<std::vector<ProcessInfo>> List() override {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return base::Error("list processes: " + Win32ErrorText(::GetLastError()));
    std::vector<ProcessInfo> out;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the size is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
      ProcessInfo p;
      p.pid = pid_t(e.th32ProcessID);
      p.name = base::FromWide(e.szExeFile);
      // Opening fails for processes closed to us; they stay in the list with the snapshot's name,
      // an empty exe and uid 0.
      if (HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID)) {
        p.exe = base::FromWide(ProcessImagePath(h));
        if (auto sid = ProcessUserSid(h)) p.uid = SidRid(*sid);
        ::CloseHandle(h);
      }
      out.push_back(std::move(p));
    }
    // Read before CloseHandle, which could overwrite it. ERROR_NO_MORE_FILES is the normal end of
    // the walk.
    const DWORD err = ::GetLastError();
    ::CloseHandle(snap);
    // A walk that breaks off after some entries still returns those; only one that produced
    // nothing is an error.
    if (err != ERROR_NO_MORE_FILES && out.empty()) return base::Error("list processes: " + Win32ErrorText(err));
    return out;
  }
};

}  // namespace

ProcessList& ProcessList::System() {
  // Created on the first call and shared by later ones; it holds no state, as each List() takes a
  // new snapshot.
  static SystemProcessList list;
  return list;
}

}  // namespace platform
