/*
 * Reads typed values out of JSON documents and returns a mismatch as an error that says where it
 * happened. As, Get and GetOptional locate the value and hand it to Read, which walks lists itself
 * and passes single values and list elements to ReadScalar to pick the reader for the type. From
 * Read on, key and index serve the error text alone, with nullopt and -1 meaning none. Parse
 * checks the nesting depth before the library sees the text. The templates are instantiated at the
 * end, so a new field type must be added there as well as in JsonField and ReadScalar.
 */
#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/format.h"

namespace base {
namespace {

const char* KindName(nlohmann::json::value_t t) {
  using V = nlohmann::json::value_t;
  switch (t) {
    case V::null: return "null";
    case V::boolean: return "boolean";
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float: return "number";
    case V::string: return "string";
    case V::array: return "array";
    case V::object: return "object";
    default: return "invalid value";
  }
}

using Key = std::optional<std::string_view>;

// "json: ", "json: \"key\": ", "json: \"key\"[3]: " or "json: [3]: ".
std::string Where(Key key, int64_t index) {
  std::string w = "json: ";
  if (key) w += Quote(*key);
  if (index >= 0) w += Sprintf("[%d]", index);
  if (key || index >= 0) w += ": ";
  return w;
}

Error TypeError(Key key, int64_t index, const char* want, nlohmann::json::value_t got) {
  return Error::Wrap(Sprintf("%swant %s, got %s", Where(key, index), want, KindName(got)), kJsonType);
}

template <typename J>
Result<std::string> ReadString(const J& v, Key key, int64_t index) {
  if (!v.is_string()) return TypeError(key, index, "string", v.type());
  return v.template get_ref<const std::string&>();
}

template <typename J>
Result<int64_t> ReadInt64(const J& v, Key key, int64_t index) {
  // Goes first because is_number_integer is also true for unsigned values: 9223372036854775808
  // would pass there and wrap to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX))
      return Error::Wrap(Sprintf("%s%d is out of the int64 range", Where(key, index), u), kJsonType);
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    // 2.5 truncates to 2 and is refused, while 1e3 passes; NaN differs even from itself and fails
    // here too.
    if (std::trunc(d) != d)
      return Error::Wrap(Sprintf("%s%v is not an integer", Where(key, index), d), kJsonType);
    // Beyond 2^53 a float may not be the number that was written.
    if (std::fabs(d) > 9007199254740992.0)
      return Error::Wrap(Sprintf("%s%v is not an exact int64", Where(key, index), d), kJsonType);
    // In range thanks to the bound above, which also stops infinity, since that equals its own
    // truncation.
    return static_cast<int64_t>(d);
  }
  return TypeError(key, index, "integer", v.type());
}

template <typename J>
Result<bool> ReadBool(const J& v, Key key, int64_t index) {
  if (!v.is_boolean()) return TypeError(key, index, "boolean", v.type());
  return v.template get<bool>();
}

template <typename J>
Result<double> ReadDouble(const J& v, Key key, int64_t index) {
  if (!v.is_number()) return TypeError(key, index, "number", v.type());
  return v.template get<double>();
}

template <typename T, typename J>
Result<T> ReadScalar(const J& v, Key key, int64_t index) {
  if constexpr (std::is_same_v<T, std::string>) return ReadString(v, key, index);
  else if constexpr (std::is_same_v<T, int64_t>) return ReadInt64(v, key, index);
  else if constexpr (std::is_same_v<T, bool>) return ReadBool(v, key, index);
  else return ReadDouble(v, key, index);
}

template <typename T, typename J>
Result<T> Read(const J& v, Key key) {
  if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<int64_t>>) {
    // null is a type error here; GetOptional filters it out before calling.
    if (!v.is_array()) return TypeError(key, -1, "array", v.type());
    T out;
    out.reserve(v.size());
    int64_t i = 0;
    for (const auto& e : v) {
      // The first bad element fails the whole list: ["a", 5] read as strings under "k" gives json:
      // "k"[1]: want string, got number.
      auto r = ReadScalar<typename T::value_type>(e, key, i++);
      if (!r) return r.error();
      out.push_back(std::move(r).value());
    }
    return out;
  } else {
    return ReadScalar<T>(v, key, -1);
  }
}

