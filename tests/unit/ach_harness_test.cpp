// The achievement commands as the page meets them: POST /invoke to the harness's real command
// layer, the real program started as the achievements child, and the fake Steam client library in
// a fake Steam install that fake_steam_home lays out under the harness's home.
#include "support/fake_steam.hpp"
#include "support/harness_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace qelvane {
namespace {

namespace fs = std::filesystem;
using testing::HarnessProcess;

// Nothing the harness might reach for is outside the machine.
const std::vector<std::string> kOffline = {
    "--engine-url", "http://127.0.0.1:9/ASF-linux-x64.zip", "--service-origin", "http://127.0.0.1:9",
    "--market-origin", "http://127.0.0.1:9", "--telegram-origin", "http://127.0.0.1:9"};

// Every layout gets this scenario unless its description brings its own. "refuse" makes the
// library refuse to set REFUSED, so apply reports that id as failed, and store_result is what
// apply returns as the stored result.
const json kScenario = json::parse(R"({
  "steamid": "76561198000000042",
  "achievements": {
    "WIN": {"achieved": true, "unlocked": 1600000000, "percent": 50},
    "LOSE": {"achieved": false, "percent": 3.5},
    "PROT": {"achieved": false},
    "REFUSED": {"achieved": false}
  },
  "refuse": ["REFUSED"],
  "store_result": 1
})");

// Portal 2 carries texts in several languages and one achievement the library knows nothing of
// (NOSTATE); the other files test the listing's name rules and its order.
const json kDescription = json::parse(R"({
  "games": [
    {"appid": 620, "name": "Portal 2", "achievements": [
      {"id": "WIN", "name": {"english": "Win", "portuguese": "Vitória PT", "brazilian": "Vitória BR"},
       "desc": {"english": "Win a game", "portuguese": "Ganhe um jogo"}, "icon": "win.jpg", "icon_gray": "win_g.jpg"},
      {"id": "LOSE", "name": {"english": "Lose", "portuguese": "Perder"}, "desc": "Lose a game", "hidden": true},
      {"id": "PROT", "name": "Protected", "protected": true},
      {"id": "REFUSED", "name": "Refused"},
      {"id": "NOSTATE", "name": "", "icon_gray": ""}]},
    {"appid": 440, "name": "Team Fortress 2", "achievements": [{"id": "A"}, {"id": "B"}]},
    {"appid": 730, "file": "UserGameStatsSchema_+730.bin", "name": "Counter-Strike", "achievements": [{"id": "A"}]},
    {"appid": 50, "name": "Éclair", "achievements": [{"id": "A"}]},
    {"appid": 10, "name": "alpha", "achievements": [{"id": "A"}]},
    {"appid": 20, "name": "Alpha", "achievements": [{"id": "A"}, {"id": "B"}, {"id": "C"}]},
    {"appid": 7, "name": "No achievements", "achievements": []},
    {"appid": 1, "file": "usergamestatsschema_1.bin", "name": "Lower-case prefix", "achievements": [{"id": "A"}]},
    {"appid": 2, "file": "UserGameStatsSchema_.bin", "name": "Empty app id", "achievements": [{"id": "A"}]},
    {"appid": 3, "file": "UserGameStatsSchema_99999999999.bin", "name": "Too big", "achievements": [{"id": "A"}]},
    {"appid": 4, "file": "UserGameStatsSchema_-4.bin", "name": "Minus", "achievements": [{"id": "A"}]},
    {"appid": 5, "file": "UserGameStatsSchema_5.bin.old", "name": "Other ending", "achievements": [{"id": "A"}]}
  ],
  "files": {"UserGameStatsSchema_8.bin": "not binary KeyValues"}
})");

// Each test gets a fresh temporary root holding the description file and the wrapper scripts, with
// the harness's home inside it; the destructor deletes the whole tree.
class AchievementsThroughTheHarness : public ::testing::Test {
 protected:
  AchievementsThroughTheHarness() {
    std::string tmpl = (fs::temp_directory_path() / "qelvane-ach-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it is given the string's own writable
    // buffer; a failure ends the whole test program.
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    home = root / "home";
    fs::create_directories(home);
  }
  ~AchievementsThroughTheHarness() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }

