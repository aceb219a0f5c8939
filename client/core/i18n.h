#pragma once
// The bilingual message table, the current language and its detection.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

// An English text whose nouns agree with its counts. In `en`, "{N:one|other}" stands for `one`
// when the N-th argument (from 1) is 1, else `other`.
struct CountedText {
  const char* key;
  const char* en;
};

// Every counted English text.
std::span<const CountedText> CountedTexts();

// T of key, in English with the counted text's nouns agreeing with counts: counts[i] is the
// (i+1)-th argument's count, or -1 for an argument that counts nothing.
std::string Tcount(std::string_view key, std::initializer_list<int64_t> counts);

template <typename A>
int64_t countOf(const A& a) {
  if constexpr (std::is_integral_v<A> && !std::is_same_v<A, bool>)
    return int64_t(a);
  else
    return -1;
}

// Tf whose English nouns agree with the integer arguments ("1 file", "2 files").
template <typename... A>
std::string Tn(std::string_view key, const A&... args) {
  return base::Sprintf(Tcount(key, {countOf(args)...}), args...);
}

// A text kept as the key and arguments it is made of: each call makes it in the current
// language.
using Words = std::function<std::string()>;

// Sets the current language to ResolveLang(lang).
void SetLang(std::string_view lang);
// "zh" and "en" as they are; anything else gives DetectSystemLang.
std::string ResolveLang(std::string_view lang);
// "zh" when the system's language, lower-cased, begins with "zh"; "en" otherwise.
std::string DetectSystemLang();
// "zh" or "en"; "en" until SetLang is first called.
std::string CurrentLang();

}  // namespace tandril
