/*
 * Converts between UTF-16 and UTF-8 on Windows; elsewhere the bytes pass through unchanged, so a
 * name that is not UTF-8 survives a round trip.
 */
#include "base/pathutf8.h"

#include "base/utf.h"

namespace base {

#ifdef _WIN32
std::string PathToUTF8(const std::filesystem::path& p) { return FromWide(p.native()); }

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(ToWide(utf8)); }
#else
std::string PathToUTF8(const std::filesystem::path& p) { return p.native(); }

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }
#endif

}  // namespace base
