#include "core/json_util.hpp"

#include <gtest/gtest.h>

using namespace qelvane;

TEST(JsonForms, PrettyIsSortedTwoSpaceUtf8WithoutFinalLineEnd) {
  json value = json::parse(R"({"b": {"z": [], "a": {}}, "B": 1, "a": "Выход", "n": 1.5})");
  EXPECT_EQ(to_pretty(value),
            "{\n  \"B\": 1,\n  \"a\": \"Выход\",\n  \"b\": {\n    \"a\": {},\n    \"z\": []\n  },\n  \"n\": 1.5\n}");
  EXPECT_EQ(to_compact(value), R"({"B":1,"a":"Выход","b":{"a":{},"z":[]},"n":1.5})");
}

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
  EXPECT_EQ(to_compact(*one_float), "1.0");
}
