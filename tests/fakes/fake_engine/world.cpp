/*
 * Simulates a bot-running engine for tests. It keeps bots loaded from JSON files in a
 * configuration folder, scenario accounts with their games, and a scenario of timing and behaviour
 * knobs. Every public entry point takes `mutex_` and calls `advance` with the current time before
 * it reads or changes anything, so delayed events happen lazily, when the next request arrives.
 * These events are reloads, sign-in steps, QR renewals, pause expiry, scans and card drops.
 * Private helpers assume the lock is already held. Answers are built as JSON envelopes or problem
 * bodies, and sign-in progress is driven by input actions and test controls.
 */
#include "world.hpp"

#include "command_texts.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace fake {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Bits tested in the bot configuration's FarmingPreferences integer. 1 makes `start_bot` pause the
// bot, 8 limits farming to the priority queue, and 16 skips refundable games.
constexpr int kPausedByDefault = 1;
constexpr int kPriorityQueueOnly = 8;
constexpr int kSkipRefundable = 16;

// Lowers byte by byte, ASCII only. The cast to unsigned char keeps `tolower` defined for bytes
// above 127.
std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Case-insensitive equality built on `lower`, so it is ASCII-only as well.
bool equal_ci(const std::string &a, const std::string &b) { return lower(a) == lower(b); }

// An empty or all-whitespace string yields "" through the npos check. For example, "  ab \n" gives
// "ab".
std::string trim(const std::string &s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Pieces are trimmed and blank ones dropped, so "a, ,b" with ',' gives {"a","b"}.
std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep))
    if (!trim(part).empty()) out.push_back(trim(part));
  return out;
}

