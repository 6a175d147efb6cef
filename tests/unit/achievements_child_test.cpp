/*
 * Tests the child side of the achievements job: read_changes on the parent's input record, Steam
 * install discovery by ach_steam and steam_client_path over a temporary home, and full runs of the
 * real program in --achievements mode against a fake steamclient library. The fake follows a JSON
 * scenario and records each call it receives. The Child fixture runs the program, checks that it
 * printed exactly one compact, sorted JSON line and exited 0, and turns the fake's records into
 * call strings, so tests can assert the call order and that the user and pipe are released last.
 */
#include "achievements/child.hpp"
#include "achievements/steam.hpp"
#include "support/binary_kv.hpp"
#include "support/fake_steam.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace qelvane {
namespace {

using testing::FakeSteam;
using testing::RegistryValues;
using testing::TempHome;

// ---------------------------------------------------------------------------------------------
// read_changes

TEST(ReadChanges, AcceptsTheParentsRecordAndLooserForms) {
  // Each case is the input text with the expected set and clear lists. Missing lists become empty,
  // duplicate ids are kept, unknown keys of any depth are ignored, surrounding white space is
  // allowed, and JSON escapes become UTF-8; even an empty id is allowed.
  const std::tuple<const char*, std::vector<std::string>, std::vector<std::string>> cases[] = {
      {R"({"clear":["b"],"set":["a","c"]})", {"a", "c"}, {"b"}},
      {"{}", {}, {}},
      {R"({"set":[]})", {}, {}},
      {R"({"clear":["x","x"]})", {}, {"x", "x"}},
      {R"({"note":{"deep":[1,2,{"k":null}]},"set":["a"]})", {"a"}, {}},
      {" \n\t{\"set\":[\"\\u00e9\",\"\"]}\r\n ", {"\xc3\xa9", ""}, {}},
  };
  for (const auto& [text, set, clear] : cases) {
    auto changes = read_changes(text);
    ASSERT_TRUE(changes) << text << ": " << changes.error();
    EXPECT_EQ(changes->set, set) << text;
    EXPECT_EQ(changes->clear, clear) << text;
  }
}

TEST(ReadChanges, RefusesOtherShapesDuplicatesAndTrailingText) {
  // Refused: blank input, a top level that is not an object, lists that are not arrays of strings,
  // null or nested lists, a key given twice, any text after the object, a second value, an
  // unclosed object, and a leading byte-order mark.
  const char* cases[] = {
      "",
      "   ",
      "[]",
      "null",
      "\"set\"",
      R"({"set":"a"})",
      R"({"set":[1]})",
      R"({"clear":null})",
      R"({"set":[["a"]]})",
      R"({"set":["a"],"set":["b"]})",
      R"({"set":["a"],"clear":[],"clear":[]})",
      R"({"set":["a"]} x)",
      "{}{}",
      R"({"set":["a"])",
      "\xef\xbb\xbf{}",
  };
  for (const char* text : cases) EXPECT_FALSE(read_changes(text)) << text;
}

// Only shape errors must name the record; the check looks for the substring "struct Changes" in
// the error text.
TEST(ReadChanges, ShapeErrorsNameTheExpectedRecord) {
  for (const char* text : {"[]", R"({"set":"a"})"}) {
    auto changes = read_changes(text);
    ASSERT_FALSE(changes);
    EXPECT_NE(changes.error().find("struct Changes"), std::string::npos) << changes.error();
  }
}

// ---------------------------------------------------------------------------------------------
// The registry readers, steam_client_path and ach_steam over a fake install

TEST(SteamInstall, AchSteamAndTheSteamFolder) {
  // setup alters the fake install or the home before the check. installed says whether a Steam
  // folder must be found, and user is the expected steamid text or null.
  struct Case {
    const char* name;
    std::function<void(FakeSteam&, const std::filesystem::path& home)> setup;
    bool installed;
    json user;
  };
  // The registry's ActiveUser may be hex or decimal and must fit in 32 bits, and 0 means nobody is
  // signed in. A SteamPath must be absolute and hold a regular file linux64/steamclient.so. The
  // user is read even when the install is not found, but a registry file that does not parse gives
  // no user.
  const Case cases[] = {
      {"installed, signed in (hex)", [](FakeSteam&, auto&) {}, true, "76561197960265735"},
      {"signed in (decimal)", [](FakeSteam& s, auto&) { s.registry({s.dir().string(), "123"}); }, true,
       "76561197960265851"},
      {"largest account number", [](FakeSteam& s, auto&) { s.registry({s.dir().string(), "0xffffffff"}); },
       true, "76561202255233023"},
      {"nobody signed in", [](FakeSteam& s, auto&) { s.registry({s.dir().string(), "0x00000000"}); }, true,
       nullptr},
      {"no ActiveUser", [](FakeSteam& s, auto&) { s.registry({s.dir().string(), std::nullopt}); }, true, nullptr},
      {"ActiveUser beyond 32 bits", [](FakeSteam& s, auto&) { s.registry({s.dir().string(), "0x100000000"}); },
       true, nullptr},
      {"ActiveUser garbage", [](FakeSteam& s, auto&) { s.registry({s.dir().string(), "seven"}); }, true, nullptr},
      {"no SteamPath", [](FakeSteam& s, auto&) { s.registry({std::nullopt, "7"}); }, false, "76561197960265735"},
      {"relative SteamPath", [](FakeSteam& s, auto&) { s.registry({".local/share/Steam", "7"}); }, false,
       "76561197960265735"},
      {"library missing",
       [](FakeSteam& s, auto&) { std::filesystem::remove(s.dir() / "linux64/steamclient.so"); }, false,
       "76561197960265735"},
      {"library name is a folder",
       [](FakeSteam& s, auto&) {
         // A folder with the library's name does not count as the library.
         std::filesystem::remove(s.dir() / "linux64/steamclient.so");
         std::filesystem::create_directory(s.dir() / "linux64/steamclient.so");
       },
       false, "76561197960265735"},
      {"no registry file", [](FakeSteam&, auto& home) { std::filesystem::remove(home / ".steam/registry.vdf"); },
       false, nullptr},
      // Steam for Linux marks its install with ~/.steam/root (older ones with ~/.steam/steam) and
      // seldom writes SteamPath.
      {"no SteamPath, ~/.steam/root",
       [](FakeSteam& s, auto& home) {
         // With no SteamPath, the ~/.steam/root link is followed to find the install.
         s.registry({std::nullopt, "7"});
         std::filesystem::create_directory_symlink(s.dir(), home / ".steam/root");
       },
       true, "76561197960265735"},
      {"no registry file, ~/.steam/steam",
       [](FakeSteam& s, auto& home) {
         std::filesystem::remove(home / ".steam/registry.vdf");
         std::filesystem::create_directory_symlink(s.dir(), home / ".steam/steam");
       },
       true, nullptr},
      {"SteamPath without the library, ~/.steam/root",
       [](FakeSteam& s, auto& home) {
         // A SteamPath without the library does not stop the search; the link is tried next.
         s.registry({(home / "elsewhere").string(), "7"});
         std::filesystem::create_directory_symlink(s.dir(), home / ".steam/root");
       },
       true, "76561197960265735"},
      {"~/.steam/root dangling",
       [](FakeSteam& s, auto& home) {
         // A link whose target does not exist finds nothing.
         s.registry({std::nullopt, "7"});
         std::filesystem::create_directory_symlink(home / "gone", home / ".steam/root");
       },
       false, "76561197960265735"},
      {"registry file cut off",
       [](FakeSteam& s, auto&) {
         // Cutting off the end makes the whole file unreadable, so even the ActiveUser written in
         // it is lost.
         std::string text = testing::registry_vdf({s.dir().string(), "7"});
         s.registry_text(text.substr(0, text.size() - 4));
       },
       false, nullptr},
      {"registry file is a folder",
       [](FakeSteam&, auto& home) {
         std::filesystem::remove(home / ".steam/registry.vdf");
         std::filesystem::create_directory(home / ".steam/registry.vdf");
       },
       false, nullptr},
  };
  // Every case gets a fresh home and a fresh fake install, so no case sees another's changes.
  for (const auto& c : cases) {
    TempHome home;
    FakeSteam steam = testing::fake_steam(home.root());
    c.setup(steam, home.root());
    EXPECT_EQ(ach_steam(), (json{{"installed", c.installed}, {"user", c.user}})) << c.name;
    auto folder = steam_client_path();
    EXPECT_EQ(folder.has_value(), c.installed) << c.name;
    // The folder may be reached through a link, so both paths are resolved before comparing.
    if (folder) EXPECT_EQ(std::filesystem::canonical(*folder), std::filesystem::canonical(steam.dir())) << c.name;
  }
}

// The folder comes back exactly as written, trailing slash included, with no normalising.
TEST(SteamInstall, TheFolderIsGivenAsTheRegistryHoldsIt) {
  TempHome home;
  FakeSteam steam = testing::fake_steam(home.root());
  const std::string written = steam.dir().string() + "/";
  steam.registry({written, std::nullopt});
  EXPECT_EQ(steam_client_path(), written);
}

// The install exists, but with HOME unset the registry and links cannot be found.
TEST(SteamInstall, NoHomeMeansNoSteam) {
  TempHome home;
  FakeSteam steam = testing::fake_steam(home.root());
  ::unsetenv("HOME");
  EXPECT_EQ(ach_steam(), (json{{"installed", false}, {"user", nullptr}}));
}

// ---------------------------------------------------------------------------------------------
// The child mode, run as the real program against the fake library

constexpr std::uint32_t kApp = 440;

// A, B: ordinary. PROT: protected. REFUSED: the library refuses to change it. NOSTATE: unknown to
// the library, so it has no state.
std::string schema_bytes() {
  // NOSTATE is in the schema but not in the scenario's achievements, so it has no state and is
  // missing from the read result.
  return testing::kv_schema(kApp, "Fixture Game",
                         {{.id = "A", .name = "First", .desc = ""},
                          {.id = "B", .name = "Second", .desc = ""},
                          {.id = "PROT", .name = "Protected", .desc = "", .permission = 2},
                          {.id = "REFUSED", .name = "Refused", .desc = ""},
                          {.id = "NOSTATE", .name = "No state", .desc = ""}});
}

// PROT has no unlock time and a "nan" percent, and REFUSED has neither, which gives 0 and null in
// the output. REFUSED is listed under refuse, and store_result 3 is what a store reports.
json base_scenario() {
  return json::parse(R"({
    "steamid": "76561198000000042",
    "achievements": {
      "A": {"achieved": true, "unlocked": 1600000000, "percent": 12.5},
      "B": {"achieved": false, "unlocked": 0, "percent": 0.1},
      "PROT": {"achieved": false, "percent": "nan"},
      "REFUSED": {"achieved": false}
    },
    "refuse": ["REFUSED"],
    "store_result": 3
  })");
}

