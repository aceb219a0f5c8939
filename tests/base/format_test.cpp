/*
 * Pins the text that Format, Sprintf and Errorf produce, which follows Go's fmt in verbs, flags,
 * argument indexes and the %! notes. The tables go through RunCases, which compares Format's
 * result with the wanted text and names the format on a mismatch. A bad format or argument shows
 * up as a note inside the text, so such cases fit the same tables as good ones. Wrapped causes are
 * checked by direct calls, and the assertions at the end fix at compile time which types an Arg
 * accepts.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string format;
  std::vector<Arg> args;
  std::string want;
};

// Pass the table as a braced argument: temporaries in it, such as std::string("b"), then live
// until the call returns. In a table stored in a variable first, the Args would refer to destroyed
// values.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Format(c.format, c.args), c.want) << "format: " << c.format;
}

// Args refer to their values, so the values must outlive the table.
const std::string kX = "x";
const Error kBoom("boom");
// A default Error means no error; it tests false and prints as <nil>.
const Error kNoError;

TEST(FormatTest, IntegersWidthsAndFlags) {
  // The sign counts towards the width and stands before the zeros, so %05d of -42 is -0042. A
  // precision of 0 prints nothing for the value 0. The hex of the lowest int64 needs care, as its
  // magnitude does not fit an int64. A * takes the width from the argument before the value.
  RunCases({
      {"%d|%v", {42, -7}, "42|-7"},
      {"%5d|%-5d|%05d", {42, 42, 42}, "   42|42   |00042"},
      {"%05d|%+d|%+d|% d", {-42, 5, -5, 5}, "-0042|+5|-5| 5"},
      {"UTC%+d", {0}, "UTC+0"},
      {"%x %X %#x %x", {255, 255, 255, -255}, "ff FF 0xff -ff"},
      {"#%02X%02X%02X", {uint8_t{10}, uint8_t{255}, uint8_t{0}}, "#0AFF00"},
      {"%o %b %O", {8, 5, 8}, "10 101 0o10"},
      {"%.3d|%6.3d|%.0d|", {7, 7, 0}, "007|   007||"},
      {"%d %d", {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()},
       "-9223372036854775808 18446744073709551615"},
      {"%x", {std::numeric_limits<int64_t>::min()}, "-8000000000000000"},
      {"%v %d", {uint8_t{7}, int8_t{-5}}, "7 -5"},  // small integers are numbers, not characters
      {"%c%c|%U|%#U", {0x4E2D, U'文', 0x4E2D, 0x78}, "中文|U+4E2D|U+0078 'x'"},
      {"%c", {-1}, "\xEF\xBF\xBD"},
      {"%q %q", {120, U'\''}, "'x' '\\''"},
      {"%*d|%-*d|", {5, 42, 4, 7}, "   42|7   |"},
      {"%t %v", {true, false}, "true false"},
  });
}

TEST(FormatTest, Texts) {
  const std::filesystem::path path = "/tmp/a b.txt";
  RunCases({
      {"%s|%v", {"a", std::string("b")}, "a|b"},
      {"%5s|%-5s|", {"ab", "ab"}, "   ab|ab   |"},
      {"%4s|%.2s|", {"中文", "中文字"}, "  中文|中文|"},  // width and precision count characters
      {"%x|% x|%#x|%X", {"hi", "hi", "hi", "\xff"}, "6869|68 69|0x6869|FF"},
      {"%s", {path}, "/tmp/a b.txt"},
      {"%s", {std::string_view("abc").substr(1)}, "bc"},
      {"%s", {"%d%s%!"}, "%d%s%!"},  // an argument is never a format
      {"%%|100%%|%d%%", {50}, "%|100%|50%"},
      {"%T %T %T %T %T", {1, "s", 1.5, true, 3s}, "int string float64 bool time.Duration"},
  });
}

TEST(FormatTest, Quote) {
  RunCases({
      {"%q", {"a\"b\\c\n\t"}, R"("a\"b\\c\n\t")"},
      {"%q", {"中文 😀"}, "\"中文 😀\""},
      {"%q", {"\x01\x7f\a"}, R"("\x01\x7f\a")"},
      {"%q", {"a\xff" "b\xe4\xb8"}, R"("a\xffb\xe4\xb8")"},  // each invalid byte on its own
      {"%q", {"\u00a0\u200b\u2028\U000e0001"}, R"("\u00a0\u200b\u2028\U000e0001")"},
      {"%+q", {"中é"}, R"("\u4e2d\u00e9")"},
      {"%#q|%#q", {"ab", "a`b"}, "`ab`|\"a`b\""},
      {"%8q|", {"ab"}, "    \"ab\"|"},
  });
  EXPECT_EQ(Quote("tab\there"), R"("tab\there")");
  EXPECT_EQ(QuoteASCII("ü"), R"("\u00fc")");
}

TEST(FormatTest, Floats) {
  // 2.25, 2.5 and 3.5 are exact in binary, so they are true ties and go to the even digit: 2.2, 2
  // and 4.
  RunCases({
      {"%.1f|%.2f|%.0f|%.0f", {2.25, 3.14159, 2.5, 3.5}, "2.2|3.14|2|4"},
      {"%f|%F", {1.5, 1.5}, "1.500000|1.500000"},
      {"%8.3f|%-8.3f|%08.3f|%08.3f", {3.14159, 3.14159, 3.14159, -3.14159}, "   3.142|3.142   |0003.142|-003.142"},
      {"%+.1f|% .1f", {1.0, 1.0}, "+1.0| 1.0"},
      {"%e|%E|%.2e", {123456.0, 0.000123, 0.0}, "1.234560e+05|1.230000E-04|0.00e+00"},
      {"%.*f", {2, 3.14159}, "3.14"},
      {"%.20f", {0.1}, "0.10000000000000000555"},
  });
}

TEST(FormatTest, FloatDefaultFormIsShortestWithGoExponentRule) {
  // %v and %g use the fewest digits that read back exactly; e-notation when
  // the exponent is below -4 or at least 6 (Go's %v).
  const double inf = std::numeric_limits<double>::infinity();
  // 100000 has exponent 5 and stays plain, while 1e6 reaches 6 and switches. With a precision,
  // that takes the place of the 6: under %.3g, 100 stays and 1000 becomes 1e+03. A float must be
  // shortened as a float, since 0.1f widened to double would print 0.10000000149011612. Infinities
  // are padded with spaces even under the 0 flag.
  RunCases({
      {"%v|%v|%v|%v", {3.0, 0.1, 1.0 / 3, -0.0}, "3|0.1|0.3333333333333333|-0"},
      {"%v|%v|%v", {100000.0, 1e6, 123456789.0}, "100000|1e+06|1.23456789e+08"},
      {"%v|%v|%v", {0.0001, 0.00001, 1e21}, "0.0001|1e-05|1e+21"},
      {"%v|%v", {0.1f, 16777216.0f}, "0.1|1.6777216e+07"},
      {"%g|%G", {1e-7, 1e-7}, "1e-07|1E-07"},
      {"%.3g|%.3g|%.3g|%.3g|%.10g", {1234.5678, 0.0001234, 100.0, 1000.0, 1.0}, "1.23e+03|0.000123|100|1e+03|1"},
      {"%#g|%#.0f", {1.0, 1.0}, "1.00000|1."},
      {"%v|%v|%v|%5.1f|%05v", {inf, -inf, std::nan(""), inf, -inf}, "+Inf|-Inf|NaN| +Inf| -Inf"},
      {"%x|%b", {1.0, 1.0}, "0x1p+00|4503599627370496p-52"},
  });
}

TEST(FormatTest, DurationsPrintAsGo) {
  const struct {
    // Below one second the unit is the largest that fits; from one minute up, smaller units stay
    // even when zero, as in 2h0m0s. 3723500000000 is 3600 + 120 + 3.5 seconds, so 1h2m3.5s. The
    // lowest int64 cannot be negated in its own type, hence its own row.
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {100, "100ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1000000, "1ms"},
      {150000000, "150ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {30000000000, "30s"},
      {90000000000, "1m30s"},
      {3723500000000, "1h2m3.5s"},
      {7200000000000, "2h0m0s"},
      {-1500000000, "-1.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.ns), c.want) << c.ns;

  // %d gives the raw nanosecond count, and %f is a bad verb for a duration, even one built from a
  // double.
  RunCases({
      {"%v|%s|%v|%v", {90s, 150ms, 2h, std::chrono::duration<double>(1.5)}, "1m30s|150ms|2h0m0s|1.5s"},
      {"%d|%q|%6v|", {1s, 1s, 1s}, "1000000000|\"1s\"|    1s|"},
      {"%f", {1s}, "%!f(time.Duration=1000000000)"},
  });
  // Beyond the nanosecond range: saturated, not wrapped around.
  EXPECT_EQ(Sprintf("%v", std::chrono::hours::max()), "2562047h47m16.854775807s");
  // The negative end lies one nanosecond further from zero than the positive one.
  EXPECT_EQ(Sprintf("%v", -std::chrono::hours::max()), "-2562047h47m16.854775808s");
}

TEST(FormatTest, Errors) {
  // An Error formats as its text, so %x gives the hex of "boom". An empty Error is <nil> under %v
  // but a bad argument under %s, and still counts as EXTRA when unused.
  RunCases({
      {"%v|%s|%w|%q|%x", {kBoom, kBoom, kBoom, kBoom, kBoom}, "boom|boom|boom|\"boom\"|626f6f6d"},
      {"failed: %8v|", {kBoom}, "failed:     boom|"},
      {"%d", {kBoom}, "%!d(error=boom)"},
      {"%v|%s", {kNoError, kNoError}, "<nil>|%!s(<nil>)"},
      {"x", {kNoError}, "x%!(EXTRA <nil>)"},
  });
}

TEST(FormatTest, ErrorfKeepsTheWrappedCause) {
  const Error auth = Error::Sentinel("auth");
  const Error wrapped = Errorf("login %q: %w", "bob", auth);
  EXPECT_EQ(wrapped.Text(), "login \"bob\": auth");
  // Holds only through the link that %w makes; the %v case below prints the same cause and has no
  // link.
  EXPECT_TRUE(wrapped.Is(auth));
  EXPECT_EQ(wrapped.Unwrap().Text(), "auth");

  const Error plain = Errorf("code %d: %v", 7, auth);  // %v prints but does not wrap
  EXPECT_EQ(plain.Text(), "code 7: auth");
  EXPECT_FALSE(plain.Is(auth));

  // Wrapping an empty Error adds <nil> to the text but no cause.
  EXPECT_FALSE(Errorf("nothing: %w", kNoError).Unwrap());
  EXPECT_EQ(Errorf("nothing: %w", kNoError).Text(), "nothing: <nil>");
}

TEST(FormatTest, ArgumentIndexes) {
  // An index moves the position for what follows: after %[3]d a plain %d wants a fourth argument
  // and is MISSING, and after %[1]d it takes the second. In %[2]*[1]d the width 5 comes from
  // argument 2 and the value 12 from argument 1.
  RunCases({
      {"%[2]s %[1]s", {"a", "b"}, "b a"},
      {"%[1]s %[1]s %[1]q", {"a"}, "a a \"a\""},
      {"%[2]s %s", {"a", "b", "c"}, "b c"},  // after an index, counting goes on from it
      {"%[3]d %d %[1]d %d", {1, 2, 3}, "3 %!d(MISSING) 1 2"},
      {"%[2]*[1]d|", {12, 5}, "   12|"},
      {"%[1]d %[3]s", {1, "a"}, "1 %!s(BADINDEX)"},
      {"%[0]d|%[x]d|%[1d", {1}, "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {"%[2]s", {"a", "b"}, "b"},  // indexes used: unused arguments are not EXTRA
  });
}

TEST(FormatTest, BadArgumentsPrintGoNotes) {
  // The note names the verb, the argument's type and its value, and a width applies to the value
  // inside it. A width or precision that is not an integer is used up and noted, then the value
  // prints without it. In "abc%|" the | itself is taken as the verb.
  RunCases({
      {"%d", {kX}, "%!d(string=x)"},
      {"%s|%s|%s", {5, int64_t{7}, size_t{3}}, "%!s(int=5)|%!s(int64=7)|%!s(uint64=3)"},
      {"%d|%t|%d", {true, 1, 1.5}, "%!d(bool=true)|%!t(int=1)|%!d(float64=1.5)"},
      {"%z|%é", {1, 1}, "%!z(int=1)|%!é(int=1)"},
      {"%5z", {1}, "%!z(int=    1)"},
      {"%s", {}, "%!s(MISSING)"},
      {"%s %d", {"a"}, "a %!d(MISSING)"},
      {"%s", {"a", 1, "b"}, "a%!(EXTRA int=1, string=b)"},
      {"%d", {1, 2s}, "1%!(EXTRA time.Duration=2s)"},
      {"abc%|%-", {}, "abc%!|(MISSING)%!(NOVERB)"},
      {"%*d|%.*d", {"w", 1, "p", 2}, "%!(BADWIDTH)1|%!(BADPREC)2"},
      {"%", {}, "%!(NOVERB)"},
  });
}

TEST(FormatTest, VariadicAndListForms) {
  const std::string name = "Ann";
  EXPECT_EQ(Sprintf("%s is %d", name, 30), "Ann is 30");
  EXPECT_EQ(Sprintf("no args"), "no args");
  // With no arguments the format is still processed: %d is noted as missing and %% becomes a
  // single %.
  EXPECT_EQ(Sprintf("%d%%"), "%!d(MISSING)%");
  EXPECT_EQ(Format("%s-%s", {"a", "b"}), "a-b");
  const std::vector<Arg> list{1, "two"};
  EXPECT_EQ(Format("%d %s", list), "1 two");
}

// A character is ambiguous (text or number) and a pointer is not a bool.
static_assert(!std::is_constructible_v<Arg, char>);
static_assert(!std::is_constructible_v<Arg, wchar_t>);
// Pointers convert to bool implicitly, so without this an int* could print as true.
static_assert(!std::is_constructible_v<Arg, int*>);
static_assert(std::is_constructible_v<Arg, const char*>);
static_assert(std::is_constructible_v<Arg, char*>);

}  // namespace
}  // namespace base
