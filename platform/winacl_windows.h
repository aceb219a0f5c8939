#pragma once
// Who owns a process, and owner-only access on Windows, the counterpart of modes 0600 and 0700: a protected DACL
// (nothing inherited from the folder above) with one entry, full access for the current
// user. Windows builds only.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// A mode without group or other bits asks for owner-only access.
inline bool OwnerOnlyMode(unsigned mode) { return (mode & 077) == 0; }

// The security id of the user a process runs as (its token's user); the process handle
// needs PROCESS_QUERY_LIMITED_INFORMATION.
base::Result<std::vector<uint8_t>> ProcessUserSid(HANDLE process);
// The current user's security id.
base::Result<std::vector<uint8_t>> CurrentUserSid();
// The relative id of a security id (its last part); 0 for none.
uint32_t SidRid(const std::vector<uint8_t>& sid);

// The full path of a process's executable, as the system names it; empty when it will not
// say. The process handle needs PROCESS_QUERY_LIMITED_INFORMATION.
std::wstring ProcessImagePath(HANDLE process);

// The owner-only security descriptor, for CreateFileW and CreateDirectoryW. For a folder
// the entry is inherited by what is created inside it.
class OwnerOnlySecurity {
 public:
  static base::Result<OwnerOnlySecurity> Make(bool folder);
  // Valid while this object lives.
  SECURITY_ATTRIBUTES* Attributes() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Gives an existing file or folder the owner-only DACL (SetNamedSecurityInfoW).
base::Error MakeOwnerOnly(const std::filesystem::path& p);

}  // namespace platform
