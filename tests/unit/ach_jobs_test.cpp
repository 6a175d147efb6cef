/*
 * Drives the achievement jobs directly against a temporary Steam folder, with the program named by
 * ACH_STUB_CHILD as the achievements child. The Jobs fixture writes binary KeyValues schema files
 * into appcache/stats through kv_schema, and steers the child through environment variables:
 * child_prints chooses the JSON line it prints and ACH_STUB_RECORD makes it record its arguments
 * and input. The helpers the jobs use (unicode_lower, compare_game_names, achievement_to_json) are
 * also checked on their own. The last test sends the same three commands through dispatch_command
 * and an App built on the fixture's wiring.
 */
#include "achievements/jobs.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "core/memory_shell.hpp"
#include "support/binary_kv.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <iterator>

using namespace qelvane;
using namespace std::chrono_literals;
using qelvane::testing::KvAchievement;
using qelvane::testing::KvWriter;
using qelvane::testing::kv_schema;

namespace {

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvane-steam-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    steam = tmpl;
    stats = steam / "appcache" / "stats";
    std::filesystem::create_directories(stats);
    // Environment variables belong to the whole process and outlive a test, so they are cleared to
    // keep one test's child settings from reaching the next.
    for (const char* name : {"ACH_STUB_RECORD", "ACH_STUB_OUT", "ACH_STUB_EXIT", "ACH_STUB_SLEEP_MS"}) ::unsetenv(name);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(steam, ec);
  }

  // Binary mode and truncation, so a later write fully replaces a schema, as LoadFailures relies
  // on.
  void write(const std::string& name, const std::string& bytes) { std::ofstream(stats / name, std::ios::binary) << bytes; }
  // The achievement ids run A0, A1, …; a count of 0 writes a schema that has no achievements.
  void game(std::uint32_t appid, const std::string& name, std::size_t count = 1) {
    std::vector<KvAchievement> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back({.id = "A" + std::to_string(i), .name = "n", .desc = ""});
    write("UserGameStatsSchema_" + std::to_string(appid) + ".bin", kv_schema(appid, name, list));
  }
  // The stand-in child prints this line.
  void child_prints(const json& line) {
    // The child prints the content of the file named by ACH_STUB_OUT, so the line is written as
    // one compact JSON line.
    std::ofstream(steam / "line") << to_compact(line) << "\n";
    ::setenv("ACH_STUB_OUT", (steam / "line").c_str(), 1);
  }

  std::filesystem::path steam, stats;
  // steam_folder captures this and reads steam at each call, so it sees the path SetUp sets later;
  // tests replace it to simulate a missing or wrong Steam folder.
  AchievementsWiring wiring{.program = ACH_STUB_CHILD,
                            .timings = {.deadline = 20s, .poll = 100ms},
                            .steam_folder = [this] { return std::optional<std::string>(steam.string()); }};
};

std::vector<std::uint32_t> appids(const json& games) {
  std::vector<std::uint32_t> out;
  for (const auto& g : games) out.push_back(g["appid"].get<std::uint32_t>());
  return out;
}

// A schema with texts in several languages for the load and apply answers.
std::string three_achievements(std::uint32_t appid) {
  // WIN has Portuguese and Brazilian names and takes kv_schema's default icons. LOSE is hidden,
  // with permission 1, which the answer reports as protected, and an empty gray icon that falls
  // back to l.jpg. TIE has no name, so it is shown by its id.
  return kv_schema(appid, "Portal",
                   {{.id = "WIN", .name = "Win", .desc = "Won", .names = {{"portuguese", "Vitória"}, {"brazilian", "Vitória BR"}}},
                    {.id = "LOSE", .name = "Lose", .desc = "", .names = {{"portuguese", "Perda"}}, .icon = "l.jpg",
                     .icon_gray = "", .hidden = true, .permission = 1},
                    {.id = "TIE", .name = "", .desc = "", .names = {}, .icon = "", .icon_gray = ""}});
}

}  // namespace

