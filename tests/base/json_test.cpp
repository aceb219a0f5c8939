/*
 * Parses small documents and checks what the typed getters, the presence checks, the parser's
 * limits and the dumper make of them. The getter tests each take a fresh copy of one shared
 * document from Doc() and compare results by value and errors by full text and kind, so message
 * wording is part of what is tested. The parser tests feed raw text instead, and the dump tests
 * start from text or from values built in place. No state passes from one test to another.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Holds one key for each situation the getters meet. The integers sit on the edges: "big" and
// "min" are the int64 limits, "over" is one above and still fits an unsigned 64-bit number, while
// "below" is one under and fits no integer type, so it is stored as a double.
const char kDoc[] = R"({
  "s": "text", "i": 42, "big": 9223372036854775807, "min": -9223372036854775808,
  "over": 9223372036854775808, "f": 1.5, "whole": 3.0, "exp": 1e3, "huge": 1e19,
  "below": -9223372036854775809, "b": true, "n": null,
  "list": ["a", "b"], "ints": [1, -2, 3], "empty": [], "mixed": ["a", 1], "obj": {}
})";

// A parse failure is recorded here without stopping the test; the caller then gets a null value
// and its lookups fail in turn.
json Doc() {
  auto r = Parse(kDoc);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.value_or(json());
}

TEST(JsonTest, Int64IsExact) {
  const json doc = Doc();
  const struct {
    const char* key;
    int64_t want;
  } good[] = {
      {"i", 42},
      {"big", std::numeric_limits<int64_t>::max()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"whole", 3},
      {"exp", 1000},
  };
  // "whole" and "exp" are stored as doubles, yet pass because they have no fraction: 3.0 gives 3
  // and 1e3 gives 1000.
  for (const auto& c : good) {
    auto r = GetInt64(doc, c.key);
    ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.key;
  }
  // The text shows the stored value, not the source digits. "below" has rounded to
  // -9.223372036854776e+18, which as a double equals the int64 minimum, so it must be refused even
  // though a plain cast would seem to fit.
  const struct {
    const char* key;
    std::string text;
  } bad[] = {
      {"over", R"(json: "over": 9223372036854775808 is out of the int64 range)"},
      {"f", R"(json: "f": 1.5 is not an integer)"},
      {"huge", R"(json: "huge": 1e+19 is not an exact int64)"},
      {"below", R"(json: "below": -9.223372036854776e+18 is not an exact int64)"},
      {"s", R"(json: "s": want integer, got string)"},
      {"b", R"(json: "b": want integer, got boolean)"},
      {"n", R"(json: "n": want integer, got null)"},
      {"list", R"(json: "list": want integer, got array)"},
  };
  for (const auto& c : bad) {
    auto r = GetInt64(doc, c.key);
    // The streamed *r is evaluated only when the assertion fails, which is just when r holds a
    // value.
    ASSERT_FALSE(r.ok()) << c.key << " gave " << *r;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(r.error().Is(kJsonType)) << c.key;
  }
}

TEST(JsonTest, WrongTypesAreErrorsNamingTheKey) {
  const json doc = Doc();
  // Each fallback differs from the wanted value, so an error cannot pass as a success.
  EXPECT_EQ(GetString(doc, "s").value_or(""), "text");
  EXPECT_EQ(GetBool(doc, "b").value_or(false), true);
  EXPECT_EQ(GetDouble(doc, "f").value_or(0), 1.5);
  EXPECT_EQ(GetDouble(doc, "i").value_or(0), 42.0);
  EXPECT_EQ(GetStringList(doc, "list").value_or({}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetInt64List(doc, "ints").value_or({}), (std::vector<int64_t>{1, -2, 3}));

  // The path in a message grows from the key to the index: "mixed" passes element 0 and fails at
  // "mixed"[1]. As has no key to name, so its messages start with the index or with the type.
  const struct {
    Error err;
    std::string text;
  } cases[] = {
      {GetString(doc, "i").error(), R"(json: "i": want string, got number)"},
      {GetString(doc, "n").error(), R"(json: "n": want string, got null)"},
      {GetBool(doc, "i").error(), R"(json: "i": want boolean, got number)"},
      {GetDouble(doc, "s").error(), R"(json: "s": want number, got string)"},
      {GetStringList(doc, "s").error(), R"(json: "s": want array, got string)"},
      {GetStringList(doc, "mixed").error(), R"(json: "mixed"[1]: want string, got number)"},
      {GetInt64List(doc, "list").error(), R"(json: "list"[0]: want integer, got string)"},
      {GetString(doc, "obj").error(), R"(json: "obj": want string, got object)"},
      {GetString(json::array(), "s").error(), "json: want object, got array"},
      {As<std::string>(json(1)).error(), "json: want string, got number"},
      {As<std::vector<int64_t>>(json::parse("[1, 2.5]")).error(), "json: [1]: 2.5 is not an integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_TRUE(c.err.Is(kJsonType)) << c.text;
  }

  // A missing key has its own error kind, which lets callers tell it from a value of the wrong
  // type.
  const Error missing = GetString(doc, "nope").error();
  EXPECT_EQ(missing.Text(), R"(json: "nope" is missing)");
  EXPECT_TRUE(missing.Is(kJsonMissing));
  EXPECT_FALSE(missing.Is(kJsonType));
}

TEST(JsonTest, AbsentNullAndEmptyListDiffer) {
  const json doc = Doc();
  EXPECT_EQ(PresenceOf(doc, "nope"), Presence::Absent);
  EXPECT_EQ(PresenceOf(doc, "n"), Presence::Null);
  EXPECT_EQ(PresenceOf(doc, "empty"), Presence::Value);
  // Asking a non-object for a key counts as absent, not as an error.
  EXPECT_EQ(PresenceOf(json::array(), "n"), Presence::Absent);

  using List = std::vector<std::string>;
  // GetOptional answers in two layers: the outer result says whether reading worked, the inner
  // optional whether there was a value. Absent and null both give an empty optional, while []
  // gives a list with no elements.
  const auto absent = GetOptional<List>(doc, "nope");
  const auto null = GetOptional<List>(doc, "n");
  const auto empty = GetOptional<List>(doc, "empty");
  const auto full = GetOptional<List>(doc, "list");
  ASSERT_TRUE(absent.ok() && null.ok() && empty.ok() && full.ok());
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(null->has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(**full, (List{"a", "b"}));

  const auto wrong = GetOptional<List>(doc, "s");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), R"(json: "s": want array, got string)");
  // A value that is present but wrong stays an error; 1.5 does not turn into an empty optional.
  EXPECT_FALSE(GetOptional<int64_t>(doc, "f").ok());
  EXPECT_EQ(GetOptional<int64_t>(doc, "i").value_or(std::nullopt), 42);

  // Get refuses both absent and null.
  EXPECT_TRUE(Get<List>(doc, "nope").error().Is(kJsonMissing));
  EXPECT_TRUE(Get<List>(doc, "n").error().Is(kJsonType));
}

TEST(JsonTest, ParseNeverThrows) {
  // Besides broken syntax, the inputs cover a byte that is not UTF-8, a leading zero, a lone
  // surrogate escape and a number too large for a double.
  for (const std::string text : {"", " ", "{", "[1,]", "{\"a\":1} x", "nul", "{\"a\" 1}", "\"\xFF\"", "01",
                                 "\"\\ud800\"", "[1e999999]"}) {
    auto r = Parse(text);
    ASSERT_FALSE(r.ok()) << testing::PrintToString(text);
    EXPECT_TRUE(r.error().Is(kJsonSyntax));
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().Text().rfind("json: ", 0), 0u) << r.error().Text();
  }
  // A cut-off file's text is not repeated in the error (it may hold a secret).
  auto cut = Parse(R"({"token":"s3cret-value)");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Text().find("s3cret"), std::string::npos) << cut.error().Text();
  EXPECT_NE(cut.error().Text().find("line 1"), std::string::npos) << cut.error().Text();
  // Whitespace around the document is accepted, unlike the trailing x in the list above.
  EXPECT_EQ(Parse(" {\"a\": [1]} \n").value_or(json())["a"][0], 1);
}

// Builds depth levels around inner, arrays at even levels and objects at odd ones, and closes them
// in reverse: Nested(3) is [{"k":[1]}].
std::string Nested(int depth, const std::string& inner = "1") {
  std::string s;
  for (int i = 0; i < depth; i++) s += i % 2 ? "{\"k\":" : "[";
  s += inner;
  for (int i = depth - 1; i >= 0; i--) s += i % 2 ? "}" : "]";
  return s;
}

// The siblings case has one outer array around 100 values of kJsonMaxDepth - 1 levels, so it
// reaches the limit exactly; a count that did not drop at closing brackets would refuse it. In the
// escaped-quote case the first quote inside is text, and the last one ends the string because the
// backslash before it is itself escaped.
TEST(JsonTest, ParseRefusesDeepNesting) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the limit", Nested(kJsonMaxDepth), true},
      {"one deeper", Nested(kJsonMaxDepth + 1), false},
      {"20000 deep", Nested(20000), false},
      {"unclosed", std::string(20000, '['), false},
      // Brackets in strings, escaped quotes included, are text.
      {"brackets in a string", Nested(kJsonMaxDepth, "\"" + std::string(500, '[') + "\""), true},
      {"escaped quote", Nested(kJsonMaxDepth, "\"\\\"[[[{{{\\\\\""), true},
      {"siblings do not add up", "[" + std::string(200, ' ') + [] {
         std::string s;
         for (int i = 0; i < 100; i++) s += (i ? "," : "") + Nested(kJsonMaxDepth - 1);
         return s;
       }() + "]", true},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    auto o = Parse<ordered_json>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r ? "" : r.error().Text());
    EXPECT_EQ(o.ok(), c.ok) << c.name;
    // Also skips when a parse wrongly succeeded, since there is then no error to read.
    if (c.ok || r.ok()) continue;
    EXPECT_TRUE(r.error().Is(kJsonSyntax)) << c.name;
    // The unclosed input must get this message too, so depth is reported ahead of the missing
    // brackets.
    EXPECT_EQ(r.error().Text().rfind("json: nested deeper than 64 levels at byte ", 0), 0u) << r.error().Text();
  }
}

TEST(JsonTest, DumpKeepsOrderOfOrderedJson) {
  const std::string text = R"({"b":1,"a":{"z":null,"y":[true,"x"]}})";
  auto ordered = Parse<ordered_json>(text);
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(Dump(*ordered), text);
  EXPECT_EQ(Dump(*ordered, 2), "{\n  \"b\": 1,\n  \"a\": {\n    \"z\": null,\n    \"y\": [\n      true,\n"
                               "      \"x\"\n    ]\n  }\n}");
  EXPECT_EQ(GetInt64(*ordered, "b").value_or(0), 1);
  EXPECT_EQ(PresenceOf((*ordered)["a"], "z"), Presence::Null);

  auto sorted = Parse(text);
  ASSERT_TRUE(sorted.ok());
  // Plain json keeps its keys sorted, so the same text comes back with "a" before "b".
  EXPECT_EQ(Dump(*sorted), R"({"a":{"y":[true,"x"],"z":null},"b":1})");
}

TEST(JsonTest, DumpWritesUtf8AndReplacesInvalidBytes) {
  EXPECT_EQ(Dump(json("\u4E2D\u6587\n")), "\"\u4E2D\u6587\\n\"");
  // The literal is split because \xFF followed directly by b would be read as one longer hex
  // escape.
  EXPECT_EQ(Dump(json(std::string("a\xFF" "b"))), "\"a\uFFFDb\"");
  EXPECT_EQ(Dump(ordered_json{{"k", std::string("\xC0")}}), "{\"k\":\"\uFFFD\"}");
}

}  // namespace
}  // namespace base
