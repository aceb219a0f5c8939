/*
 * Forwards to the base function, so platform code shares its wording.
 */
#include "platform/win32_error.h"

#include "base/win32.h"

namespace platform {

std::string Win32ErrorText(unsigned long code) { return base::Win32ErrorText(code); }

}  // namespace platform