// Split as the engine splits: empty pieces dropped, nothing trimmed.
std::vector<std::string> split_raw(const std::string &text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

// Returns an empty string when the key is absent or its value is not a JSON string, so callers
// treat a wrongly typed value as unset.
std::string str_field(const json &config, const char *key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only JSON integers count. A floating value such as 1.0 or a string yields the fallback.
long long int_field(const json &config, const char *key, long long fallback = 0) {
  auto it = config.find(key);
  return it != config.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

// .NET's TimeSpan "c" form: [d.]hh:mm:ss.
std::string format_span(long long seconds) {
  long long days = seconds / 86400, rest = seconds % 86400;
  char buf[64];
  if (days > 0)
    std::snprintf(buf, sizeof buf, "%lld.%02lld:%02lld:%02lld", days, rest / 3600, rest % 3600 / 60,
                  rest % 60);
  else
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", rest / 3600, rest % 3600 / 60, rest % 60);
  return buf;
}

// Formats a game as "id (name)", e.g. "440 (Name)", for log lines.
std::string game_label(const Game &g) { return std::to_string(g.app_id) + " (" + g.name + ")"; }

// Accepts only plain decimal digits. Signs, spaces and hex are rejected. At most 10 digits keeps
// `stoull` from overflowing, and zero or anything above 4294967295 (e.g. "4294967296") yields
// nullopt.
std::optional<std::uint32_t> parse_id(const std::string &text) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  unsigned long long v = std::stoull(text);
  if (v == 0 || v > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Prefixes a reply line with the bot's name in angle brackets, the shape every command answer line
// uses.
std::string bot_line(const std::string &bot, const std::string &text) {
  return "<" + bot + "> " + text;
}

// The engine's text for an unknown bot list. `names` is echoed exactly as given.
std::string not_found(const std::string &names) {
  return "Couldn't find any bot named " + names + "!";
}

// The engine's rule for a bot name: not empty, not "ASF" in any case, no leading dot, no folder.
bool valid_bot_name(const std::string &name) {
  return !name.empty() && name[0] != '.' && !equal_ci(name, "ASF") && name.find('/') == std::string::npos;
}

// The engine's checks of a typed-in value: the e-mail code has 5 characters, the app code 5 (or 7
// for a recovery code) of Steam's code letters, the parental PIN 4 digits.
bool input_value_accepted(int type, const std::string &value) {
  auto all_of = [&](auto pred) { return std::all_of(value.begin(), value.end(), pred); };
  switch (type) {
    case kSteamGuard:
      return value.size() == 5;
    case kTwoFactor:
      // Letters are upper-cased before the lookup, so a lower-case code passes too.
      return (value.size() == 5 || value.size() == 7) && all_of([](unsigned char c) {
               return std::string_view("23456789BCDFGHJKMNPQRTVWXY").find(static_cast<char>(std::toupper(c))) !=
                      std::string_view::npos;
             });
    case kParental:
      return value.size() == 4 && all_of([](unsigned char c) { return std::isdigit(c) != 0; });
    default:
      return true;
  }
}

}  // namespace

// An empty message becomes "OK" or "Failed!" depending on `success`. Result is added whenever the
// optional holds a value, even JSON null. The command answer relies on this to send Result null.
Reply envelope(bool success, const std::string &message, std::optional<json> result, int status) {
  json body = {{"Message", !message.empty() ? message : success ? "OK" : "Failed!"}, {"Success", success}};
  if (result) body["Result"] = std::move(*result);
  return {status, std::move(body)};
}

// Builds a problem-details body. Status 415 gets the unsupported-media-type title and any other
// status the validation title. The errors member is left out when null, and traceId is a fresh
// random value from one generator shared by every call.
Reply problem(int status, json errors) {
  static std::mt19937_64 rng{std::random_device{}()};
  char trace[64];
  std::snprintf(trace, sizeof trace, "00-%016llx%016llx-%016llx-00", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()));
  json body = status == 415 ? json{{"type", "https://tools.ietf.org/html/rfc9110#section-15.5.16"},
                                   {"title", "Unsupported Media Type"}}
                            : json{{"type", "https://tools.ietf.org/html/rfc9110#section-15.5.1"},
                                   {"title", "One or more validation errors occurred."}};
  body["status"] = status;
  if (!errors.is_null()) body["errors"] = std::move(errors);
  body["traceId"] = trace;
  return {status, std::move(body), "application/problem+json; charset=utf-8"};
}

// Copies each scenario account into mutable state, with `playing` starting from
// `playing_elsewhere`. No bot exists until `load_bots` or a reload reads configuration files.
World::World(Scenario scenario, fs::path config_dir, bool headless, EngineLog &log)
    : scenario_(std::move(scenario)), config_dir_(std::move(config_dir)), headless_(headless), log_(log) {
  for (auto &a : scenario_.accounts) {
    AccountState st;
    st.account = a;
    st.playing = a.playing_elsewhere;
    accounts_.push_back(std::move(st));
  }
}

// A missing or unopenable file yields nullopt silently. A file that does not parse, or parses to
// something other than an object (an array, say), logs an error first.
std::optional<json> World::read_bot_config(const std::string &name) const {
  std::ifstream in(config_dir_ / (name + ".json"));
  if (!in) return std::nullopt;
  try {
    json j = json::parse(in);
    if (j.is_object()) return j;
  } catch (const json::exception &) {
  }
  log_.error(name, "Load() Configuration file is invalid: " + (config_dir_ / (name + ".json")).string());
  return std::nullopt;
}

// Reads the bot's configuration file into a fresh bot, started when it is enabled. A bot that
// exists is reloaded in place: what was typed in for it goes, its stored lists stay.
World::Loaded World::load_bot(const std::string &name, TimePoint now) {
  auto config = read_bot_config(name);
  if (!config) {
    // Its configuration went (or broke): the engine drops the bot.
    if (auto old = bots_.find(name); old != bots_.end()) {
      std::string ignored;
      stop_bot(old->second, ignored);
      bots_.erase(old);
    }
    return Loaded::missing;
  }
  Bot bot;
  bot.name = name;
  bot.config = *config;
  if (auto old = bots_.find(name); old != bots_.end()) {
    // The old bot is replaced rather than stopped, so only this log line marks its end. Apart from
    // the queue and blacklist carried over, the new bot starts from a default-constructed Bot.
    if (old->second.keep_running) log_.info(name, "Stop() Stopping...");
    bot.queue = std::move(old->second.queue);
    bot.blacklist = std::move(old->second.blacklist);
  }
  auto &stored = bots_[name] = std::move(bot);
  // A bot not enabled stays listed in `bots_` but is never started.
  if (config->value("Enabled", false) != true) return Loaded::disabled;
  std::string ignored;
  start_bot(stored, now, ignored);
  return Loaded::started;
}

// Directory errors are swallowed into `ec`, so an unreadable folder simply loads no bots. Only
// regular .json files whose stem passes `valid_bot_name` count, which keeps out the engine's own
// global file and hidden files. Sorting fixes the start order and the log order.
void World::load_bots() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(config_dir_, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::string stem = entry.path().stem().string();
    if (valid_bot_name(stem)) names.push_back(stem);
  }
  std::sort(names.begin(), names.end());
  auto now = Clock::now();
  for (const auto &name : names) {
    if (load_bot(name, now) == Loaded::disabled) {
      log_.info(name, "InitStart() Not starting this bot instance because it's disabled in config file!");
    }
  }
}

// Returns the number of known bots and how many of them were running and got stopped.
std::pair<std::size_t, std::size_t> World::stop_all() {
  std::lock_guard lock(mutex_);
  std::size_t stopped = 0;
  for (auto &[name, bot] : bots_) {
    std::string ignored;
    stopped += stop_bot(bot, ignored);
  }
  return {bots_.size(), stopped};
}

void World::tick() {
  std::lock_guard lock(mutex_);
  advance(Clock::now());
}

void World::set_shutdown_if_possible(bool shutdown) {
  std::lock_guard lock(mutex_);
  shutdown_if_possible_ = shutdown;
}

// True only when an idle exit was armed by `stop_bot`, its moment has passed, and no bot has been
// started since. `start_bot` clears the timer anyway.
bool World::idle_exit_due() {
  std::lock_guard lock(mutex_);
  if (!idle_exit_at_ || Clock::now() < *idle_exit_at_) return false;
  for (const auto &[name, bot] : bots_)
    if (bot.keep_running) return false;
  return true;
}

// Returns a copy, so callers never see the scenario change under them after the lock is released.
Scenario World::scenario() {
  std::lock_guard lock(mutex_);
  return scenario_;
}

void World::patch_scenario(const json &knobs) {
  std::lock_guard lock(mutex_);
  TimePoint now = Clock::now();
  // Time up to now is applied under the old knobs before the new ones take effect.
  advance(now);
  Scenario next = scenario_;
  apply_runtime_knobs(next, knobs);  // all or nothing
  scenario_ = std::move(next);
  // A new drop interval holds from now on, also for the games being farmed: a test can hold
  // farming still while it looks, then let the cards fall.
  if (knobs.contains("card_drop_ms"))
    for (auto &[name, bot] : bots_)
      if (!bot.current.empty()) bot.next_drop = now + milliseconds(scenario_.card_drop_ms);
}

// Linear, case-insensitive search. An empty login never matches, so a bot with no login has no
// account.
World::AccountState *World::account_by_login(const std::string &login) {
  if (login.empty()) return nullptr;
  for (auto &a : accounts_)
    if (equal_ci(a.account.login, login)) return &a;
  return nullptr;
}

// A SteamLogin in the configuration wins over a typed-in login.
std::string World::login_of(const Bot &bot) const {
  auto login = str_field(bot.config, "SteamLogin");
  return login.empty() ? bot.login_input : login;
}

World::AccountState *World::account_of(const Bot &bot) { return account_by_login(login_of(bot)); }

// Names are comma-separated and trimmed, and unknown names are skipped. The reserved all-bots name
// returns every bot and discards earlier matches. Duplicates are kept once in first-seen order, so
// "b, a, b" gives [b, a].
std::vector<World::Bot *> World::lookup(const std::string &names) {
  std::vector<Bot *> out;
  for (const auto &name : split(names, ',')) {
    if (name == "ASF") {
      out.clear();
      for (auto &[n, b] : bots_) out.push_back(&b);
      return out;
    }
    if (auto it = bots_.find(name); it != bots_.end() &&
                                    std::find(out.begin(), out.end(), &it->second) == out.end())
      out.push_back(&it->second);
  }
  return out;
}

// --- simulated time ---------------------------------------------------------------------------

void World::advance(TimePoint now) {
  // Due reloads run first, so a reloaded bot is advanced in the same call. The entry is erased
  // before `load_bot`, which may erase from `bots_` but never touches `reloading_`.
  for (auto it = reloading_.begin(); it != reloading_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    std::string name = it->first;
    it = reloading_.erase(it);
    load_bot(name, now);
  }
  for (auto &[name, bot] : bots_) advance_bot(bot, now);
}

void World::advance_bot(Bot &bot, TimePoint now) {
  // A timed pause ends before the phase is handled, so a bot that resumes online rescans at once.
  if (bot.paused && bot.resume_at && now >= *bot.resume_at) {
    bot.paused = false;
    bot.resume_at.reset();
    log_.info(bot.name, "Resume() Automatic idling is now resumed!");
    if (bot.phase == Phase::Online) begin_scan(bot, now);
  }
  switch (bot.phase) {
    case Phase::Stopped:
    case Phase::WaitInput:
    case Phase::Blocked:
      return;
    case Phase::Connecting:
      if (now >= bot.next_at) attempt_login(bot, now);
      return;
    case Phase::Qr:
      // Auto-scan counts from the first challenge, not from the latest renewal. It signs in with
      // the bot's own login, which always passes the login match in `complete_qr`.
      if (scenario_.qr_auto_scan_ms > 0 && now >= bot.qr_first + milliseconds(scenario_.qr_auto_scan_ms))
      {
        complete_qr(bot, now, login_of(bot));
        return;
      }
      if (now < bot.qr_renew_at) return;
      // With qr_max_challenges 3, the first challenge counts as 1 and two renewals bring it to 3.
      // At the next renewal moment the bot stops as expired.
      if (bot.qr_challenges >= scenario_.qr_max_challenges) {
        log_.warn(bot.name, "OnLoggedOn() Unable to login to Steam: Expired/Expired");
        bot.qr_wanted = false;
        std::string ignored;
        stop_bot(bot, ignored);
        return;
      }
      bot.qr_url = new_qr_url();
      ++bot.qr_challenges;
      bot.qr_renew_at = now + milliseconds(scenario_.qr_renew_ms);
      log_.info(bot.name, "OnQrChallengeUrlChanged() A new QR code is ready to be scanned.");
      return;
    case Phase::Away: {
      auto *acct = account_of(bot);
      // The bot reconnects as soon as the account is free, or when no account matches its login
      // any more.
      if (!acct || !acct->playing) {
        bot.phase = Phase::Connecting;
        bot.next_at = now + milliseconds(scenario_.login_delay_ms);
        log_.info(bot.name, "OnDisconnected() Reconnecting...");
        log_.info(bot.name, "Connect() Connecting...");
      }
      return;
    }
    case Phase::Online: {
      auto *acct = account_of(bot);
      if (!acct) return;
      if (acct->playing) {
        // `was_playing` makes this edge-triggered, so the occupation lines are logged once per
        // play session. With `play_signs_out` the bot leaves Online for Away and reconnects when
        // play ends.
        if (!bot.was_playing) {
          bot.was_playing = true;
          bot.current.clear();
          log_.info(bot.name, "CheckOccupationStatus() Account is currently being used: ASF will resume farming when it's free...");
          if (scenario_.play_signs_out) {
            log_.info(bot.name, "OnLoggedOff() Logged off of Steam: LoggedInElsewhere");
            log_.info(bot.name, "OnDisconnected() Disconnected from Steam!");
            bot.phase = Phase::Away;
          }
        }
        return;
      }
      // When play ends, `idle_after_play` sets the bot aside, and it stays idle until `begin_scan`
      // runs again (e.g. on resume). Otherwise it rescans.
      if (bot.was_playing) {
        bot.was_playing = false;
        if (scenario_.idle_after_play) {
          bot.set_aside = true;
          log_.info(bot.name, "StartFarming() We don't have anything to farm on this account!");
        } else {
          begin_scan(bot, now);
        }
      }
      // Until `scan_until` passes, the bot counts as scanning and farms nothing.
      if (!bot.scanned) {
        if (now >= bot.scan_until) finish_scan(bot, *acct, now);
        return;
      }
      farm(bot, *acct, now);
      return;
    }
  }
}

// Clears `set_aside` and the current games, and schedules the scan's end after `scan_ms`.
void World::begin_scan(Bot &bot, TimePoint now) {
  bot.scanned = false;
  bot.set_aside = false;
  bot.current.clear();
  bot.scan_until = now + milliseconds(scenario_.scan_ms);
  log_.info(bot.name, "IsAnythingToFarm() Checking first badge page...");
}

void World::finish_scan(Bot &bot, AccountState &acct, TimePoint now) {
  bot.scanned = true;
  if (farm_list(bot, acct).empty())
    log_.info(bot.name, "StartFarming() We don't have anything to farm on this account!");
  farm(bot, acct, now);
}

// Drops games with no cards left and blacklisted games. It also drops games outside the queue when
// bit 8 is set, and refundable games when bit 16 is set. Only the first FarmingOrders entry is
// read: 3 sorts by cards ascending, 4 descending, 13 reverses the account order, and anything else
// keeps the account order.
std::vector<const Game *> World::farm_list(const Bot &bot, const AccountState &acct) const {
  long long prefs = int_field(bot.config, "FarmingPreferences");
  auto in = [](const std::vector<std::uint32_t> &v, std::uint32_t id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  std::vector<const Game *> games;
  for (const auto &g : acct.account.games) {
    if (g.cards <= 0 || in(bot.blacklist, g.app_id)) continue;
    if ((prefs & kPriorityQueueOnly) && !in(bot.queue, g.app_id)) continue;
    if ((prefs & kSkipRefundable) && g.refundable) continue;
    games.push_back(&g);
  }
  long long order = 0;
  if (auto it = bot.config.find("FarmingOrders"); it != bot.config.end() && it->is_array() &&
                                                  !it->empty() && it->front().is_number_integer())
    order = it->front().get<long long>();
  if (order == 3)
    std::stable_sort(games.begin(), games.end(), [](auto *a, auto *b) { return a->cards < b->cards; });
  else if (order == 4)
    std::stable_sort(games.begin(), games.end(), [](auto *a, auto *b) { return a->cards > b->cards; });
  else if (order == 13)
    std::reverse(games.begin(), games.end());
  // The priority queue comes first, in its own order (games outside it rank at its end).
  std::stable_sort(games.begin(), games.end(), [&](auto *a, auto *b) {
    // For a game outside the queue, `find` returns end. All such games tie at the end and keep
    // their earlier order. With queue [30,10] and games 10,20,30, the order is 30,10,20.
    return std::find(bot.queue.begin(), bot.queue.end(), a->app_id) <
           std::find(bot.queue.begin(), bot.queue.end(), b->app_id);
  });
  // The games being farmed stay first until they are done.
  std::stable_partition(games.begin(), games.end(), [&](auto *g) { return in(bot.current, g->app_id); });
  return games;
}

void World::farm(Bot &bot, AccountState &acct, TimePoint now) {
  // A paused, set-aside or occupied bot farms nothing and forgets its current games, so farming
  // restarts from `farm_list` later.
  if (bot.paused || bot.set_aside || acct.playing) {
    bot.current.clear();
    return;
  }
  auto find_game = [&](std::uint32_t id) -> Game * {
    for (auto &g : acct.account.games)
      if (g.app_id == id) return &g;
    return nullptr;
  };
  // Drops first, so that a stale current game never gets a drop after it was skipped.
  auto eligible = farm_list(bot, acct);
  auto still = [&](std::uint32_t id) {
    return std::any_of(eligible.begin(), eligible.end(), [&](auto *g) { return g->app_id == id; });
  };
  // Removes current games that are no longer eligible, such as a game blacklisted or taken out of
  // the queue since the last call.
  std::erase_if(bot.current, [&](std::uint32_t id) { return !still(id); });
  bool was_farming = !bot.current.empty();
  // Catches up on every missed interval in one call, one drop per current game per interval. With
  // card_drop_ms 1000 and `next_drop` 2.5 s in the past, three drops happen and `next_drop` ends
  // 0.5 s ahead.
  while (!bot.current.empty() && now >= bot.next_drop) {
    // Iterates a copy of the current list.
    for (auto id : std::vector(bot.current)) {
      Game *g = find_game(id);
      if (!g || g->cards <= 0) continue;
      --g->cards;
      // Adds 0.1 hours and rounds to one decimal, so repeated additions don't drift: 1.2 becomes
      // round(13.0)/10 = 1.3.
      g->hours = std::round(g->hours * 10 + 1) / 10;
      int n = acct.drop_counter[id]++;
      // The per-game counter cycles the card index through the set. With set_size 5, drops 0 to 5
      // give cards 1,2,3,4,5,1. Each drop adds to `dropped`, which the inventory reports.
      acct.dropped[{id, n % g->set_size + 1}] += 1;
      char status[256];
      std::snprintf(status, sizeof status, "ShouldFarm() Farming status for %s: %d cards remaining",
                    game_label(*g).c_str(), g->cards);
      log_.info(bot.name, status);
      if (g->cards == 0) {
        log_.info(bot.name, "FarmCards() Stopped farming: " + game_label(*g));
        char done[256];
        std::snprintf(done, sizeof done, "FarmSolo() Finished farming: %s after %.1f hours of playtime!",
                      game_label(*g).c_str(), g->hours);
        log_.info(bot.name, done);
      }
    }
    std::erase_if(bot.current, [&](std::uint32_t id) {
      Game *g = find_game(id);
      return !g || g->cards <= 0;
    });
    // Advanced by the interval rather than reset to now, so the drop schedule keeps its phase.
    bot.next_drop += milliseconds(scenario_.card_drop_ms);
    if (bot.current.empty()) break;
  }
  // Free slots are refilled up to `max_current`, in `farm_list` order. Games already current are
  // skipped.
  eligible = farm_list(bot, acct);
  for (auto *g : eligible) {
    if (static_cast<int>(bot.current.size()) >= scenario_.max_current) break;
    if (std::find(bot.current.begin(), bot.current.end(), g->app_id) != bot.current.end()) continue;
    bot.current.push_back(g->app_id);
    log_.info(bot.name, "FarmSolo() Now farming: " + game_label(*g));
  }
  // The drop clock starts only when farming begins from nothing, so a game added beside running
  // ones does not reset the next drop.
  if (!was_farming && !bot.current.empty()) bot.next_drop = now + milliseconds(scenario_.card_drop_ms);
  if (was_farming && bot.current.empty())
    log_.info(bot.name, "Farm() Farming finished: no cards left to farm on this account!");
}

// --- sign-in -----------------------------------------------------------------------------------

bool World::token_valid(const Bot &bot, const AccountState &acct) const {
  // A stored token counts only when the scenario says the account's token is valid and the bot's
  // .db file parses. Its login must also match case-insensitively and its RefreshToken must be
  // non-empty. Any parse failure counts as invalid.
  if (!acct.account.token_valid) return false;
  std::ifstream in(config_dir_ / (bot.name + ".db"));
  if (!in) return false;
  try {
    json j = json::parse(in);
    return equal_ci(j.value("SteamLogin", ""), acct.account.login) && !j.value("RefreshToken", "").empty();
  } catch (const json::exception &) {
    return false;
  }
}

void World::write_token(const Bot &bot) const {
  // A deleted bot writes nothing, so a late sign-in cannot recreate the database `delete_bots`
  // removed.
  if (bot.deleted) return;
  static std::mt19937_64 rng{std::random_device{}()};
  char token[40];
  // The token is "fake." plus 16 random hex digits, enough for `token_valid`, which only checks
  // that it is non-empty.
  std::snprintf(token, sizeof token, "fake.%016llx", static_cast<unsigned long long>(rng()));
  std::ofstream(config_dir_ / (bot.name + ".db"))
      << json{{"SteamLogin", login_of(bot)}, {"RefreshToken", token}}.dump(2);
}

// Parks the bot until `bot_action` receives matching input. `advance_bot` leaves WaitInput alone.
void World::wait_input(Bot &bot, int kind) {
  bot.phase = Phase::WaitInput;
  bot.required_input = kind;
}

// Without an explicit delay, the retry waits `reconnect_ms`.
void World::disconnect_and_retry(Bot &bot, TimePoint now, std::optional<int> delay_ms) {
  log_.info(bot.name, "OnDisconnected() Disconnected from Steam!");
  log_.info(bot.name, "OnDisconnected() Reconnecting...");
  bot.phase = Phase::Connecting;
  bot.required_input = kNone;
  bot.next_at = now + milliseconds(delay_ms.value_or(scenario_.reconnect_ms));
}

// A blocked bot never advances on its own. Only a stop and a fresh start take it out of Blocked.
void World::block(Bot &bot, const std::string &reason) {
  log_.warn(bot.name, "OnLoggedOn() Unable to login to Steam: " + reason + "/" + reason);
  log_.info(bot.name, "OnDisconnected() Disconnected from Steam!");
  if (reason == "RateLimitExceeded")
    log_.info(bot.name, "OnDisconnected() Rate limit exceeded, retrying after 25 minutes of waiting...");
  bot.phase = Phase::Blocked;
  bot.required_input = kNone;
}

// The first challenge counts as 1 toward `qr_max_challenges`. Renewals are due every
// `qr_renew_ms`.
void World::start_qr(Bot &bot, TimePoint now) {
  bot.phase = Phase::Qr;
  bot.required_input = kQrCodeLogin;
  bot.qr_url = new_qr_url();
  bot.qr_challenges = 1;
  bot.qr_first = now;
  bot.qr_renew_at = now + milliseconds(scenario_.qr_renew_ms);
  log_.info(bot.name, "OnQrChallengeUrlChanged() A new QR code is ready to be scanned.");
}

bool World::complete_qr(Bot &bot, TimePoint now, const std::string &login) {
  auto *acct = account_by_login(login);
  // The login must be the bot's own, case-insensitively, and its account must exist and allow QR
  // sign-in. Any mismatch stops the bot.
  if (!equal_ci(login, login_of(bot)) || !acct || !acct->account.qr) {
    // The phone of another account scanned it, or the account cannot use QR sign-in.
    log_.warn(bot.name, "OnLoggedOn() Unable to login to Steam: AccessDenied/AccessDenied");
    bot.qr_wanted = false;
    std::string ignored;
    stop_bot(bot, ignored);
    return false;
  }
  bot.qr_wanted = false;
  bot.qr_url.reset();
  bot.required_input = kNone;
  // The password and guard steps are skipped from here on, but `attempt_login` still checks a
  // parental PIN.
  bot.credentials_ok = true;
  attempt_login(bot, now);
  return true;
}

std::string World::new_qr_url() {
  static std::mt19937_64 rng{std::random_device{}()};
  // The random part lies in [10^18, 10^19), always 19 digits and within 64 bits. The counter
  // suffix keeps two URLs apart even if the random part repeats.
  return "https://s.team/q/1/" + std::to_string(rng() % 9'000'000'000'000'000'000ULL + 1'000'000'000'000'000'000ULL) +
         std::to_string(++qr_counter_);
}

// Steps run in a fixed order: login, the scenario's forced login error, stored token, QR wish,
// password with its rate limit, guard code, parental PIN, then online. Each early return leaves
// the bot waiting, retrying or blocked.
void World::attempt_login(Bot &bot, TimePoint now) {
  bot.required_input = kNone;
  std::string login = login_of(bot);
  if (login.empty()) return wait_input(bot, kLogin);
  log_.info(bot.name, "OnConnected() Connected to Steam!");
  log_.info(bot.name, "OnConnected() Logging in...");
  AccountState *acct = account_by_login(login);
  if (acct && !acct->account.login_error.empty()) return block(bot, acct->account.login_error);

  if (!bot.credentials_ok && acct && token_valid(bot, *acct)) bot.credentials_ok = true;
  if (!bot.credentials_ok && bot.qr_wanted) return start_qr(bot, now);
  if (!bot.credentials_ok) {
    // Failures are counted per account, or per lower-cased login when no account matches, so
    // retries of an unknown login accumulate toward the rate limit too.
    int &failed = acct ? acct->failed_passwords : failed_unknown_[lower(login)];
    // A typed password wins over the one in the configuration.
    std::string password = bot.password_input.empty() ? str_field(bot.config, "SteamPassword") : bot.password_input;
    if (password.empty()) return wait_input(bot, kPassword);
    // Steam's limit meets the next try with a password, right or wrong.
    if (scenario_.rate_limit_after > 0 && failed >= scenario_.rate_limit_after)
      return block(bot, "RateLimitExceeded");
    // An unknown login counts as a wrong password.
    if (!acct || password != acct->account.password) {
      ++failed;
      // In "ask_again" mode, the typed password is dropped and the bot reconnects. It then waits
      // for a new password unless its configuration holds one.
      if (scenario_.wrong_password == "ask_again") {
        log_.warn(bot.name, "OnLoggedOn() Unable to login to Steam: InvalidPassword/InvalidPassword");
        bot.password_input.clear();
        return disconnect_and_retry(bot, now);
      }
      // The engine takes a few wrong passwords in a row for Steam's hiccups; then it gives up.
      if (++bot.login_failures >= scenario_.login_failures_max) {
        bot.login_failures = 0;
        log_.error(bot.name, "HandleLoginResult() Invalid password was detected " +
                                 std::to_string(scenario_.login_failures_max) +
                                 " times in a row, your password for this account is most likely wrong, aborting!");
        bot.password_input.clear();
        std::string ignored;
        stop_bot(bot, ignored);
        return;
      }
      log_.warn(bot.name, "OnLoggedOn() Unable to login to Steam: InvalidPassword/InvalidPassword");
      return disconnect_and_retry(bot, now, scenario_.password_retry_ms);
    }
    // A right password clears both the account's failure count, which feeds the rate limit, and
    // the bot's consecutive count.
    failed = 0;
    bot.login_failures = 0;
    const std::string &guard = acct->account.guard;
    // A guard value of "email" asks for an e-mail code, and any other value except "none" asks for
    // an app code. The code is used up on each try, so after a mismatch the bot waits for a fresh
    // one.
    if (guard != "none" && !bot.guard_passed) {
      int kind = guard == "email" ? kSteamGuard : kTwoFactor;
      if (bot.guard_code.empty()) return wait_input(bot, kind);
      std::string code = trim(bot.guard_code);
      bot.guard_code.clear();
      if (!equal_ci(code, acct->account.code)) {
        const char *reason = kind == kSteamGuard ? "InvalidLoginAuthCode" : "TwoFactorCodeMismatch";
        log_.warn(bot.name, std::string("OnLoggedOn() Unable to login to Steam: ") + reason + "/" + reason);
        return disconnect_and_retry(bot, now);
      }
      bot.guard_passed = true;
    }
    bot.credentials_ok = true;
  }
  // The dereferences below need an account. A bot whose credentials passed without one is blocked.
  if (!acct) return block(bot, "InvalidPassword");
  if (!acct->account.pin.empty() && !bot.parental_passed) {
    // A typed PIN wins over the configured one. A wrong PIN keeps the bot connected and waiting,
    // with no reconnect.
    std::string pin = bot.parental_code.empty() ? str_field(bot.config, "SteamParentalCode") : bot.parental_code;
    if (pin.empty()) return wait_input(bot, kParental);
    if (trim(pin) != acct->account.pin) {
      bot.parental_code.clear();
      log_.warn(bot.name, "OnLoggedOn() The parental code you entered is invalid!");
      return wait_input(bot, kParental);
    }
    bot.parental_passed = true;
  }
  go_online(bot, *acct, now);
}

void World::go_online(Bot &bot, AccountState &acct, TimePoint now) {
  bot.phase = Phase::Online;
  bot.required_input = kNone;
  bot.steam_id = acct.account.steam_id;
  bot.nickname = acct.account.nickname;
  bot.avatar_hash = acct.account.avatar_hash;
  // Clearing `was_playing` lets the next advance log occupation if the account is already in use.
  bot.was_playing = false;
  write_token(bot);
  log_.info(bot.name, "OnLoggedOn() Successfully logged on as " + std::to_string(acct.account.steam_id) +
                          "/" + acct.account.nickname + ".");
  log_.info(bot.name, "Init() Success!");
  begin_scan(bot, now);
}

// Resets sign-in progress and farming state, but keeps typed-in values. A pause survives unless
// bit 1 of FarmingPreferences sets a fresh indefinite one. Starting any bot cancels a pending idle
// exit. The first login attempt comes after `login_delay_ms`.
bool World::start_bot(Bot &bot, TimePoint now, std::string &message) {
  if (bot.keep_running) {
    message = "This bot instance is already running!";
    return false;
  }
  bot.keep_running = true;
  idle_exit_at_.reset();
  bot.phase = Phase::Connecting;
  bot.required_input = kNone;
  bot.next_at = now + milliseconds(scenario_.login_delay_ms);
  bot.guard_passed = bot.parental_passed = bot.credentials_ok = false;
  bot.scanned = bot.set_aside = bot.was_playing = false;
  bot.current.clear();
  if (int_field(bot.config, "FarmingPreferences") & kPausedByDefault) {
    bot.paused = true;
    bot.resume_at.reset();
  }
  log_.info(bot.name, "Start() Starting...");
  log_.info(bot.name, "Connect() Connecting...");
  message = "Done!";
  return true;
}

bool World::stop_bot(Bot &bot, std::string &message) {
  if (!bot.keep_running) {
    message = "This bot instance is already stopped!";
    return false;
  }
  // The disconnect line is logged only for a bot that was online.
  bool connected = bot.phase == Phase::Online;
  bot.keep_running = false;
  bot.phase = Phase::Stopped;
  bot.required_input = kNone;
  bot.qr_url.reset();
  bot.steam_id = 0;
  bot.current.clear();
  bot.scanned = false;
  log_.info(bot.name, "Stop() Stopping...");
  if (connected) log_.info(bot.name, "OnDisconnected() Disconnected from Steam!");
  // The engine stays up with no bot running unless its settings ask it to end then.
  bool none_running = std::none_of(bots_.begin(), bots_.end(), [](const auto &b) { return b.second.keep_running; });
  // An `idle_exit_ms` of 0 makes the exit due at once, and a negative value never arms it.
  if (none_running && shutdown_if_possible_ && scenario_.idle_exit_ms >= 0)
    idle_exit_at_ = Clock::now() + milliseconds(scenario_.idle_exit_ms);
  message = "Done!";
  return true;
}

// --- IPC answers ---------------------------------------------------------------------------------

json World::game_json(const Game &g) const {
  return {{"AppID", g.app_id}, {"GameName", g.name}, {"HoursPlayed", g.hours}, {"CardsRemaining", g.cards}};
}

// Farming lists are filled only for an online bot that finished its scan and is not set aside.
// TimeRemaining is total cards times `card_time_s`, so 7 cards at 600 s give 4200 s, "01:10:00".
// The password is removed from the configuration copy.
json World::bot_json(const Bot &bot) {
  auto *acct = account_of(bot);
  json to_farm = json::array(), current = json::array();
  long long cards = 0;
  bool online = bot.phase == Phase::Online;
  if (acct && online && bot.scanned && !bot.set_aside) {
    for (auto *g : farm_list(bot, *acct)) {
      to_farm.push_back(game_json(*g));
      cards += g->cards;
      if (std::find(bot.current.begin(), bot.current.end(), g->app_id) != bot.current.end())
        current.push_back(game_json(*g));
    }
  }
  json config = bot.config;
  config.erase("SteamPassword");
  // Playing is reported as impossible only while the account is in use and the bot is running.
  bool playing = acct && acct->playing && bot.keep_running;
  json steam_id = bot.steam_id;
  // SteamID is a number or, when the scenario asks, text. s_SteamID is always text.
  if (scenario_.steam_id_as_text) steam_id = std::to_string(bot.steam_id);
  json out = {
      {"AccountFlags", 0},
      {"AvatarHash", bot.avatar_hash ? json(*bot.avatar_hash) : json(nullptr)},
      {"BotConfig", config},
      {"BotName", bot.name},
      {"CardsFarmer",
       {{"CurrentGamesFarming", current},
        {"GamesToFarm", to_farm},
        {"Paused", bot.paused},
        {"TimeRemaining", format_span(cards * scenario_.card_time_s)}}},
      {"GamesToRedeemInBackgroundCount", 0},
      {"HasMobileAuthenticator", false},
      {"IsConnectedAndLoggedOn", online},
      {"IsPlayingPossible", !playing},
      {"KeepRunning", bot.keep_running},
      {"Nickname", bot.nickname ? json(*bot.nickname) : json(nullptr)},
      {"QrChallengeURL", bot.qr_url ? json(*bot.qr_url) : json(nullptr)},
      {"RequiredInput", bot.required_input},
      {"SteamID", steam_id},
      {"s_SteamID", std::to_string(bot.steam_id)},
  };
  // Without QR sign-in, the QrChallengeURL member is left out entirely rather than sent as null.
  if (!scenario_.qr_sign_in) out.erase("QrChallengeURL");
  return out;
}

Reply World::get_bots(const std::string &names) {
  std::lock_guard lock(mutex_);
  advance(Clock::now());
  json result = json::object();
  for (Bot *bot : lookup(names)) result[bot->name] = bot_json(*bot);
  // An empty match fails only under `strict_bot_lookup`. Otherwise the result is an empty object
  // with Success true.
  if (result.empty() && scenario_.strict_bot_lookup) return envelope(false, not_found(names), std::nullopt, 400);
  return envelope(true, "OK", result);
}

Reply World::save_bot(const std::string &names, const json &body) {
  auto wanted = split(names, ',');
  // Names are checked before the lock is taken, and one bad name refuses the whole request.
  if (wanted.empty() || !std::all_of(wanted.begin(), wanted.end(), valid_bot_name))
    return envelope(false, "botNames is invalid!", std::nullopt, 400);
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  advance(now);
  json result = json::object();
  bool all_written = true;
  for (const auto &name : wanted) {
    // Each named bot gets the same configuration. The Result maps every name to whether its file
    // was written.
    std::ofstream out(config_dir_ / (name + ".json"), std::ios::trunc);
    out << body.at("BotConfig").dump(2);
    result[name] = static_cast<bool>(out);
    all_written = all_written && out;
    // The engine notices the file a moment later and reloads the bot; a bot it knows stays in
    // queries meanwhile, a new one appears then.
    if (out) reloading_[name] = now + milliseconds(scenario_.reload_ms);
  }
  return envelope(all_written, "", result);
}

// Like the engine: the files of bots it knows go at once (configuration, database, keys, the
// authenticator); the bot itself goes when the engine notices that its configuration is gone.
Reply World::delete_bots(const std::string &names) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  advance(now);
  auto bots = lookup(names);
  if (bots.empty()) return envelope(false, not_found(names), std::nullopt, 400);
  bool all_deleted = true;
  for (Bot *bot : bots) {
    bot->deleted = true;
    // `fs::remove` reports no error for a file that doesn't exist, so only real removal failures
    // make the answer unsuccessful.
    for (const char *ext : {".json", ".db", ".keys", ".keys.unused", ".keys.used", ".maFile"}) {
      std::error_code ec;
      fs::remove(config_dir_ / (bot->name + ext), ec);
      all_deleted = all_deleted && !ec;
    }
    // The scheduled reload finds no configuration and drops the bot through `load_bot`.
    reloading_[bot->name] = now + milliseconds(scenario_.reload_ms);
  }
  return envelope(all_deleted, "");
}

Reply World::bot_action(const std::string &names, const std::string &action, const json &body) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  advance(now);

  int input_type = kNone;
  std::string input_value;
  if (action == "input") {
    // Checked before the bots are looked up, as the engine does.
    long long type = body.at("Type").get<long long>();
    const json &value = body.at("Value");
    // The accepted type range ends at `kQrCodeLogin` only when QR sign-in is on; otherwise it ends
    // at `kDeviceConfirmation`.
    bool defined = type >= kLogin && type <= (scenario_.qr_sign_in ? kQrCodeLogin : kDeviceConfirmation);
    if (!defined || !value.is_string() || value.get<std::string>().empty())
      return envelope(false, "Type || Value is invalid!", std::nullopt, 400);
    input_type = static_cast<int>(type);
    input_value = value.get<std::string>();
  }
  auto bots = lookup(names);
  if (bots.empty()) return envelope(false, not_found(names), std::nullopt, 400);
  // Checked after lookup, so an unknown bot still answers not-found first.
  if (input_type == kQrCodeLogin && headless_ && scenario_.qr_requires_interactive)
    return envelope(false, "QrCodeLogin is not possible in Headless mode!", std::nullopt, 400);
  // Permanent only changes the log text. A ResumeInSeconds of 0 or less gives a pause with no end.
  bool permanent = action == "pause" && body.value("Permanent", false);
  long long resume_in = action == "pause" ? body.value("ResumeInSeconds", 0LL) : 0;

  bool all_ok = true;
  std::vector<std::string> messages;
  for (Bot *bot : bots) {
    std::string message;
    bool ok = true;
    if (action == "start") {
      ok = start_bot(*bot, now, message);
    } else if (action == "stop") {
      ok = stop_bot(*bot, message);
    } else if (action == "pause") {
      if (bot->paused) {
        ok = false;
        message = "Automatic idling is paused already!";
      } else {
        bot->paused = true;
        bot->resume_at.reset();
        if (resume_in > 0) bot->resume_at = now + std::chrono::seconds(resume_in);
        bot->current.clear();
        message = "Automatic idling is now paused!";
        log_.info(bot->name, std::string("Pause() ") + message + (permanent ? "" : " (temporarily)"));
      }
    } else if (action == "resume") {
      if (!bot->paused) {
        ok = false;
        message = "Automatic idling is resumed already!";
      } else {
        bot->paused = false;
        bot->resume_at.reset();
        message = "Automatic idling is now resumed!";
        log_.info(bot->name, "Resume() " + message);
        // Resuming an online bot restarts its scan, which also clears `set_aside`.
        if (bot->phase == Phase::Online) begin_scan(*bot, now);
      }
    } else if (action == "input") {
      // A value failing its format check stores nothing and only fails the answer.
      ok = input_value_accepted(input_type, input_value);
      if (ok) {
        switch (input_type) {
          case kLogin: bot->login_input = input_value; break;
          case kPassword: bot->password_input = input_value; break;
          case kSteamGuard:
          case kTwoFactor: bot->guard_code = input_value; break;
          case kParental: bot->parental_code = input_value; break;
          // "Y" in any case asks for QR sign-in, and any other answer withdraws the wish.
          case kQrCodeLogin: bot->qr_wanted = equal_ci(trim(input_value), "Y"); break;
          default: break;
        }
        // Input always takes effect, but it moves sign-in forward only when the bot awaits exactly
        // that type. A QR "yes" also answers a password prompt. The next attempt comes after half
        // the login delay.
        bool answers = bot->phase == Phase::WaitInput &&
                       (bot->required_input == input_type ||
                        (input_type == kQrCodeLogin && bot->qr_wanted && bot->required_input == kPassword));
        if (answers) {
          bot->phase = Phase::Connecting;
          bot->required_input = kNone;
          bot->next_at = now + milliseconds(scenario_.login_delay_ms / 2);
        }
      }
    }
    all_ok = all_ok && ok;
    messages.push_back(message);
  }
  // An input answers only its outcome; the other actions every bot's message.
  if (action == "input") return envelope(all_ok, "");
  std::string joined;
  // Joins every bot's message with line breaks, including empty messages.
  for (const auto &m : messages) joined += (joined.empty() ? "" : "\n") + m;
  return envelope(all_ok, joined);
}