  // Lays the fake Steam out with fake_steam_home; gives what the tool prints.
  json lay_out(json description) {
    // The description is taken by value, so adding the default scenario never changes the caller's
    // copy.
    if (!description.contains("scenario")) description["scenario"] = kScenario;
    testing::write_bytes(root / "steam.json", description.dump());
    // The tool gets the home and the description file, and prints JSON; the tests read "steam"
    // (the install folder) and "record" (the library's call log) from it.
    auto run = testing::run_program(FAKE_STEAM_HOME, {home.string(), (root / "steam.json").string()});
    // Throwing here fails the test and carries the tool's output, rather than letting json::parse
    // fail on an error text.
    if (run.exit_code != 0) throw std::runtime_error("fake_steam_home failed: " + run.out);
    return json::parse(run.out);
  }

  // Every harness shares the fixture's home, so a later lay_out changes what already running
  // harnesses see; the tests pass wrapper scripts in place of the real program.
  std::unique_ptr<HarnessProcess> start(const fs::path& program = QELVANE_PROGRAM) {
    std::vector<std::string> options{"--home", home.string(), "--achievements-program", program.string()};
    options.insert(options.end(), kOffline.begin(), kOffline.end());
    return std::make_unique<HarnessProcess>(options);
  }

  // The library's calls since the last layout, as "set ID", "store", … ; the releases left out.
  std::vector<std::string> calls(const json& laid) const {
    std::vector<std::string> out;
    // The record holds one JSON object per line, each with a "call" and, for some calls, an "id".
    std::ifstream in(laid["record"].get<std::string>());
    for (std::string line; std::getline(in, line);) {
      json r = json::parse(line);
      std::string call = r["call"];
      // Release calls are dropped so the expected lists name only the work, such as
      // "request_stats" or "store".
      if (call.starts_with("release")) continue;
      // With an id the entry reads "set LOSE" or "clear WIN".
      if (r.contains("id")) call += " " + r["id"].get<std::string>();
      out.push_back(call);
    }
    return out;
  }

  // root holds steam.json and the wrapper scripts; home is where the fake install and
  // .steam/registry.vdf are written.
  fs::path root, home;
};

// Builds an expected achievement record from defaults; `more` overrides keys at the top level
// through update, e.g. {"hidden": true} for LOSE.
json achievement(const char* id, const char* name, const char* desc, bool achieved, std::uint64_t unlocked,
                 json percent, json more = json::object()) {
  json a{{"achieved", achieved}, {"desc", desc},  {"hidden", false},     {"icon", "icon.jpg"}, {"iconGray", "gray.jpg"},
         {"id", id},             {"name", name},  {"percent", percent},  {"protected", false},  {"unlocked", unlocked}};
  a.update(more);
  return a;
}

