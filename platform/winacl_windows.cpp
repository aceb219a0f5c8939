/*
 * Reads user SIDs and image paths from processes, and builds access lists that admit the current
 * user alone. New objects get such a list through OwnerOnlySecurity, whose attributes are passed
 * when the object is created; MakeOwnerOnly applies one to a path that already exists. Both take
 * the SID from CurrentUserSid and the list from ownerOnlyAcl, and both protect it against entries
 * inherited from the parent folder.
 */
#include "platform/winacl_windows.h"

#include <aclapi.h>

#include "base/pathutf8.h"
#include "platform/win32_error.h"

namespace platform {

namespace {

base::Error win32Err(const std::string& what, DWORD code) { return base::Errorf(what + ": " + Win32ErrorText(code)); }

// An ACL with the one entry: full access for sid, inherited by children when folder.
base::Result<std::vector<uint8_t>> ownerOnlyAcl(const std::vector<uint8_t>& sid, bool folder) {
  PSID psid = const_cast<uint8_t*>(sid.data());
  // The entry's struct already contains the first DWORD of the SID, so that is subtracted once.
  // For a SID of 28 bytes this is 8 + 12 - 4 + 28 = 44. The next line rounds up to a multiple of
  // 4, as an ACL must be DWORD-aligned.
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(psid);
  std::vector<uint8_t> acl((size + 3) & ~DWORD(3));
  auto* p = reinterpret_cast<PACL>(acl.data());
  if (!::InitializeAcl(p, DWORD(acl.size()), ACL_REVISION)) return win32Err("owner-only access", ::GetLastError());
  const DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!::AddAccessAllowedAceEx(p, ACL_REVISION, inherit, GENERIC_ALL, psid))
    return win32Err("owner-only access", ::GetLastError());
  return acl;
}

}  // namespace

base::Result<std::vector<uint8_t>> ProcessUserSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return win32Err("process token", ::GetLastError());
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  // The call above is meant to fail and only reports the size needed.
  std::vector<uint8_t> buf(need ? need : 1);
  const bool ok = ::GetTokenInformation(token, TokenUser, buf.data(), DWORD(buf.size()), &need);
  // Saved before CloseHandle, which may overwrite the thread's last error.
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return win32Err("token user", err);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const auto* b = static_cast<const uint8_t*>(sid);
  // The SID lies inside buf, so its bytes are copied out before buf is destroyed.
  return std::vector<uint8_t>(b, b + ::GetLengthSid(sid));
}

base::Result<std::vector<uint8_t>> CurrentUserSid() { return ProcessUserSid(::GetCurrentProcess()); }

// Returns the last sub-authority, for example 1001 for a SID ending in "-1001". An empty or
// invalid SID, or one without sub-authorities, gives 0.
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
    // Goes in as the capacity and comes back as the length without the terminator, so it is set
    // again on each round.
    DWORD n = DWORD(buf.size());
    if (::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) {
      buf.resize(n);
      return buf;
    }
    // Only a buffer that is too small is worth another try. Any other error gives an empty path,
    // which callers must read as unknown.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

// The structures point at each other: sa to sd, and sd into acl's bytes. They live in one shared
// heap block so that moving the owning object leaves those addresses valid.
struct OwnerOnlySecurity::State {
  std::vector<uint8_t> sid, acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};
};

base::Result<OwnerOnlySecurity> OwnerOnlySecurity::Make(bool folder) {
  auto s = std::make_shared<State>();
  auto sid = CurrentUserSid();
  if (!sid) return sid.error();
  s->sid = std::move(*sid);
  auto acl = ownerOnlyAcl(s->sid, folder);
  if (!acl) return acl.error();
  s->acl = std::move(*acl);
  if (!::InitializeSecurityDescriptor(&s->sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&s->sd, TRUE, reinterpret_cast<PACL>(s->acl.data()), FALSE) ||
      !::SetSecurityDescriptorControl(&s->sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return win32Err("owner-only access", ::GetLastError());
  s->sa.nLength = sizeof s->sa;
  s->sa.lpSecurityDescriptor = &s->sd;
  s->sa.bInheritHandle = FALSE;
  OwnerOnlySecurity out;
  out.s_ = std::move(s);
  return out;
}

// The pointer is good only while the shared state lives, so keep the object until the creating
// call has returned.
SECURITY_ATTRIBUTES* OwnerOnlySecurity::Attributes() const { return &s_->sa; }

base::Error MakeOwnerOnly(const std::filesystem::path& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win32Err("owner-only access " + base::PathToUTF8(p), ::GetLastError());
  auto sid = CurrentUserSid();
  if (!sid) return sid.error();
  // A folder's entry is passed on to its children, a file's is not, hence the attribute lookup
  // first.
  auto acl = ownerOnlyAcl(*sid, (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0);
  if (!acl) return acl.error();
  // The function takes a non-const name, so it gets a copy.
  std::wstring name = p.native();
  const DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, reinterpret_cast<PACL>(acl->data()), nullptr);
  // This function returns its error code directly, so GetLastError is not consulted. The null
  // arguments leave owner and group unchanged.
  if (rc != ERROR_SUCCESS) return win32Err("owner-only access " + base::PathToUTF8(p), rc);
  return {};
}

}  // namespace platform
