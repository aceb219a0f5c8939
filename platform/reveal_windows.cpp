// Showing a file in the file manager on Win32: the shell selects it in its folder's window;
// explorer with "/select," where the shell cannot.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include "base/task.h"
#include "platform/reveal.h"

namespace platform {

namespace {

std::wstring windowsFolder() {
  wchar_t buf[MAX_PATH] = {};
  const UINT n = ::GetWindowsDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows");
}

std::filesystem::path absolutePath(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

bool shellSelect(const std::filesystem::path& p) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  bool ok = false;
  if (PIDLIST_ABSOLUTE item = ::ILCreateFromPathW(p.c_str())) {
    ok = SUCCEEDED(::SHOpenFolderAndSelectItems(item, 0, nullptr, 0));
    ::ILFree(item);
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  return ok;
}

bool explorerSelect(const std::filesystem::path& p) {
  std::wstring cmd = RevealCommandLine(p);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

// A Windows path holds no double quote: quoting it is enough.
std::wstring RevealCommandLine(const std::filesystem::path& p) {
  return L"\"" + windowsFolder() + L"\\explorer.exe\" /select,\"" + absolutePath(p).native() + L"\"";
}

void RevealWithSystem(const std::filesystem::path& p, RevealDone done) {
  base::Go("打开文件夹", [abs = absolutePath(p), done = std::move(done)] {
    const bool shown = shellSelect(abs) || explorerSelect(abs);
    if (done) done(shown);
  });
}

}  // namespace platform
