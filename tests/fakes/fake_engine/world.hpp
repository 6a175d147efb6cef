// The simulated Steam side of the fake engine: bots, their sign-in, farming, commands, inventory.
// One lock guards everything; every call first lets the simulated time catch up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_log.hpp"
#include "scenario.hpp"

namespace fake {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The engine's kinds of required input.
enum Input : int {
  kNone = 0,
  kLogin = 1,
  kPassword = 2,
  kSteamGuard = 3,
  kParental = 4,
  kTwoFactor = 5,
  kCryptkey = 6,
  kDeviceConfirmation = 7,
  kQrCodeLogin = 8,
};

// An answer; `body` null means an empty body.
struct Reply {
  int status = 200;
  nlohmann::json body;
  std::string content_type = "application/json; charset=utf-8";
};

// The engine's envelope. Its Message is never empty: "OK" or "Failed!" stand in. Answers that carry
// no result have no "Result" at all; those that may carry one have it, null or not.
Reply envelope(bool success, const std::string &message, std::optional<nlohmann::json> result = std::nullopt,
               int status = 200);

// The web framework's own refusal of a request it could not bind: a problem document, not the
// envelope. `errors` maps the failing part ("" for the body, "$" for its JSON) to messages.
Reply problem(int status, nlohmann::json errors = nullptr);

class World {
 public:
  World(Scenario scenario, std::filesystem::path config_dir, bool headless, EngineLog &log);

  // Registers every config/<bot>.json and starts the enabled bots.
  void load_bots();
  // At shutdown: stops every running bot; answers how many bots the engine has and how many it stopped.
  std::pair<std::size_t, std::size_t> stop_all();
  // Lets the simulated time catch up; called by the ticker thread and before every request.
  void tick();
  // ASF.json's "ShutdownIfPossible": the engine ends itself once no bot runs.
  void set_shutdown_if_possible(bool shutdown);
  // The last running bot stopped long enough ago that the engine ends itself now.
  bool idle_exit_due();

  Reply get_bots(const std::string &names);
  // The body was bound already: it holds the object "BotConfig".
  Reply save_bot(const std::string &names, const nlohmann::json &body);
  Reply delete_bots(const std::string &names);
  // Start, Stop, Pause, Resume or Input; the body was bound already.
  Reply bot_action(const std::string &names, const std::string &action, const nlohmann::json &body);
  Reply command(const std::string &text);
  Reply inventory(const std::string &names, std::uint32_t app, std::uint64_t context);

  // Test controls.
  Reply scan_qr(const std::string &name, const nlohmann::json &body);
  Reply set_playing(const std::string &name, const nlohmann::json &body);
  nlohmann::json state();
  Scenario scenario();
  void patch_scenario(const nlohmann::json &knobs);

 private:
  enum class Phase { Stopped, Connecting, WaitInput, Blocked, Qr, Online, Away };

  struct AccountState {
    Account account;
    int failed_passwords = 0;
    bool playing = false;
    std::set<std::uint32_t> granted_subs;
    std::map<std::pair<std::uint32_t, int>, int> dropped;  // (app, card index) -> count
    std::map<std::uint32_t, int> drop_counter;
  };

  struct Bot {
    std::string name;
    nlohmann::json config = nlohmann::json::object();
    bool keep_running = false;
    Phase phase = Phase::Stopped;
    int required_input = kNone;
    TimePoint next_at{};
    // Inputs the engine keeps in memory until the bot is reloaded.
    std::string login_input, password_input, guard_code, parental_code;
    bool qr_wanted = false;
    // This session.
    bool guard_passed = false;
    bool parental_passed = false;
    bool credentials_ok = false;
    int login_failures = 0;  // wrong passwords in a row
    std::optional<std::string> qr_url;
    int qr_challenges = 0;
    TimePoint qr_first{}, qr_renew_at{};
    // Once signed in.
    std::uint64_t steam_id = 0;
    std::optional<std::string> nickname, avatar_hash;
    bool paused = false;
    std::optional<TimePoint> resume_at;
    bool scanned = false;
    TimePoint scan_until{};
    bool set_aside = false;
    bool was_playing = false;
    std::vector<std::uint32_t> current;
    TimePoint next_drop{};
    std::vector<std::uint32_t> queue, blacklist;
    // Its files are gone; the engine no longer writes them and drops the bot once it notices.
    bool deleted = false;
  };

  // One bot's answer to "owns": its lines, and what it owns of the query ("app/N" -> name).
  struct OwnsAnswer {
    std::string text;
    std::vector<std::pair<std::string, std::string>> owned;
  };

  void advance(TimePoint now);
  void advance_bot(Bot &bot, TimePoint now);
  void attempt_login(Bot &bot, TimePoint now);
  void go_online(Bot &bot, AccountState &acct, TimePoint now);
  void wait_input(Bot &bot, int kind);
  void disconnect_and_retry(Bot &bot, TimePoint now, std::optional<int> delay_ms = std::nullopt);
  void block(Bot &bot, const std::string &reason);
  void start_qr(Bot &bot, TimePoint now);
  bool complete_qr(Bot &bot, TimePoint now, const std::string &login);
  void finish_scan(Bot &bot, AccountState &acct, TimePoint now);
  void farm(Bot &bot, AccountState &acct, TimePoint now);
  bool start_bot(Bot &bot, TimePoint now, std::string &message);
  bool stop_bot(Bot &bot, std::string &message);
  void begin_scan(Bot &bot, TimePoint now);

  std::vector<Bot *> lookup(const std::string &names);
  AccountState *account_of(const Bot &bot);
  AccountState *account_by_login(const std::string &login);
  std::string login_of(const Bot &bot) const;
  std::vector<const Game *> farm_list(const Bot &bot, const AccountState &acct) const;
  nlohmann::json bot_json(const Bot &bot);
  nlohmann::json game_json(const Game &g) const;
  nlohmann::json inventory_json(const AccountState &acct) const;
  std::optional<OwnsAnswer> command_owns(Bot &bot, const std::string &query);
  std::string license_answer(Bot &bot, AccountState &acct, const std::string &type, std::uint32_t id);
  std::string command_addlicense(Bot &bot, const std::string &licenses);
  void write_token(const Bot &bot) const;
  bool token_valid(const Bot &bot, const AccountState &acct) const;
  std::optional<nlohmann::json> read_bot_config(const std::string &name) const;
  enum class Loaded { missing, disabled, started };
  Loaded load_bot(const std::string &name, TimePoint now);
  std::string new_qr_url();

  std::mutex mutex_;
  Scenario scenario_;
  std::filesystem::path config_dir_;
  bool headless_;
  EngineLog &log_;
  std::vector<AccountState> accounts_;
  std::map<std::string, int> failed_unknown_;  // failed password attempts of unknown logins
  std::map<std::string, Bot> bots_;
  std::map<std::string, TimePoint> reloading_;
  std::uint64_t qr_counter_ = 0;
  bool shutdown_if_possible_ = false;
  std::optional<TimePoint> idle_exit_at_;
};

}  // namespace fake
