/*
 * Checks the conversions between UTF-8, UTF-16 and code points, along with the lower-casing,
 * trimming and printability rules built on them, by comparing results with fixed tables. Malformed
 * input is never an error here: where text is decoded, whatever cannot be decoded turns into
 * U+FFFD, and the tables fix how many of those appear. The tests share no state and can run in any
 * order.
 */
#include "base/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// The size tells apart three results that share the rune U+FFFD: 0 means empty input, 1 an invalid
// byte, 3 a genuine U+FFFD. A caller that steps by size therefore moves past bad input one byte at
// a time.
TEST(UtfTest, DecodeRune) {
  const struct {
    std::string in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},          // a real U+FFFD is 3 bytes
      {"\x80", kRuneError, 1},              // stray continuation
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong '/'
      {"\xED\xA0\x80", kRuneError, 1},      // encoded surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xE4\xB8", kRuneError, 1},          // truncated
      {"\xF0\x9F\x98", kRuneError, 1},
      {"\xE4\x41\xAD", kRuneError, 1},      // bad continuation
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

// A broken sequence is not collapsed into one replacement. In F0 9F 98 '!', the lead byte fails
// with size 1, then 9F and 98 fail as stray continuations, giving three U+FFFD and the '!', so 4
// runes.
TEST(UtfTest, EachInvalidByteBecomesOneReplacement) {
  const struct {
    // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
    // 'b' is one.
    std::string in;
    std::u16string utf16;
    std::string valid;
    size_t runes;
  } cases[] = {
      {"a\xFF" "b", u"a\uFFFDb", "a\uFFFDb", 3},
      {"\xE4\xB8", u"\uFFFD\uFFFD", "\uFFFD\uFFFD", 2},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD", 3},
      {"\xC0\x80x", u"\uFFFD\uFFFDx", "\uFFFD\uFFFDx", 3},
      {"\xF0\x9F\x98!", u"\uFFFD\uFFFD\uFFFD!", "\uFFFD\uFFFD\uFFFD!", 4},
      {"ok \xE4\xB8\xAD", u"ok \u4E2D", "ok \u4E2D", 4},
  };
  for (const auto& c : cases) {
    const std::string name = testing::PrintToString(c.in);
    EXPECT_EQ(ToUTF16(c.in), c.utf16) << name;
    EXPECT_EQ(ToValidUTF8(c.in), c.valid) << name;
    EXPECT_EQ(RuneCount(c.in), c.runes) << name;
    // Input counts as valid exactly when repairing it changes nothing, which holds only for the
    // last row.
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.valid) << name;
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in))) << name;
  }
}

