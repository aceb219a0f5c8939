// The user's folders on Win32: the shell's known folders.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>

#include "base/pathutf8.h"
#include "base/utf.h"
#include "platform/fileerr.h"
#include "platform/userdirs.h"
#include "platform/win32_error.h"

namespace platform {

namespace {

std::optional<path> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  // DONT_VERIFY returns the path even when the folder does not exist yet. The string belongs to
  // the caller and is freed on success and failure alike, after being copied into a path.
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &p);
  std::optional<path> out;
  if (SUCCEEDED(hr) && p && *p) {
    path f(p);
    if (f.is_absolute()) out = std::move(f);
  }
  ::CoTaskMemFree(p);
  return out;
}

// Treats an empty variable like an unset one, since both return 0.
std::optional<std::wstring> env(const wchar_t* name) {
  std::wstring v(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, v.data(), DWORD(v.size()));
    if (n == 0) return std::nullopt;
    // When the value fits, n is its length without the terminator; otherwise it is the size needed
    // with it. A value of 300 characters first returns 301, then 300 after the resize. The loop
    // covers a value that grows between calls.
    if (n < v.size()) {
      v.resize(n);
      return v;
    }
    v.resize(n);
  }
}

}  // namespace

std::optional<path> HomeDir() {
  if (auto p = knownFolder(FOLDERID_Profile)) return p;
  if (auto v = env(L"USERPROFILE")) {
    path p(*v);
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

// The roaming application data follows the user between computers; the local one holds
// what belongs to this computer.
std::optional<path> ConfigDir() { return knownFolder(FOLDERID_RoamingAppData); }
// Cache, state and data share one folder here, so the same relative name under any two of them is
// the same file.
std::optional<path> CacheDir() { return knownFolder(FOLDERID_LocalAppData); }
std::optional<path> StateDir() { return knownFolder(FOLDERID_LocalAppData); }
std::optional<path> DataDir() { return knownFolder(FOLDERID_LocalAppData); }

path TempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // A result larger than the buffer is the size needed, not a length, and leads to the fallback.
  if (n > 0 && n <= MAX_PATH + 1) {
    path p(std::wstring(buf, n));
    // The system's path ends in a backslash, which leaves no file name; parent_path then removes
    // it, so "C:\T\" becomes "C:\T".
    if (p.is_absolute()) return p.has_filename() ? p : p.parent_path();
  }
  return L"C:\\Windows\\Temp";
}

std::optional<path> DownloadsDir() { return knownFolder(FOLDERID_Downloads); }

// Where Windows Error Reporting keeps local dumps: %LOCALAPPDATA%\CrashDumps.
std::optional<path> CrashDumpDir() {
  // Without a home folder there is no answer, even if LOCALAPPDATA is set.
  if (!HomeDir()) return std::nullopt;
  auto local = env(L"LOCALAPPDATA");
  if (!local || local->empty()) return std::nullopt;
  return path(*local) / L"CrashDumps";
}

// Group and other bits cleared, each new folder is the user's alone, as are the files made
// in it.
base::Error MakeDirs(const path& p, mode_t mode) { return FileAccess::Real().MakeDirs(p, mode); }

base::Result<path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return base::Errorf("executable path: " + Win32ErrorText(::GetLastError()));
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a
    // complete path. The buffer doubles from 260 and the search gives up once one of 33280
    // characters is too small.
    if (n < buf.size()) {
      buf.resize(n);
      return path(buf);
    }
    if (buf.size() >= 32768) return base::Errorf("executable path: too long");
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> HostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  // The call above only asks for the size, terminator included. The second call sets n to the
  // length without it, and the resize below drops the rest.
  std::wstring buf(n ? n : 1, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n))
    return base::Errorf("host name: " + Win32ErrorText(::GetLastError()));
  buf.resize(n);
  return base::FromWide(buf);
}

}  // namespace platform
