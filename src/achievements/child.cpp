/*
 * Runs one child-process job against the Steam client library and turns it into a single JSON line
 * on standard output. run_child checks the app id argument, reads the set and clear lists from
 * standard input in apply mode, sets SteamAppId before loading the client, then requests the
 * user's stats and global percentages and waits for their callbacks. Only after that wait is the
 * stats schema file read; apply mode then changes and stores unprotected achievements, and every
 * mode reports the states read back. Any failure becomes {"error": reason, "ok": false}, and the
 * connection is released before the line is printed.
 */
#include "achievements/child.hpp"

#include "achievements/jobs.hpp"
#include "achievements/schema.hpp"
#include "achievements/steam.hpp"
#include "core/fs_util.hpp"
#include "core/json_util.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace qelvane {
namespace {

using Clock = std::chrono::steady_clock;

// Far above any real schema (the largest games have a few hundred kilobytes), still bounded.
constexpr std::size_t kMaxSchemaBytes = 64u << 20;

// Fails on the first value that is not an array, or the first element that is not a string, naming
// the key in the message; an empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> string_list(const json& value, const char* key) {
  if (!value.is_array()) {
    return std::unexpected(std::string("invalid type: ") + describe_json(value) + " for \"" + key +
                           "\", expected a sequence in " + changes_expecting);
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) {
      return std::unexpected(std::string("invalid type: ") + describe_json(item) + " in \"" + key +
                             "\", expected a string in " + changes_expecting);
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Accepts one optional '+' then decimal digits only. The bound is checked after each digit, so n
// stays below 2^32 before the next multiply and cannot overflow 64 bits: "4294967295" passes,
// "4294967296" fails at its last digit, and "" or "+" give no id.
std::optional<std::uint32_t> parse_appid(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Reads until end of file, retrying reads cut short by a signal; any other read error ends with
// its errno text and drops what was already read.
std::expected<std::string, std::string> read_stdin() {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// One compact JSON object per line, flushed at once so the line does not wait in the stdio buffer.
void print_line(const json& line) {
  const std::string text = to_compact(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Statistics wait: the percentages only within their window after the requests.
std::expected<void, std::string> await_stats(const SteamConnection& c, bool percentages_arrived,
                                             const ChildTimings& t) {
  // Both limits count from the same start. The loop stops early once stats and percentages are
  // both in; with stats but no percentages it keeps draining until the percent window ends, so a
  // missing percentages callback costs at most that window. With no stats by the deadline the
  // answer is "timeout".
  const auto deadline = Clock::now() + t.stats_wait;
  const auto window_end = Clock::now() + t.percent_window;
  std::optional<std::int32_t> stats;
  for (;;) {
    if (Clock::now() > deadline || (stats && percentages_arrived)) {
      if (!stats) return std::unexpected(std::string("timeout"));
      break;
    }
    for (auto [number, value] : drain_steam_callbacks(c)) {
      // Only the first stats result is kept; later ones in the same or later drains are ignored.
      if (number == kCallbackStatsReceived && !stats) stats = value;
      if (number == kCallbackPercentagesReceived) percentages_arrived = true;
    }
    if (stats && Clock::now() > window_end) break;
    std::this_thread::sleep_for(t.poll);
  }
  // Code 1 is success, code 2 maps to "owned", and any other code is passed on as "stats:"
  // followed by its number.
  if (*stats == 1) return {};
  if (*stats == 2) return std::unexpected(std::string("owned"));
  return std::unexpected("stats:" + std::to_string(*stats));
}

// The store's result code, 0 when none is reported in time.
std::int64_t await_store(const SteamConnection& c, const ChildTimings& t) {
  // Callbacks other than the stored one are drained and dropped. The deadline is checked after
  // each drain, so one last drain happens after it passes before 0 is returned.
  const auto deadline = Clock::now() + t.store_wait;
  for (;;) {
    for (auto [number, value] : drain_steam_callbacks(c)) {
      if (number == kCallbackStatsStored) return value;
    }
    if (Clock::now() > deadline) return 0;
    std::this_thread::sleep_for(t.poll);
  }
}

// The "stored" value of an apply, or "store" when the library refused to store.
std::expected<json, std::string> apply_changes(const SteamConnection& c, const StatsSchema& schema,
                                               const Changes& changes, const ChildTimings& t) {
  // Ids map to true when unprotected; an id missing from the schema or marked protected is never
  // passed to the library.
  const auto unprotected = unprotected_map(schema.achievements);
  json failed = json::array();
  int changed = 0;
  auto change = [&](const std::string& id, bool unlock) {
    auto it = unprotected.find(id);
    // An embedded NUL would cut the id short through c_str(), so such an id fails instead of
    // reaching the library as a different id.
    bool ok = it != unprotected.end() && it->second && id.find('\0') == std::string::npos &&
              (unlock ? set_achievement(c, id.c_str()) : clear_achievement(c, id.c_str()));
    if (ok) ++changed;
    else failed.push_back(id);
  };
  // Sets run before clears, so an id listed in both is set and then cleared, and is counted or
  // failed once for each call.
  for (const auto& id : changes.set) change(id, true);
  for (const auto& id : changes.clear) change(id, false);

  json result = nullptr;
  // The store is requested only when at least one call succeeded; otherwise the result stays null.
  // A refused store fails the whole apply.
  if (changed > 0) {
    if (!store_stats(c)) return std::unexpected(std::string("store"));
    result = await_store(c, t);
  }
  // With any failed id the answer is {"failed": [...], "result": code}; otherwise just the store's
  // code, or null when nothing changed.
  if (!failed.empty()) return json{{"failed", failed}, {"result", result}};
  return result;
}

// Each entry is [first, second, percent], the order achievement_to_json reads; achievements the
// library gives no state for are left out, and a missing or non-finite percentage becomes null.
json read_states(const SteamConnection& c, const StatsSchema& schema) {
  json states = json::object();
  for (const auto& a : schema.achievements) {
    auto state = achievement_state(c, a.id);
    if (!state) continue;
    json percent = nullptr;
    if (auto p = achievement_percent(c, a.id.c_str()); p && std::isfinite(*p)) percent = static_cast<double>(*p);
    states[a.id] = json::array({state->first, state->second, percent});
  }
  return states;
}

json failure(const std::string& text) { return json{{"error", text}, {"ok", false}}; }

// args[0] is the app id, and a second argument equal to "apply" selects apply mode; any other
// second argument only reads.
json run_child(const std::vector<std::string>& args, const ChildTimings& t) {
  auto appid = args.empty() ? std::nullopt : parse_appid(args[0]);
  if (!appid) return failure("appid");
  const bool apply = args.size() > 1 && args[1] == "apply";

  Changes changes;
  if (apply) {
    auto input = read_stdin();
    // Invalid UTF-8 and JSON errors both report just "input"; the detailed reason from
    // read_changes is dropped.
    if (!input || !is_valid_utf8(*input)) return failure("input");
    auto parsed = read_changes(*input);
    if (!parsed) return failure("input");
    changes = std::move(*parsed);
  }

  auto folder = steam_client_path();
  if (!folder) return failure("steam");
  ::setenv("SteamAppId", std::to_string(*appid).c_str(), 1);

  // Loaded only once the Steam folder was found and SteamAppId was set just above.
  auto connection = load_steam_client(*folder);
  if (!connection) return failure(connection.error());
  const SteamConnection& c = *connection;

  // From here on every path releases the connection before its line is printed.
  auto work = [&]() -> json {
    const std::uint64_t steam_id = steam_user_id(c);
    request_user_stats(c, steam_id);
    // A zero return is taken as no percentages request, so await_stats counts them as already
    // arrived and stops at the first stats result.
    const bool no_percentages = request_global_percentages(c) == 0;
    if (auto stats = await_stats(c, no_percentages, t); !stats) return failure(stats.error());

    // Read only after the stats wait, with its size capped at kMaxSchemaBytes; the child uses only
    // ids and protection flags from it, so the "en" texts never reach its line.
    auto bytes = read_regular_file(schema_file_path(*folder, *appid), kMaxSchemaBytes);
    if (!bytes) return failure("schema");
    auto schema = read_stats_schema(*bytes, *appid, "en");
    if (!schema) return failure("schema");

    json stored = nullptr;
    if (apply) {
      auto applied = apply_changes(c, *schema, changes, t);
      if (!applied) return failure(applied.error());
      stored = std::move(*applied);
    }
    return json{{"ok", true}, {"states", read_states(c, *schema)}, {"steamid", std::to_string(steam_id)},
                {"stored", stored}};
  };
  // work runs every step that needs the connection, so releasing after it returns covers each
  // early failure as well as success.
  json line = work();
  release_steam_client(c);
  return line;
}

}  // namespace

// Duplicate keys are refused by the parser itself; "set" and "clear" are each optional and default
// to empty, and any other key is ignored.
std::expected<Changes, std::string> read_changes(std::string_view text) {
  auto value = parse_json(text, DuplicateKeys::refuse);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) {
    return std::unexpected("invalid type: " + describe_json(*value) + ", expected " + changes_expecting);
  }
  Changes out;
  if (auto it = value->find("set"); it != value->end()) {
    auto list = string_list(*it, "set");
    if (!list) return std::unexpected(list.error());
    out.set = std::move(*list);
  }
  if (auto it = value->find("clear"); it != value->end()) {
    auto list = string_list(*it, "clear");
    if (!list) return std::unexpected(list.error());
    out.clear = std::move(*list);
  }
  return out;
}

int achievements_child_main(const std::vector<std::string>& args) {
  // Always exits 0; ChildTimings{} supplies the default waits.
  print_line(run_child(args, ChildTimings{}));
  return 0;
}

}  // namespace qelvane
