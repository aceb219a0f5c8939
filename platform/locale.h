#pragma once
// The user's interface language as the system names it.
#include <string>

namespace platform {

// The first set of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG, for
// example "zh_CN.UTF-8"; LANGUAGE counts only when the locale is not "C" or "POSIX".
// Empty when nothing names a language. On Windows the name of the user's interface language
// ("zh-CN"), else of the user's locale.
std::string UserLanguage();

}  // namespace platform
