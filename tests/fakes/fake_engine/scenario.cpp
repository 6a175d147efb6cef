/*
 * Reads a JSON scenario into the fake engine's Scenario, laying only the keys that are present
 * over an existing base such as default_scenario(). apply_scenario checks that it has an object,
 * applies the run-time knobs through apply_runtime_knobs, then reads the start-up fields. It then
 * checks the enumerated strings and the culture. When the "licenses" or "accounts" key is present,
 * that collection is rebuilt wholesale. Helpers in the unnamed namespace convert the nested
 * account, game and item objects and normalise license keys.
 */
#include "scenario.hpp"

#include "command_texts.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace fake {

using nlohmann::json;

namespace {

template <typename T>
void take(const json &j, const char *key, T &out) {
  // An absent or null key leaves `out` untouched, so the base value survives; a present value of
  // the wrong type throws from get<T>.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

Game game_from(const json &j) {
  Game g;
  take(j, "app_id", g.app_id);
  take(j, "name", g.name);
  take(j, "cards", g.cards);
  take(j, "hours", g.hours);
  take(j, "set_size", g.set_size);
  take(j, "refundable", g.refundable);
  // A set size below 1, such as 0 or -3, is raised to 1.
  if (g.set_size < 1) g.set_size = 1;
  return g;
}

Item item_from(const json &j) {
  Item i;
  take(j, "app_id", i.app_id);
  take(j, "game", i.game);
  take(j, "kind", i.kind);
  take(j, "index", i.index);
  take(j, "amount", i.amount);
  return i;
}

Account account_from(const json &j) {
  Account a;
  take(j, "login", a.login);
  take(j, "password", a.password);
  take(j, "guard", a.guard);
  take(j, "code", a.code);
  take(j, "pin", a.pin);
  take(j, "steam_id", a.steam_id);
  take(j, "nickname", a.nickname);
  // Unlike take, an explicit null is read here as nullopt; an absent key leaves the fresh
  // Account's nullopt as it is.
  if (auto it = j.find("avatar_hash"); it != j.end())
    a.avatar_hash = it->is_null() ? std::nullopt : std::optional(it->get<std::string>());
  take(j, "login_error", a.login_error);
  take(j, "token_valid", a.token_valid);
  take(j, "qr", a.qr);
  take(j, "playing_elsewhere", a.playing_elsewhere);
  // The check runs after every field is read, so a missing "guard" keeps the default "none" and
  // passes.
  if (a.guard != "none" && a.guard != "email" && a.guard != "app")
    throw std::invalid_argument("guard must be none, email or app: " + a.guard);
  for (const auto &g : j.value("games", json::array())) a.games.push_back(game_from(g));
  for (const auto &o : j.value("owned", json::array()))
    a.owned.push_back({o.at("app_id").get<std::uint32_t>(), o.value("name", "")});
  for (const auto &o : j.value("owned_subs", json::array()))
    a.owned_subs.push_back({o.at("sub_id").get<std::uint32_t>(), o.value("name", "")});
  for (const auto &i : j.value("inventory", json::array())) a.inventory.push_back(item_from(i));
  return a;
}

// "sub/N" or "app/N" as addlicense writes them; a bare number is a package, like there.
std::string license_key(const std::string &key) {
  // Examples: "App/0480" gives "app/480", "1234" gives "sub/1234", "a/5" gives "app/5", and
  // "pkg/7" gives "sub/7". stoul throws on an id with no leading digits.
  auto slash = key.find('/');
  std::string type = slash == std::string::npos ? "sub" : key.substr(0, slash);
  std::string id = slash == std::string::npos ? key : key.substr(slash + 1);
  for (auto &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type == "a") type = "app";
  if (type != "app") type = "sub";
  return type + "/" + std::to_string(std::stoul(id));
}

// The match is exact and case-sensitive; a miss throws invalid_argument naming both the key and
// the value.
void one_of(const std::string &key, const std::string &value, std::initializer_list<const char *> allowed) {
  for (const char *a : allowed)
    if (value == a) return;
  throw std::invalid_argument(key + " has no value " + value);
}

}  // namespace

// Only the account is set here; every other field keeps its initializer from the struct.
Scenario default_scenario() {
  Scenario s;
  Account a;
  a.login = "user";
  a.password = "pass";
  a.guard = "email";
  a.code = "ABCDE";
  a.steam_id = 76561198000000001ULL;
  a.nickname = "Fake User";
  a.avatar_hash = "fef49e7fa7e1997310d705b2a6158ff8dc1cdfeb";
  a.games = {{620, "Portal 2", 3, 1.5, 8, false}, {105600, "Terraria", 2, 0.2, 9, false}};
  a.owned = {{400, "Portal"}, {220, "Half-Life 2"}};
  a.owned_subs = {{7, "Valve Complete Pack"}};
  a.inventory = {
      {620, "Portal 2", "card", 1, 1},       {620, "Portal 2", "card", 2, 2},
      {620, "Portal 2", "foil", 1, 1},       {105600, "Terraria", "card", 3, 1},
      {105600, "Terraria", "background", 1, 1}, {105600, "Terraria", "emoticon", 1, 1},
  };
  s.accounts.push_back(std::move(a));
  return s;
}


// Each take writes into `s` before the on_exit_request check, so a bad value throws with the
// earlier knobs already changed.
void apply_runtime_knobs(Scenario &s, const json &j) {
  take(j, "response_delay_ms", s.response_delay_ms);
  take(j, "never_answer", s.never_answer);
  take(j, "delay_paths", s.delay_paths);
  take(j, "act_before_delay", s.act_before_delay);
  take(j, "on_exit_request", s.on_exit_request);
  take(j, "card_drop_ms", s.card_drop_ms);
  one_of("on_exit_request", s.on_exit_request, {"exit", "ignore", "exit_silently"});
  // A present, non-null "forced" replaces the whole list, and an empty array clears it; each entry
  // must have "path".
  if (auto it = j.find("forced"); it != j.end() && !it->is_null()) {
    s.forced.clear();
    for (const auto &f : *it) {
      Forced forced;
      forced.path = f.at("path").get<std::string>();
      take(f, "method", forced.method);
      take(f, "status", forced.status);
      // A null body and an absent body both leave `body` null, which is answered as an empty body.
      if (f.contains("body")) forced.body = f["body"];
      s.forced.push_back(std::move(forced));
    }
  }
}

void apply_scenario(Scenario &s, const json &j) {
  // Rejecting a non-object first means nothing in `s` changes in that case.
  if (!j.is_object()) throw std::invalid_argument("the scenario must be a JSON object");
  apply_runtime_knobs(s, j);
  take(j, "version", s.version);
  take(j, "startup", s.startup);
  take(j, "exit_code", s.exit_code);
  take(j, "listen_delay_ms", s.listen_delay_ms);
  take(j, "crash_after_ms", s.crash_after_ms);
  take(j, "on_sigterm", s.on_sigterm);
  take(j, "exit_delay_ms", s.exit_delay_ms);
  take(j, "shutdown_timeout_ms", s.shutdown_timeout_ms);
  take(j, "bot_stop_ms", s.bot_stop_ms);
  take(j, "exit_settle_ms", s.exit_settle_ms);
  take(j, "idle_exit_ms", s.idle_exit_ms);
  take(j, "auth_ban_after", s.auth_ban_after);
  take(j, "auth_ban_ms", s.auth_ban_ms);
  take(j, "auth_error_body", s.auth_error_body);
  take(j, "strict_bot_lookup", s.strict_bot_lookup);
  take(j, "steam_id_as_text", s.steam_id_as_text);
  take(j, "qr_requires_interactive", s.qr_requires_interactive);
  take(j, "qr_sign_in", s.qr_sign_in);
  take(j, "play_signs_out", s.play_signs_out);
  take(j, "idle_after_play", s.idle_after_play);
  take(j, "wrong_password", s.wrong_password);
  take(j, "login_failures_max", s.login_failures_max);
  take(j, "password_retry_ms", s.password_retry_ms);
  take(j, "rate_limit_after", s.rate_limit_after);
  take(j, "max_current", s.max_current);
  take(j, "tick_ms", s.tick_ms);
  take(j, "login_delay_ms", s.login_delay_ms);
  take(j, "scan_ms", s.scan_ms);
  take(j, "reload_ms", s.reload_ms);
  take(j, "reconnect_ms", s.reconnect_ms);
  take(j, "card_time_s", s.card_time_s);
  take(j, "qr_renew_ms", s.qr_renew_ms);
  take(j, "qr_max_challenges", s.qr_max_challenges);
  take(j, "qr_auto_scan_ms", s.qr_auto_scan_ms);
  one_of("startup", s.startup, {"normal", "exit_at_once", "never_listen"});
  one_of("on_sigterm", s.on_sigterm, {"exit", "ignore"});
  one_of("wrong_password", s.wrong_password, {"retry", "ask_again"});
  one_of("auth_error_body", s.auth_error_body, {"json", "empty"});
  // Both values are clamped to at least 1; for example, a tick_ms of 0 becomes 1.
  if (s.max_current < 1) s.max_current = 1;
  if (s.tick_ms < 1) s.tick_ms = 1;
  take(j, "culture", s.culture);
  // The culture must be one of the cultures that command_texts knows, matched exactly.
  if (auto &known = command_cultures(); std::find(known.begin(), known.end(), s.culture) == known.end())
    throw std::invalid_argument("culture has no value " + s.culture);
  // A present "licenses" object, even an empty one, discards every earlier license. Keys that
  // normalise to the same string, such as "7" and "sub/07", overwrite each other.
  if (auto it = j.find("licenses"); it != j.end()) {
    s.licenses.clear();
    for (const auto &[key, v] : it->items()) {
      License l;
      // A null or missing status stays nullopt, which the header describes as the default grant.
      if (auto st = v.find("status"); st != v.end() && !st->is_null()) l.status = st->get<std::string>();
      if (auto items = v.find("items"); items != v.end() && !items->is_null())
        l.items = items->get<std::vector<std::string>>();
      take(v, "apps", l.apps);
      take(v, "bots", l.bots);
      s.licenses[license_key(key)] = l;
    }
  }
  // A present "accounts" array replaces the default account, so an empty array leaves no accounts
  // at all.
  if (auto it = j.find("accounts"); it != j.end()) {
    s.accounts.clear();
    for (const auto &a : *it) s.accounts.push_back(account_from(a));
  }
}

}  // namespace fake
