// The fake engine's scenario: what the fake Steam knows and how the fake engine misbehaves.
//
// Where it comes from: the file named by the environment variable FAKE_ENGINE_SCENARIO, else
// "fake_engine.json" in the working folder (the engine folder), else the defaults below. Every key
// is optional; "accounts", when present, replaces the default account list.
//
// {
//   "version": "6.3.11.7",            // GET /Api/ASF "Version"
//   "startup": "normal",              // "exit_at_once" | "never_listen" (log written, port never opened)
//   "exit_code": 1,                   // for "exit_at_once" and "crash_after_ms"
//   "listen_delay_ms": 0,             // wait before opening the port
//   "crash_after_ms": 0,              // >0: die on its own this long after the start
//   "on_exit_request": "exit",        // "ignore" (answers, keeps running) | "exit_silently" (dies unanswered)
//   "on_sigterm": "exit",             // SIGTERM and SIGINT run the exit request's shutdown without its
//                                     // first pause; "ignore": they change nothing (a hung engine)
//   "exit_delay_ms": 1000,            // the engine's pause between answering /Api/ASF/Exit and its shutdown
//   "shutdown_timeout_ms": 30000,     // at shutdown, the longest wait for requests in flight
//   "bot_stop_ms": 300,               // how long stopping its bots takes at shutdown, at most
//                                     // (bots + 5) s as the engine allows
//   "exit_settle_ms": 1000,           // then the engine's extra second for Steam, when it has bots
//   "idle_exit_ms": 5000,             // with "ShutdownIfPossible" in ASF.json the engine ends
//                                     // itself this long after its last running bot stopped
//                                     // (Stop, DELETE, or a sign-in given up); <0: never
//   "response_delay_ms": 0,           // every /Api answer waits this long ...
//   "never_answer": false,            // ... or never comes
//   "delay_paths": [],                // prefixes of /Api paths that the two above apply to; empty = all
//   "act_before_delay": false,        // true: such a request is carried out at once (and logged, as
//                                     // always, on arrival), only its answer waits; false: it waits,
//                                     // then is carried out
//   "forced": [ { "path": "/Api/Bot/", "method": "GET", "status": 503, "body": null } ],
//                                     // authorised requests under a path prefix (and method, when
//                                     // given) get this status and body: JSON as JSON, a string as
//                                     // plain text, null as an empty body
//   "auth_ban_after": 5,              // wrong passwords from one address before its 403s (0 = never);
//                                     // a missing or empty one is not counted
//   "auth_ban_ms": 3600000,           // the engine clears every count this often, from its start
//   "auth_error_body": "json",        // "empty": 401/403 without a body
//   "strict_bot_lookup": false,       // GET of only unknown bots: 400 instead of an empty Result
//   "steam_id_as_text": false,        // SteamID as a numeric string
//   "qr_requires_interactive": false, // true: Input QrCodeLogin refused while ASF.json says Headless
//   "qr_sign_in": false,              // as the engine's public releases: type 8 is no input kind (400
//                                     // "Type || Value is invalid!"), bots carry no QrChallengeURL;
//                                     // true: a release that carries QR sign-in
//   "play_signs_out": false,          // playing elsewhere also signs the bot out until the play ends
//   "idle_after_play": true,          // after a play the games are set aside until a pause + resume
//   "wrong_password": "retry",        // "ask_again": forget the password and ask for it again
//   "login_failures_max": 3,          // "retry": wrong passwords in a row before the bot stops and
//                                     // forgets the password
//   "password_retry_ms": 10000,       // between two tries of a wrong password (the engine's 5 s
//                                     // reconnect pause inside its 10 s spacing of sign-ins)
//   "rate_limit_after": 3,            // failed password attempts of one account (over every bot and
//                                     // start) before Steam answers RateLimitExceeded
//   "max_current": 1,                 // games farmed at once (CurrentGamesFarming)
//   "tick_ms": 20, "login_delay_ms": 400, "scan_ms": 1000, "card_drop_ms": 4000,
//   "reload_ms": 300,                 // the engine's file watcher: a saved bot reloads, a deleted one
//                                     // goes this long later
//   "reconnect_ms": 1500, "card_time_s": 1800,   // TimeRemaining per card
//   "qr_renew_ms": 30000, "qr_max_challenges": 4, "qr_auto_scan_ms": 0,
//   "licenses": { "sub/1234": { "status": "OK/NoDetail", "apps": [4321] },
//                 "sub/99": { "status": "AccessDenied/InvalidPackage" },
//                 "sub/5": { "bots": { "acc2": "OK/RateLimited" } },
//                 "app/480": { "status": "OK", "items": ["app/480", "sub/30"] } },
//                                     // addlicense answers: a package "{result}/{detail}" (a bare result
//                                     // gets "/NoDetail"; default "OK/NoDetail", the only one that grants,
//                                     // and "apps" are what it grants), "Fail/AlreadyPurchased" once
//                                     // owned; an app one result ("OK" by default, "Fail" once owned) and,
//                                     // when "OK" grants "items" (default: the app), "| Items: ...".
//                                     // "bots" sets the answer of one bot whatever it owns. A bare
//                                     // number is a package.
//   "culture": "en-US",               // the language of the text commands' answers: "no-NO"
//                                     // ("ID: {0} ＋ Status: {1}", "Egnet allerede: {0} == {1}"),
//                                     // "ja-JP", "zh-TW" (command_texts.cpp)
//   "accounts": [ {
//     "login": "user", "password": "pass",
//     "guard": "email",               // "none" | "email" | "app"
//     "code": "ABCDE",                // the e-mail or app code
//     "pin": "",                      // non-empty: Family View PIN asked after the password
//     "steam_id": 76561198000000001, "nickname": "Fake User", "avatar_hash": "…40 hex…",
//     "login_error": "",              // "RateLimitExceeded" | "AccountLoginDeniedThrottle" | ...
//     "token_valid": true,            // a stored sign-in token lets the bot in without a password
//     "qr": true,                     // the account can be signed in by QR
//     "playing_elsewhere": false,
//     "games": [ { "app_id": 620, "name": "Portal 2", "cards": 3, "hours": 1.5, "set_size": 8,
//                  "refundable": false } ],
//     "owned": [ { "app_id": 400, "name": "Portal" } ],            // owned games without drops
//     "owned_subs": [ { "sub_id": 7, "name": "Portal Bundle" } ],
//     "inventory": [ { "app_id": 620, "game": "Portal 2", "kind": "card", "index": 1, "amount": 1 } ]
//                                     // kind: "card" | "foil" | "background" | "emoticon"
//   } ]
// }
//
// Files of the engine's own that the fake keeps like it: config/ASF.crash (its crash guard: five starts
// within five minutes of each other without a clean exit, and it never starts again until the file
// goes), config/<bot>.db (the bot's database with its sign-in token), and log.txt.
//
// Test-only control endpoints (no authentication, outside /Api/):
//   GET  /Fake/State                         arguments, headless flag, bots, the /Api request log
//   POST /Fake/Bot/{name}/ScanQr  {"Login"?} scan the shown QR challenge (another login: refused)
//   POST /Fake/Bot/{name}/Playing {"Playing": bool}
//   POST /Fake/Config {...}                  change the run-time knobs (apply_runtime_knobs)
//   POST /Fake/Log {"Level","Logger","Message"}  append a line to log.txt
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake {

struct Game {
  std::uint32_t app_id = 0;
  std::string name;
  int cards = 0;
  double hours = 0;
  int set_size = 6;
  bool refundable = false;
};

struct OwnedApp {
  std::uint32_t app_id = 0;
  std::string name;
};

struct OwnedSub {
  std::uint32_t sub_id = 0;
  std::string name;
};

struct Item {
  std::uint32_t app_id = 0;
  std::string game;
  std::string kind = "card";
  int index = 1;
  int amount = 1;
};

struct Account {
  std::string login;
  std::string password;
  std::string guard = "none";
  std::string code;
  std::string pin;
  std::uint64_t steam_id = 0;
  std::string nickname;
  std::optional<std::string> avatar_hash;
  std::string login_error;
  bool token_valid = true;
  bool qr = true;
  bool playing_elsewhere = false;
  std::vector<Game> games;
  std::vector<OwnedApp> owned;
  std::vector<OwnedSub> owned_subs;
  std::vector<Item> inventory;
};

struct Forced {
  std::string path;
  std::string method;  // empty: any
  int status = 500;
  nlohmann::json body;
};

struct License {
  std::optional<std::string> status;        // default: a grant
  std::vector<std::uint32_t> apps;          // a package: the apps it grants
  std::optional<std::vector<std::string>> items;  // an app: what it grants ("app/N", "sub/N")
  std::map<std::string, std::string> bots;  // bot name -> its answer
};

struct Scenario {
  std::string version = "6.3.11.7";
  std::string startup = "normal";
  int exit_code = 1;
  int listen_delay_ms = 0;
  int crash_after_ms = 0;
  std::string on_exit_request = "exit";
  std::string on_sigterm = "exit";
  int exit_delay_ms = 1000;
  int shutdown_timeout_ms = 30'000;
  int bot_stop_ms = 300;
  int exit_settle_ms = 1000;
  int idle_exit_ms = 5000;
  int response_delay_ms = 0;
  bool never_answer = false;
  std::vector<std::string> delay_paths;
  bool act_before_delay = false;
  std::vector<Forced> forced;
  int auth_ban_after = 5;
  int auth_ban_ms = 3'600'000;
  std::string auth_error_body = "json";
  bool strict_bot_lookup = false;
  bool steam_id_as_text = false;
  bool qr_requires_interactive = false;
  bool qr_sign_in = false;
  bool play_signs_out = false;
  bool idle_after_play = true;
  std::string wrong_password = "retry";
  int login_failures_max = 3;
  int password_retry_ms = 10'000;
  int rate_limit_after = 3;
  int max_current = 1;
  int tick_ms = 20;
  int login_delay_ms = 400;
  int scan_ms = 1000;
  int card_drop_ms = 4000;
  int reload_ms = 300;
  int reconnect_ms = 1500;
  int card_time_s = 1800;
  int qr_renew_ms = 30'000;
  int qr_max_challenges = 4;
  int qr_auto_scan_ms = 0;
  std::map<std::string, License> licenses;  // "sub/N" or "app/N"
  std::string culture = "en-US";
  std::vector<Account> accounts;
};

// The built-in scenario: one account "user"/"pass" with the e-mail code "ABCDE", steam id
// 76561198000000001, Portal 2 (620, 3 cards) and Terraria (105600, 2 cards) to farm, a few owned
// games and a package, and an inventory with normal and foil cards, a background and an emoticon.
Scenario default_scenario();

// Lays the keys of `j` over `base`; throws nlohmann::json::exception on a value of the wrong type.
void apply_scenario(Scenario &base, const nlohmann::json &j);

// The knobs that POST /Fake/Config may change while running: response_delay_ms, never_answer,
// delay_paths, act_before_delay, forced, on_exit_request, card_drop_ms (a new one also times the
// next drop of the games being farmed from now).
void apply_runtime_knobs(Scenario &s, const nlohmann::json &j);

}  // namespace fake