// --- text commands -------------------------------------------------------------------------------

// Like the engine: a bot that is not connected gives no answer at all (nullopt); lines end in a
// line break; an app by id or by name is looked up among the owned games, a package among the
// owned packages, and a package's "name" is its number.
std::optional<World::OwnsAnswer> World::command_owns(Bot &bot, const std::string &query) {
  auto *acct = account_of(bot);
  if (bot.phase != Phase::Online || !acct) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::string>> games;
  for (const auto &g : acct->account.games) games.emplace_back(g.app_id, g.name);
  for (const auto &o : acct->account.owned) games.emplace_back(o.app_id, o.name);
  // A package counts as owned when the account lists it or an earlier addlicense granted it.
  auto owns_sub = [&](std::uint32_t id) {
    return acct->granted_subs.contains(id) ||
           std::any_of(acct->account.owned_subs.begin(), acct->account.owned_subs.end(),
                       [&](auto &s) { return s.sub_id == id; });
  };

  const auto &texts = command_texts(scenario_.culture);
  OwnsAnswer answer;
  // Every answer line gets the bot prefix and a trailing line break.
  auto line = [&](const std::string &text) { answer.text += bot_line(bot.name, text) + "\n"; };
  auto not_owned = [&](const std::string &query) { line(format_text(texts.not_owned, {query})); };
  auto owned = [&](const std::string &key, const std::string &name) {
    answer.owned.emplace_back(key, name);
    line(format_text(texts.owned_with_name, {key, name}));
  };
  // Pieces are not trimmed, so " 440" is no id and is searched as a name, leading space included.
  for (const auto &entry : split_raw(query, ',')) {
    auto slash = entry.find('/');
    std::string type = "name", game = entry;
    // The type prefix counts only when the slash is neither first nor last, so "app/" is searched
    // whole as a name. A bare number is taken as an app id.
    if (slash != std::string::npos && slash > 0 && entry.size() > slash + 1) {
      type = lower(entry.substr(0, slash));
      game = entry.substr(slash + 1);
    } else if (parse_id(entry)) {
      type = "app";
    }
    // An app or package type whose id doesn't parse falls through to the name search, using the
    // text after the slash.
    if ((type == "a" || type == "app") && parse_id(game)) {
      std::uint32_t id = *parse_id(game);
      auto it = std::find_if(games.begin(), games.end(), [&](auto &g) { return g.first == id; });
      if (it != games.end())
        owned("app/" + std::to_string(id), it->second);
      else
        not_owned("app/" + std::to_string(id));
    } else if ((type == "s" || type == "sub") && parse_id(game)) {
      std::string key = "sub/" + std::to_string(*parse_id(game));
      if (owns_sub(*parse_id(game))) {
        answer.owned.emplace_back(key, std::to_string(*parse_id(game)));
        line(format_text(texts.owned, {key}));
      } else {
        not_owned(key);
      }
    } else {
      std::optional<std::regex> re;
      // The regex is ECMAScript, case-sensitive, and may match anywhere in the name. An invalid
      // pattern answers one line and adds no not-owned line.
      if (type == "r" || type == "regex") {
        try {
          re.emplace(game, std::regex::ECMAScript);
        } catch (const std::regex_error &) {
          line("regex is invalid!");
          continue;
        }
      }
      bool found = false;
      for (const auto &[id, name] : games) {
        // Without a regex, the search is a case-insensitive substring match. Every matching game
        // gives its own owned line.
        if (re ? !std::regex_search(name, *re) : lower(name).find(lower(game)) == std::string::npos) continue;
        found = true;
        owned("app/" + std::to_string(id), name);
      }
      if (!found) not_owned(entry);
    }
  }
  // Only a query with no non-empty pieces, such as ",,", reaches this fallback line.
  if (answer.text.empty()) answer.text = bot_line(bot.name, format_text(texts.not_owned, {query}));
  return answer;
}