// merge_patch follows JSON merge patch rules: keys in the patch are added or replaced, and a null
// value removes a key.
json with(json scenario, const json& patch) {
  scenario.merge_patch(patch);
  return scenario;
}

// The exact object a failed run prints; failures still end with exit code 0.
json failure(const char* text) { return json{{"error", text}, {"ok", false}}; }

class Child : public ::testing::Test {
 protected:
  // Every test starts from the base scenario and schema; tests that need another scenario
  // overwrite it before running.
  Child() {
    steam.scenario(base_scenario());
    steam.schema(kApp, schema_bytes());
  }

  // The one result line of a run; the run must end with exit code 0 and print exactly one line.
  json run(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), "--achievements");
    auto r = testing::run_program(QELVANE_PROGRAM, args, input);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // Only the text before the newline is parsed; the checks above have already required that it
    // is the only line.
    auto line = parse_json(r.out.substr(0, r.out.find('\n')));
    if (!line) {
      ADD_FAILURE() << "not JSON: " << r.out;
      return nullptr;
    }
    // Compact and sorted, as the parent expects.
    EXPECT_EQ(to_compact(*line) + "\n", r.out);
    return *line;
  }

  // Each record becomes its call name, followed by the id when it has one, such as "set B"; the
  // order is the order the fake received them.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : steam.records()) {
      std::string call = r.value("call", "");
      if (r.contains("id")) call += " " + r["id"].get<std::string>();
      out.push_back(call);
    }
    return out;
  }

  // True when release_user and then release_pipe are the last two calls, which needs at least two
  // records.
  bool released_last() const {
    auto c = calls();
    return c.size() >= 2 && c[c.size() - 2] == "release_user" && c.back() == "release_pipe";
  }

  // Members are initialised in declaration order, and steam is built inside home's root, so home
  // must stay declared first.
  TempHome home;
  FakeSteam steam = testing::fake_steam(home.root());
};