TEST_F(Jobs, GamesFollowTheFileNameRules) {
  game(440, "a440");
  // A leading plus sign is accepted, and so are leading zeros (line below, app 5).
  write("UserGameStatsSchema_+730.bin", kv_schema(730, "b730", {{.id = "X", .name = "", .desc = ""}}));
  write("UserGameStatsSchema_0000000005.bin", kv_schema(5, "c5", {{.id = "X", .name = "", .desc = ""}}));
  // 4294967295 is the largest 32-bit app id and is still accepted.
  game(4294967295u, "d-max");
  // The prefix and the .bin ending must match exactly in case, so this file and the .BIN one are
  // skipped.
  write("usergamestatsschema_10.bin", kv_schema(10, "lower", {{.id = "X", .name = "", .desc = ""}}));
  write("UserGameStatsSchema_11.BIN", kv_schema(11, "upper suffix", {{.id = "X", .name = "", .desc = ""}}));
  // No digits, "+" alone, a minus sign, and values past 32 bits are all rejected.
  write("UserGameStatsSchema_.bin", kv_schema(0, "empty", {{.id = "X", .name = "", .desc = ""}}));
  write("UserGameStatsSchema_+.bin", kv_schema(0, "plus", {{.id = "X", .name = "", .desc = ""}}));
  write("UserGameStatsSchema_-12.bin", kv_schema(12, "minus", {{.id = "X", .name = "", .desc = ""}}));
  write("UserGameStatsSchema_99999999999.bin", kv_schema(1, "huge", {{.id = "X", .name = "", .desc = ""}}));
  // 4294967296 is one more than the largest 32-bit value.
  write("UserGameStatsSchema_4294967296.bin", kv_schema(0, "over", {{.id = "X", .name = "", .desc = ""}}));
  write("UserGameStatsSchema_1 3.bin", kv_schema(13, "space", {{.id = "X", .name = "", .desc = ""}}));
  write("UserGameStatsSchema_14.bin.tmp", kv_schema(14, "tmp", {{.id = "X", .name = "", .desc = ""}}));
  // From here on the names are valid but the files are not: no achievements, malformed bytes, an
  // app id inside that differs from the file name, a directory, and a FIFO.
  game(15, "no achievements", 0);
  write("UserGameStatsSchema_16.bin", "\x00" "16\x00" "\x01gamename");  // malformed
  write("UserGameStatsSchema_17.bin", kv_schema(18, "wrong app", {{.id = "X", .name = "", .desc = ""}}));
  std::filesystem::create_directory(stats / "UserGameStatsSchema_19.bin");
  // Opening a FIFO for reading blocks until a writer appears, so the test would hang if the
  // listing opened it.
  ASSERT_EQ(::mkfifo((stats / "UserGameStatsSchema_20.bin").c_str(), 0600), 0);  // never opened for reading
  game(21, "e21", 3);

  auto games = list_schema_games_task(wiring, "en");
  ASSERT_TRUE(games) << games.error();
  // The game names a440 … e21 are chosen so that name order equals this expected order.
  EXPECT_EQ(appids(*games), (std::vector<std::uint32_t>{440, 730, 5, 4294967295u, 21}));
  EXPECT_EQ(games->back(), json({{"appid", 21}, {"count", 3}, {"name", "e21"}}));
}

TEST_F(Jobs, GamesSortByLoweredNamesKeepingTheListingOrderOfEqualOnes) {
  game(1, "beta");
  game(2, "Alpha");
  game(3, "alpha");
  game(4, "\xc3\x84rger");  // Ärger
  game(5, "zeta");
  game(6, "");
  game(7, "\xc3\x89mile");  // Émile
  game(8, "ZEBRA");
  // "Alpha" and "alpha" lower to the same text: they come in the order the listing gives them.
  std::vector<std::uint32_t> alphas;
  for (const auto& entry : std::filesystem::directory_iterator(stats)) {
    auto name = entry.path().filename().string();
    if (name == "UserGameStatsSchema_2.bin") alphas.push_back(2);
    if (name == "UserGameStatsSchema_3.bin") alphas.push_back(3);
  }
  ASSERT_EQ(alphas.size(), 2u);
  auto games = list_schema_games_task(wiring, "de");
  ASSERT_TRUE(games) << games.error();
  // The empty name sorts first. Lowered bytes then give alpha, beta, zebra, zeta, then ärger (C3
  // A4) before émile (C3 A9). The language does not affect the order.
  EXPECT_EQ(appids(*games), (std::vector<std::uint32_t>{6, alphas[0], alphas[1], 1, 8, 5, 4, 7}));
}