// One line of addlicense: a package answers "{result}/{detail}", an app its one result and, when
// something was granted, the items.
std::string World::license_answer(Bot &bot, AccountState &acct, const std::string &type, std::uint32_t id) {
  std::string key = type + "/" + std::to_string(id);
  License lic;
  // A key without a scenario entry uses a default-constructed License. A per-bot override in
  // `lic.bots` decides the status outright.
  if (auto it = scenario_.licenses.find(key); it != scenario_.licenses.end()) lic = it->second;
  std::optional<std::string> chosen;
  if (auto b = lic.bots.find(bot.name); b != lic.bots.end()) chosen = b->second;
  const auto &texts = command_texts(scenario_.culture);
  if (type == "app") {
    bool owned = std::any_of(acct.account.games.begin(), acct.account.games.end(), [&](auto &g) { return g.app_id == id; }) ||
                 std::any_of(acct.account.owned.begin(), acct.account.owned.end(), [&](auto &o) { return o.app_id == id; });
    // An owned app fails unless overridden. Items default to the app's own key. Example: app/440,
    // not owned and not in the scenario, answers OK with items "app/440" and adds 440 as "App 440"
    // to the owned list.
    std::string status = chosen.value_or(owned ? "Fail" : lic.status.value_or("OK"));
    std::vector<std::string> items = lic.items.value_or(std::vector<std::string>{key});
    if (status != "OK" || items.empty() || (owned && !chosen)) return format_text(texts.add_license, {key, status});
    std::string listed;
    for (const auto &item : items) {
      listed += (listed.empty() ? "" : ", ") + item;
      auto slash = item.find('/');
      // An item without a slash has `find` return npos, and npos + 1 wraps to 0, so the whole item
      // is parsed as the id.
      auto granted = parse_id(item.substr(slash + 1));
      if (!granted) continue;
      if (item.starts_with("sub/")) {
        acct.granted_subs.insert(*granted);
      } else if (std::none_of(acct.account.owned.begin(), acct.account.owned.end(), [&](auto &o) { return o.app_id == *granted; })) {
        acct.account.owned.push_back({*granted, "App " + std::to_string(*granted)});
      }
    }
    return format_text(texts.add_license_with_items, {key, status, listed});
  }
  bool owned = acct.granted_subs.contains(id) ||
               std::any_of(acct.account.owned_subs.begin(), acct.account.owned_subs.end(),
                           [&](auto &o) { return o.sub_id == id; });
  // A status missing its detail gets "/NoDetail" appended. Only exactly "OK/NoDetail" for an
  // unowned package grants it and its apps, so an override "OK" also grants.
  std::string status = chosen.value_or(owned ? "Fail/AlreadyPurchased" : lic.status.value_or("OK/NoDetail"));
  if (status.find('/') == std::string::npos) status += "/NoDetail";
  if (status == "OK/NoDetail" && !owned) {
    acct.granted_subs.insert(id);
    for (auto app : lic.apps) acct.account.owned.push_back({app, "App " + std::to_string(app)});
  }
  return format_text(texts.add_license, {key, status});
}

