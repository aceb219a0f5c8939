#pragma once
// Helpers for the Win32 forms of base and platform (Windows builds only).
#include <windows.h>

#include <string>

namespace base {

// The system's text for a Win32 error number, as UTF-8.
std::string Win32ErrorText(DWORD code);

// A security descriptor whose protected DACL grants the current user and SYSTEM alone
// full access: the counterpart of modes 0600 and 0700 for files and folders made with it.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // 0 once the descriptor is made; else the Win32 error that kept it from being made, and
  // the caller must refuse to create what was to be owner-only.
  DWORD Failure() const { return error_; }

  // Attributes for CreateFileW / CreateDirectoryW.
  SECURITY_ATTRIBUTES* Attributes(bool inherit_handle = false);

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  DWORD error_ = 0;
  SECURITY_ATTRIBUTES sa_{};
};

// True when a POSIX mode grants nothing to the group or others.
inline bool OwnerOnlyMode(unsigned mode) { return (mode & 077) == 0; }

}  // namespace base
