#include "base/pathutf8.h"

#include "base/utf.h"

namespace base {

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::string PathToUTF8(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(ToUTF16(utf8)); }
#else
std::string PathToUTF8(const std::filesystem::path& p) { return p.native(); }

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }
#endif

}  // namespace base
