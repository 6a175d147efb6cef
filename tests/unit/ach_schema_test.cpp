/*
 * Unit tests for the binary key-value parser and the statistics-schema readers built on it, from
 * raw parsing and child lookup through integer conversion to achievement extraction, language
 * choice and the unprotected map. Inputs are mostly built with KvWriter, so each case states its
 * tree as calls; raw byte strings appear only where a case needs a cut-short, invalid or hostile
 * sequence the writer cannot produce. Malformed inputs go through the raw parser and both readers,
 * which holds all three to one acceptance rule.
 */
#include "achievements/jobs.hpp"
#include "achievements/schema.hpp"
#include "support/binary_kv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qelvane;
using qelvane::testing::KvAchievement;
using qelvane::testing::KvWriter;
using qelvane::testing::kv_schema;

namespace {

// Starts at offset 0 and depth 0 and throws away the end position; the test that checks where
// parsing stopped calls parse_keyvalues itself.
std::optional<std::vector<KvNode>> parse(std::string_view bytes) {
  std::size_t pos = 0;
  return parse_keyvalues(bytes, pos, 0);
}

// n nested subtrees named "d", each closed, inside the top-level list.
std::string nested(int n) {
  // Each begin opens a subtree one level deeper, so n begins reach depth n; the n ends close them
  // and the last end closes the top-level list. nested(64) parses and nested(65) does not, which
  // puts the depth limit between them.
  KvWriter w;
  for (int i = 0; i < n; ++i) w.begin("d");
  for (int i = 0; i < n; ++i) w.end();
  w.end();
  return w.bytes();
}

// One app whose stats hold `stat` (written by the caller) and nothing else.
std::string app_with_stat(const std::function<void(KvWriter&)>& stat) {
  // The tree is app "7" > stats > "1" with gamename "G". The caller writes the stat's type fields,
  // then one bit named ACH is added. The four final ends close "1", stats, "7" and the top-level
  // list, so the schema holds one achievement exactly when the stat is taken as an achievements
  // stat.
  KvWriter w;
  w.begin("7").str("gamename", "G").begin("stats").begin("1");
  stat(w);
  w.begin("bits").begin("0").str("name", "ACH").end().end();
  w.end().end().end().end();
  return w.bytes();
}

// kv_to_int takes a node, so a bare value is wrapped under a fixed name to test it.
KvNode node_of(KvValue value) { return KvNode{.name = "n", .value = std::move(value)}; }

}  // namespace

// Every case runs through the raw parser and both readers: a reader must fail exactly when the
// bytes do not parse, whatever the tree holds.
TEST(KeyValues, WellFormedAndBrokenLists) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"empty file", "", false},
      {"the single end byte", "\x08", true},
      {"a node without the list's end byte", KvWriter().i32("a", 1).bytes(), false},
      {"type byte and nothing else", std::string("\x01", 1), false},
      {"name without its zero byte", std::string("\x01name"), false},
      {"string value without its zero byte", std::string("\x01n\0value", 8), false},
      {"string value at the very end", std::string("\x01n\0", 3), false},
      {"int32 cut short", std::string("\x02n\0\x01\x02\x03", 6), false},
      {"float cut short", std::string("\x03n\0\x01", 4), false},
      {"word32 (type 6) cut short", std::string("\x06n\0\x01\x02", 5), false},
      {"uint64 cut short", std::string("\x07n\0\x01\x02\x03\x04\x05\x06\x07", 10), false},
      {"type byte 5", std::string("\x05n\0\x08", 4), false},
      {"type byte 9", std::string("\x09n\0\x08", 4), false},
      {"type byte 255", std::string("\xffn\0\x08", 4), false},
      {"subtree without its end byte", KvWriter().begin("a").i32("b", 1).end().bytes(), false},
      {"every value kind", KvWriter().begin("t").end().str("s", "x").i32("i", -1).f32("f", 1.5f).u32("w", 7)
                               .u32_type6("w6", 8).u64("q", 9).end().bytes(), true},
      {"bytes after the top-level end are ignored", std::string("\x08garbage\x05", 9), true},
      {"nesting down to depth 64", nested(64), true},
      {"nesting at depth 65", nested(65), false},
  };
  // The appid 7 and language are irrelevant here; only success or failure is compared.
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.bytes).has_value(), c.ok) << c.what;
    EXPECT_EQ(read_stats_schema(c.bytes, 7, "en").has_value(), c.ok) << c.what;
    EXPECT_EQ(read_stats_summary(c.bytes, 7).has_value(), c.ok) << c.what;
  }
}