// The first byte at which text opens its (kJsonMaxDepth + 1)-th nested array or
// object; brackets inside strings do not count.
std::optional<size_t> TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped byte, so \" does not end the string; a backslash at the very end of the
      // text just ends the loop.
      if (c == '\\') i++;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Never drops below zero, or stray closers would buy extra depth; mismatched ones are left
      // for the parser to refuse.
      depth--;
    }
  }
  return std::nullopt;
}

}  // namespace

template <JsonField T, JsonDocument J>
Result<T> As(const J& v) {
  return Read<T>(v, std::nullopt);
}

template <JsonField T, JsonDocument J>
Result<T> Get(const J& obj, std::string_view key) {
  // Without this test a non-object would look like a missing field, as find gives end() for it.
  if (!obj.is_object()) return TypeError(std::nullopt, -1, "object", obj.type());
  const auto it = obj.find(key);
  if (it == obj.end()) return Error::Wrap(Sprintf("json: %s is missing", Quote(key)), kJsonMissing);
  // A present null reaches Read and fails as kJsonType, not kJsonMissing.
  return Read<T>(*it, key);
}

template <JsonField T, JsonDocument J>
Result<std::optional<T>> GetOptional(const J& obj, std::string_view key) {
  // Only the field is optional: a non-object, null included, is still an error.
  if (!obj.is_object()) return TypeError(std::nullopt, -1, "object", obj.type());
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>();
  auto r = Read<T>(*it, key);
  if (!r) return r.error();
  return std::optional<T>(std::move(r).value());
}

template <JsonDocument J>
Result<J> Parse(std::string_view text) {
  // The offset is zero-based and the message counts from one: 65 opening brackets in a row report
  // byte 65.
  if (auto at = TooDeep(text))
    return Error::Wrap(Sprintf("json: nested deeper than %d levels at byte %d", kJsonMaxDepth, *at + 1),
                       kJsonSyntax);
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // The library quotes the text it stopped at; the input may hold secrets, so drop it.
    std::string what = e.what();
    // The position comes before the marker and stays; everything from the marker on goes.
    if (auto cut = what.find("; last read: "); cut != std::string::npos) what.erase(cut);
    return Error::Wrap(Sprintf("json: %s", what), kJsonSyntax);
  }
}

template <JsonDocument J>
std::string Dump(const J& v, int indent) {
  // Each negative indent becomes -1, the library's compact form; replace keeps dump from throwing
  // on invalid UTF-8.
  return v.dump(indent < 0 ? -1 : indent, ' ', false, J::error_handler_t::replace);
}

// Callers see only declarations in the header, so a combination not instantiated here fails at
// link time.
#define BASE_JSON_INSTANTIATE_FIELD(J, T)                                    \
  template Result<T> As<T, J>(const J&);                                     \
  template Result<T> Get<T, J>(const J&, std::string_view);                  \
  template Result<std::optional<T>> GetOptional<T, J>(const J&, std::string_view);

#define BASE_JSON_INSTANTIATE(J)                                  \
  BASE_JSON_INSTANTIATE_FIELD(J, std::string)                     \
  BASE_JSON_INSTANTIATE_FIELD(J, int64_t)                         \
  BASE_JSON_INSTANTIATE_FIELD(J, bool)                            \
  BASE_JSON_INSTANTIATE_FIELD(J, double)                          \
  BASE_JSON_INSTANTIATE_FIELD(J, std::vector<std::string>)        \
  BASE_JSON_INSTANTIATE_FIELD(J, std::vector<int64_t>)            \
  template Result<J> Parse<J>(std::string_view);                  \
  template std::string Dump<J>(const J&, int);

BASE_JSON_INSTANTIATE(nlohmann::json)
BASE_JSON_INSTANTIATE(nlohmann::ordered_json)

#undef BASE_JSON_INSTANTIATE
#undef BASE_JSON_INSTANTIATE_FIELD

}  // namespace base