std::string World::command_addlicense(Bot &bot, const std::string &licenses) {
  auto *acct = account_of(bot);
  // Unlike owns, a disconnected bot still answers, with one line.
  if (bot.phase != Phase::Online || !acct) return bot_line(bot.name, "This bot instance is not connected!");
  std::string out;
  for (const auto &entry : split_raw(licenses, ',')) {
    auto slash = entry.find('/');
    std::optional<std::uint32_t> id;
    std::string type = "sub";
    // Any prefix other than a/app, including an unknown one, is treated as a package. An id that
    // doesn't parse answers "gameID is invalid!".
    if (slash != std::string::npos && slash > 0 && entry.size() > slash + 1) {
      id = parse_id(entry.substr(slash + 1));
      std::string named = lower(entry.substr(0, slash));
      if (named == "a" || named == "app") type = "app";
    } else {
      id = parse_id(entry);
    }
    out += bot_line(bot.name, id ? license_answer(bot, *acct, type, *id) : "gameID is invalid!") + "\n";
  }
  return out;
}

Reply World::command(const std::string &text) {
  std::lock_guard lock(mutex_);
  advance(Clock::now());
  if (bots_.empty())
    return envelope(false, "You don't have any bot defined. Did you forget to configure your ASF?", std::nullopt, 400);

  // Words are split on whitespace. The verb is lower-cased and may carry one leading '!'.
  std::istringstream in(trim(text));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::string verb = lower(words[0]);
  if (!verb.empty() && verb[0] == '!') verb.erase(0, 1);

  auto rest_after = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = n; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
    return out;
  };
  // The engine's answer is its text, or nothing at all: then Success is false.
  auto answer = [](std::optional<std::string> out) {
    return out ? envelope(true, "", json(*out)) : envelope(false, "", json(nullptr));
  };
  std::vector<Bot *> bots;
  // The second word names the bots only when at least three words were given. With fewer,
  // `per_bot` and owns answer "Missing arguments!".
  if (words.size() >= 3) {
    bots = lookup(words[1]);
    if (bots.empty()) return answer(bot_line("ASF", not_found(words[1])));
  }
  auto per_bot = [&](auto &&fn) -> Reply {
    if (words.size() < 3) return answer(bot_line("ASF", "Missing arguments!"));
    std::string out;
    // `rest_after(2)` rejoins the remaining words with single spaces, so runs of spaces collapse.
    // Each bot's answer joins the output on its own line.
    for (Bot *bot : bots) out += (out.empty() ? "" : "\n") + fn(*bot, rest_after(2));
    return answer(out);
  };

  if (verb == "fqadd" || verb == "fbadd") {
    bool queue = verb == "fqadd";
    // Per bot it is all or nothing: one piece that doesn't parse adds none of that bot's ids. Ids
    // already listed are not added twice.
    return per_bot([&](Bot &bot, const std::string &ids) {
      std::vector<std::uint32_t> parsed;
      for (const auto &piece : split(ids, ',')) {
        auto id = parse_id(piece);
        if (!id) return bot_line(bot.name, "Couldn't parse " + piece + "!");
        parsed.push_back(*id);
      }
      auto &list = queue ? bot.queue : bot.blacklist;
      for (auto id : parsed)
        if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
      return bot_line(bot.name, "Done!");
    });
  }
  if (verb == "owns") {
    if (words.size() < 3) return answer(bot_line("ASF", "Missing arguments!"));
    // Every connected bot's lines, then one line per game owned by any of them: how many of
    // the bots that answered own it.
    std::vector<OwnsAnswer> answers;
    for (Bot *bot : bots)
      if (auto a = command_owns(*bot, rest_after(2))) answers.push_back(std::move(*a));
    // When no bot is connected, there is no text at all, and Success is false with a null result.
    if (answers.empty()) return answer(std::nullopt);
    // Games keep the order in which they were first owned and the first name seen. The count is
    // how many answering bots own each one.
    std::vector<std::pair<std::string, std::pair<int, std::string>>> per_game;
    for (const auto &a : answers)
      for (const auto &[key, name] : a.owned) {
        auto it = std::find_if(per_game.begin(), per_game.end(), [&](auto &g) { return g.first == key; });
        if (it == per_game.end()) it = per_game.insert(per_game.end(), {key, {0, name}});
        ++it->second.first;
      }
    std::vector<std::string> parts;
    for (const auto &a : answers) parts.push_back(a.text);
    for (const auto &[key, count_name] : per_game) {
      const auto &[count, name] = count_name;
      // The engine's own " | " between the game and its name, whatever the language.
      parts.push_back(bot_line("ASF", format_text(command_texts(scenario_.culture).owns_overview,
                                                  {std::to_string(count), std::to_string(answers.size()),
                                                   key + (name.empty() ? "" : " | " + name)})));
    }
    std::string out;
    for (const auto &p : parts) out += (out.empty() ? "" : "\n") + p;
    return answer(out);
  }
  if (verb == "addlicense") {
    return per_bot([&](Bot &bot, const std::string &l) { return command_addlicense(bot, l); });
  }
  // A verb outside these three answers with the engine's unknown-command line.
  return answer(bot_line("ASF", "Unknown command!"));
}