TEST(KeyValues, ValuesKeepTheirKindsOrderAndPosition) {
  // A subtree holding two strings named "x", then one value of each scalar kind, then the
  // top-level end; the four bytes "tail" that follow must be left unread.
  std::string bytes = KvWriter().begin("t").str("x", "1").str("x", "2").end().i32("i", -5).f32("f", -2.5f)
                          .u32("w", 4000000000u).u32_type6("w6", 6).u64("q", 0x123456789ull).end().bytes();
  bytes += "tail";
  std::size_t pos = 0;
  auto nodes = parse_keyvalues(bytes, pos, 0);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(pos, bytes.size() - 4);  // just past the end byte
  ASSERT_EQ(nodes->size(), 6u);
  const auto& t = (*nodes)[0].value;
  ASSERT_EQ(t.kind, KvValue::Kind::subtree);
  ASSERT_EQ(t.children.size(), 2u);  // duplicate names are kept, in file order
  EXPECT_EQ(t.children[0].value.text, "1");
  EXPECT_EQ(t.children[1].value.text, "2");
  EXPECT_EQ((*nodes)[1].value.int32, -5);
  EXPECT_EQ((*nodes)[2].value.float32, -2.5f);
  EXPECT_EQ((*nodes)[3].value.word32, 4000000000u);
  // The type-6 form is read into the same word32 kind as u32, so later code cannot tell the two
  // apart.
  EXPECT_EQ((*nodes)[4].value.kind, KvValue::Kind::word32);
  EXPECT_EQ((*nodes)[5].value.uint64, 0x123456789ull);
}

TEST(KeyValues, InvalidUtf8InNamesAndStringsBecomesReplacementCharacters) {
  // The name holds a lone 0xff between two ASCII letters; it becomes one replacement character and
  // the letters are kept.
  std::string bytes = KvWriter().str("a\xff" "b", "\xe2\x82" "x\xc3\xa9").end().bytes();
  auto nodes = parse(bytes);
  ASSERT_TRUE(nodes);
  EXPECT_EQ((*nodes)[0].name, "a\xEF\xBF\xBD" "b");
  // A cut-short sequence is one replacement; a whole one stays.
  EXPECT_EQ((*nodes)[0].value.text, "\xEF\xBF\xBD" "x\xc3\xa9");
}

// Each input byte is read at most once, and depth is counted on the way down, so a file of
// openings fails as soon as it passes the limit.
TEST(KeyValues, HostileNestingNeverRecursesPastTheLimit) {
  // A megabyte of subtree openings: fails at depth 65 instead of exhausting the stack.
  std::string bytes;
  // Each three bytes open a subtree named "a"; 500000 of them make 1.5 million bytes with no end
  // byte at all.
  for (int i = 0; i < 500000; ++i) bytes += std::string("\0a\0", 3);
  EXPECT_FALSE(parse(bytes));
}

// Matching folds case for ASCII letters only and returns the first match in file order. A miss
// returns an empty subtree, so lookups chain without checks and a missing value reads as 0.
TEST(KeyValues, FindChildComparesAsciiCaseOnlyAndChains) {
  auto nodes = parse(KvWriter().begin("root").str("Name", "first").str("NAME", "second").str("\xc3\x89t\xc3\xa9", "e")
                         .end().end().bytes());
  ASSERT_TRUE(nodes);
  const KvNode& root = (*nodes)[0];
  EXPECT_EQ(kv_find_child(root, "name").value.text, "first");
  EXPECT_EQ(kv_find_child(root, "nAmE").value.text, "first");
  EXPECT_EQ(kv_find_child(root, "\xc3\x89t\xc3\xa9").value.text, "e");
  EXPECT_EQ(kv_find_child(root, "\xc3\xa9t\xc3\xa9").value.kind, KvValue::Kind::subtree);  // not ASCII: no folding
  EXPECT_EQ(kv_find_child(root, "nam").value.kind, KvValue::Kind::subtree);                // length counts
  // The first lookup misses, and the second searches that empty node and misses again, rather than
  // failing.
  const KvNode& missing = kv_find_child(kv_find_child(root, "nope"), "deeper");
  EXPECT_EQ(missing.value.kind, KvValue::Kind::subtree);
  EXPECT_TRUE(missing.value.children.empty());
  EXPECT_EQ(kv_to_int(missing), 0);
  // A value that is not a subtree has no children.
  EXPECT_TRUE(kv_find_child(kv_find_child(root, "name"), "x").value.children.empty());
}