TEST_F(Jobs, GamesErrors) {
  wiring.steam_folder = [] { return std::optional<std::string>(); };
  // With no Steam folder known, the job fails with "steam".
  EXPECT_EQ(list_schema_games_task(wiring, "en"), std::unexpected(std::string("steam")));
  wiring.steam_folder = [this] { return std::optional<std::string>((steam / "nowhere").string()); };
  // A folder that cannot be listed gives the system's error text.
  EXPECT_EQ(list_schema_games_task(wiring, "en"), std::unexpected(std::string("No such file or directory")));
  wiring.steam_folder = [this] { return std::optional<std::string>(steam.string()); };
  // An existing but empty stats folder gives an empty list, not an error.
  EXPECT_EQ(list_schema_games_task(wiring, "en"), json::array());
}

TEST(GameNames, UnicodeLowerCasing) {
  struct Case {
    const char* text;
    const char* lowered;
  } cases[] = {
      {"MiXeD 123", "mixed 123"},
      {"\xc3\x84\xc3\x96\xc3\x9c", "\xc3\xa4\xc3\xb6\xc3\xbc"},                      // ÄÖÜ
      {"\xd0\x96\xd0\x81", "\xd0\xb6\xd1\x91"},                                      // ЖЁ
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},      // ΟΔΟΣ: final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                                      // ΣΑ: not final
      {"\xce\xa3", "\xcf\x83"},                                                      // a lone Σ
      {"\xc4\xb0", "i\xcc\x87"},                                                     // İ: i and a combining dot
      {"\xc7\x85", "\xc7\x86"},                                                      // ǅ (title case)
      {"\xe1\xba\x9e", "\xc3\x9f"},                                                  // ẞ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                                      // Deseret, outside the BMP
      {"\xe2\x85\xab", "\xe2\x85\xbb"},                                              // Roman numeral twelve
      {"a\xff" "B", "a\xef\xbf\xbd" "b"},                                            // invalid byte
  };
  // Each case lowers code point by code point, with the final sigma chosen from context, and
  // replaces invalid bytes with U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lowered) << c.text;
}

// compare_game_names is a strict less-than on the lowered names: equal names give false both ways,
// which lets a stable sort keep the listing order.
TEST(GameNames, CompareByLoweredBytes) {
  struct Case {
    json a, b;
    bool before;
  } cases[] = {
      {{{"name", "Zebra"}}, {{"name", "\xc3\xa9" "clair"}}, true},  // é sorts after every ASCII letter
      {{{"name", "alpha"}}, {{"name", "ALPHA"}}, false},
      {{{"name", "ALPHA"}}, {{"name", "alpha"}}, false},
      {{{"name", "Al"}}, {{"name", "alpha"}}, true},  // a beginning sorts first
      {{{"name", 5}}, {{"name", "a"}}, true},         // not a text: the empty text
      {json::object(), {{"name", ""}}, false},
      {{{"name", "b"}}, json::object(), false},
  };
  // A name that is not a string, or is missing, compares as the empty text.
  for (const auto& c : cases) EXPECT_EQ(compare_game_names(c.a, c.b), c.before) << c.a << " " << c.b;
}

