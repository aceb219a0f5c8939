// Shell execution on Win32: ShellExecuteW.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "base/utf.h"
#include "platform/shellexec.h"
#include "platform/win32_error.h"

namespace platform {

namespace {

class Win32ShellExec : public ShellExec {
 public:
  ShellExecResult Open(const std::string& verb, const std::filesystem::path& file, const std::string& params,
                       int show) override {
    const std::wstring v = base::ToWide(verb), p = base::ToWide(params);
    // The shell may hand the file or address to a handler that COM starts: the calling
    // thread needs COM, in a single-threaded apartment. A thread that already has another
    // apartment keeps it.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ::SetLastError(0);
    const HINSTANCE h = ::ShellExecuteW(nullptr, v.empty() ? nullptr : v.c_str(), file.c_str(),
                                        p.empty() ? nullptr : p.c_str(), nullptr, show);
    const DWORD code = ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    ShellExecResult r;
    r.result = int64_t(reinterpret_cast<intptr_t>(h));
    if (r.result <= 32) {
      r.systemError = code != 0 ? int(code) : int(r.result);
      r.systemText = Win32ErrorText(DWORD(r.systemError));
    }
    return r;
  }
};

}  // namespace

ShellExec& ShellExec::System() {
  static Win32ShellExec s;
  return s;
}

}  // namespace platform
