/*
 * Asks Windows which user a process runs as and which executable it runs. A process handle leads
 * to its token, the token to a security id, and the id leaves as a plain byte vector that SidRid
 * can take apart. Failed token calls become errors with the system's text, while SidRid and
 * ProcessImagePath answer 0 or an empty string.
 */
#include "platform/winproc_windows.h"

#include "platform/win32_error.h"

namespace platform {

namespace {

base::Error win32Err(const std::string& what, DWORD code) { return base::Errorf(what + ": " + Win32ErrorText(code)); }

}  // namespace

base::Result<std::vector<uint8_t>> ProcessUserSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return win32Err("process token", ::GetLastError());
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<uint8_t> buf(need ? need : 1);
  const bool ok = ::GetTokenInformation(token, TokenUser, buf.data(), DWORD(buf.size()), &need);
  // Read before CloseHandle, which may overwrite the thread's last error.
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return win32Err("token user", err);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const auto* b = static_cast<const uint8_t*>(sid);
  // The id lies inside buf, so its bytes are copied out before buf goes.
  return std::vector<uint8_t>(b, b + ::GetLengthSid(sid));
}

base::Result<std::vector<uint8_t>> CurrentUserSid() { return ProcessUserSid(::GetCurrentProcess()); }

uint32_t SidRid(const std::vector<uint8_t>& sid) {
  if (sid.empty()) return 0;
  PSID p = const_cast<uint8_t*>(sid.data());
  if (!::IsValidSid(p)) return 0;
  const UCHAR n = *::GetSidSubAuthorityCount(p);
  return n == 0 ? 0 : uint32_t(*::GetSidSubAuthority(p, n - 1));
}

std::wstring ProcessImagePath(HANDLE process) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = DWORD(buf.size());
    if (::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) {
      buf.resize(n);
      return buf;
    }
    // Only a short buffer is worth another try. Doubling from 260 ends at 33280, past the 32768
    // limit.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