// States map an id to [achieved, unlocked, percent]; each slot whose kind is wrong falls back to
// false, 0 or null.
TEST(AchievementRecord, StateEntries) {
  SchemaAchievement a{.id = "X", .name = "N", .desc = "D", .icon = "i", .icon_gray = "g", .hidden = true,
                      .is_protected = false};
  struct Case {
    const char* what;
    json states;
    json achieved, unlocked, percent;
  } cases[] = {
      {"a full entry", {{"X", {true, 1700000000, 12.5}}}, true, 1700000000, 12.5},
      {"an integer percent", {{"X", {false, 0, 50}}}, false, 0, 50.0},
      {"a negative time", {{"X", {true, -5, nullptr}}}, true, 0, nullptr},
      {"wrong kinds", {{"X", {"yes", 1.5, "12"}}}, false, 0, nullptr},
      {"a short entry", {{"X", {true}}}, true, 0, nullptr},
      {"not an array", {{"X", "true"}}, false, 0, nullptr},
      {"no entry for the id", {{"Y", {true, 1, 1.0}}}, false, 0, nullptr},
      {"no states", nullptr, false, 0, nullptr},
      {"states not an object", json::array({json::array({true, 1, 1.0})}), false, 0, nullptr},
  };
  // A negative time reads as 0, and a short or malformed entry leaves the missing slots at their
  // defaults.
  for (const auto& c : cases) {
    json record = achievement_to_json(a, c.states);
    json expected{{"achieved", c.achieved}, {"desc", "D"},    {"hidden", true},     {"icon", "i"},
                  {"iconGray", "g"},        {"id", "X"},      {"name", "N"},        {"percent", c.percent},
                  {"protected", false},     {"unlocked", c.unlocked}};
    EXPECT_EQ(record, expected) << c.what;
    // An integer percent such as 50 must come out as a floating-point number, which the equality
    // above cannot tell apart.
    EXPECT_EQ(record["percent"].is_number_float(), !c.percent.is_null()) << c.what;
  }
}

TEST_F(Jobs, LoadAnswersTheSchemaWithTheChildsStates) {
  write("UserGameStatsSchema_620.bin", three_achievements(620));
  child_prints({{"ok", true},
                {"states", {{"WIN", {true, 1600000000, 3.5}}, {"LOSE", {false, 0, 50}}}},
                {"steamid", "76561197960287930"},
                {"stored", nullptr}});
  // Portuguese prefers the Brazilian name for WIN and uses the Portuguese one for LOSE.
  auto answer = load_achievements_task(wiring, 620, "pt");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::parse(R"({
    "achievements": [
      {"achieved": true, "desc": "Won", "hidden": false, "icon": "icon.jpg", "iconGray": "gray.jpg", "id": "WIN",
       "name": "Vitória BR", "percent": 3.5, "protected": false, "unlocked": 1600000000},
      {"achieved": false, "desc": "", "hidden": true, "icon": "l.jpg", "iconGray": "l.jpg", "id": "LOSE",
       "name": "Perda", "percent": 50.0, "protected": true, "unlocked": 0},
      {"achieved": false, "desc": "", "hidden": false, "icon": "", "iconGray": "", "id": "TIE",
       "name": "TIE", "percent": null, "protected": false, "unlocked": 0}],
    "appid": 620, "game": "Portal", "steamid": "76561197960287930"})"));
  // Without "states" and "steamid" in the line: no state, and a null Steam id.
  child_prints({{"ok", true}});
  // Without states every achievement is unachieved, and in English WIN is named "Win".
  answer = load_achievements_task(wiring, 620, "en");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["steamid"], nullptr);
  EXPECT_EQ((*answer)["achievements"][0]["name"], "Win");
  EXPECT_EQ((*answer)["achievements"][0]["achieved"], false);
}

TEST_F(Jobs, LoadFailures) {
  child_prints({{"ok", true}});
  // A missing or malformed schema fails with "schema", even though the child line says ok.
  EXPECT_EQ(load_achievements_task(wiring, 620, "en"), std::unexpected(std::string("schema")));  // no file
  write("UserGameStatsSchema_620.bin", "\x00" "620");
  EXPECT_EQ(load_achievements_task(wiring, 620, "en"), std::unexpected(std::string("schema")));  // malformed
  write("UserGameStatsSchema_620.bin", three_achievements(620));
  // Every error the child prints becomes the job's error unchanged.
  for (const char* error : {"owned", "stats:-2", "timeout", "schema", "steam", "load", "appid", "input"}) {
    child_prints({{"error", error}, {"ok", false}});
    EXPECT_EQ(load_achievements_task(wiring, 620, "en"), std::unexpected(std::string(error)));
  }
  // The child ran, but Steam is gone afterwards.
  child_prints({{"ok", true}});
  // The Steam folder is looked up again after the child has run, so it must still be there.
  wiring.steam_folder = [] { return std::optional<std::string>(); };
  EXPECT_EQ(load_achievements_task(wiring, 620, "en"), std::unexpected(std::string("steam")));
}

