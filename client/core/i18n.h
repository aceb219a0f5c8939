#pragma once
// The bilingual message table, the current language and its detection.
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tandril {

// One row of the message table.
struct Message {
  const char* key;
  const char* zh;
  const char* en;
};

// Every row, in the table's order.
std::span<const Message> Messages();

// The text of key in the current language; a key missing from the table gives the key.
std::string T(std::string_view key);

// T of key formatted with args (Go verbs, "%[1]s" indexes included). The table's text is
// always the format; arguments are never used as formats.
template <typename... A>
std::string Tf(std::string_view key, const A&... args) {
  return base::Sprintf(T(key), args...);
}

// Sets the current language to ResolveLang(lang).
void SetLang(std::string_view lang);
// "zh" and "en" as they are; anything else gives DetectSystemLang.
std::string ResolveLang(std::string_view lang);
// "zh" when the system's language, lower-cased, begins with "zh"; "en" otherwise.
std::string DetectSystemLang();
// "zh" or "en"; "en" until SetLang is first called.
std::string CurrentLang();

}  // namespace tandril
