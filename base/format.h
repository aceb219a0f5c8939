#pragma once
// Go-style formatting: Sprintf("%s took %v", name, elapsed).
//
// Verbs, flags (+ - # space 0), widths, precisions, '*' and explicit argument
// indexes (%[2]s) behave as in Go's fmt. Argument problems never throw and
// never use an argument as a format; they print as Go does:
//   "%!d(string=x)"  wrong verb for the type
//   "%!s(MISSING)"   too few arguments
//   "%!(EXTRA int=1, string=x)"  unused arguments (unless indexes were used)
//   "%!d(BADINDEX)", "%!(NOVERB)", "%!(BADWIDTH)", "%!(BADPREC)"
// Argument types (the Go type name shown in the notes above in brackets):
//   text: std::string, std::string_view, const char*, std::filesystem::path [string]
//   signed and unsigned integers [int, int8 .. int64, uint, uint8 .. uint64];
//     char32_t is a rune [int32]; plain char is refused at compile time
//   bool [bool], float [float32], double [float64]
//   base::Error [error]: %v %s %q %x %X print its text; no error prints "<nil>"
//   std::chrono::duration [time.Duration]: %v %s %q print Go's Duration text
//     ("1m30s", "1.5ms", "0s"), %d the nanoseconds
// %w prints as %v; Errorf below also keeps the first %w error as the cause.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/pathutf8.h"

namespace base {

namespace detail {
struct Printer;

template <typename T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <typename T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint";
  else if constexpr (std::is_signed_v<T>)
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  else
    return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
}

// Nanoseconds of d, saturated to the int64 range.
template <typename Rep, typename Period>
int64_t SaturatingNanos(std::chrono::duration<Rep, Period> d) {
  const long double ns = static_cast<long double>(d.count()) * Period::num / Period::den * 1e9L;
  if (ns != ns) return 0;
  if (ns >= 9223372036854775807.0L) return std::numeric_limits<int64_t>::max();
  if (ns <= -9223372036854775808.0L) return std::numeric_limits<int64_t>::min();
  if constexpr (std::is_integral_v<Rep>)
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::nano>>(d).count();
  else
    return static_cast<int64_t>(ns);
}
}  // namespace detail

// One formatting argument. It refers to the caller's text or error without
// copying, so it lives only for the call it is built for.
class Arg {
 public:
  Arg(std::string_view s) : kind_(Kind::kText), type_("string"), s_(s) {}  // NOLINT
  Arg(const std::string& s) : Arg(std::string_view(s)) {}                  // NOLINT
  Arg(const char* s) : Arg(s ? std::string_view(s) : std::string_view()) {}  // NOLINT
#ifdef _WIN32
  // A Windows name is UTF-16: the argument holds its UTF-8 text.
  Arg(const std::filesystem::path& p)  // NOLINT
      : kind_(Kind::kText), type_("string"), own_(std::make_shared<const std::string>(PathToUTF8(p))) {
    s_ = *own_;
  }
#else
  Arg(const std::filesystem::path& p) : Arg(std::string_view(p.native())) {}  // NOLINT
#endif
  Arg(bool b) : kind_(Kind::kBool), type_("bool") { u_ = b; }  // NOLINT
  Arg(double f) : kind_(Kind::kFloat), type_("float64") { f_ = f; }  // NOLINT
  Arg(float f) : kind_(Kind::kFloat), type_("float32"), float32_(true) { f_ = f; }  // NOLINT
  Arg(char32_t r) : kind_(Kind::kInt), type_("int32") { i_ = static_cast<int64_t>(r); }  // NOLINT
  template <std::integral T>
    requires(!std::is_same_v<T, bool> && !detail::kIsCharType<T>)
  Arg(T v) : type_(detail::IntTypeName<T>()) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  Arg(const Error& e) : kind_(Kind::kError), type_("error"), err_(&e) {}  // NOLINT
  template <typename Rep, typename Period>
  Arg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration), type_("time.Duration") {
    i_ = detail::SaturatingNanos(d);
  }
  // A character is ambiguous (text or number): pass std::string(1, c) or int(c).
  Arg(char) = delete;
  Arg(wchar_t) = delete;
  Arg(char8_t) = delete;
  Arg(char16_t) = delete;
  template <typename T>
  Arg(const T*) = delete;  // other pointers would turn into bool

 private:
  friend struct detail::Printer;
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kError, kDuration };
  Kind kind_;
  const char* type_;
  bool float32_ = false;
  std::string_view s_;
  const Error* err_ = nullptr;
#ifdef _WIN32
  std::shared_ptr<const std::string> own_;
#endif
  union {
    int64_t i_;
    uint64_t u_ = 0;
    double f_;
  };
};

// Formats `format` with `args` as Go's fmt.Sprintf does.
std::string Format(std::string_view format, std::span<const Arg> args);
inline std::string Format(std::string_view format, std::initializer_list<Arg> args) {
  return Format(format, std::span<const Arg>(args.begin(), args.size()));
}

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, std::span<const Arg>());
  } else {
    const Arg list[] = {Arg(args)...};
    return Format(format, std::span<const Arg>(list));
  }
}

namespace detail {
// Format, also giving the first error argument consumed by %w (or null).
std::string FormatWrapping(std::string_view format, std::span<const Arg> args, const Error** wrapped);
}  // namespace detail

// Go's fmt.Errorf: the formatted text as an error; the first error formatted
// with %w becomes its cause, so Is() sees through it. (With no arguments, the
// one-argument Errorf of error.h takes the text as it is.)
template <typename A0, typename... A>
Error Errorf(std::string_view format, const A0& a0, const A&... rest) {
  const Arg list[] = {Arg(a0), Arg(rest)...};
  const Error* cause = nullptr;
  std::string text = detail::FormatWrapping(format, std::span<const Arg>(list), &cause);
  if (cause && *cause) return Error::Wrap(std::move(text), *cause);
  return Error(std::move(text));
}

// Go's time.Duration text: "0s", "100ns", "1.5µs", "150ms", "1.5s", "1m30s", "2h0m0s".
std::string DurationString(int64_t nanos);
template <typename Rep, typename Period>
std::string DurationString(std::chrono::duration<Rep, Period> d) {
  return DurationString(detail::SaturatingNanos(d));
}

// Go's strconv.Quote: double quotes, escapes, printable UTF-8 kept, each
// invalid byte as \xNN. QuoteASCII also escapes every non-ASCII character.
std::string Quote(std::string_view s);

// The parts with sep between each two.
std::string Join(std::span<const std::string> parts, std::string_view sep);
std::string QuoteASCII(std::string_view s);

}  // namespace base
