#pragma once
// Strict, non-throwing helpers over nlohmann::json and nlohmann::ordered_json.
//
// Typed reads never turn a wrong type into a zero: a field of another type is
// an error that names the key ("json: \"port\": want integer, got string").
// Supported field types T: std::string, int64_t, bool, double,
// std::vector<std::string>, std::vector<int64_t>.
//   int64_t: exact signed 64-bit. Integer literals in range, or numbers
//     without a fraction up to 2^53 in magnitude (1e3 is 1000); a fraction,
//     a larger float or an unsigned value above INT64_MAX is an error.
//   double: any number.
// Absent vs null vs value: PresenceOf tells the three apart; Get refuses
// absent and null; GetOptional gives nullopt for both, so for a list
// "absent or null" is nullopt and [] is an empty vector.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

// Identities of the read errors (test with Error::Is).
inline const Error kJsonMissing = Error::Sentinel("json: missing field");
inline const Error kJsonType = Error::Sentinel("json: wrong type");
inline const Error kJsonSyntax = Error::Sentinel("json: syntax error");

template <typename J>
concept JsonDocument = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

template <typename T>
concept JsonField = std::same_as<T, std::string> || std::same_as<T, int64_t> || std::same_as<T, bool> ||
                    std::same_as<T, double> || std::same_as<T, std::vector<std::string>> ||
                    std::same_as<T, std::vector<int64_t>>;

enum class Presence { Absent, Null, Value };

// Absent also when obj is not an object.
template <JsonDocument J>
Presence PresenceOf(const J& obj, std::string_view key) {
  if (!obj.is_object()) return Presence::Absent;
  const auto it = obj.find(key);
  if (it == obj.end()) return Presence::Absent;
  return it->is_null() ? Presence::Null : Presence::Value;
}

// The value v as T.
template <JsonField T, JsonDocument J>
Result<T> As(const J& v);

// The field obj[key] as T; absent, null or of another type is an error.
template <JsonField T, JsonDocument J>
Result<T> Get(const J& obj, std::string_view key);

// The field obj[key] as T, or nullopt when absent or null.
template <JsonField T, JsonDocument J>
Result<std::optional<T>> GetOptional(const J& obj, std::string_view key);

template <JsonDocument J>
Result<std::string> GetString(const J& obj, std::string_view key) {
  return Get<std::string>(obj, key);
}
template <JsonDocument J>
Result<int64_t> GetInt64(const J& obj, std::string_view key) {
  return Get<int64_t>(obj, key);
}
template <JsonDocument J>
Result<bool> GetBool(const J& obj, std::string_view key) {
  return Get<bool>(obj, key);
}
template <JsonDocument J>
Result<double> GetDouble(const J& obj, std::string_view key) {
  return Get<double>(obj, key);
}
template <JsonDocument J>
Result<std::vector<std::string>> GetStringList(const J& obj, std::string_view key) {
  return Get<std::vector<std::string>>(obj, key);
}
template <JsonDocument J>
Result<std::vector<int64_t>> GetInt64List(const J& obj, std::string_view key) {
  return Get<std::vector<int64_t>>(obj, key);
}

// Arrays and objects nested deeper than this are refused by Parse: every message and
// file we read is far shallower, and deep documents are costly to copy and print.
inline constexpr int kJsonMaxDepth = 64;

// Parses a whole JSON text (nothing but white space after the value); never
// throws. Parse<nlohmann::ordered_json> keeps the key order of the text. A text
// nested deeper than kJsonMaxDepth is a syntax error.
template <JsonDocument J = nlohmann::json>
Result<J> Parse(std::string_view text);

// The text of v: compact when indent < 0, else pretty with that many spaces.
// Non-ASCII is written as UTF-8; invalid UTF-8 in strings becomes U+FFFD.
template <JsonDocument J>
std::string Dump(const J& v, int indent = -1);

}  // namespace base
