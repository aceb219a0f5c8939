#pragma once
// Setting and clearing our own environment variables in tests, on POSIX and Windows.
#include <stdlib.h>

namespace base::testutil {

// Sets name to value; a null value removes it.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

}  // namespace base::testutil
