#pragma once
// The text of a Win32 error number, as UTF-8 (Windows builds only).
#include <string>

namespace platform {

std::string Win32ErrorText(unsigned long code);

}  // namespace platform