const json kReadStates = json::parse(R"({
  "A": [true, 1600000000, 12.5],
  "B": [false, 0, 0.10000000149011612],
  "PROT": [false, 0, null],
  "REFUSED": [false, 0, null]
})");

TEST_F(Child, ReadGivesStatesPercentagesAndTheSteamId) {
  // No mode, "read", an unknown mode and "Apply" with a capital letter all read; the input of a
  // read is never looked at.
  const std::vector<std::vector<std::string>> runs = {{"440"}, {"440", "read"}, {"+440", "Apply"}, {"440", "x"}};
  // The scenario is set again before each run so that every run starts from the same fake state.
  for (const auto& args : runs) {
    steam.scenario(base_scenario());
    json line = run(args, "not json at all");
    EXPECT_EQ(line, (json{{"ok", true}, {"states", kReadStates}, {"steamid", "76561198000000042"},
                          {"stored", nullptr}}))
        << args.back();
    auto records = steam.records();
    ASSERT_FALSE(records.empty());
    // The statistics request carries the scenario's steamid, and SteamAppId is set to the app id
    // in the child's environment.
    EXPECT_EQ(records.front()["call"], "request_stats");
    EXPECT_EQ(records.front()["steamid"], "76561198000000042");
    EXPECT_EQ(records.front()["SteamAppId"], "440");
    EXPECT_EQ(calls(), (std::vector<std::string>{"request_stats", "release_user", "release_pipe"}));
  }
}

