#pragma once
// Whether a file's access list is an owner-only one (Windows tests only).
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <filesystem>

namespace base::testutil {

// True when the file has an access list and each entry that allows anything is for this
// user or SYSTEM: the counterpart of mode 0600.
inline bool OwnerOnly(const std::filesystem::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
    return false;
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  alignas(TOKEN_USER) char user[256];
  DWORD n = 0;
  ::GetTokenInformation(token, TokenUser, user, sizeof user, &n);
  ::CloseHandle(token);
  PSID system = nullptr;
  ::ConvertStringSidToSidW(L"SY", &system);
  bool ok = dacl != nullptr && dacl->AceCount > 0;
  for (WORD i = 0; ok && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    ok = ::EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) || ::EqualSid(sid, system);
  }
  ::LocalFree(system);
  ::LocalFree(sd);
  return ok;
}

}  // namespace base::testutil
