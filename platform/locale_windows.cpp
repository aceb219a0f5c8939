// The user's interface language on Win32.
#include <windows.h>

#include "base/utf.h"
#include "platform/locale.h"

namespace platform {

// The name of the user's interface language ("zh-CN"), else of the user's locale; empty
// when the system names neither.
std::string UserLanguage() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  int n = ::LCIDToLocaleName(MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0);
  if (n <= 1) n = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
  if (n <= 1) return {};
  return base::FromWide(std::wstring_view(name, size_t(n - 1)));
}

}  // namespace platform