TEST_F(Child, PercentagesThatNeverComeAreNull) {
  // The same states, with every percent null.
  json no_percent = kReadStates;
  for (auto& [id, state] : no_percent.items()) state[2] = nullptr;
  // No request made (handle 0): only the statistics are awaited.
  steam.scenario(with(base_scenario(), {{"percent_handle", 0}}));
  EXPECT_EQ(run({"440"})["states"], no_percent);
}

TEST_F(Child, PercentagesLaterThanTheirWindowAreNotAwaited) {
  // Takes the 5 s window: the percentages would come at 8 s.
  steam.scenario(with(base_scenario(), {{"percent_delay_ms", 8000}}));
  json no_percent = kReadStates;
  for (auto& [id, state] : no_percent.items()) state[2] = nullptr;
  EXPECT_EQ(run({"440"})["states"], no_percent);
}

TEST_F(Child, OnlyTheFirstStatisticsCallbackCounts) {
  // Further callbacks of several kinds arrive after the first statistics callback; neither the
  // result nor the states may change.
  steam.scenario(with(base_scenario(),
                      {{"extra_callbacks", json::parse(R"([{"number": 304, "result": 9},
                                                           {"number": 1101, "result": 2},
                                                           {"number": 1102, "result": 5}])")}}));
  json line = run({"440"});
  EXPECT_EQ(line["ok"], true) << line;
  EXPECT_EQ(line["states"], kReadStates);
}

// One failing run: its arguments, its input, a change to the fake, and the error text expected.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::function<void(FakeSteam&)> setup;
  const char* error;
  bool opened;  // the connection was open, so it must be released
};

// Each case gets the base scenario with its own patch applied.
std::function<void(FakeSteam&)> patch_scenario(json patch) {
  return [patch](FakeSteam& s) { s.scenario(with(base_scenario(), patch)); };
}
const std::function<void(FakeSteam&)> kAsIs = [](FakeSteam&) {};

// Points the library path at another build; cases use it to swap in the build without the export,
// and check uses it to restore the normal build.
void relink(FakeSteam& s, const std::filesystem::path& library) {
  std::filesystem::remove(s.dir() / "linux64/steamclient.so");
  std::filesystem::create_symlink(library, s.dir() / "linux64/steamclient.so");
}

class ChildFailure : public Child {
 protected:
  // The scenario, schema, registry and library are all put back before each case, because a case's
  // setup may have removed or replaced any of them.
  void check(const std::vector<FailureCase>& cases) {
    for (const auto& c : cases) {
      steam.scenario(base_scenario());
      steam.schema(kApp, schema_bytes());
      steam.registry({steam.dir().string(), "7"});
      relink(steam, FAKE_STEAMCLIENT);
      c.setup(steam);
      EXPECT_EQ(run(c.args, c.input), failure(c.error)) << c.name;
      // Only cases that opened the connection are checked for releases.
      if (c.opened) {
        EXPECT_TRUE(released_last()) << c.name;
      }
    }
  }
};

// The app id must be decimal digits with an optional plus sign and must fit in 32 bits. In apply
// mode, input that is not valid JSON of the expected shape, or not UTF-8, gives "input".
TEST_F(ChildFailure, BadArgumentsAndInput) {
  check({
      {"no app id", {}, "", kAsIs, "appid", false},
      {"empty app id", {""}, "", kAsIs, "appid", false},
      {"negative app id", {"-440"}, "", kAsIs, "appid", false},
      {"app id above 32 bits", {"4294967296"}, "", kAsIs, "appid", false},
      {"letter after the digits", {"440a"}, "", kAsIs, "appid", false},
      {"plus sign only", {"+"}, "", kAsIs, "appid", false},
      {"input not JSON", {"440", "apply"}, "set A", kAsIs, "input", false},
      {"input empty", {"440", "apply"}, "", kAsIs, "input", false},
      {"input of another shape", {"440", "apply"}, R"({"set":[1]})", kAsIs, "input", false},
      {"input with a key twice", {"440", "apply"}, R"({"set":["A"],"set":["B"]})", kAsIs, "input", false},
      {"input not UTF-8", {"440", "apply"}, "{\"set\":[\"\xff\"]}", kAsIs, "input", false},
  });
}

// "steam" covers an install or connection that is not found, and "load" covers a library, export
// or interface that cannot be loaded or obtained.
TEST_F(ChildFailure, SteamMissingOrNotLoadable) {
  check({
      {"no SteamPath", {"440"}, "", [](FakeSteam& s) { s.registry({std::nullopt, "7"}); }, "steam", false},
      {"no library", {"440"}, "",
       [](FakeSteam& s) { std::filesystem::remove(s.dir() / "linux64/steamclient.so"); }, "steam", false},
      {"no pipe", {"440"}, "", patch_scenario({{"pipe", 0}}), "steam", false},
      {"no user", {"440"}, "", patch_scenario({{"user", 0}}), "steam", false},
      {"library not loadable", {"440"}, "",
       [](FakeSteam& s) {
         std::filesystem::remove(s.dir() / "linux64/steamclient.so");
         testing::write_bytes(s.dir() / "linux64/steamclient.so", "not a library");
       },
       "load", false},
      {"export missing", {"440"}, "", [](FakeSteam& s) { relink(s, FAKE_STEAMCLIENT_NOEXPORT); }, "load", false},
      {"no client interface", {"440"}, "", patch_scenario({{"client", false}}), "load", false},
      {"no user interface", {"440"}, "", patch_scenario({{"user_interface", false}}), "load", false},
      {"no user-stats interface", {"440"}, "", patch_scenario({{"stats_interface", false}}), "load", false},
  });
}

// Statistics result 2 gives "owned", and any other failing result gives "stats:" with its number;
// a payload too short to hold a result reads as 0. A missing or unparsable schema gives "schema"
// and a refused store gives "store". In every one of these, the connection must still be released
// last.
TEST_F(ChildFailure, StatisticsSchemaAndStore) {
  check({
      {"not owned", {"440"}, "", patch_scenario({{"stats_result", 2}}), "owned", true},
      {"statistics failed", {"440"}, "", patch_scenario({{"stats_result", 5}}), "stats:5", true},
      {"negative result", {"440"}, "", patch_scenario({{"stats_result", -3}}), "stats:-3", true},
      {"payload too short for a result", {"440"}, "", patch_scenario({{"stats_payload_size", 11}}), "stats:0",
       true},
      {"no schema file", {"440"}, "",
       [](FakeSteam& s) { std::filesystem::remove(s.dir() / "appcache/stats/UserGameStatsSchema_440.bin"); },
       "schema", true},
      {"schema file malformed", {"440"}, "", [](FakeSteam& s) { s.schema(kApp, std::string("\x00" "440", 4)); },
       "schema", true},
      {"store refused", {"440", "apply"}, R"({"set":["B"]})", patch_scenario({{"store_ok", false}}), "store", true},
  });
}

// A user handle of 0 is still released, with the pipe after it.
TEST_F(Child, AUserThatCannotConnectIsReleasedWithThePipe) {
  steam.scenario(with(base_scenario(), {{"user", 0}}));
  EXPECT_EQ(run({"440"}), failure("steam"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"release_user", "release_pipe"}));
  EXPECT_EQ(steam.records()[0]["user"], 0);
}

// Sets go to the library before clears, and a store follows only if some change went through.
// Protected and unknown ids, and ids holding a zero character, never reach the library; REFUSED
// does and is refused. With no failures, stored is the store's result; otherwise it is an object
// listing the failures in input order, duplicates kept, sets before clears, with result null when
// nothing was stored. Empty or missing lists give stored null.
TEST_F(Child, ApplyChangesStoresAndReportsWhatFailed) {
  struct Case {
    const char* name;
    std::string input;
    json stored;
    std::vector<std::string> calls;  // between the statistics request and the releases
    json states;                     // expected changes to kReadStates
  };
  const Case cases[] = {
      {"every change made",
       R"({"clear":["A"],"set":["B"]})",
       3,
       {"set B", "clear A", "store"},
       {{"A", {false, 0, 12.5}}, {"B", {true, 1700000000, 0.10000000149011612}}}},
      {"some refused: protected, unknown, refused by the library, a zero character",
       "{\"clear\":[\"A\",\"MISSING\"],\"set\":[\"PROT\",\"B\",\"REFUSED\",\"B\\u0000x\",\"PROT\"]}",
       {{"failed", {"PROT", "REFUSED", std::string("B\0x", 3), "PROT", "MISSING"}}, {"result", 3}},
       {"set B", "set REFUSED", "clear A", "store"},
       {{"A", {false, 0, 12.5}}, {"B", {true, 1700000000, 0.10000000149011612}}}},
      {"nothing changed: no store",
       R"({"clear":["NOSUCH"],"set":["PROT","REFUSED"]})",
       {{"failed", {"PROT", "REFUSED", "NOSUCH"}}, {"result", nullptr}},
       {"set REFUSED"},
       json::object()},
      {"empty lists: no store", R"({"clear":[],"set":[]})", nullptr, {}, json::object()},
      {"missing lists and other keys", R"({"note":"x"})", nullptr, {}, json::object()},
      {"set then cleared: both count",
       R"({"clear":["B"],"set":["B"]})",
       3,
       {"set B", "clear B", "store"},
       json::object()},
  };
  // The expected states are the base states with the case's changes merged in; calls are framed by
  // the statistics request and the two releases.
  for (const auto& c : cases) {
    steam.scenario(base_scenario());
    json line = run({"440", "apply"}, c.input);
    json states = kReadStates;
    states.merge_patch(c.states);
    EXPECT_EQ(line, (json{{"ok", true}, {"states", states}, {"steamid", "76561198000000042"}, {"stored", c.stored}}))
        << c.name;
    std::vector<std::string> expected{"request_stats"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    expected.insert(expected.end(), {"release_user", "release_pipe"});
    EXPECT_EQ(calls(), expected) << c.name;
  }
}

// Without a store callback, the run waits out the wait for it and reports 0, while the change it
// made still shows in the states.
TEST_F(Child, AStoreWithoutReportStoresZero_TakesTenSeconds) {
  steam.scenario(with(base_scenario(), {{"store_callback", false}}));
  json line = run({"440", "apply"}, R"({"set":["B"]})");
  EXPECT_EQ(line["stored"], 0) << line;
  EXPECT_EQ(line["states"]["B"], json::parse("[true, 1700000000, 0.10000000149011612]"));
}

// The statistics wait gives up and reports "timeout", and the connection is still released last.
TEST_F(Child, StatisticsThatNeverComeTimeOut_TakesTwentySeconds) {
  steam.scenario(with(base_scenario(), {{"stats_callback", false}}));
  EXPECT_EQ(run({"440"}), failure("timeout"));
  EXPECT_TRUE(released_last());
}

}  // namespace
}  // namespace qelvane