// --- inventory -------------------------------------------------------------------------------------

// The engine hands Steam's own items on: each asset and description as Steam's message has it,
// snake_case, ids as numbers, and only the members Steam filled in.
json World::inventory_json(const AccountState &acct) const {
  struct Key {
    std::uint32_t app;
    std::string kind;
    int index;
    auto operator<=>(const Key &) const = default;
  };
  // Keys sort by app, kind, then index, which fixes the output order. Static items and dropped
  // cards with the same key are summed.
  std::map<Key, std::pair<std::string, int>> items;  // -> (game name, amount)
  for (const auto &i : acct.account.inventory) {
    auto &slot = items[{i.app_id, i.kind, i.index}];
    slot.first = i.game;
    slot.second += i.amount;
  }
  for (const auto &[key, count] : acct.dropped) {
    std::string name;
    // The name comes from the last account game with that app id, and stays empty when none
    // matches.
    for (const auto &g : acct.account.games)
      if (g.app_id == key.first) name = g.name;
    auto &slot = items[{key.first, "card", key.second}];
    slot.first = name;
    slot.second += count;
  }
  json assets = json::array(), descriptions = json::array();
  // Incremented before use, so the first asset id is 20000000001.
  unsigned long long assetid = 20'000'000'000ULL;
  for (const auto &[key, value] : items) {
    const auto &[game, amount] = value;
    // card is 1, foil 2, background 3, and any other kind 4, shown as an emoticon. App 440, card 3
    // gives classid 440000 + 100 + 3 = 440103.
    int kind_code = key.kind == "card" ? 1 : key.kind == "foil" ? 2 : key.kind == "background" ? 3 : 4;
    unsigned long long classid = static_cast<unsigned long long>(key.app) * 1000 + kind_code * 100 + key.index;
    std::string app = std::to_string(key.app);
    std::string name, hash, type, item_class, class_name;
    if (key.kind == "card" || key.kind == "foil") {
      name = game + " Card " + std::to_string(key.index);
      hash = app + "-" + name + (key.kind == "foil" ? " (Foil)" : "");
      type = game + (key.kind == "foil" ? " Foil Trading Card" : " Trading Card");
      item_class = "item_class_2";
      class_name = "Trading Card";
    } else if (key.kind == "background") {
      name = game + " Background " + std::to_string(key.index);
      hash = app + "-" + name;
      type = game + " Profile Background";
      item_class = "item_class_3";
      class_name = "Profile Background";
    } else {
      name = ":fake" + std::to_string(key.index) + ":";
      hash = app + "-" + name;
      type = game + " Emoticon";
      item_class = "item_class_4";
      class_name = "Emoticon";
    }
    json tags = json::array({
        {{"category", "droprate"}, {"internal_name", "droprate_0"}, {"localized_category_name", "Rarity"}, {"localized_tag_name", "Common"}},
        {{"category", "Game"}, {"internal_name", "app_" + app}, {"localized_category_name", "Game"}, {"localized_tag_name", game}},
        {{"category", "item_class"}, {"internal_name", item_class}, {"localized_category_name", "Item Type"}, {"localized_tag_name", class_name}},
    });
    if (key.kind == "card" || key.kind == "foil")
      tags.push_back({{"category", "cardborder"},
                      {"internal_name", key.kind == "foil" ? "cardborder_1" : "cardborder_0"},
                      {"localized_category_name", "Card Border"},
                      {"localized_tag_name", key.kind == "foil" ? "Foil" : "Normal"}});
    descriptions.push_back({{"appid", 753},
                            {"classid", classid},
                            {"instanceid", 0},
                            {"market_fee_app", key.app},
                            {"market_hash_name", hash},
                            {"marketable", true},
                            {"name", name},
                            {"tags", tags},
                            {"tradable", true},
                            {"type", type}});
    // Cards come one asset each; other items stack.
    bool card = item_class == "item_class_2";
    // Three cards give three assets of amount 1, while three emoticons give one asset of amount 3.
    // Each key has one description either way.
    for (int p = 0; p < (card ? amount : 1); ++p)
      assets.push_back({{"amount", card ? 1 : amount},
                        {"appid", 753},
                        {"assetid", ++assetid},
                        {"classid", classid},
                        {"contextid", 6},
                        {"instanceid", 0}});
  }
  return {{"Assets", assets}, {"Descriptions", descriptions}};
}

