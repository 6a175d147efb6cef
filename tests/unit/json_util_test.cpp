/*
 * Checks the JSON helpers of core/json_util: the two writers, the two strict readers, and the
 * cutting of long quoted values. parse_json gives a value or a short error() text. parse_strict
 * gives only whether parsing worked and, if it did, the value. Both accept DuplicateKeys::refuse,
 * which rejects a key repeated inside one object. The nesting cases fix the depth limit at 128
 * levels. They also fix where the error is reported: the line and column of the first bracket past
 * the limit.
 */
#include "core/json_util.hpp"

#include <gtest/gtest.h>

using namespace qelvane;

// "B" sorts before "a", so keys are ordered by their bytes, not case-folded. Nested keys are
// sorted too, and empty containers stay {} and [] on one line.
TEST(JsonForms, PrettyIsSortedTwoSpaceUtf8WithoutFinalLineEnd) {
  json value = json::parse(R"({"b": {"z": [], "a": {}}, "B": 1, "a": "Выход", "n": 1.5})");
  EXPECT_EQ(to_pretty(value),
            "{\n  \"B\": 1,\n  \"a\": \"Выход\",\n  \"b\": {\n    \"a\": {},\n    \"z\": []\n  },\n  \"n\": 1.5\n}");
  EXPECT_EQ(to_compact(value), R"({"B":1,"a":"Выход","b":{"a":{},"z":[]},"n":1.5})");
}

// Whitespace around a single value is accepted. A BOM, text after the value, a second value, empty
// input, a trailing comma and a stray 0xFF byte are all refused.
TEST(JsonForms, StrictParsing) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {" {\"a\": 1} \n", true},
      {"[1,2]", true},
      {"\xEF\xBB\xBF{}", false},  // the plain reader skips a BOM silently
      {"{} x", false},
      {"{}{}", false},
      {"", false},
      {"{\"a\": 1,}", false},
      {"\"\xFF\"", false},  // ill-formed UTF-8 inside a string
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonForms, DuplicateKeysAreRefusedOnlyWhenAsked) {
  const char* text = R"({"a": 1, "inner": {"x": 1, "x": 2}})";
  ASSERT_TRUE(parse_strict(text));
  // Without refuse, the later of two equal keys wins, so inner.x reads 2.
  EXPECT_EQ((*parse_strict(text))["inner"]["x"], 2);
  EXPECT_FALSE(parse_strict(text, DuplicateKeys::refuse));
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_strict(R"([{"a": 1}, {"a": 2}])", DuplicateKeys::refuse));
}

TEST(JsonForms, IntegersAndFloatsStayApart) {
  auto one = parse_strict("1");
  auto one_float = parse_strict("1.0");
  ASSERT_TRUE(one && one_float);
  EXPECT_TRUE(one->is_number_integer());
  EXPECT_TRUE(one_float->is_number_float());
  // A float keeps its ".0" when written, so 1.0 does not come back as the integer 1.
  EXPECT_EQ(to_compact(*one_float), "1.0");
}

// Writes depth openers, then depth closers; nested(3) gives "[[[]]]". With the opener {"a": each
// level takes 5 characters.
std::string nested(int depth, const std::string& open = "[", const std::string& close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonForms, NestingPastTheLimitIsRefusedWithItsPlace) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // null when the text must parse
  } cases[] = {
      {"arrays at the limit", nested(128), nullptr},
      {"one array past it", nested(129), "recursion limit exceeded at line 1 column 129"},
      {"far past it", nested(5000), "recursion limit exceeded at line 1 column 129"},
      {"objects count as levels", nested(129, "{\"a\":", "}"), "recursion limit exceeded at line 1 column 641"},
      {"objects at the limit", nested(128, "{\"a\":", "}").replace(128 * 5 - 5, 5, "{"), nullptr},
      {"place on a later line", "\n\n  " + nested(129), "recursion limit exceeded at line 3 column 131"},
      {"brackets inside strings do not count", "[\"" + std::string(500, '[') + "\\\"[\"]", nullptr},
      {"escaped quote does not end the string", "[\"\\\"" + std::string(500, '{') + "\"]", nullptr},
      // Levels that close again before others open never add up.
      {"siblings", "[" + nested(100) + "," + nested(100) + "]", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error(), c.error) << c.what;
      EXPECT_FALSE(parse_strict(c.text)) << c.what;
    } else {
      EXPECT_TRUE(parsed) << c.what << ": " << parsed.error();
    }
  }
  // What the limit lets through can be copied, compared and written out.
  json deepest = *parse_json(nested(128));
  json copy = deepest;
  EXPECT_EQ(copy, deepest);
  EXPECT_EQ(to_compact(copy), nested(128));
}

// Each message must name its fault and stay under 300 bytes. For the 1 MiB string, only a short
// quoted fragment of what was read may appear.
TEST(JsonForms, ReaderErrorsAreShortAndNameTheFault) {
  struct Case {
    const char* what;
    std::string text;
    const char* contains;
  } cases[] = {
      // JSON.stringify writes a lone surrogate as this escape.
      {"lone surrogate", R"({"keepAwake": "\ud800"})", "surrogate"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "line 1 column 1"},
      {"a long string with a fault at its end", "\"" + std::string(1 << 20, 'x') + "\x01\"", "last read: '\"xxx"},
      {"trailing text", "{} x", "parse error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_NE(parsed.error().find(c.contains), std::string::npos) << c.what << ": " << parsed.error();
    EXPECT_LT(parsed.error().size(), 300u) << c.what;
  }
  // The duplicate-key message is exactly the key in quotes, with no position.
  EXPECT_EQ(parse_json(R"({"a": 1, "a": 2})", DuplicateKeys::refuse).error(), "duplicate key \"a\"");
}

// short_prefix keeps at most max bytes and adds "..." only when it cut something. It steps back to
// a UTF-8 boundary. Example: in "abc\xD0\x92xyz" the letter takes bytes 3-4, so max 4 keeps "abc"
// and max 5 keeps the whole letter. Six bytes hold only one four-byte emoji.
TEST(JsonForms, QuotedValuesAreCutToAShortPrefix) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"short", 64, "short"},
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(65, 'a'), 64, std::string(64, 'a') + "..."},
      // A two-byte letter across the cut is dropped whole, never split.
      {"abc\xD0\x92xyz", 4, "abc..."},
      {"abc\xD0\x92xyz", 5, "abc\xD0\x92..."},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, "\xF0\x9F\x98\x80..."},
  };
  for (const auto& c : cases) EXPECT_EQ(short_prefix(c.text, c.max), c.expected) << c.text;

  std::string huge(10 << 20, 'y');
  // describe_json puts the cut prefix, kQuotedPrefix bytes plus "...", inside the quotes. Short
  // strings are quoted whole.
  EXPECT_EQ(describe_json(json(huge)), "string \"" + std::string(kQuotedPrefix, 'y') + "...\"");
  EXPECT_EQ(describe_json(json("ok")), "string \"ok\"");
}
