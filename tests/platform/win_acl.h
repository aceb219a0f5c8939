#pragma once
// Test helper: the DACL of a file or folder, read back through GetNamedSecurityInfoW.
#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <ostream>
#include <vector>

#include "base/win32.h"
#include "platform/winproc_windows.h"

namespace testacl {

struct Entry {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  bool currentUser = false;
  bool system = false;
};

struct Dacl {
  bool read = false;
  bool isProtected = false;
  std::vector<Entry> entries;
};

// The DACL of a security descriptor.
inline Dacl ParseDacl(PSECURITY_DESCRIPTOR sd) {
  Dacl out;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) return out;
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &rev)) out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  auto me = platform::CurrentUserSid();
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  const bool haveSystem = ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize);
  for (DWORD i = 0; present && acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) continue;
    auto* h = static_cast<ACE_HEADER*>(ace);
    Entry e{h->AceType, h->AceFlags, 0, false};
    if (h->AceType == ACCESS_ALLOWED_ACE_TYPE || h->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      e.mask = a->Mask;
      e.currentUser = me.ok() && ::EqualSid(&a->SidStart, me->data());
      e.system = haveSystem && ::EqualSid(&a->SidStart, system);
    }
    out.entries.push_back(e);
  }
  return out;
}

// The DACL of a file or folder as the system keeps it.
inline Dacl ReadDacl(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = p.native();
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
    return {};
  Dacl out = ParseDacl(sd);
  ::LocalFree(sd);
  return out;
}

inline std::ostream& operator<<(std::ostream& o, const Dacl& d) {
  o << (d.read ? "" : "(unread) ") << (d.isProtected ? "protected" : "inherited") << " [";
  for (const Entry& e : d.entries)
    o << " {type " << int(e.type) << " flags " << int(e.flags) << " mask " << std::hex << e.mask << std::dec
      << (e.currentUser ? " me" : e.system ? " system" : " other") << "}";
  return o << " ]";
}

// The DACL grants the current user everything, and nobody but the user and SYSTEM anything.
inline bool OnlyOwnerAllowed(const Dacl& d) {
  if (!d.read) return false;
  bool user = false;
  for (const Entry& e : d.entries) {
    if (e.type != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (!e.currentUser && !e.system) return false;
    user = user || (e.currentUser && ((e.mask & GENERIC_ALL) || (e.mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS));
  }
  return user;
}

// Whether this system keeps the DACL given to a file (Wine makes one up from the Unix mode).
inline bool KeepsFileDacls(const std::filesystem::path& probe) {
  base::OwnerOnlySecurity ownerOnly;
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, ownerOnly.Attributes(), CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  const bool kept = ReadDacl(probe).isProtected;
  ::DeleteFileW(probe.c_str());
  return kept;
}

}  // namespace testacl
