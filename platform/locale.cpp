/*
 * Picks the language from the environment: the first non-empty locale variable decides whether
 * LANGUAGE may override it.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string UserLanguage() {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = env(name);
    if (!locale.empty()) break;
  }
  const bool plain = locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0;
  if (!plain) {
    std::string lang = env("LANGUAGE");
    // "de:en" gives "de"; without a colon, find returns npos and the whole value stays; ":en"
    // gives nothing, so the locale is returned.
    lang = lang.substr(0, lang.find(':'));
    if (!lang.empty()) return lang;
  }
  if (locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return "";
  return locale;
}

}  // namespace platform
