/*
 * Expands Go-style format strings into text, together with the float, quoting and duration
 * conversions that this needs. DoPrintf walks the format once: it collects flags, width and
 * precision for a directive, then hands one argument to PrintArg, which picks a Print method by
 * the argument's kind; that method picks a Fmt method by verb, and the result is appended to the
 * shared buf. Flags, width and precision live in the Printer and are cleared before a directive is
 * parsed, so a Print or Fmt helper that changes a flag for one call puts it back. Mismatched
 * arguments and malformed directives become text in the output. Text and error arguments are read
 * through references, so they must outlive the call.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf.h"

namespace base {
namespace {

// Index 16 holds the letter of the 0x prefix, so code given one of these tables gets digits and
// prefix in matching case through digits[16].
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// ---- floating point, as Go's strconv.AppendFloat ----

struct Digits {
  std::string d;  // significant digits, no leading zeros; empty for zero
  int dp = 0;     // decimal point position: value = 0.d * 10^dp
};

// Parses to_chars' scientific output "[-]d[.ddd]e±XX" into digits.
Digits ParseScientific(std::string_view s) {
  // For example "1.50e+02" gives d = "15" and dp = 3, since 0.15 * 10^3 = 150. The sign is dropped
  // here; FormatFloat takes it from the sign bit, which also covers negative zero.
  Digits out;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') out.d.push_back(s[i]);
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is left for it to parse.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // Zero has had all its digits stripped, so it gets the fixed form of no digits and dp = 0 that
  // the layout functions test for.
  if (out.d.empty()) return Digits{};
  out.dp = exp + 1;
  return out;
}

Digits ShortestDigits(double v, int bits) {
  char buf[64];
  // The shortest text depends on the type: 0.1f needs only "0.1" to read back as a float, but
  // widened to double it would need many more digits.
  const auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ParseScientific(std::string_view(buf, r.ptr - buf));
}

// Digits rounded to n significant digits (n >= 1), trailing zeros removed.
Digits RoundedDigits(double v, int n) {
  // The extra 32 bytes leave room for the sign, the point and the exponent around the n digits.
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, n - 1);
  return ParseScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

// Writes one digit, then prec digits after the point, filling with zeros once d runs out. With d =
// "15", dp = 3 and prec = 3 this gives "1.500e+02".
void FmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(d.d.size());
  out.push_back(nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // dp places the point before the first digit, while this notation puts it after, hence the minus
  // one. The exponent is written with at least two digits.
  int exp = nd == 0 ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out.append(std::to_string(exp));
  }
}

// Digits left of the point come from d and are zero-filled up to dp: "15" with dp = 3 gives "150".
// If dp is zero or negative the integer part is a single 0.
void FmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, m);
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // j is the index in d of the i-th decimal and may fall outside it on either side. For 0.05
      // (d = "5", dp = -1) the first decimal has j = -1 and prints 0, the second has j = 0 and
      // prints 5.
      const int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[j] : '0');
    }
  }
}

// Go's %b: decimal mantissa "p" binary exponent.
void FmtB(std::string& out, bool neg, uint64_t mant, int exp, int mantbits) {
  if (neg) out.push_back('-');
  out.append(std::to_string(mant));
  out.push_back('p');
  // mant is taken as a whole integer, so the exponent drops by the number of fraction bits: 1.0 as
  // a double prints as 4503599627370496p-52.
  exp -= mantbits;
  if (exp >= 0) out.push_back('+');
  out.append(std::to_string(exp));
}

// Go's %x: hexadecimal mantissa and binary exponent.
void FmtX(std::string& out, int prec, char fmt, bool neg, uint64_t mant, int exp, int mantbits) {
  // Zero arrives with the exponent of the subnormals; resetting it makes it print as p+00.
  if (mant == 0) exp = 0;
  // Puts the leading one at bit 60, leaving 15 hex digits below it. The loop then normalises
  // subnormals, which come in without that bit, lowering exp for each shift.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Fifteen hex digits already hold the whole mantissa, so only a smaller precision needs
  // rounding.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. extra holds the dropped bits, with 2^59 being exactly half; or-ing in
    // the lowest kept bit tips an exact half over the limit only when that bit is odd.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding up can carry into bit 61. With precision 0, 1.9375 becomes 2, which is shifted back
    // to a leading 1 with exp raised, printing 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (neg) out.push_back('-');
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
}

// strconv.AppendFloat(v, fmt, prec, bits) for fmt in b e E f g G x X.
std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit tells -0.0 from 0.0, which a comparison with zero would not.
  const bool neg = std::signbit(v);
  std::string out;
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    uint64_t mant;
    int exp;
    int mantbits;
    if (bits == 32) {
      const float f = static_cast<float>(v);
      uint32_t b;
      std::memcpy(&b, &f, sizeof b);
      mantbits = 23;
      exp = static_cast<int>((b >> 23) & 0xFF);
      mant = b & ((1u << 23) - 1);
      // A zero exponent field marks a subnormal or zero: it shares the scale of field 1 but has no
      // implicit leading bit. Other values get that bit added.
      if (exp == 0) ++exp;
      else mant |= uint64_t{1} << 23;
      exp += -127;
    } else {
      uint64_t b;
      std::memcpy(&b, &v, sizeof b);
      mantbits = 52;
      exp = static_cast<int>((b >> 52) & 0x7FF);
      mant = b & ((uint64_t{1} << 52) - 1);
      if (exp == 0) ++exp;
      else mant |= uint64_t{1} << 52;
      exp += -1023;
    }
    if (fmt == 'b') FmtB(out, neg, mant, exp, mantbits);
    else FmtX(out, prec, fmt, neg, mant, exp, mantbits);
    return out;
  }
  const bool shortest = prec < 0;
  if (!shortest && fmt == 'f') {
    // The largest double has 309 digits before the point, so 400 bytes beyond the precision cover
    // the digits, sign and point.
    std::string buf(static_cast<size_t>(prec) + 400, '\0');
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
    return std::string(buf.data(), r.ptr);
  }
  Digits d;
  if (shortest) {
    d = ShortestDigits(v, bits);
    const int nd = static_cast<int>(d.d.size());
    // Shortest output derives its precision from the digits found, so nothing is padded or cut.
    // For 1.5, nd = 2 and dp = 1, which gives one decimal in both the e and f forms.
    if (fmt == 'e' || fmt == 'E') prec = std::max(nd - 1, 0);
    else if (fmt == 'f') prec = std::max(nd - d.dp, 0);
    else prec = nd;
  } else if (fmt == 'e' || fmt == 'E') {
    d = RoundedDigits(v, prec + 1);
  } else {
    // For g the precision counts significant digits, and there must be at least one, so 0 is
    // treated as 1.
    if (prec == 0) prec = 1;
    d = RoundedDigits(v, prec);
  }
  if (fmt == 'e' || fmt == 'E') {
    FmtE(out, neg, d, prec, fmt);
  } else if (fmt == 'f') {
    FmtF(out, neg, d, prec);
  } else {  // g, G
    const int nd = static_cast<int>(d.d.size());
    int eprec = prec;
    if (eprec > nd && nd >= d.dp) eprec = nd;
    // In shortest form the switch to exponent notation happens at 10^6, however many digits there
    // are: 100000 prints in full, 1000000 prints as 1e+06.
    if (shortest) eprec = 6;
    const int exp = d.dp - 1;
    if (exp < -4 || exp >= eprec) {
      if (prec > nd) prec = nd;
      FmtE(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
    } else {
      // Using the digit count instead of the requested precision drops trailing zeros: 1.5 at
      // precision 5 prints as 1.5.
      if (prec > d.dp) prec = nd;
      FmtF(out, neg, d, std::max(prec - d.dp, 0));
    }
  }
  return out;
}

// ---- quoting, as Go's strconv ----

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // This test comes first because the quote and the backslash are printable and would otherwise be
  // written unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    AppendRune(out, r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[r >> 4]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  // Surrogates and values past the Unicode range have no valid escape, so they are written as the
  // replacement character.
  if (!ValidRune(r)) r = kRuneError;
  const int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A bad byte decodes to kRuneError with size 1, while a genuine U+FFFD in the text takes three
    // bytes. Checking the size keeps the original byte visible as \xNN and lets the real character
    // through.
    if (d.rune == kRuneError && d.size == 1) {
      const auto c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out.push_back(quote);
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// Text between backquotes cannot hold escapes, so this refuses whatever would need one: invalid
// bytes, a backquote, a byte order mark, and control characters other than tab, newline included.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// Bounds widths, precisions and argument indexes. ParseNum tests it before adding a digit, so the
// product there stays far inside the range of int.
bool TooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

}  // namespace

namespace detail {

// The state of one Format call; mirrors Go's fmt printer.
struct Printer {
  // sharp_v stands for '#' given with v. DoPrintf moves it out of sharp so that the number and
  // string code does not take it as a request for a prefix or backquotes.
  struct Flags {
    bool wid_present = false, prec_present = false, minus = false, plus = false, sharp = false,
         space = false, zero = false, plus_v = false, sharp_v = false;
  };

  std::string buf;
  Flags f;
  int wid = 0;
  int prec = 0;
  // The argument now being printed. BadVerb reads it, so PrintArg must set it before any verb is
  // checked.
  const Arg* arg = nullptr;
  // Set once an explicit index is seen; it turns off the report of unused arguments, since a
  // format with indexes may skip some on purpose.
  bool reordered = false;
  bool good_arg_num = true;
  // True while BadVerb prints its argument; PrintArg then shows a duration as its plain nanosecond
  // count.
  bool erroring = false;
  // Where to leave the first error taken by %w, or null when the caller does not want it.
  const Error** wrapped = nullptr;

  void ClearFlags() {
    f = Flags{};
    wid = 0;
    prec = 0;
  }

  void WritePadding(int64_t n) {
    // Zeros are used only for padding on the left; after left-aligned text they would change how a
    // number reads.
    if (n > 0) buf.append(static_cast<size_t>(n), f.zero && !f.minus ? '0' : ' ');
  }

  void Pad(std::string_view s) {
    if (!f.wid_present || wid == 0) {
      buf.append(s);
      return;
    }
    // Width counts characters, not bytes, so non-ASCII text still lines up. Text wider than the
    // field gives a negative count, which WritePadding ignores.
    const int64_t width = static_cast<int64_t>(wid) - static_cast<int64_t>(RuneCount(s));
    if (!f.minus) {
      WritePadding(width);
      buf.append(s);
    } else {
      buf.append(s);
      WritePadding(width);
    }
  }

  // Pad with the zero flag off (numbers put their zeros in themselves).
  void PadNoZero(std::string_view s) {
    const bool old = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = old;
  }

  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }

  void FmtUnicode(uint64_t u) {
    const uint64_t orig = u;
    // At least four digits are shown, so 0x41 prints as U+0041; only a precision above 4 lengthens
    // that.
    int p = 4;
    if (f.prec_present && prec > 4) p = prec;
    std::string digits;
    do {
      digits.insert(digits.begin(), kUpperHex[u & 0xF]);
      u >>= 4;
    } while (u != 0);
    std::string s = "U+";
    if (static_cast<int>(digits.size()) < p) s.append(p - digits.size(), '0');
    s += digits;
    if (f.sharp && orig <= kMaxRune && IsPrint(static_cast<char32_t>(orig))) {
      s += " '";
      AppendRune(s, static_cast<char32_t>(orig));
      s += "'";
    }
    PadNoZero(s);
  }

  // Digits, prefix and sign are appended in reverse and flipped at the end. For -42 with %05d, p
  // becomes 4, the buffer grows to "2400-", and the result is "-0042".
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
    const bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64, whose
    // positive value does not fit in int64.
    if (negative) u = ~u + 1;
    int64_t p = 0;
    if (f.prec_present) {
      p = prec;
      // An explicit precision of 0 prints the value 0 as no digits, leaving only the width, filled
      // with spaces.
      if (p == 0 && u == 0) {
        const bool old = f.zero;
        f.zero = false;
        WritePadding(wid);
        f.zero = old;
        return;
      }
    } else if (f.zero && !f.minus && f.wid_present) {
      // The zero flag is turned into a minimum digit count, less one place for a sign. Doing it
      // here puts the zeros between the sign and the digits.
      p = wid;
      if (negative || f.plus || f.space) --p;
    }
    std::string s;  // built reversed
    do {
      s.push_back(digits[u % static_cast<unsigned>(base)]);
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int64_t>(s.size()) < p) s.push_back('0');
    if (f.sharp) {
      if (base == 2) {
        s += "b0";
      } else if (base == 8) {
        // s.back() is the leading digit at this point, so a number that already starts with 0,
        // such as zero itself, gets no second one.
        if (s.back() != '0') s.push_back('0');
      } else if (base == 16) {
        s.push_back(digits[16]);
        s.push_back('0');
      }
    }
    if (verb == 'O') s += "o0";
    if (negative) s.push_back('-');
    else if (f.plus) s.push_back('+');
    else if (f.space) s.push_back(' ');
    std::reverse(s.begin(), s.end());
    PadNoZero(s);
  }

  // Precision counts characters and the cut falls on a character boundary: %.2s of "héllo" keeps
  // "hé", which is three bytes.
  std::string_view Truncate(std::string_view s) const {
    if (!f.prec_present) return s;
    int n = prec;
    for (size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).size)
      if (--n < 0) return s.substr(0, i);
    return s;
  }

  void FmtS(std::string_view s) { Pad(Truncate(s)); }

  void FmtSx(std::string_view s, const char* digits) {
    int64_t length = static_cast<int64_t>(s.size());
    // For hex output the precision limits input bytes, not characters and not the digits written.
    if (f.prec_present && prec < length) length = prec;
    // The final width is worked out first because the output goes straight into buf. "hi" with
    // both space and '#' gives "0x68 0x69": 8 for two prefixed bytes plus 1 separator, 9 in all.
    int64_t width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      // Empty input prints no 0x prefix, just the padding.
      if (f.wid_present) WritePadding(wid);
      return;
    }
    if (f.wid_present && wid > width && !f.minus) WritePadding(wid - width);
    if (f.sharp) {
      buf.push_back('0');
      buf.push_back(digits[16]);
    }
    for (int64_t i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        buf.push_back(' ');
        if (f.sharp) {
          buf.push_back('0');
          buf.push_back(digits[16]);
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      buf.push_back(digits[c >> 4]);
      buf.push_back(digits[c & 0xF]);
    }
    if (f.wid_present && wid > width && f.minus) WritePadding(wid - width);
  }

  void FmtQ(std::string_view s) {
    // Truncating before quoting makes the precision count source characters and keeps escapes and
    // the closing quote whole.
    s = Truncate(s);
    if (f.sharp && CanBackquote(s)) {
      // Appended, not "`" + std::string(s) + "`": GCC 12 at -O3 wrongly sees a copy of over
      // PTRDIFF_MAX bytes in that concatenation (-Wstringop-overflow).
      Pad(std::string("`").append(s).append("`"));
      return;
    }
    Pad(f.plus ? QuoteASCII(s) : Quote(s));
  }

  // The range is tested on the full 64 bits, since the cast alone could turn a huge number into an
  // ordinary character. Negative integers arrive here as large unsigned values and become
  // kRuneError.
  static char32_t ToRune(uint64_t c) { return c > kMaxRune ? kRuneError : static_cast<char32_t>(c); }

  void FmtC(uint64_t c) {
    std::string s;
    AppendRune(s, ToRune(c));
    Pad(s);
  }

  void FmtQc(uint64_t c) { Pad(QuoteRune(ToRune(c), f.plus)); }

  void FmtFloat(double v, int size, char verb, int p) {
    if (f.prec_present) p = prec;
    std::string num = FormatFloat(v, verb, p, size);
    // From here on num[0] is always a sign place, so the tests below can index from 1; an unwanted
    // '+' is dropped at the end.
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    // Infinities and NaN are padded with spaces even under the zero flag. NaN loses its added '+'
    // unless a sign or space was asked for, while +Inf keeps its sign.
    if (num[1] == 'I' || num[1] == 'N') {
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      PadNoZero(num);
      return;
    }
    // '#' keeps the point and, for g, the trailing zeros. digits counts the significant digits
    // still owed: 1.5 starts at 6, uses two and gains four zeros, giving 1.50000. The exponent is
    // set aside in tail so that they land before it.
    if (f.sharp && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = p == -1 ? 6 : p;
      std::string tail;
      bool has_point = false;
      bool saw_nonzero = false;
      for (size_t i = 1; i < num.size(); ++i) {
        const char c = num[i];
        if (c == '.') {
          has_point = true;
        } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail = num.substr(i);
          num.resize(i);
          break;
        } else {
          if (c != '0') saw_nonzero = true;
          if (saw_nonzero) --digits;
        }
      }
      if (!has_point) {
        // A lone 0 was not counted by the loop, which starts at the first nonzero digit, so it is
        // counted here and prints as 0.00000.
        if (num.size() == 2 && num[1] == '0') --digits;
        num.push_back('.');
      }
      if (digits > 0) num.append(static_cast<size_t>(digits), '0');
      num += tail;
    }
    if (f.plus || num[0] != '+') {
      // The sign has to precede the zero padding: -1.5 with %08.2f gives -0001.50. Without a sign
      // to show, Pad alone gives the right result.
      if (f.zero && !f.minus && f.wid_present && wid > static_cast<int64_t>(num.size())) {
        buf.push_back(num[0]);
        WritePadding(wid - static_cast<int64_t>(num.size()));
        buf.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  // ---- per type ----

  void BadVerb(char32_t verb) {
    erroring = true;
    buf += "%!";
    AppendRune(buf, verb);
    buf.push_back('(');
    if (arg->kind_ == Arg::Kind::kError && !*arg->err_) {
      buf += "<nil>";
    } else {
      buf += arg->type_;
      buf.push_back('=');
      // The value is printed with v under the directive's current flags, so a width still applies
      // inside the parentheses.
      PrintArg(*arg, 'v');
    }
    buf.push_back(')');
    erroring = false;
  }

  void PrintBool(bool v, char32_t verb) {
    if (verb == 't' || verb == 'v') FmtBoolean(v);
    else BadVerb(verb);
  }

  void PrintInteger(uint64_t v, bool is_signed, char32_t verb) {
    switch (verb) {
      case 'v':
        // Under %#v an unsigned number prints as hex with a prefix, so 255 gives 0xff, while a
        // signed one stays decimal.
        if (f.sharp_v && !is_signed) {
          const bool old = f.sharp;
          f.sharp = true;
          FmtInteger(v, 16, false, 'v', kLowerHex);
          f.sharp = old;
        } else {
          FmtInteger(v, 10, is_signed, verb, kLowerHex);
        }
        break;
      case 'd': FmtInteger(v, 10, is_signed, verb, kLowerHex); break;
      case 'b': FmtInteger(v, 2, is_signed, verb, kLowerHex); break;
      case 'o':
      case 'O': FmtInteger(v, 8, is_signed, verb, kLowerHex); break;
      case 'x': FmtInteger(v, 16, is_signed, verb, kLowerHex); break;
      case 'X': FmtInteger(v, 16, is_signed, verb, kUpperHex); break;
      case 'c': FmtC(v); break;
      case 'q': FmtQc(v); break;
      case 'U': FmtUnicode(v); break;
      default: BadVerb(verb);
    }
  }

  void PrintFloat(double v, int size, char32_t verb) {
    switch (verb) {
      // Precision -1 asks FormatFloat for the shortest digits that read back to the same value;
      // the f and e forms default to 6 decimals instead.
      case 'v': FmtFloat(v, size, 'g', -1); break;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X': FmtFloat(v, size, static_cast<char>(verb), -1); break;
      case 'f':
      case 'e':
      case 'E': FmtFloat(v, size, static_cast<char>(verb), 6); break;
      case 'F': FmtFloat(v, size, 'f', 6); break;
      default: BadVerb(verb);
    }
  }

  void PrintString(std::string_view v, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f.sharp_v) FmtQ(v);
        else FmtS(v);
        break;
      case 's': FmtS(v); break;
      case 'x': FmtSx(v, kLowerHex); break;
      case 'X': FmtSx(v, kUpperHex); break;
      case 'q': FmtQ(v); break;
      default: BadVerb(verb);
    }
  }

  // Matches the verbs PrintString accepts; PrintArg uses it to decide whether an error or a
  // duration is printed as text.
  static bool StringVerb(char32_t verb) {
    return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
  }

  void PrintArg(const Arg& a, char32_t verb) {
    arg = &a;
    // Handled before the kind switch because there is no error text to print; only T and v accept
    // it.
    if (a.kind_ == Arg::Kind::kError && !*a.err_) {  // no error: Go's nil
      if (verb == 'T' || verb == 'v') Pad("<nil>");
      else BadVerb(verb);
      return;
    }
    if (verb == 'T') {
      FmtS(a.type_);
      return;
    }
    switch (a.kind_) {
      case Arg::Kind::kBool: PrintBool(a.u_ != 0, verb); break;
      case Arg::Kind::kFloat: PrintFloat(a.f_, a.float32_ ? 32 : 64, verb); break;
      case Arg::Kind::kInt: PrintInteger(static_cast<uint64_t>(a.i_), true, verb); break;
      case Arg::Kind::kUint: PrintInteger(a.u_, false, verb); break;
      case Arg::Kind::kText: PrintString(a.s_, verb); break;
      case Arg::Kind::kError:
        if (erroring || StringVerb(verb)) PrintString(a.err_->Text(), erroring ? U'v' : verb);
        else BadVerb(verb);
        break;
      case Arg::Kind::kDuration:
        // Text verbs, x and X among them, work on the duration's text; other verbs, and v under
        // '#', work on the nanosecond count.
        if (!erroring && !f.sharp_v && StringVerb(verb)) PrintString(DurationString(a.i_), verb);
        else PrintInteger(static_cast<uint64_t>(a.i_), true, verb);
        break;
    }
  }

  // ---- the format string ----

  static void ParseNum(std::string_view s, size_t start, size_t end, int& num, bool& isnum, size_t& newi) {
    num = 0;
    isnum = false;
    if (start >= end) {
      newi = end;
      return;
    }
    // start is passed by value, so a caller may pass the same variable as start and newi, as
    // DoPrintf does.
    for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; ++newi) {
      if (TooLarge(num)) {
        num = 0;
        isnum = false;
        // An oversized number swallows the rest of the format, so a width like 99999999 ends in
        // %!(NOVERB).
        newi = end;
        return;
      }
      num = num * 10 + (s[newi] - '0');
      isnum = true;
    }
  }

  // Parses "[n]" at format[i:]; returns the 0-based index, the length used and whether it parsed.
  static void ParseArgNumber(std::string_view format, int& index, size_t& wid, bool& ok) {
    index = 0;
    // Without a closing bracket only the '[' is skipped, and parsing resumes right after it.
    wid = 1;
    ok = false;
    if (format.size() < 3) return;
    for (size_t i = 1; i < format.size(); ++i) {
      if (format[i] == ']') {
        int width;
        bool isnum;
        size_t newi;
        ParseNum(format, 1, i, width, isnum, newi);
        if (!isnum || newi != i) {
          wid = i + 1;
          return;
        }
        // Indexes are written from 1: "[3]" gives index 2 and length 3. "[0]" gives -1, which
        // ArgNumber rejects.
        index = width - 1;
        wid = i + 1;
        ok = true;
        return;
      }
    }
  }

  // Handles an explicit "[n]" at format[i]; updates arg_num and i; returns whether one was found.
  bool ArgNumber(size_t& arg_num, std::string_view format, size_t& i, size_t num_args) {
    if (format.size() <= i || format[i] != '[') return false;
    reordered = true;
    int index;
    size_t wid;
    bool ok;
    ParseArgNumber(format.substr(i), index, wid, ok);
    if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
      arg_num = static_cast<size_t>(index);
      i += wid;
      return true;
    }
    // The bracket is skipped even when it is unusable, so the verb after it is still found and
    // reported as BADINDEX.
    good_arg_num = false;
    i += wid;
    return ok;
  }

  static void IntFromArg(std::span<const Arg> a, size_t& arg_num, int& num, bool& is_int) {
    num = 0;
    is_int = false;
    if (arg_num >= a.size()) return;
    const Arg& x = a[arg_num];
    if (x.kind_ == Arg::Kind::kInt && !TooLarge(x.i_)) {
      num = static_cast<int>(x.i_);
      is_int = true;
    } else if (x.kind_ == Arg::Kind::kUint && x.u_ <= 1000000) {
      num = static_cast<int>(x.u_);
      is_int = true;
    }
    // A '*' uses up its argument even when that is not a usable integer, so the verb takes the
    // next one.
    ++arg_num;
  }

  void DoPrintf(std::string_view format, std::span<const Arg> a) {
    const size_t end = format.size();
    size_t arg_num = 0;
    bool after_index = false;
    reordered = false;
    for (size_t i = 0; i < end;) {
      good_arg_num = true;
      const size_t lasti = i;
      while (i < end && format[i] != '%') ++i;
      if (i > lasti) buf.append(format.substr(lasti, i - lasti));
      if (i >= end) break;
      ++i;  // skip %
      ClearFlags();
      // Flags may repeat and come in any order. A 0 here is a flag, because width digits are read
      // only after this loop ends.
      for (; i < end; ++i) {
        const char c = format[i];
        if (c == '#') f.sharp = true;
        else if (c == '0') f.zero = true;
        else if (c == '+') f.plus = true;
        else if (c == '-') f.minus = true;
        else if (c == ' ') f.space = true;
        else break;
      }
      after_index = ArgNumber(arg_num, format, i, a.size());
      if (i < end && format[i] == '*') {
        ++i;
        IntFromArg(a, arg_num, wid, f.wid_present);
        if (!f.wid_present) buf += "%!(BADWIDTH)";
        if (wid < 0) {
          // A negative width from '*' means left-align, which also rules out zero padding.
          wid = -wid;
          f.minus = true;
          f.zero = false;
        }
        after_index = false;
      } else {
        ParseNum(format, i, end, wid, f.wid_present, i);
        if (after_index && f.wid_present) good_arg_num = false;  // "%[3]2d"
      }
      if (i + 1 < end && format[i] == '.') {
        ++i;
        if (after_index) good_arg_num = false;  // "%[3].2d"
        after_index = ArgNumber(arg_num, format, i, a.size());
        if (i < end && format[i] == '*') {
          ++i;
          IntFromArg(a, arg_num, prec, f.prec_present);
          if (prec < 0) {
            prec = 0;
            f.prec_present = false;
          }
          if (!f.prec_present) buf += "%!(BADPREC)";
          after_index = false;
        } else {
          ParseNum(format, i, end, prec, f.prec_present, i);
          // A point without digits means precision 0, so %.f prints no decimals.
          if (!f.prec_present) {
            prec = 0;
            f.prec_present = true;
          }
        }
      }
      // An index may also stand right before the verb, as in %[2]d or %6.2[1]f; it is not looked
      // for again if one has just been read.
      if (!after_index) after_index = ArgNumber(arg_num, format, i, a.size());
      if (i >= end) {
        buf += "%!(NOVERB)";
        break;
      }
      char32_t verb = static_cast<unsigned char>(format[i]);
      size_t size = 1;
      if (verb >= 0x80) {
        const DecodedRune d = DecodeRune(format.substr(i));
        verb = d.rune;
        size = d.size;
      }
      i += size;
      // A literal percent uses no argument and ignores any flags or width before it.
      if (verb == '%') {
        buf.push_back('%');
      } else if (!good_arg_num) {
        buf += "%!";
        AppendRune(buf, verb);
        buf += "(BADINDEX)";
      } else if (arg_num >= a.size()) {
        buf += "%!";
        AppendRune(buf, verb);
        buf += "(MISSING)";
      } else {
        if (verb == 'w' || verb == 'v') {
          // Only the first error given to %w is recorded. The pointer refers to the caller's Error
          // and is valid only as long as that object.
          if (verb == 'w' && wrapped && !*wrapped && a[arg_num].kind_ == Arg::Kind::kError)
            *wrapped = a[arg_num].err_;
          verb = 'v';
          f.sharp_v = f.sharp;
          f.sharp = false;
          f.plus_v = f.plus;
          f.plus = false;
        }
        PrintArg(a[arg_num], verb);
        // Counting goes on from an explicit index, so %[2]d %d prints arguments two and three.
        ++arg_num;
      }
    }
    if (!reordered && arg_num < a.size()) {
      // Leftover arguments must not inherit the width or flags of the last directive.
      ClearFlags();
      buf += "%!(EXTRA ";
      for (size_t k = arg_num; k < a.size(); ++k) {
        if (k > arg_num) buf += ", ";
        const Arg& x = a[k];
        if (x.kind_ == Arg::Kind::kError && !*x.err_) {
          buf += "<nil>";
        } else {
          buf += x.type_;
          buf.push_back('=');
          PrintArg(x, 'v');
        }
      }
      buf.push_back(')');
    }
  }
};

// *wrapped must be null on entry, because a nonnull value is taken as an error already recorded.
std::string FormatWrapping(std::string_view format, std::span<const Arg> args, const Error** wrapped) {
  Printer p;
  p.wrapped = wrapped;
  p.DoPrintf(format, args);
  return std::move(p.buf);
}

}  // namespace detail

std::string Format(std::string_view format, std::span<const Arg> args) {
  return detail::FormatWrapping(format, args, nullptr);
}

std::string DurationString(int64_t nanos) {
  // Built right to left, as Go does.
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(nanos);
  const bool neg = nanos < 0;
  if (neg) u = ~u + 1;
  // Takes precision digits off the low end of u, skipping trailing zeros, and writes a point only
  // if some digit was printed. For 1500000 ns at precision 6 it writes ".5" and leaves u = 1,
  // giving 1.5ms.
  const auto frac = [&](int precision) {
    bool print = false;
    for (int i = 0; i < precision; ++i) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  const auto integer = [&](uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  };
  if (u < 1000000000) {
    buf[--w] = 's';
    if (u == 0) return "0s";
    int precision;
    if (u < 1000) {
      precision = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      precision = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer is filled from the end.
      buf[--w] = '\xB5';  // µ, U+00B5
      buf[--w] = '\xC2';
    } else {
      precision = 6;
      buf[--w] = 'm';
    }
    frac(precision);
    integer(u);
  } else {
    buf[--w] = 's';
    frac(9);
    integer(u % 60);
    u /= 60;
    // Larger units appear only when reached, but smaller ones are kept even at zero, so two hours
    // print as 2h0m0s. Hours are not split into days.
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string Join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace base
