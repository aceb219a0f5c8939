#pragma once
// UTF-8 and UTF-16 helpers with Go's rules for bad input:
// - decoding UTF-8, each byte that does not start a valid, shortest-form
//   sequence (stray continuation bytes, truncated sequences, overlong forms,
//   encoded surrogates, values above U+10FFFF) is one U+FFFD;
// - decoding UTF-16, each unpaired surrogate is one U+FFFD.
// Character properties follow Unicode 14: ToLower uses the simple lowercase
// mapping of every script (Latin, Greek, Cyrillic, Armenian, Georgian,
// Cherokee, full-width Latin, Deseret, ...); IsSpace is Go's unicode.IsSpace;
// IsPrint is Go's strconv.IsPrint (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes used: 1..4; 0 only for empty input
};

// The first character of s. Empty input gives {kRuneError, 0}; an invalid
// byte gives {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);

// Appends r as UTF-8; surrogates and values above kMaxRune append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True for a Unicode scalar value (not a surrogate, at most kMaxRune).
bool ValidRune(char32_t r);

// Number of characters, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

bool ValidUTF8(std::string_view s);

// s with each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// UTF-8 to UTF-16: each invalid byte becomes U+FFFD; characters above U+FFFF
// become surrogate pairs.
std::u16string ToUTF16(std::string_view s);

// UTF-16 to UTF-8: pairs are joined; each unpaired surrogate becomes U+FFFD.
std::string FromUTF16(std::u16string_view s);

#ifdef _WIN32
// The same for the wide strings of Win32 calls (a wchar_t is a UTF-16 unit there).
std::wstring ToWide(std::string_view s);
std::string FromWide(std::wstring_view s);
#endif

// Simple lowercase mapping of one character (U+0130 'İ' gives 'i').
char32_t ToLower(char32_t r);

// s lower-cased character by character (ASCII-only input takes a fast path);
// invalid bytes become U+FFFD, as in Go's strings.ToLower.
std::string ToLower(std::string_view s);

// Go's unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// s without leading and trailing IsSpace characters.
std::string_view TrimSpace(std::string_view s);

// Go's strconv.IsPrint.
bool IsPrint(char32_t r);

}  // namespace base