TEST(UtfTest, SurrogatePairsRoundTrip) {
  const std::string text = "a\u00E9\u4E2D\uFFFF\U00010000\U0001F600\U0010FFFF";
  const std::u16string units = ToUTF16(text);
  EXPECT_EQ(units, u"a\u00E9\u4E2D\uFFFF\U00010000\U0001F600\U0010FFFF");
  EXPECT_EQ(units.size(), 10u);  // three pairs
  // The first four characters take one unit each and U+10000 takes units 4 and 5, so U+1F600
  // starts at 6. Less 0x10000 it is 0xF600: the top ten bits, 0x3D, give D83D and the low ten,
  // 0x200, give DE00.
  EXPECT_EQ(units.substr(6, 2), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(FromUTF16(units), text);
}

// An unpaired high surrogate must not consume the unit after it, or D83D D83D DE00 would lose its
// valid pair.
TEST(UtfTest, LoneSurrogatesBecomeReplacements) {
  const struct {
    std::u16string in;
    std::string want;
  } cases[] = {
      {{u'a', 0xD83D}, "a\uFFFD"},                      // high at the end
      {{0xDE00, u'b'}, "\uFFFDb"},                      // low alone
      {{0xD83D, u'x', 0xDE00}, "\uFFFDx\uFFFD"},        // pair broken by a character
      {{0xDE00, 0xD83D}, "\uFFFD\uFFFD"},               // wrong order
      {{0xD83D, 0xD83D, 0xDE00}, "\uFFFD\U0001F600"},  // second high pairs with the low
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FromUTF16(c.in), c.want) << testing::PrintToString(c.want);
}

// The byte length may shrink: U+0130 goes from two bytes to one, U+1E9E from three to two. Invalid
// bytes come out as U+FFFD, unlike in TrimSpace, which keeps them.
TEST(UtfTest, ToLower) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Hello, WORLD 123", "hello, world 123"},
      {"\u00C0\u00C9\u00CE\u00D5\u00DC\u00DE", "\u00E0\u00E9\u00EE\u00F5\u00FC\u00FE"},  // Latin-1
      {"\u00D7\u00DF", "\u00D7\u00DF"},                                                  // × and ß stay
      {"\u0100\u011E\u0141\u0152\u0178\u017D", "\u0101\u011F\u0142\u0153\u00FF\u017E"},  // Latin Extended-A
      {"\u01C4\u01C5\u0187\u0228", "\u01C6\u01C6\u0188\u0229"},                          // Extended-B, titlecase
      {"\u1E9E\u1EA0", "\u00DF\u1EA1"},                                                  // Extended Additional
      {"\u0130", "i"},
      {"\u0391\u0392\u0393\u03A3\u0386", "\u03B1\u03B2\u03B3\u03C3\u03AC"},              // Greek
      {"\u041F\u0420\u0418\u0412\u0415\u0422 \u0401\u0404", "\u043F\u0440\u0438\u0432\u0435\u0442 \u0451\u0454"},
      {"\u0531\u10A0\u1C90", "\u0561\u2D00\u10D0"},                                      // Armenian, Georgian
      {"\uFF21\uFF22\uFF3A", "\uFF41\uFF42\uFF5A"},                                      // full-width
      {"\U00010400", "\U00010428"},                                                      // Deseret
      {"\u4E2D\u6587 \u3042", "\u4E2D\u6587 \u3042"},
      {"A\xFF" "B", "a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
  EXPECT_EQ(ToLower(U'\u0100'), U'\u0101');
  // Upper and lower case alternate in this range, so adding one to every member would wrongly turn
  // U+0101 into U+0102.
  EXPECT_EQ(ToLower(U'\u0101'), U'\u0101');  // lower-case half of an alternating run
}

// Only the ends are trimmed; spaces inside stay as they are.
TEST(UtfTest, TrimSpaceUsesGoSpaceSet) {
  const struct {
    std::string in, want;
  } cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\u00A0x\u3000", "x"},
      {"\u0085\u1680x\u2000\u200A\u2028\u2029\u202F\u205F", "x"},
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},  // zero-width space and BOM are not spaces
      {"\u180Ex", "\u180Ex"},
      {"   ", ""},
      {"", ""},
      {" x\xFF ", "x\xFF"},  // an invalid byte is kept and is not a space
      {"a \u00A0 b", "a \u00A0 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(UtfTest, IsPrint) {
  for (char32_t r : {U'a', U' ', U'~', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\uFFFD', U'\u0301'})
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  // U+0020 is the one space that counts as printable; the no-break space and line separator do
  // not. Surrogates and values above U+10FFFF must give false too.
  for (char32_t r : {U'\t', U'\x7F', U'\u0085', U'\u00A0', U'\u00AD', U'\u200B', U'\u2028', U'\uE000',
                     U'\U0010FFFF', char32_t{0xD800}, char32_t{0x110000}})
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
}

// A value that is no scalar still appends something, U+FFFD, rather than being dropped.
TEST(UtfTest, AppendRuneRefusesNonScalars) {
  std::string s;
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  AppendRune(s, U'\U0001F600');
  EXPECT_EQ(s, "\uFFFD\uFFFD\U0001F600");
}

}  // namespace
}  // namespace base
