/*
 * Unit tests for the command dispatcher. They check the command table's names and where each
 * command runs, and that unknown names are refused without a reply. They check that inline
 * commands answer on the calling thread before dispatch returns while task commands answer
 * elsewhere, and they pin the exact texts of argument-decoding errors. A fixture builds an App
 * over a temporary home, an in-memory shell, a runtime, no-op desktop hooks and loopback origins;
 * its call helper turns the callback reply into a value while checking that the reply runs once
 * and is then released. Later tests cover pending links, Steam detection, a stalled task pool and
 * random payloads.
 */
#include "app/dispatcher.hpp"
#include "core/memory_shell.hpp"
#include "support/fake_steam.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <random>
#include <set>
#include <thread>

using namespace qelvane;
using namespace std::chrono_literals;
using qelvane::testing::TempHome;

namespace {

// The twenty-five names the command table must hold, compared as a set so that table order does
// not matter.
constexpr const char* kAllNames[] = {
    "engine_info",  "engine_install", "engine_start",  "engine_stop",   "asf_request",    "engine_log_tail",
    "settings_get", "settings_set",   "set_autostart", "open_external", "update_check",   "update_install",
    "open_licenses", "remove_from_pc", "notify_toast", "telegram_link", "telegram_send",  "feed_get",
    "card_set",     "free_get",       "link_take",     "ach_steam",     "ach_games",      "ach_load",
    "ach_apply"};

// Members are built in declaration order, so shell and runtime already exist when app takes
// references to them; a fresh set is built for each test.
class Dispatcher : public ::testing::Test {
 protected:
  // Dispatches and waits for the one answer, then until the dispatcher has let go of the reply
  // (after that nothing can call it), and checks that it was called exactly once.
  Answer call(std::string_view name, Payload payload) {
    // The promise and counter are shared with the reply, so they stay valid even if the dispatcher
    // keeps the reply past this call's return.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    // Only the reply closure owns this int, so the weak pointer expires exactly when the
    // dispatcher has destroyed every copy of the reply.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> reply_alive = held;
    auto future = promise->get_future();
    bool handled = dispatch_command(app, name, std::move(payload), [promise, count, held = std::move(held)](Answer a) {
      // A second set_value on a promise throws, so only the first answer is delivered; later ones
      // just raise the count that is checked below.
      if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
    });
    // A refused name must never reach the reply; the helper then hands back the same not-found
    // text a caller of that name would get.
    if (!handled) {
      EXPECT_EQ(*count, 0) << name;
      return std::unexpected(command_not_found_text(name));
    }
    // Bounds a hang to sixty seconds and reports it as the text "no answer", which several tests
    // below treat as the one failure that matters.
    if (future.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!reply_alive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(reply_alive.expired()) << name << ": the reply is still held after the answer";
    EXPECT_EQ(*count, 1) << name << " answered more than once";
    return future.get();
  }

  // The Steam test writes files under this home's root and expects the commands to see them, so
  // commands read from this home rather than the real one.
  TempHome home;
  MemoryShell shell;
  Runtime runtime;
  // Accepted calls of the desktop commands must not reach the real desktop from a unit test.
  struct Quiet final : Opener, Notifier {
    std::expected<void, std::string> open(const std::string&) override { return {}; }
    std::expected<void, std::string> show(const std::string&, const std::string&) override { return {}; }
  };
  // One object fills both the opener and the notifier slot, and both report success without doing
  // anything.
  std::shared_ptr<Quiet> quiet = std::make_shared<Quiet>();
  // Accepted calls of the online commands go to loopback, where nothing listens.
  App app{.shell = shell, .runtime = runtime, .args = {"qelvane"}, .engine = {}, .pending = {},
          .system = {.opener = quiet, .notifier = quiet},
          .extras = {.service_origin = "http://127.0.0.1:9", .market_origin = "http://127.0.0.1:9",
                     .telegram_origin = "http://127.0.0.1:9"},
          // Never this test program itself as the achievements child.
          .achievements = {.program = "/bin/false"}};
};

// Also pins that exactly ten entries run inline and that the three achievement commands needing
// the child program run as task_and_job; all other entries run as plain tasks. Every name is 8 to
// 15 characters long, and none is 10.
TEST(CommandTable, HoldsTheTwentyFiveNamesWithTheirPlaces) {
  std::set<std::string_view> names;
  int inline_count = 0;
  for (const auto& entry : command_table()) {
    names.insert(entry.name);
    // The comparison yields a bool, which adds one for each inline entry.
    inline_count += entry.runs == Runs::inline_;
    EXPECT_GE(entry.name.size(), 8u);
    EXPECT_LE(entry.name.size(), 15u);
    EXPECT_NE(entry.name.size(), 10u);
  }
  EXPECT_EQ(names, std::set<std::string_view>(std::begin(kAllNames), std::end(kAllNames)));
  EXPECT_EQ(inline_count, 10);
  // find_command is dereferenced without a check, so each listed name must be in the table.
  for (const char* name : {"ach_games", "ach_load", "ach_apply"}) EXPECT_EQ(find_command(name)->runs, Runs::task_and_job);
  for (const char* name : {"engine_info", "engine_log_tail", "settings_get", "settings_set", "set_autostart",
                           "open_external", "open_licenses", "notify_toast", "link_take", "ach_steam"})
    EXPECT_EQ(find_command(name)->runs, Runs::inline_) << name;
}

// Matching is exact: no prefix, longer name, case change, padding or hyphen spelling is accepted,
// and a refusal never calls the reply.
TEST_F(Dispatcher, UnknownNamesAreNotHandled) {
  const char* unknown[] = {"", "feed_ge", "settings_x", "engine_log_tails", "ENGINE_INFO", "Engine_info",
                           "engine_info ", " engine_info", "engine-info"};
  for (const char* name : unknown) {
    bool replied = false;
    EXPECT_FALSE(dispatch_command(app, name, json::object(), [&](Answer) { replied = true; })) << name;
    EXPECT_FALSE(replied);
  }
  // The view spans all 11 bytes, including the embedded NUL, so the name is compared over its full
  // length rather than up to the NUL, and it fails.
  EXPECT_FALSE(dispatch_command(app, std::string_view("link_take\0x", 11), json::object(), [](Answer) {}));
  EXPECT_EQ(command_not_found_text("ENGINE_INFO"), "Command ENGINE_INFO not found");
}

// Inline commands must have called the reply on the caller's thread by the time dispatch returns;
// a task command such as engine_stop is answered from another thread.
TEST_F(Dispatcher, InlineCommandsAnswerBeforeReturningAndTasksLater) {
  std::thread::id caller = std::this_thread::get_id();
  for (const auto& entry : command_table()) {
    // Opening the licence folder would start a file manager.
    if (entry.runs != Runs::inline_ || entry.name == "open_licenses") continue;
    std::thread::id answered_on;
    bool answered = false;
    // A payload that fails decoding or reaches the body: either way the answer is immediate.
    ASSERT_TRUE(dispatch_command(app, entry.name, Bytes{"x"}, [&](Answer) {
      answered = true;
      answered_on = std::this_thread::get_id();
    }));
    EXPECT_TRUE(answered) << entry.name;
    EXPECT_EQ(answered_on, caller) << entry.name;
  }
  std::promise<std::thread::id> on;
  ASSERT_TRUE(dispatch_command(app, "engine_stop", json::object(), [&](Answer) { on.set_value(std::this_thread::get_id()); }));
  // get blocks until the task has answered, so this compares against the thread that actually ran
  // it.
  EXPECT_NE(on.get_future().get(), caller);
}

struct ArgCase {
  const char* command;
  const char* payload;
  // Every error follows "invalid args `key` for command `name`: detail", and keys are decoded in
  // their declared order, so the first bad or missing key is the one reported.
  const char* error;  // exact text; null when decoding must pass
};

// Worked limits: 4294967295 fits u32 but 4294967296 does not; -9223372036854775808 fits i64 but
// 9223372036854775808 does not; 1e2 is read as a float and quoted as `100.0`; a key given as null
// that takes an optional value, such as lines, is accepted.
TEST_F(Dispatcher, ArgumentsAreDecodedInOrderWithExactTexts) {
  const ArgCase cases[] = {
      {"set_autostart", "{}", "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
      // A key given as null is present: the type text, not the missing-key text.
      {"set_autostart", R"({"enabled": null})", "invalid args `enabled` for command `set_autostart`: invalid type: null, expected a boolean"},
      {"card_set", R"({"appid": null})", "invalid args `appid` for command `card_set`: invalid type: null, expected u32"},
      {"telegram_send", R"({"token": "t", "chatId": null, "text": "x"})", "invalid args `chatId` for command `telegram_send`: invalid type: null, expected i64"},
      {"ach_apply", R"({"appid": 1, "set": null, "clear": [], "lang": "en"})", "invalid args `set` for command `ach_apply`: invalid type: null, expected a sequence"},
      {"asf_request", R"({"method": null, "path": "/Api/ASF"})", "invalid args `method` for command `asf_request`: invalid type: null, expected a string"},
      {"set_autostart", R"({"enabled": 1})", "invalid args `enabled` for command `set_autostart`: invalid type: integer `1`, expected a boolean"},
      {"engine_start", R"({"keepAwake": "yes"})", "invalid args `keepAwake` for command `engine_start`: invalid type: string \"yes\", expected a boolean"},
      {"engine_start", R"({"keepAwake": true, "interactive": 0})", "invalid args `interactive` for command `engine_start`: invalid type: integer `0`, expected a boolean"},
      {"engine_log_tail", R"({"lines": -1})", "invalid args `lines` for command `engine_log_tail`: invalid value: integer `-1`, expected u64"},
      {"engine_log_tail", R"({"lines": 2.5})", "invalid args `lines` for command `engine_log_tail`: invalid type: floating point `2.5`, expected u64"},
      {"engine_log_tail", R"({"lines": 1e2})", "invalid args `lines` for command `engine_log_tail`: invalid type: floating point `100.0`, expected u64"},
      {"card_set", R"({"appid": "440"})", "invalid args `appid` for command `card_set`: invalid type: string \"440\", expected u32"},
      {"card_set", R"({"appid": 4294967296})", "invalid args `appid` for command `card_set`: invalid value: integer `4294967296`, expected u32"},
      {"card_set", R"({"appid": -1})", "invalid args `appid` for command `card_set`: invalid value: integer `-1`, expected u32"},
      {"card_set", R"({"appid": 440.0})", "invalid args `appid` for command `card_set`: invalid type: floating point `440.0`, expected u32"},
      {"settings_set", R"({"patch": []})", "invalid args `patch` for command `settings_set`: invalid type: sequence, expected a map"},
      {"settings_set", R"({"patch": null})", "invalid args `patch` for command `settings_set`: invalid type: null, expected a map"},
      {"settings_set", R"({})", "invalid args `patch` for command `settings_set`: command settings_set missing required key patch"},
      {"ach_apply", R"({"appid": 440, "set": ["a", 1], "clear": [], "lang": "en"})", "invalid args `set` for command `ach_apply`: invalid type: integer `1`, expected a string"},
      {"ach_apply", R"({"appid": 440, "set": [], "lang": "en"})", "invalid args `clear` for command `ach_apply`: command ach_apply missing required key clear"},
      {"ach_apply", R"({"set": "x", "lang": 5})", "invalid args `appid` for command `ach_apply`: command ach_apply missing required key appid"},
      {"ach_load", R"({"appid": 10, "lang": ["en"]})", "invalid args `lang` for command `ach_load`: invalid type: sequence, expected a string"},
      {"telegram_send", R"({"token": "t", "chatId": 9223372036854775808, "text": "x"})", "invalid args `chatId` for command `telegram_send`: invalid value: integer `9223372036854775808`, expected i64"},
      {"telegram_send", R"({"token": "t", "chatId": {}, "text": "x"})", "invalid args `chatId` for command `telegram_send`: invalid type: map, expected i64"},
      {"notify_toast", R"({"body": "b"})", "invalid args `title` for command `notify_toast`: command notify_toast missing required key title"},
      {"asf_request", R"({"method": "GET"})", "invalid args `path` for command `asf_request`: command asf_request missing required key path"},
      {"open_external", R"({"url": false})", "invalid args `url` for command `open_external`: invalid type: boolean `false`, expected a string"},
      {"remove_from_pc", R"({"deleteExe": "false"})", "invalid args `deleteExe` for command `remove_from_pc`: invalid type: string \"false\", expected a boolean"},
      // Accepted: decoding passes and the body answers whatever it answers.
      {"engine_log_tail", R"({"lines": null})", nullptr},
      {"card_set", R"({"appid": 0})", nullptr},
      {"card_set", R"({"appid": 4294967295})", nullptr},
      {"telegram_send", R"({"token": "t", "chatId": -9223372036854775808, "text": ""})", nullptr},
      {"ach_apply", R"({"appid": 1, "set": [], "clear": [], "lang": "en"})", nullptr},
      {"asf_request", R"({"method": "GET", "path": "/Api/ASF", "body": null})", nullptr},
      {"notify_toast", R"({"title": "t", "body": "b", "extra": [1]})", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, json::parse(c.payload));
    if (c.error) {
      ASSERT_FALSE(answer) << c.command << " " << c.payload;
      EXPECT_EQ(answer.error(), c.error) << c.payload;
    } else {
      // Accepted cases may still fail in the body, for example on a loopback request, but never
      // with a decoding text.
      EXPECT_TRUE(answer || !answer.error().starts_with("invalid args")) << c.command << " " << c.payload << " -> " << answer.error();
    }
  }
}

// A 10 MiB string (10 << 20 bytes) is quoted as its first kQuotedPrefix characters followed by
// "...". The ach_apply case shows that a huge value which decodes well, here inside clear, never
// appears in the error about lang.
TEST_F(Dispatcher, ErrorsQuoteOnlyAShortPrefixOfABadValue) {
  std::string huge(10 << 20, 'v');
  const std::string quoted = "\"" + std::string(kQuotedPrefix, 'v') + "...\"";
  struct Case {
    const char* command;
    json payload;
    std::string error;
  } cases[] = {
      {"set_autostart", {{"enabled", huge}},
       "invalid args `enabled` for command `set_autostart`: invalid type: string " + quoted + ", expected a boolean"},
      {"ach_apply", {{"appid", 1}, {"set", json::array()}, {"clear", {huge}}, {"lang", 7}},
       "invalid args `lang` for command `ach_apply`: invalid type: integer `7`, expected a string"},
      {"card_set", {{"appid", huge}},
       "invalid args `appid` for command `card_set`: invalid type: string " + quoted + ", expected u32"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.payload);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), c.error);
  }
  // A page may call any name; the rejection quotes a short prefix of it too.
  EXPECT_EQ(command_not_found_text(huge), "Command " + std::string(kQuotedPrefix, 'v') + "... not found");
  // A name of twelve characters is quoted whole, so only long names get cut short.
  EXPECT_EQ(command_not_found_text("engine_infox"), "Command engine_infox not found");
}

// A bytes payload has no keys to read, so the first declared argument fails with the bytes text,
// while a command without arguments runs as usual.
TEST_F(Dispatcher, BytesPayloadFailsTheFirstArgumentOnly) {
  auto answer = call("ach_load", Bytes{"\x01\x02"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "invalid args `appid` for command `ach_load`: command ach_load expected a value for key appid but the IPC "
            "call used a bytes payload");
  // A command without arguments does not care what the payload is.
  EXPECT_EQ(*call("link_take", Bytes{"x"}), json(nullptr));
  // A payload that is no object reads as one without keys.
  EXPECT_EQ(call("set_autostart", json::array({true})).error(),
            "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled");
}

// The pending link is handed out once; the next take finds nothing and answers null.
TEST_F(Dispatcher, LinkTakeAnswersTheLinkOnceThenNull) {
  app.pending.put("qelvane://letters?w=1");
  EXPECT_EQ(*call("link_take", json::object()), json("qelvane://letters?w=1"));
  EXPECT_EQ(*call("link_take", json::object()), json(nullptr));
}

// With no Steam files under the temporary home, the answer says not installed and no user. After
// the registry file points to a Steam folder containing the client library, it reports installed
// and the user text derived from the registry's account value.
TEST_F(Dispatcher, AchSteamTellsWhetherSteamIsInstalledAndWhoIsSignedIn) {
  EXPECT_EQ(*call("ach_steam", json::object()), (json{{"installed", false}, {"user", nullptr}}));
  const auto steam = home.root() / ".local/share/Steam";
  qelvane::testing::write_bytes(home.root() / ".steam/registry.vdf", qelvane::testing::registry_vdf({steam.string(), "0x00000001"}));
  qelvane::testing::write_bytes(steam / "linux64/steamclient.so", "");
  EXPECT_EQ(*call("ach_steam", json::object()), (json{{"installed", true}, {"user", "76561197960265729"}}));
}

// Forty tasks occupy the runtime, yet inline and task commands must still be answered within the
// helper's time limit.
TEST_F(Dispatcher, CommandsKeepAnsweringWhileFortyTasksAreStalled) {
  constexpr int kStalled = 40;
  std::latch release(1);
  std::atomic<int> started = 0;
  for (int i = 0; i < kStalled; ++i) {
    runtime.spawn([&] {
      ++started;
      // Stalled as a hung engine would stall a request; released early once the test has its answers.
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!release.try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    });
  }
  while (started < kStalled) std::this_thread::sleep_for(1ms);
  // Each round writes a different patch, so every settings_set call does a real write rather than
  // a no-op repeat.
  for (int round = 0; round < 5; ++round) {
    auto settings = call("settings_set", json{{"patch", {{"round", round}}}});
    ASSERT_TRUE(settings) << settings.error();
    // Task commands go to the same pool as the stalled tasks and must still be answered.
    auto stop = call("engine_stop", json::object());
    // Any answer is accepted here, including body errors; only a timeout fails.
    EXPECT_TRUE(stop || stop.error() != "no answer");
    auto tail = call("engine_log_tail", json{{"lines", 2}});
    EXPECT_TRUE(tail || tail.error() != "no answer");
  }
  // Without this release each stalled task would keep polling until its own thirty-second
  // deadline.
  release.count_down();
}

// Random payloads for every command: each call is answered exactly once and nothing crashes.
json random_json(std::mt19937& rng, int depth) {
  // Past depth 2 only scalars and strings are drawn (kinds 0 to 5), so nesting ends at depth 3.
  std::uniform_int_distribution<int> kind(0, depth > 2 ? 5 : 7);
  switch (kind(rng)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    // mt19937 yields 32-bit values, so this spans -2^31 to 2^31-1 and covers negatives for
    // unsigned fields.
    case 2: return static_cast<std::int64_t>(rng()) - (1ll << 31);
    // Gives multiples of 2^33 in the unsigned 64-bit range, many of which exceed both the u32 and
    // the i64 maximum.
    case 3: return static_cast<std::uint64_t>(rng()) << 33;
    case 4: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 5: {
      // Strings of 0 to 11 printable ASCII characters, from space (32) to tilde (126).
      std::string s(rng() % 12, ' ');
      for (auto& c : s) c = static_cast<char>(' ' + rng() % 95);
      return s;
    }
    case 6: {
      json a = json::array();
      for (unsigned i = rng() % 4; i > 0; --i) a.push_back(random_json(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      // Keys are drawn from k0 to k4, so a repeated key simply overwrites the earlier value.
      for (unsigned i = rng() % 4; i > 0; --i) o["k" + std::to_string(rng() % 5)] = random_json(rng, depth + 1);
      return o;
    }
  }
}

// Every call also goes through the helper's once-only and release checks, so a double or leaked
// reply fails the test even when the answer is an error.
TEST_F(Dispatcher, RandomPayloadsAreAlwaysAnsweredOnce) {
  // Commands whose accepted calls act on the desktop or the network; their required keys are kept
  // invalid so that only the decoding runs.
  const std::set<std::string_view> outward{"engine_install", "update_install", "remove_from_pc", "open_external",
                                           "open_licenses",  "set_autostart",  "notify_toast",   "engine_start",
                                           "telegram_link",  "telegram_send",  "update_check",   "feed_get",
                                           "free_get",       "card_set",       "asf_request"};
  const std::map<std::string_view, std::string> first_key{
      {"remove_from_pc", "deleteExe"}, {"open_external", "url"},   {"set_autostart", "enabled"},
      {"notify_toast", "title"},       {"engine_start", "keepAwake"}, {"telegram_link", "token"},
      {"telegram_send", "token"},      {"card_set", "appid"},     {"asf_request", "method"}};
  const std::vector<std::string> keys{"patch", "lines", "keepAwake", "interactive", "method", "path", "body",
                                      "enabled", "url", "deleteExe", "title", "token", "chatId", "text",
                                      "appid", "lang", "set", "clear"};
  // A fixed seed makes every run draw the same payloads, so a failure can be repeated.
  std::mt19937 rng(20261213);
  for (const auto& entry : command_table()) {
    // Skipped are the outward commands with no required key to spoil, such as engine_install or
    // feed_get, whose calls would reach the network or desktop.
    if (outward.contains(entry.name) && !first_key.contains(entry.name)) continue;
    for (int i = 0; i < 60; ++i) {
      // One payload in four is a random value of any kind; non-object payloads read as objects
      // without keys.
      json payload = rng() % 4 == 0 ? random_json(rng, 0) : json::object();
      if (payload.is_object()) {
        // Each known argument key is added with probability one in three, with a random value.
        for (const auto& key : keys) if (rng() % 3 == 0) payload[key] = random_json(rng, 1);
      }
      if (auto it = first_key.find(entry.name); it != first_key.end()) {
        if (!payload.is_object()) payload = json::object();
        // An array holding an object cannot decode as the bool, string or u32 these first keys
        // take, so decoding fails before the body can act.
        payload[it->second] = json::array({json::object()});
      }
      // Any object patch is nested under a single fuzz key, so the write sets only that key rather
      // than arbitrary top-level keys.
      if (entry.name == "settings_set" && payload.is_object() && payload.contains("patch") && payload["patch"].is_object()) {
        payload["patch"] = json::object({{"fuzz", payload["patch"]}});
      }
      auto answer = call(entry.name, payload);
      EXPECT_TRUE(answer || answer.error() != "no answer") << entry.name << " " << payload.dump();
    }
  }
}

}  // namespace
