#include "platform/steam_registry.hpp"
#include "support/large_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qelvane {
namespace {

// Shaped like a Steam for Linux registry file after a few years of use: HKLM first with its own
// "Steam" section, key names in mixed case, CR LF line ends, a comment, escapes in a path, an
// unquoted token and a platform condition.
const std::string kRegistry =
    "// written by Steam\r\n"
    "\"Registry\"\r\n{\r\n"
    "\t\"HKLM\"\r\n\t{\r\n\t\t\"Software\"\r\n\t\t{\r\n\t\t\t\"Valve\"\r\n\t\t\t{\r\n"
    "\t\t\t\t\"Steam\"\r\n\t\t\t\t{\r\n"
    "\t\t\t\t\t\"SteamPID\"\t\t\"0\"\r\n"
    "\t\t\t\t\t\"SteamPath\"\t\t\"/wrong/hive\"\r\n"
    "\t\t\t\t}\r\n\t\t\t}\r\n\t\t}\r\n\t}\r\n"
    "\t\"hkcu\"\r\n\t{\r\n\t\t\"software\"\r\n\t\t{\r\n\t\t\t\"valve\"\r\n\t\t\t{\r\n"
    "\t\t\t\t\"steam\"\r\n\t\t\t\t{\r\n"
    "\t\t\t\t\t\"RunningAppID\"\t\t\"0\"\r\n"
    "\t\t\t\t\t\"steamglobal\"\r\n\t\t\t\t\t{\r\n\t\t\t\t\t\t\"language\"\t\t\"english\"\r\n\t\t\t\t\t}\r\n"
    "\t\t\t\t\t\"SourceModInstallPath\"\t\t\"/home/u/.local/share/Steam/steamapps\\\\sourcemods\"\r\n"
    "\t\t\t\t\t\"AutoLoginUser\"\t\t\"say \\\"hi\\\"\"\r\n"
    "\t\t\t\t\t\"Motd\"\t\t\"two\\nlines\\tand\\qkept\"\r\n"
    "\t\t\t\t\t\"steampath\"\t\t\"/home/u/.local/share/Steam\"  // the real one\r\n"
    "\t\t\t\t\tRate 30000\r\n"
    "\t\t\t\t\t\"Conditional\"\t\t\"linux\"\t[$LINUX]\r\n"
    "\t\t\t\t\t\"apps\"\r\n\t\t\t\t\t{\r\n\t\t\t\t\t\t\"440\"\r\n\t\t\t\t\t\t{\r\n"
    "\t\t\t\t\t\t\t\"name\"\t\t\"Team Fortress 2\"\r\n\t\t\t\t\t\t}\r\n\t\t\t\t\t}\r\n"
    "\t\t\t\t\t\"ActiveProcess\"\r\n\t\t\t\t\t{\r\n"
    "\t\t\t\t\t\t\"pid\"\t\t\"0x00001a2b\"\r\n"
    "\t\t\t\t\t\t\"ActiveUser\"\t\t\"0x0000abcd\"\r\n"
    "\t\t\t\t\t}\r\n"
    "\t\t\t\t}\r\n\t\t\t}\r\n\t\t}\r\n\t}\r\n}";

TEST(SteamRegistry, LooksUpValuesOfARealisticFile) {
  auto file = parse_text_keyvalues(kRegistry);
  ASSERT_TRUE(file) << file.error();
  struct Case {
    const char* subkey;
    const char* value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // HKCU's value, not HKLM's, whatever the case of the names.
      {"Software\\Valve\\Steam", "SteamPath", "/home/u/.local/share/Steam"},
      {"SOFTWARE\\VALVE\\STEAM", "STEAMPATH", "/home/u/.local/share/Steam"},
      {"Software\\Valve\\Steam\\ActiveProcess", "ActiveUser", "0x0000abcd"},
      {"Software\\Valve\\Steam\\steamglobal", "language", "english"},
      {"Software\\Valve\\Steam\\Apps\\440", "name", "Team Fortress 2"},
      // Escapes: \\ and \" and \n \t decoded, any other backslash kept.
      {"Software\\Valve\\Steam", "SourceModInstallPath", "/home/u/.local/share/Steam/steamapps\\sourcemods"},
      {"Software\\Valve\\Steam", "AutoLoginUser", "say \"hi\""},
      {"Software\\Valve\\Steam", "Motd", "two\nlines\tand\\qkept"},
      {"Software\\Valve\\Steam", "Rate", "30000"},
      {"Software\\Valve\\Steam", "Conditional", "linux"},
      // A section is no value, and a value is no section.
      {"Software\\Valve\\Steam", "ActiveProcess", std::nullopt},
      {"Software\\Valve\\Steam\\RunningAppID", "x", std::nullopt},
      {"Software\\Valve\\Steam", "Missing", std::nullopt},
      {"Software\\Valve\\Stea", "SteamPath", std::nullopt},
      {"Software\\Valve\\Steam\\ActiveProcess", "ActiveUserX", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_text(*file, c.subkey, c.value), c.expected) << c.subkey << " / " << c.value;
    // The lookup over the text, which keeps no entries, finds the same.
    auto direct = find_registry_text(kRegistry, c.subkey, c.value);
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(*direct, c.expected) << c.subkey << " / " << c.value;
  }
}

TEST(SteamRegistry, RepeatedSectionsAreSearchedInOrder) {
  // The first "Steam" lacks the value; the second has it. The first of two values wins.
  auto file = parse_text_keyvalues(
      "Registry { HKCU { Software { Valve { Steam { language english } } } } }\n"
      "Registry { HKCU { Software { Valve { Steam { SteamPath /first SteamPath /second } } } } }\n");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(registry_text(*file, "Software\\Valve\\Steam", "SteamPath"), "/first");
  EXPECT_EQ(registry_text(*file, "Software\\Valve\\Steam", "language"), "english");
}

TEST(SteamRegistry, TheLookupOverTheTextFollowsTheSameOrder) {
  const std::string text =
      "Registry { HKCU { Software { Valve { Steam { language english } } } } }\n"
      "Registry { HKCU { Software { Other { Steam { SteamPath /other } } } } }\n"
      "Registry { HKCU { Software { Valve { Steam { x { SteamPath /nested } SteamPath /first SteamPath /second } } } } }\n";
  EXPECT_EQ(find_registry_text(text, "Software\\Valve\\Steam", "SteamPath"), "/first");
  EXPECT_EQ(find_registry_text(text, "Software\\Valve\\Steam", "language"), "english");
  EXPECT_EQ(find_registry_text(text, "Software\\Valve\\Steam\\x", "SteamPath"), "/nested");
  EXPECT_EQ(find_registry_text(text, "Software\\Valve", "SteamPath"), std::nullopt);
  // A value before a fault later in the file is not taken: the file as a whole is refused.
  auto cut = find_registry_text(text + "}", "Software\\Valve\\Steam", "SteamPath");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "unexpected \"}\" at line 4");
}

