#pragma once
// std::filesystem::path and our UTF-8 text. A path's native form is bytes on POSIX and
// UTF-16 on Windows, where path(std::string) and path::string() use the ANSI code page
// instead of UTF-8: every conversion between a path and a std::string goes through here.
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// The path as UTF-8 (on Windows each unpaired surrogate of a name becomes U+FFFD).
std::string PathToUTF8(const std::filesystem::path& p);
// The path named by UTF-8 text (on Windows each invalid byte becomes U+FFFD).
std::filesystem::path PathFromUTF8(std::string_view utf8);

}  // namespace base