Reply World::inventory(const std::string &names, std::uint32_t app, std::uint64_t context) {
  // Zero ids are refused before the lock is taken.
  if (app == 0) return envelope(false, "appID is invalid!", std::nullopt, 400);
  if (context == 0) return envelope(false, "contextID is invalid!", std::nullopt, 400);
  std::lock_guard lock(mutex_);
  advance(Clock::now());
  auto bots = lookup(names);
  if (bots.empty()) return envelope(false, not_found(names), std::nullopt, 400);
  json result = json::object();
  for (Bot *bot : bots) {
    auto *acct = account_of(*bot);
    // A bot that is not signed in has no inventory to give, and says so only with nulls.
    if (bot->phase != Phase::Online || !acct)
      result[bot->name] = json{{"Assets", nullptr}, {"Descriptions", nullptr}};
    else if (app == 753 && context == 6)
      result[bot->name] = inventory_json(*acct);
    else
      result[bot->name] = json{{"Assets", json::array()}, {"Descriptions", json::array()}};
  }
  return envelope(true, "OK", result);
}

// --- test controls ---------------------------------------------------------------------------------

Reply World::scan_qr(const std::string &name, const json &body) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  advance(now);
  auto it = bots_.find(name);
  if (it == bots_.end()) return envelope(false, not_found(name), nullptr, 400);
  Bot &bot = it->second;
  if (bot.phase != Phase::Qr) return envelope(false, "No QR challenge is shown");
  // The body's Login stands for the phone that scanned and defaults to the bot's own login. A
  // refused scan still answers Success true, with the message "Refused".
  std::string login = body.is_object() ? body.value("Login", login_of(bot)) : login_of(bot);
  return complete_qr(bot, now, login) ? envelope(true, "OK") : envelope(true, "Refused");
}