TEST(SteamRegistry, RefusesMalformedFiles) {
  std::string deep;
  for (int i = 0; i <= kMaxVdfDepth; ++i) deep += "k {";
  for (int i = 0; i <= kMaxVdfDepth; ++i) deep += "}";
  std::string deepest_allowed;
  for (int i = 0; i < kMaxVdfDepth; ++i) deepest_allowed += "k {";
  for (int i = 0; i < kMaxVdfDepth; ++i) deepest_allowed += "}";
  EXPECT_TRUE(parse_text_keyvalues(deepest_allowed));

  const std::pair<const char*, std::string> cases[] = {
      {"unterminated quote", "\"Registry\" { \"HKCU\" { \"a\" \"b } }"},
      {"missing closing brace (a cut-off file)", "\"Registry\" { \"HKCU\" { \"a\" \"b\" }"},
      {"extra closing brace", "\"Registry\" { } }"},
      {"key without a value at the end", "\"Registry\" { \"a\" \"b\" } \"dangling\""},
      {"key followed by a closing brace", "\"Registry\" { \"a\" }"},
      {"section without a key", "{ \"a\" \"b\" }"},
      {"nesting too deep", deep},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_text_keyvalues(text)) << name;
}

TEST(SteamRegistry, ErrorsNameTheLineWhereTheFaultIsFound) {
  const std::string big = testing::large_registry(1u << 20);
  const auto big_lines = static_cast<std::size_t>(std::count(big.begin(), big.end(), '\n'));
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\"\n\"b\"\n\"c\" \"unterminated", "unterminated quote from line 3"},
      {"// c\r\n\"a\"\r\n{\r\n\"x\" \"y\"\r\n", "missing \"}\" at line 5"},
      {"\"a\" { }\n\n}", "unexpected \"}\" at line 3"},
      {"\n\n{ \"a\" \"b\" }", "section without a key at line 3"},
      {"\"a\" {\n\"k\"\n}", "key \"k\" without a value at line 3"},
      // The count keeps going past many tokens: the fault after a large file names its last line.
      {big + "}", "unexpected \"}\" at line " + std::to_string(big_lines + 1)},
      {big + "\"cut", "unterminated quote from line " + std::to_string(big_lines + 1)},
  };
  for (const auto& [text, message] : cases) {
    auto file = parse_text_keyvalues(text);
    ASSERT_FALSE(file) << message;
    EXPECT_EQ(file.error(), message);
    auto direct = find_registry_text(text, "Software", "x");
    ASSERT_FALSE(direct) << message;
    EXPECT_EQ(direct.error(), message);
  }
}