// kv_to_int maps every kind to int64 and gives 0 for anything it cannot read, so a failed reading
// and a real 0 look the same. Text takes an optional sign and surrounding ASCII or Unicode white
// space but no inner spaces, hex or decimal point. Floats truncate toward zero and clamp, NaN
// gives 0, and a uint64 keeps only its low 32 bits: 0xFFFFFFFF00000005 reads as 5.
TEST(KeyValues, IntegerReadings) {
  auto text = [](std::string s) {
    KvValue v;
    v.kind = KvValue::Kind::string;
    v.text = std::move(s);
    return v;
  };
  // These lambdas set the kind together with its matching field, as the parser does.
  auto i32 = [](std::int32_t x) { KvValue v; v.kind = KvValue::Kind::int32; v.int32 = x; return v; };
  auto f32 = [](float x) { KvValue v; v.kind = KvValue::Kind::float32; v.float32 = x; return v; };
  auto w32 = [](std::uint32_t x) { KvValue v; v.kind = KvValue::Kind::word32; v.word32 = x; return v; };
  auto u64 = [](std::uint64_t x) { KvValue v; v.kind = KvValue::Kind::uint64; v.uint64 = x; return v; };
  // Text at exactly these bounds is read; one past the top reads 0 rather than clamping, unlike
  // floats beyond the range.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* what;
    KvValue value;
    std::int64_t expected;
  } cases[] = {
      {"subtree", KvValue{}, 0},
      {"plain digits", text("42"), 42},
      {"plus sign", text("+7"), 7},
      {"minus sign", text("-7"), -7},
      {"white space around", text(" \t1\n "), 1},
      {"Unicode white space around", text("\xc2\xa0" "5\xe3\x80\x80"), 5},
      {"inner space", text("1 2"), 0},
      {"sign alone", text("-"), 0},
      {"empty", text(""), 0},
      {"hex", text("0x10"), 0},
      {"decimal point", text("1.5"), 0},
      {"largest", text("9223372036854775807"), kMax},
      {"smallest", text("-9223372036854775808"), kMin},
      {"out of range", text("9223372036854775808"), 0},
      {"int32", i32(-3), -3},
      {"float truncates toward zero", f32(-2.9f), -2},
      {"float NaN", f32(std::nanf("")), 0},
      {"float beyond the range", f32(1e30f), kMax},
      {"float below the range", f32(-1e30f), kMin},
      {"float infinity", f32(-std::numeric_limits<float>::infinity()), kMin},
      {"word32", w32(4294967295u), 4294967295},
      {"uint64 low half only", u64(0xFFFFFFFF00000005ull), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(kv_to_int(node_of(c.value)), c.expected) << c.what;
}

// Only these seven lower-case codes map to a name; every other code, including "PT", "pt-BR" and
// the empty code, falls back to english, so the match is exact and case-sensitive. "pt" maps to
// brazilian.
TEST(StatsSchema, LanguageTableAndFilePath) {
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {{"ru", "russian"}, {"de", "german"},   {"tr", "turkish"}, {"fr", "french"}, {"uk", "ukrainian"},
               {"es", "spanish"}, {"pt", "brazilian"}, {"en", "english"}, {"PT", "english"}, {"pt-BR", "english"},
               {"", "english"}};
  for (const auto& c : cases) EXPECT_EQ(steam_language(c.code), c.name) << c.code;
  // The path is the folder joined with appcache/stats/UserGameStatsSchema_<appid>.bin.
  EXPECT_EQ(schema_file_path("/s", 440), std::filesystem::path("/s/appcache/stats/UserGameStatsSchema_440.bin"));
}

// A known type name decides on its own, compared without case: ACHIEVEMENTS and GroupAchievements
// are taken, while INT and AverageRate are not, even next to type_int 4. An unknown or digit type
// text defers to type_int, and type_int outranks a numeric type, though with type_int 0 a numeric
// type 5 still counts.
TEST(StatsSchema, WhichStatsHoldAchievements) {
  struct Case {
    const char* what;
    std::function<void(KvWriter&)> stat;
    bool taken;
  } cases[] = {
      {"type ACHIEVEMENTS in capitals", [](KvWriter& w) { w.str("type", "ACHIEVEMENTS"); }, true},
      {"type GroupAchievements", [](KvWriter& w) { w.str("type", "GroupAchievements"); }, true},
      {"type int", [](KvWriter& w) { w.str("type", "INT").i32("type_int", 4); }, false},
      {"type averagerate", [](KvWriter& w) { w.str("type", "AverageRate"); }, false},
      {"unknown type text with type_int 4", [](KvWriter& w) { w.str("type", "bits").i32("type_int", 4); }, true},
      {"unknown type text without type_int", [](KvWriter& w) { w.str("type", "bits"); }, false},
      {"type text \"4\" without type_int", [](KvWriter& w) { w.str("type", "4"); }, false},
      // Steam's own files write the type as a digit text next to an Int32 "type_int".
      {"type text \"4\" with type_int Int32 4", [](KvWriter& w) { w.str("type", "4").i32("type_int", 4); }, true},
      {"type text \"1\" with type_int Int32 1", [](KvWriter& w) { w.str("type", "1").i32("type_int", 1); }, false},
      {"no type, type_int Int32 4", [](KvWriter& w) { w.i32("type_int", 4); }, true},
      {"no type, type_int 3", [](KvWriter& w) { w.i32("type_int", 3); }, false},
      {"type Int32 5, type_int 0", [](KvWriter& w) { w.i32("type", 5).i32("type_int", 0); }, true},
      {"empty type text, type_int text 5", [](KvWriter& w) { w.str("type", "").str("type_int", "5"); }, true},
      {"type_int wins over the type number", [](KvWriter& w) { w.i32("type", 4).i32("type_int", 1); }, false},
      {"nothing", [](KvWriter&) {}, false},
  };
  // The summary reader must count exactly what the schema reader lists, so the games list and the
  // achievement view agree.
  for (const auto& c : cases) {
    auto schema = read_stats_schema(app_with_stat(c.stat), 7, "en");
    ASSERT_TRUE(schema) << c.what;
    EXPECT_EQ(schema->achievements.size(), c.taken ? 1u : 0u) << c.what;
    EXPECT_EQ(schema->game, "G");
    // The games list's summary counts alike.
    auto summary = read_stats_summary(app_with_stat(c.stat), 7);
    ASSERT_TRUE(summary) << c.what;
    EXPECT_EQ(summary->count, schema->achievements.size()) << c.what;
    EXPECT_EQ(summary->game, "G");
  }
}

// Stat "0" has type int, so its bit NOT_ME must never appear. A name or description is looked up
// in the asked language, then for brazilian in portuguese, then english, then the id itself.
// Language keys match without case, and empty texts do not count. Bits with no name, an empty name
// or a numeric name are skipped, and the rest keep file order.
TEST(StatsSchema, AchievementFieldsAndLanguages) {
  KvWriter w;
  w.begin("440").str("gamename", "Team").begin("stats");
  w.begin("0").str("type", "int").begin("bits").begin("0").str("name", "NOT_ME").end().end().end();
  w.begin("1").str("type", "achievements").begin("bits");
  // Texts in several languages; gray icon empty falls back to the icon; hidden as " 1 ".
  w.begin("0").str("name", "BR").i32("permission", 2).begin("display")
      .begin("name").str("english", "Eng").str("portuguese", "Por").str("brazilian", "Bra").end()
      .begin("desc").str("english", "DescEng").str("portuguese", "DescPor").end()
      .str("icon", "on.jpg").str("icon_gray", "").str("hidden", " 1 ").end().end();
  // Portuguese and English only.
  w.begin("1").str("name", "PT").i32("permission", 4).begin("display")
      .begin("name").str("english", "Eng2").str("PORTUGUESE", "Por2").end().end().end();
  // Only English.
  w.begin("2").str("name", "EN").begin("display").begin("name").str("english", "Eng3").end().end().end();
  // A plain text name; an empty brazilian text does not win.
  w.begin("3").str("name", "PLAIN").begin("display").str("name", "Plain").begin("desc").str("brazilian", "")
      .str("english", "d").end().end().end();
  // No display at all; a numeric icon is no text.
  w.begin("4").str("name", "BARE").begin("display").i32("icon", 3).end().end();
  // Skipped bits: no name, an empty name, a numeric name.
  w.begin("5").begin("display").end().end();
  w.begin("6").str("name", "").end();
  w.begin("7").i32("name", 5).end();
  w.end().end();  // bits, stat
  w.end().end().end();  // stats, app, top level
  std::string bytes = w.bytes();

  // For each language, the expected (id, name) pairs in file order.
  struct Expect {
    const char* lang;
    std::vector<std::pair<std::string, std::string>> names;  // id -> name
  } langs[] = {
      {"pt", {{"BR", "Bra"}, {"PT", "Por2"}, {"EN", "Eng3"}, {"PLAIN", "Plain"}, {"BARE", "BARE"}}},
      {"es", {{"BR", "Eng"}, {"PT", "Eng2"}, {"EN", "Eng3"}, {"PLAIN", "Plain"}, {"BARE", "BARE"}}},
      {"en", {{"BR", "Eng"}, {"PT", "Eng2"}, {"EN", "Eng3"}, {"PLAIN", "Plain"}, {"BARE", "BARE"}}},
  };
  for (const auto& l : langs) {
    auto schema = read_stats_schema(bytes, 440, l.lang);
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->game, "Team");
    ASSERT_EQ(schema->achievements.size(), l.names.size()) << l.lang;
    for (std::size_t i = 0; i < l.names.size(); ++i) {
      EXPECT_EQ(schema->achievements[i].id, l.names[i].first) << l.lang;
      EXPECT_EQ(schema->achievements[i].name, l.names[i].second) << l.lang << " " << l.names[i].first;
    }
  }
  // Checks the other fields of two entries.
  auto pt = *read_stats_schema(bytes, 440, "pt");
  const auto& br = pt.achievements[0];
  EXPECT_EQ(br.desc, "DescPor");  // brazilian missing: portuguese before english
  EXPECT_EQ(br.icon, "on.jpg");
  // An empty gray icon falls back to the icon.
  EXPECT_EQ(br.icon_gray, "on.jpg");
  // A hidden text with spaces around the 1 still counts as hidden.
  EXPECT_TRUE(br.hidden);
  EXPECT_TRUE(br.is_protected);  // permission 2
  EXPECT_FALSE(pt.achievements[1].is_protected);  // permission 4
  EXPECT_EQ(pt.achievements[3].desc, "d");
  // A numeric icon gives no text, and there is nothing to fall back to.
  const auto& bare = pt.achievements[4];
  EXPECT_EQ(bare.desc, "");
  EXPECT_EQ(bare.icon, "");
  EXPECT_EQ(bare.icon_gray, "");
  EXPECT_FALSE(bare.hidden);
}

