/*
 * Turns Win32 error numbers into text and builds a security descriptor for the current user and
 * SYSTEM. The constructor puts the process token's user SID into an SDDL string and converts that;
 * Attributes lends out the result, so check Failure first.
 */
#include "base/win32.h"

#include <sddl.h>

#include "base/utf.h"

namespace base {

std::string Win32ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = FromWide(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // System messages usually end in a line break: "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

namespace {

// The current user's SID as text ("S-1-5-21-..."), or empty.
std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // Called without a buffer just to learn the size, since SIDs vary in length.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring out;
  std::string buf(size, '\0');
  if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* text = nullptr;
    // Sid points into buf, so buf must stay alive here.
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity() {
  const std::wstring sid = CurrentUserSid();
  if (sid.empty()) {
    const DWORD e = ::GetLastError();
    // Error 0 would make Failure report success without a descriptor.
    error_ = e ? e : ERROR_NO_TOKEN;
    return;
  }
  // P: inherited entries of the folder do not apply; OICI: a folder's new files inherit it.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
    const DWORD e = ::GetLastError();
    error_ = e ? e : ERROR_INVALID_SECURITY_DESCR;
    sd_ = nullptr;
  }
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (sd_) ::LocalFree(sd_);
}

SECURITY_ATTRIBUTES* OwnerOnlySecurity::Attributes(bool inherit_handle) {
  // Refilled on each call, so a later call also changes what earlier returned pointers see.
  sa_ = {sizeof sa_, sd_, inherit_handle ? TRUE : FALSE};
  return &sa_;
}

}  // namespace base