TEST(SteamRegistry, ReadsAFileAtTheSizeCap) {
  const std::string text = testing::large_registry(4u << 20);
  auto file = parse_text_keyvalues(text);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(registry_text(*file, "Software\\Valve\\Steam", "SteamPath"), testing::kLargeRegistrySteamPath);
  EXPECT_EQ(registry_text(*file, "Software\\Valve\\Steam\\apps\\10", "name"), "Game number 10");
  EXPECT_EQ(find_registry_text(text, "Software\\Valve\\Steam", "SteamPath"), testing::kLargeRegistrySteamPath);
}

TEST(SteamRegistry, BlanksAndValuesOfEveryLengthAreReadWhole) {
  // The scans step over many bytes at once: runs that end before, at and after a step's edge.
  const std::string blanks = " \t\r\n\v\f";
  const std::string chars = "a\xc3\xa9Z/:-_.0";
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string run, value;
    for (std::size_t i = 0; i < n; ++i) run += blanks[i % blanks.size()];
    for (std::size_t i = 0; i < n; ++i) value += chars[i % chars.size()];
    const std::pair<std::string, std::vector<std::pair<std::string, std::string>>> cases[] = {
        {"k" + run + "\"" + value + "\"", {{"k", value}}},
        {run + "\"" + value + "\"" + run + "v" + run, {{value, "v"}}},
        // An escape at the end of a long value, and one at its start.
        {"\"k\" \"" + value + "\\\"\"", {{"k", value + "\""}}},
        {"\"k\" \"\\\\" + value + "\"", {{"k", "\\" + value}}},
        // Control bytes just outside the blanks, and bytes past 127, are token text.
        {"k " + run + "\x08x\x0e\xff" + run, {{"k", "\x08x\x0e\xff"}}},
    };
    for (const auto& [text, expected] : cases) {
      auto file = parse_text_keyvalues(text);
      ASSERT_TRUE(file) << n << ": " << file.error();
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& e : *file) got.emplace_back(e.key, e.value);
      EXPECT_EQ(got, expected) << "length " << n;
    }
  }
}

