/*
 * Parent-side achievement tasks and the text helpers they need. The listing scans Steam's
 * appcache/stats folder for schema files, reads their summaries on a few threads and sorts the
 * games by a lowercase name built without the process locale. Load and apply run the child
 * process, then answer_from_child reads the schema in the requested language and merges it with
 * the child's states and steam id; apply also copies the child's stored value. The only shared
 * state is the lazily created C.UTF-8 locale used for case mapping.
 */
#include "achievements/jobs.hpp"

#include "achievements/steam.hpp"
#include "achievements/utf8.hpp"
#include "core/fs_util.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>
#include <system_error>

namespace qelvane {
namespace {

// Stats schema files are read whole; the largest real ones are a few megabytes.
constexpr std::size_t kMaxSchemaFile = 64u << 20;

// A folder function set in the wiring replaces the Steam client lookup.
std::optional<std::filesystem::path> steam_folder(const AchievementsWiring& wiring) {
  auto found = wiring.steam_folder ? wiring.steam_folder() : steam_client_path();
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

// Code points of valid UTF-8.
std::u32string decode(std::string_view s) {
  // Expects valid UTF-8: the lead byte alone sets the length and continuation bytes are not
  // checked, which is why unicode_lower passes text through lossy_utf8 first. For C3 A9 the lead
  // gives length 2 and bits 0x03, and (0x03 << 6) | 0x29 yields U+00E9.
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The inverse of decode, choosing 1 to 4 bytes by the code point's range.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode case tables of the C library, through a locale object of our own: the process's
// global locale is never touched and never consulted.
locale_t unicode_ctype() {
  // Created once as a function-local static and never freed; it is null when the system lacks
  // C.UTF-8, and the callers then fall back to ASCII rules or leave the code point unchanged.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t simple_lower(char32_t cp) {
  // ASCII is mapped directly, without the locale.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = unicode_ctype();
  if (!loc) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased(char32_t cp) {
  locale_t loc = unicode_ctype();
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return loc && (iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc));
}

// The characters that the final-sigma rule looks through (the common Case_Ignorable ones).
bool is_case_ignorable(char32_t cp) {
  return cp == U'\'' || cp == U'.' || cp == U':' || cp == U'^' || cp == U'`' || cp == 0xAD || cp == 0xB7 ||
         cp == 0x2019 || (cp >= 0x300 && cp <= 0x36F);
}

// Capital sigma at the end of a word lowers to the final form.
bool final_sigma(const std::u32string& cps, std::size_t i) {
  // Walks back over ignorable characters; the sigma needs a cased letter before it, so a sigma
  // that starts a word or stands alone keeps the form σ.
  std::size_t k = i;
  bool before = false;
  while (k > 0) {
    char32_t c = cps[--k];
    if (is_case_ignorable(c)) continue;
    before = is_cased(c);
    break;
  }
  if (!before) return false;
  // Forward, the first non-ignorable character must be uncased, and the end of the text also
  // counts as a word end: in ΟΔΟΣ the last Σ becomes ς, while ΣΑ gives σα.
  for (k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  return true;
}

// An entry without a string "name" sorts as the empty name.
std::string game_name(const json& entry) {
  if (entry.is_object()) {
    auto it = entry.find("name");
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// The app id of a schema file name, by the listing's rules.
std::optional<std::uint32_t> schema_file_appid(std::string_view name) {
  constexpr std::string_view prefix = "UserGameStatsSchema_", suffix = ".bin";
  // 24 is the prefix and suffix lengths together, so the middle's length cannot wrap below zero;
  // the digits then follow the child's app id rules: one optional '+', digits only, at most
  // 4294967295.
  if (name.size() < 24 || !name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (middle.starts_with('+')) middle.remove_prefix(1);
  if (middle.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : middle) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

json state_element(const json& states, const std::string& id, std::size_t index) {
  // A state that is missing, not an array or too short gives null, which achievement_to_json turns
  // into its defaults.
  if (!states.is_object()) return nullptr;
  auto it = states.find(id);
  if (it == states.end() || !it->is_array() || it->size() <= index) return nullptr;
  return (*it)[index];
}

// Steps shared by load and apply once the child has answered.
std::expected<json, std::string> answer_from_child(const AchievementsWiring& wiring, std::uint32_t appid,
                                                   const std::string& lang, const json& line) {
  auto folder = steam_folder(wiring);
  if (!folder) return std::unexpected(std::string("steam"));
  // Read only now: the Steam client may have written the file while serving the child.
  auto bytes = read_regular_file(schema_file_path(*folder, appid), kMaxSchemaFile);
  if (!bytes) return std::unexpected(std::string("schema"));
  auto schema = read_stats_schema(*bytes, appid, lang);
  if (!schema) return std::unexpected(std::string("schema"));
  auto states = line.find("states");
  // Without "states" in the line every schema achievement is still listed, with default states.
  json result = achievements_result(*schema, states != line.end() ? *states : json(nullptr));
  result["appid"] = appid;
  auto steamid = line.find("steamid");
  result["steamid"] = steamid != line.end() ? *steamid : json(nullptr);
  return result;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::u32string cps = decode(lossy_utf8(text));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    // U+0130 is the one code point lowered to two; its expansion is why the output can grow past
    // the reserved size.
    if (cp == 0x130) {  // capital I with dot: i followed by the combining dot
      encode(U'i', out);
      encode(0x307, out);
    } else if (cp == 0x3A3) {
      // Sigma is chosen by context rather than by the tables: final ς at a word end, σ elsewhere.
      encode(final_sigma(cps, i) ? 0x3C2 : 0x3C3, out);
    } else {
      encode(simple_lower(cp), out);
    }
  }
  return out;
}

std::map<std::string, bool> unprotected_map(const std::vector<SchemaAchievement>& achievements) {
  std::map<std::string, bool> out;
  // insert_or_assign lets the last entry for a repeated id decide its flag.
  for (const auto& a : achievements) out.insert_or_assign(a.id, !a.is_protected);
  return out;
}

json achievement_to_json(const SchemaAchievement& a, const json& states) {
  json achieved = state_element(states, a.id, 0);
  json unlocked = state_element(states, a.id, 1);
  json percent = state_element(states, a.id, 2);
  std::uint64_t unlocked_value = 0;
  // Only a non-negative integer is kept; a negative, fractional or missing value gives 0.
  if (unlocked.is_number_unsigned()) {
    unlocked_value = unlocked.get<std::uint64_t>();
  } else if (unlocked.is_number_integer() && unlocked.get<std::int64_t>() >= 0) {
    unlocked_value = static_cast<std::uint64_t>(unlocked.get<std::int64_t>());
  }
  // achieved is true only for a boolean true, and percent is null unless it is a number.
  return json{
      {"achieved", achieved.is_boolean() && achieved.get<bool>()},
      {"desc", a.desc},
      {"hidden", a.hidden},
      {"icon", a.icon},
      {"iconGray", a.icon_gray},
      {"id", a.id},
      {"name", a.name},
      {"percent", percent.is_number() ? json(percent.get<double>()) : json(nullptr)},
      {"protected", a.is_protected},
      {"unlocked", unlocked_value},
  };
}

json achievements_result(const StatsSchema& schema, const json& states) {
  json list = json::array();
  for (const auto& a : schema.achievements) list.push_back(achievement_to_json(a, states));
  return json{{"achievements", std::move(list)}, {"game", schema.game}};
}

bool compare_game_names(const json& a, const json& b) {
  // Byte order of UTF-8 matches code point order, so this compares the lowered names by code
  // point.
  return unicode_lower(game_name(a)) < unicode_lower(game_name(b));
}

std::expected<json, std::string> list_schema_games_task(const AchievementsWiring& wiring, const std::string&) {
  auto folder = steam_folder(wiring);
  if (!folder) return std::unexpected(std::string("steam"));
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder / "appcache" / "stats", ec);
  if (ec) return std::unexpected(ec.message());

  std::vector<std::pair<std::filesystem::path, std::uint32_t>> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends what the listing can give
    // Names that are not valid UTF-8 are made valid before matching; files outside the schema name
    // pattern are skipped.
    std::string name = lossy_utf8(it->path().filename().native());
    if (auto appid = schema_file_appid(name)) files.emplace_back(it->path(), *appid);
  }

  struct Game {
    std::string key;
    json entry;
  };
  // Reading and scanning thousands of files is most of the wait; a few threads share the list.
  std::vector<std::optional<Game>> found(files.size());
  // Each index is claimed by exactly one fetch_add, so each slot of found is written by one thread
  // and needs no lock; found keeps the listing's order, not the order of completion.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      auto bytes = read_regular_file(files[i].first, kMaxSchemaFile);
      if (!bytes) continue;
      // The language changes no part of the entry, so the texts are not built.
      auto schema = read_stats_summary(*bytes, files[i].second);
      // Unreadable or unparsable files and games with no achievements are left out.
      if (!schema || schema->count == 0) continue;
      json entry{{"appid", files[i].second}, {"count", schema->count}, {"name", schema->game}};
      found[i] = Game{unicode_lower(schema->game), std::move(entry)};
    }
  };
  {
    // At most three helpers besides this thread, one fewer than the core count, and one helper per
    // 64 files: with 8 cores and 100 files that is min(3, 1) = 1, and under 64 files this thread
    // does all the work. A core count of 0 counts as 1.
    unsigned helpers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 4) - 1;
    helpers = std::min<std::size_t>(helpers, files.size() / 64);
    // A helper's exception would end the process: it is handed to this thread instead.
    std::mutex failed_mutex;
    std::exception_ptr failed;
    auto helper = [&] {
      try {
        work();
      } catch (...) {
        std::lock_guard lock(failed_mutex);
        // Only the first exception is kept; later ones are dropped.
        if (!failed) failed = std::current_exception();
      }
    };
    {
      // The jthreads join when this block ends, before failed is read, so no helper is still
      // writing to it or to found.
      std::vector<std::jthread> threads;
      for (unsigned h = 0; h < helpers; ++h) threads.emplace_back(helper);
      work();
    }
    if (failed) std::rethrow_exception(failed);
  }
  // Empty slots are dropped; since found kept the listing's order, stable_sort leaves games with
  // equal lowered names in directory order.
  std::vector<Game> games;
  games.reserve(files.size());
  for (auto& g : found) {
    if (g) games.push_back(std::move(*g));
  }
  // Each name is lowered once; the order is that of compare_game_names.
  std::stable_sort(games.begin(), games.end(), [](const Game& x, const Game& y) { return x.key < y.key; });
  json out = json::array();
  for (auto& g : games) out.push_back(std::move(g.entry));
  return out;
}

std::expected<json, std::string> load_achievements_task(const AchievementsWiring& wiring, std::uint32_t appid,
                                                        const std::string& lang) {
  // Read mode sends nothing on the child's standard input.
  auto line = run_achievements_child(wiring, appid, "read", std::nullopt);
  if (!line) return std::unexpected(line.error());
  return answer_from_child(wiring, appid, lang, *line);
}

std::expected<json, std::string> apply_achievements_task(const AchievementsWiring& wiring, std::uint32_t appid,
                                                         const std::vector<std::string>& set,
                                                         const std::vector<std::string>& clear,
                                                         const std::string& lang) {
  // The object shape read_changes accepts in the child, with both keys always present.
  std::string changes = to_compact(json{{"clear", clear}, {"set", set}});
  auto line = run_achievements_child(wiring, appid, "apply", changes);
  if (!line) return std::unexpected(line.error());
  auto answer = answer_from_child(wiring, appid, lang, *line);
  if (!answer) return answer;
  // The child's stored value, whether a store code, null or the failed/result object, is passed on
  // as is, and null when the line lacks it.
  auto stored = line->find("stored");
  (*answer)["stored"] = stored != line->end() ? *stored : json(nullptr);
  return answer;
}

}  // namespace qelvane