TEST_F(Jobs, ApplyHandsOverTheChangesAndCopiesWhatWasStored) {
  write("UserGameStatsSchema_620.bin", three_achievements(620));
  ::setenv("ACH_STUB_RECORD", (steam / "record").c_str(), 1);
  auto recorded = [&] {
    std::ifstream in(steam / "record");
    return json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  };
  struct Case {
    std::vector<std::string> set, clear;
    json stored;
    const char* input;
  } cases[] = {
      {{}, {}, nullptr, R"({"clear":[],"set":[]})"},
      {{"WIN", "TIE"}, {"LOSE"}, 1, R"({"clear":["LOSE"],"set":["WIN","TIE"]})"},
      {{"NOPE", "WIN"}, {}, {{"failed", {"NOPE"}}, {"result", 1}}, R"({"clear":[],"set":["NOPE","WIN"]})"},
      {{"NOPE"}, {"NOPE"}, {{"failed", {"NOPE", "NOPE"}}, {"result", nullptr}}, R"({"clear":["NOPE"],"set":["NOPE"]})"},
  };
  for (const auto& c : cases) {
    child_prints({{"ok", true}, {"states", {{"WIN", {true, 7, nullptr}}}}, {"steamid", "1"}, {"stored", c.stored}});
    auto answer = apply_achievements_task(wiring, 620, c.set, c.clear, "en");
    ASSERT_TRUE(answer) << answer.error();
    // apply always starts the child with --achievements, the app id and "apply".
    EXPECT_EQ(recorded()["args"], json({"--achievements", "620", "apply"}));
    EXPECT_EQ(recorded()["stdin"], c.input);
    // "stored" is copied from the child's line as it is, whether a number, an object or null.
    EXPECT_EQ((*answer)["stored"], c.stored);
    // The achievements come from the states the child prints after applying.
    EXPECT_EQ((*answer)["achievements"][0]["unlocked"], 7);
    EXPECT_EQ((*answer)["appid"], 620);
    EXPECT_EQ((*answer)["steamid"], "1");
  }
  child_prints({{"ok", true}});
  // A line without "stored" gives null.
  EXPECT_EQ((*apply_achievements_task(wiring, 620, {}, {}, "en"))["stored"], nullptr);
  child_prints({{"error", "store"}, {"ok", false}});
  EXPECT_EQ(apply_achievements_task(wiring, 620, {"WIN"}, {}, "en"), std::unexpected(std::string("store")));
}

TEST_F(Jobs, TheCommandsAnswerThroughTheDispatcher) {
  qelvane::testing::TempHome home;
  MemoryShell shell;
  Runtime runtime;
  App app{.shell = shell, .runtime = runtime, .args = {"qelvane"}, .engine = {}, .pending = {}, .achievements = wiring};
  // The answer comes through the callback, maybe from another thread, so a promise waits for it,
  // for at most 60 seconds. The dispatcher's true return means the command name was recognized.
  auto call = [&](std::string_view name, json args) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    EXPECT_TRUE(dispatch_command(app, name, std::move(args), [&](Answer a) { promise.set_value(std::move(a)); }));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    return future.get();
  };
  game(440, "TF2", 2);
  write("UserGameStatsSchema_620.bin", three_achievements(620));
  child_prints({{"ok", true}, {"steamid", "5"}, {"stored", 0}});
  // Games answer as a bare array, sorted by name: Portal before TF2.
  EXPECT_EQ(call("ach_games", {{"lang", "en"}}),
            json::parse(R"([{"appid":620,"count":3,"name":"Portal"},{"appid":440,"count":2,"name":"TF2"}])"));
  auto loaded = call("ach_load", {{"appid", 620}, {"lang", "pt"}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["achievements"][0]["name"], "Vitória BR");
  // A load answer carries no "stored", even though the child printed one.
  EXPECT_FALSE(loaded->contains("stored"));
  auto applied = call("ach_apply", {{"appid", 620}, {"set", {"WIN"}}, {"clear", json::array()}, {"lang", "en"}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["stored"], 0);
  runtime.shutdown();
}