// Each of these parses but yields no achievements, and the reader still succeeds with an empty
// list. The game name is read only from a string gamename directly under the asked app's node:
// another app's schema, a numeric gamename and an app node that is a number all give "".
TEST(StatsSchema, WellFormedFilesWithoutAchievements) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* game;
  } cases[] = {
      {"the single end byte", "\x08", ""},
      {"another app's schema", kv_schema(10, "Other", {{.id = "A", .name = "a", .desc = ""}}), ""},
      {"no stats", KvWriter().begin("7").str("gamename", "G").end().end().bytes(), "G"},
      {"stats is a text", KvWriter().begin("7").str("stats", "x").i32("gamename", 1).end().end().bytes(), ""},
      {"app node is a number", KvWriter().i32("7", 1).end().bytes(), ""},
  };
  for (const auto& c : cases) {
    auto schema = read_stats_schema(c.bytes, 7, "en");
    ASSERT_TRUE(schema) << c.what;
    EXPECT_TRUE(schema->achievements.empty()) << c.what;
    EXPECT_EQ(schema->game, c.game) << c.what;
  }
  // A file that does not parse is an error, not an empty schema.
  EXPECT_FALSE(read_stats_schema("", 7, "en"));
  EXPECT_FALSE(read_stats_schema(nested(65), 7, "en"));
}

// unprotected_map maps each id to whether it is unprotected. With duplicate ids the last entry
// wins: first A is protected and the later A is not, giving true, and swapping the two flags gives
// false.
TEST(StatsSchema, UnprotectedMapKeepsTheLastOfDuplicateIds) {
  std::vector<SchemaAchievement> list{
      {.id = "A", .name = "", .desc = "", .icon = "", .icon_gray = "", .hidden = false, .is_protected = true},
      {.id = "B", .name = "", .desc = "", .icon = "", .icon_gray = "", .hidden = false, .is_protected = false},
      {.id = "A", .name = "", .desc = "", .icon = "", .icon_gray = "", .hidden = false, .is_protected = false},
  };
  EXPECT_EQ(unprotected_map(list), (std::map<std::string, bool>{{"A", true}, {"B", true}}));
  list[2].is_protected = true;
  list[0].is_protected = false;
  EXPECT_EQ(unprotected_map(list), (std::map<std::string, bool>{{"A", false}, {"B", true}}));
}