Reply World::set_playing(const std::string &name, const json &body) {
  if (!body.is_object() || !body.contains("Playing") || !body["Playing"].is_boolean())
    return envelope(false, "Playing is invalid!", nullptr, 400);
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  advance(now);
  auto it = bots_.find(name);
  if (it == bots_.end()) return envelope(false, not_found(name), nullptr, 400);
  auto *acct = account_of(it->second);
  if (!acct) return envelope(false, "The bot has no known account");
  // The flag belongs to the account, so every bot signed in with that login sees the change.
  acct->playing = body["Playing"].get<bool>();
  // The second advance lets bots react to the change at once rather than on the next request.
  advance(now);
  return envelope(true, "OK");
}

json World::state() {
  std::lock_guard lock(mutex_);
  advance(Clock::now());
  // The table is indexed by the Phase value, so its order must follow the enum's.
  static const char *phases[] = {"Stopped", "Connecting", "WaitInput", "Blocked", "Qr", "Online", "Away"};
  json bots = json::object();
  for (auto &[name, bot] : bots_) {
    json b = bot_json(bot);
    // Adds simulator-only state under "Fake" beside the usual bot JSON, so tests can check the
    // phase, held inputs, QR counts and lists.
    b["Fake"] = {{"Phase", phases[static_cast<int>(bot.phase)]},
                 {"PasswordHeld", !bot.password_input.empty()},
                 {"QrWanted", bot.qr_wanted},
                 {"QrChallenges", bot.qr_challenges},
                 {"Queue", bot.queue},
                 {"Blacklist", bot.blacklist}};
    bots[name] = b;
  }
  json reloading = json::array();
  // Lists bots with a pending reload, whether from a save or a deletion.
  for (const auto &[name, when] : reloading_) reloading.push_back(name);
  return {{"bots", bots}, {"reloading", reloading}, {"headless", headless_}};
}

}  // namespace fake
