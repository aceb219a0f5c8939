#pragma once
// Who runs a process, and what it runs, on Windows (Windows builds only). Owner-only access,
// the counterpart of modes 0600 and 0700, is base::OwnerOnlySecurity (base/win32.h).
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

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

}  // namespace platform