// A section off the looked-up path is skipped by a quick scan when it is plain; whatever it holds,
// the lookup gives what the whole file's entries give, faults and their lines included. Each body
// sits in such a section at every offset across the scan's 64-byte steps, with the processor's
// wide steps and without them.
TEST(SteamRegistry, SkippedSectionsReadAsTheWholeFileDoes) {
  std::string too_deep, deepest;  // the section sits at depth 3
  for (int i = 3; i < kMaxVdfDepth; ++i) deepest += "\"k\" { ";
  for (int i = 3; i < kMaxVdfDepth; ++i) deepest += "} ";
  too_deep = "\"k\" { " + deepest + "}";
  const std::string long_text(150, 'x');
  struct Case {
    const char* name;
    std::string body;
    const char* fault;  // part of the reason, or null where the body itself holds no fault
  };
  const Case cases[] = {
      {"plain entries", "\"a\" \"b\"\r\n\"c\" { \"d\" \"e\" }\r\n\"f\" { }", nullptr},
      {"strings across steps", "\"" + long_text + "\" { \"" + long_text + "\" \"{}}\r\n\" }", nullptr},
      {"adjacent and empty strings", "\"a\"\"b\" \"\" \"\" \"c\"{\"d\"\"\"}", nullptr},
      {"the deepest nesting allowed", deepest, nullptr},
      {"comment holding quotes and braces", "\"a\" \"b\" // \"c\" { }\r\n\"d\" \"e\"", nullptr},
      {"unquoted tokens and a condition", "a b \"c\" { d e } [$LINUX]\r\n\"f\" g", nullptr},
      {"escapes", "\"a\\\"}\" \"b\\\\\" \"c\\q\" \"d\"", nullptr},
      {"a value found only in the skipped section", "\"SteamPath\" \"/not/this\"", nullptr},
      {"key without a value", "\"a\" \"b\"\r\n\"c\"\r\n", "without a value"},
      {"section without a key", "\"a\" \"b\"\n{ }", "section without a key"},
      {"section as a key's condition", "\"a\" [$X] { }", nullptr},
      {"unterminated quote", "\"a\" \"b\n}}}}}", "unterminated quote"},
      {"missing brace at the end", "\"a\" { \"b\" \"c\"", "missing \"}\""},
      {"extra closing brace", "\"a\" \"b\" } }", nullptr},  // closes an outer section early
      {"nesting too deep", too_deep, "nesting too deep"},
      {"an escaped quote hiding a brace", "\"a\" \"\\\"\" } \"", nullptr},
      {"a control byte outside strings", std::string("\"a\" \"b\" \x01 \"c\""), nullptr},
  };
  for (bool wide : {true, false}) {
    detail::allow_wide_registry_scan(wide);
    for (const auto& c : cases) {
      for (std::size_t pad = 0; pad < 70; ++pad) {
        const std::string text = "\"Registry\"\r\n{\r\n\"HKCU\"\r\n{\r\n\"pad\" \"" + std::string(pad, '-') +
                                 "\"\r\n\"Other\"\r\n{\r\n" + c.body +
                                 "\r\n}\r\n\"Software\" { \"Valve\" { \"Steam\" { \"SteamPath\" \"/p\" } } }\r\n}\r\n}\r\n";
        const std::string where = std::string(c.name) + ", pad " + std::to_string(pad) + (wide ? ", wide" : "");
        auto file = parse_text_keyvalues(text);
        auto direct = find_registry_text(text, "Software\\Valve\\Steam", "SteamPath");
        ASSERT_EQ(direct.has_value(), file.has_value()) << where;
        if (!file) {
          EXPECT_EQ(direct.error(), file.error()) << where;
          if (c.fault) {
            EXPECT_NE(file.error().find(c.fault), std::string::npos) << where << ": " << file.error();
          }
        } else {
          EXPECT_EQ(c.fault, nullptr) << where;
          EXPECT_EQ(*direct, registry_text(*file, "Software\\Valve\\Steam", "SteamPath")) << where;
        }
      }
    }
  }
  detail::allow_wide_registry_scan(true);
}

TEST(SteamRegistry, AcceptsEmptyAndCommentOnlyFiles) {
  for (const char* text : {"", "  \r\n", "// nothing here\n", "//"}) {
    auto file = parse_text_keyvalues(text);
    ASSERT_TRUE(file) << text;
    EXPECT_TRUE(file->empty());
  }
}

TEST(SteamRegistry, ReadsDwordsInBothForms) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0x0000abcd", 0xabcdu},
      {"0X0000ABCD", 0xabcdu},
      {"0x00000000", 0u},
      {"0xffffffff", 0xffffffffu},
      {"0x0000000000000001", 1u},  // leading zeros are no overflow
      {"12345", 12345u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"0x100000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"0xg1", std::nullopt},
      {"12a", std::nullopt},
      {"abcd", std::nullopt},  // hex digits need the prefix
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_registry_dword(text), expected) << text;
}

}  // namespace
}  // namespace qelvane