TEST_F(AchievementsThroughTheHarness, SteamGamesLoadInPortugueseAndApplyWithARefusal) {
  json laid = lay_out(kDescription);
  auto harness = start();

  // ach_steam reads the registry on every call.
  const fs::path steam = laid["steam"].get<std::string>();
  const struct {
    const char* name;
    testing::RegistryValues registry;
    json answer;
  } steam_cases[] = {
      {"signed in", {steam.string(), "0x00000007"}, {{"installed", true}, {"user", "76561197960265735"}}},
      {"nobody signed in", {steam.string(), std::nullopt}, {{"installed", true}, {"user", nullptr}}},
      {"no Steam folder", {std::nullopt, "7"}, {{"installed", false}, {"user", "76561197960265735"}}},
  };
  for (const auto& c : steam_cases) {
    // The same harness answers every case; only the registry file changes between them. Both
    // "0x00000007" and "7" give the same user, so a 0x-prefixed hex value and a plain decimal one
    // are read alike. A missing Steam path still reports the user, and a missing user gives null.
    testing::write_bytes(home / ".steam/registry.vdf", testing::registry_vdf(c.registry));
    EXPECT_EQ(harness->invoke("ach_steam"), json({{"ok", c.answer}})) << c.name;
  }
  // The signed-in registry is written back so the commands below find the fake install.
  testing::write_bytes(home / ".steam/registry.vdf", testing::registry_vdf({steam.string(), "0x00000007"}));

  // Names lowered with full Unicode lower-casing, compared by bytes; "alpha" and "Alpha" keep the
  // order in which the folder lists them.
  std::vector<json> alphas;
  // The expected order of "alpha" (10) and "Alpha" (20) is whatever the folder listing yields, so
  // the test reads the listing itself rather than fixing an order.
  for (const auto& entry : fs::directory_iterator(steam / "appcache/stats")) {
    auto name = entry.path().filename().string();
    if (name == "UserGameStatsSchema_10.bin") alphas.push_back({{"appid", 10}, {"count", 1}, {"name", "alpha"}});
    if (name == "UserGameStatsSchema_20.bin") alphas.push_back({{"appid", 20}, {"count", 3}, {"name", "Alpha"}});
  }
  ASSERT_EQ(alphas.size(), 2u);
  // Only valid, parseable schema files with achievements appear. App 7 has none; apps 1 to 5 break
  // the file name rules; the file for 8 is not KeyValues. "+730" is accepted. Portal 2 counts 5
  // because NOSTATE counts too. "Éclair" comes last because its first lowered byte, 0xC3, sorts
  // after every ASCII letter.
  json games = json::array({alphas[0], alphas[1], {{"appid", 730}, {"count", 1}, {"name", "Counter-Strike"}},
                            {{"appid", 620}, {"count", 5}, {"name", "Portal 2"}},
                            {{"appid", 440}, {"count", 2}, {"name", "Team Fortress 2"}},
                            {{"appid", 50}, {"count", 1}, {"name", "Éclair"}}});
  EXPECT_EQ(harness->invoke("ach_games", {{"lang", "pt"}}), json({{"ok", games}}));

  // Brazilian, then Portuguese, then English; the id when there is no text; no state: false, 0, null.
  const json loaded = json::array({
      achievement("WIN", "Vitória BR", "Ganhe um jogo", true, 1600000000, 50.0,
                  {{"icon", "win.jpg"}, {"iconGray", "win_g.jpg"}}),
      achievement("LOSE", "Perder", "Lose a game", false, 0, 3.5, {{"hidden", true}}),
      achievement("PROT", "Protected", "", false, 0, nullptr, {{"protected", true}}),
      achievement("REFUSED", "Refused", "", false, 0, nullptr),
      achievement("NOSTATE", "NOSTATE", "", false, 0, nullptr, {{"iconGray", "icon.jpg"}}),
  });
  // Portuguese asks for Brazilian first, so WIN is named "Vitória BR"; WIN has no Brazilian
  // description, so the Portuguese one is used. LOSE's description is a single text, used for
  // every language. NOSTATE's empty name falls back to the id, and its empty gray icon to the
  // icon. LOSE's integer percent 50 comes back as 50.0.
  json answer = harness->invoke("ach_load", {{"appid", 620}, {"lang", "pt"}});
  EXPECT_EQ(answer, json({{"ok", {{"achievements", loaded}, {"appid", 620}, {"game", "Portal 2"},
                                  {"steamid", "76561198000000042"}}}}));
  // Loading asks the library only for the statistics and sets nothing.
  EXPECT_EQ(calls(laid), std::vector<std::string>{"request_stats"});

  // One change refused by the library, one by the schema; the rest stored.
  answer = harness->invoke("ach_apply", {{"appid", 620}, {"set", {"LOSE", "REFUSED", "PROT"}}, {"clear", {"WIN"}},
                                         {"lang", "en"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  // REFUSED is refused by the library; PROT is refused because the schema marks it protected and,
  // per the call log below, never reaches the library. result 1 is the scenario's store_result.
  EXPECT_EQ(answer["ok"]["stored"], json({{"failed", {"REFUSED", "PROT"}}, {"result", 1}}));
  const json& after = answer["ok"]["achievements"];
  // The language is chosen per call, so this answer in English names WIN "Win". Clearing it resets
  // unlocked to 0.
  EXPECT_EQ(after[0]["name"], "Win");
  EXPECT_EQ(after[0]["achieved"], false);
  EXPECT_EQ(after[0]["unlocked"], 0);
  // LOSE, newly set, carries the unlock time the fake library reports after the store.
  EXPECT_EQ(after[1]["achieved"], true);
  EXPECT_EQ(after[1]["unlocked"], 1700000000);
  // REFUSED stays unachieved because its set was refused.
  EXPECT_EQ(after[3]["achieved"], false);
  // The log runs from the last layout, so the load's request_stats comes first; then apply
  // requests statistics again, sets and clears in that order, and stores once.
  EXPECT_EQ(calls(laid), (std::vector<std::string>{"request_stats", "request_stats", "set LOSE", "set REFUSED",
                                                   "clear WIN", "store"}));
}

// A wrapper that starts the real program with something of its call spoiled.
fs::path wrapper(const fs::path& folder, const char* name, const std::string& exec_line) {
  // The script executes the real program with exec_line as its argument list, so the harness's
  // child is the program itself, with one thing changed.
  fs::path file = folder / name;
  // The program path is single-quoted so that a path with spaces stays one word.
  testing::write_bytes(file, "#!/bin/sh\nexec '" + std::string(QELVANE_PROGRAM) + "' " + exec_line + "\n");
  // owner_all gives the script the execute bit that running it needs.
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

TEST_F(AchievementsThroughTheHarness, EveryFailureOfTheChildReachesTheCallerUnchanged) {
  lay_out(kDescription);
  // All three harnesses share the fixture's home, so every layout in the loop applies to each of
  // them.
  auto real = start();
  // The child's app id spoiled, and its input taken away.
  auto bad_appid = start(wrapper(root, "bad_appid.sh", "\"$1\" \"${2}x\" \"$3\""));
  // With stdin from /dev/null, apply finds no changes to read and fails with "input".
  auto no_input = start(wrapper(root, "no_input.sh", "\"$@\" </dev/null"));

  const json apply{{"appid", 620}, {"set", {"LOSE"}}, {"clear", json::array()}, {"lang", "en"}};
  const json load{{"appid", 620}, {"lang", "en"}};
  // Each case patches the scenario to make one failure happen, and expects the child's error text
  // back unchanged as {"error": text}.
  const struct {
    const char* name;
    HarnessProcess& harness;
    json description_patch;  // merged into the description
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"game not owned", *real, {{"scenario", {{"stats_result", 2}}}}, "ach_load", load, "owned"},
      {"statistics failed", *real, {{"scenario", {{"stats_result", 5}}}}, "ach_apply", apply, "stats:5"},
      // Waits the child's whole statistics wait (20 s).
      {"statistics never come", *real, {{"scenario", {{"stats_callback", false}}}}, "ach_load", load, "timeout"},
      {"no schema file", *real, json::object(), "ach_load", {{"appid", 999}, {"lang", "en"}}, "schema"},
      {"no pipe to Steam", *real, {{"scenario", {{"pipe", 0}}}}, "ach_load", load, "steam"},
      {"no client interface", *real, {{"scenario", {{"client", false}}}}, "ach_apply", apply, "load"},
      {"store refused", *real, {{"scenario", {{"store_ok", false}}}}, "ach_apply", apply, "store"},
      {"app id spoiled", *bad_appid, json::object(), "ach_load", load, "appid"},
      {"input taken away", *no_input, json::object(), "ach_apply", apply, "input"},
  };
  // Each case starts again from kDescription and kScenario, so no patch leaks into the next case.
  // merge_patch merges nested objects key by key, so {"scenario": {"stats_result": 2}} keeps every
  // other scenario key.
  for (const auto& c : cases) {
    json description = kDescription;
    description["scenario"] = kScenario;
    description.merge_patch(c.description_patch);
    // A new layout rewrites the fake install and begins a new call record before each command.
    lay_out(description);
    EXPECT_EQ(c.harness.invoke(c.command, c.args), json({{"error", c.error}})) << c.name;
  }
}

}  // namespace
}  // namespace qelvane
