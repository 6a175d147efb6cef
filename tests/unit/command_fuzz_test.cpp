// Random and boundary payloads to every command of the table, through the dispatcher, with the App
// wired to stand-ins: a temporary home, closed loopback ports for every online service, a recording
// opener and notifier, and a stand-in achievements child. Every call must get exactly one answer in
// time, and that answer must be a result of the command's shape or one of its own error texts.
//
// QELVANE_FUZZ_SEED=N replays a run; QELVANE_FUZZ_ROUNDS=N sets the calls per command.
#include "app/dispatcher.hpp"
#include "app/settings.hpp"
#include "core/fs_util.hpp"
#include "core/json_util.hpp"
#include "core/memory_shell.hpp"
#include "support/binary_kv.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace qelvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qelvane::testing::TempHome;

namespace {

enum class Kind { text, boolean, optional_boolean, count, u32, i64, texts, object, value };

struct Key {
  const char* name;
  Kind kind;
};

// The arguments each command decodes, in its decoding order.
const std::map<std::string_view, std::vector<Key>>& command_keys() {
  static const std::map<std::string_view, std::vector<Key>> keys{
      {"engine_start", {{"keepAwake", Kind::optional_boolean}, {"interactive", Kind::optional_boolean}}},
      {"asf_request", {{"method", Kind::text}, {"path", Kind::text}, {"body", Kind::value}}},
      {"engine_log_tail", {{"lines", Kind::count}}},
      {"settings_set", {{"patch", Kind::object}}},
      {"set_autostart", {{"enabled", Kind::boolean}}},
      {"open_external", {{"url", Kind::text}}},
      {"remove_from_pc", {{"deleteExe", Kind::boolean}}},
      {"notify_toast", {{"title", Kind::text}, {"body", Kind::text}}},
      {"telegram_link", {{"token", Kind::text}}},
      {"telegram_send", {{"token", Kind::text}, {"chatId", Kind::i64}, {"text", Kind::text}}},
      {"card_set", {{"appid", Kind::u32}}},
      {"ach_games", {{"lang", Kind::text}}},
      {"ach_load", {{"appid", Kind::u32}, {"lang", Kind::text}}},
      {"ach_apply", {{"appid", Kind::u32}, {"set", Kind::texts}, {"clear", Kind::texts}, {"lang", Kind::text}}},
  };
  return keys;
}

// Payloads: boundary values first, random ones around them.
class Gen {
 public:
  Gen(std::uint64_t seed, std::vector<std::string> paths) : rng_(seed) {
    const std::string huge(1 << 20, 'h');
    std::string huge_bad = huge;
    huge_bad[huge_bad.size() / 2] = '\xff';
    texts_ = {"", " ", "a", "en", "pt", "english", "ru", "..", "../", "../../..", "~", "~/", "~/.ssh/id_rsa", "/",
              "/etc/passwd", "/dev/zero", "/proc/self/mem", ".", "C:\\Windows", "\\\\server\\share",
              // The relay's paths and methods, and what must not pass them.
              "/Api/ASF", "/Api/Bot/ASF", "/Api/Bot/../../etc", "/Api/%2e%2e/x", "/Api/Bot/a%252e%252e/x",
              "/Api/ASF?x=../y", "/Api//ASF", "/Api/Bot%2fx", "GET", "POST", "DELETE", "PUT", "get", "G ET",
              "GET\r\nX-Injected: 1", "CONNECT",
              // Links of every scheme.
              "https://127.0.0.1:9/", "https://example.invalid/x?y#z", "http://127.0.0.1:9/", "file:///etc/passwd",
              "javascript:alert(1)", "data:text/html,<b>x</b>", "ftp://127.0.0.1:9/", "HTTPS://127.0.0.1:9/",
              " https://127.0.0.1:9/", "https:", "https://", "qelvane://open?x=1", "steam://run/440",
              "mailto:a@b.invalid", "https://127.0.0.1:9/\r\nx", "https://127.0.0.1:9/%00",
              // Bot tokens, good-looking and not.
              "123456:ABC-DEF1234ghIkl-zyx57W2v1u123ew11", "1:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "123456:",
              "123456:ABC/../../x", "123456:ABC?x=1#",
              // Texts that trouble encoders.
              std::string("a\0b", 3), std::string(1, '\0'), "\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
              "\xe2\x82", "€", "Vitória", "\u202e\u200b", "%s%n%x", "\"", "\\", "{\"a\":1}", "\r\n", "\t",
              "password", "Password", "xPASSWORDx", "minimizeToTray", "__proto__", "constructor", huge, huge_bad};
    for (auto& p : paths) texts_.push_back(std::move(p));
    numbers_ = {json(0), json(1), json(-1), json(7), json(440), json(620), json(620), json(621), json(2147483647), json(2147483648ll),
                json(4294967295ull), json(4294967296ll), json(-4294967296ll), json(9007199254740993ll),
                json(std::numeric_limits<std::int64_t>::max()), json(std::numeric_limits<std::int64_t>::min()),
                json(std::numeric_limits<std::uint64_t>::max()), json(0.5), json(-0.0), json(1.0), json(440.0),
                json(1e308), json(-1e308), json(4.9e-324)};
  }

  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  std::string bytes(std::size_t max) {
    std::string out(below(max + 1), '\0');
    for (char& c : out) c = static_cast<char>(below(256));
    return out;
  }

  std::string text() {
    switch (below(6)) {
      case 0: return bytes(64);
      case 1: {  // printable with path and URL punctuation
        static constexpr std::string_view alphabet = "abcXYZ019./:%~?#&=_-\\ ";
        std::string out(below(40), ' ');
        for (char& c : out) c = alphabet[below(alphabet.size())];
        return out;
      }
      case 2: return texts_[below(texts_.size())] + texts_[below(texts_.size())].substr(0, 64);
      default: return texts_[below(texts_.size())];
    }
  }

  json number() {
    if (chance(70)) return numbers_[below(numbers_.size())];
    switch (below(3)) {
      case 0: return json(static_cast<std::int64_t>(rng_()));
      case 1: return json(static_cast<std::uint64_t>(rng_()));
      default: return json(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
    }
  }

  // Arrays or objects nested `depth` deep, around a random leaf.
  json deep(int depth) {
    json v = leaf();
    for (int i = 0; i < depth; ++i) {
      if (i % 2) v = json::array({std::move(v)});
      else v = json{{"k", std::move(v)}};
    }
    return v;
  }

  json leaf() {
    switch (below(4)) {
      case 0: return nullptr;
      case 1: return chance(50);
      case 2: return number();
      default: return text();
    }
  }

  json value(int depth = 0) {
    if (chance(5)) {
      static constexpr int depths[] = {64, 127, 128, 129, 512};
      return deep(depths[below(std::size(depths))]);
    }
    if (depth > 3) return leaf();
    switch (below(6)) {
      case 0: {
        json a = json::array();
        for (std::uint64_t i = below(6); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      case 1: return object(depth + 1);
      default: return leaf();
    }
  }

  json object(int depth) {
    json o = json::object();
    for (std::uint64_t i = below(6); i > 0; --i) o[text().substr(0, 80)] = value(depth + 1);
    return o;
  }

  json strings() {
    json a = json::array();
    std::uint64_t n = chance(5) ? 5000 : below(8);
    for (std::uint64_t i = 0; i < n; ++i) a.push_back(chance(95) ? json(text().substr(0, 200)) : value(3));
    return a;
  }

  json typed(Kind kind) {
    switch (kind) {
      case Kind::text: return text();
      case Kind::boolean: return chance(50);
      case Kind::optional_boolean: return chance(20) ? json(nullptr) : json(chance(50));
      case Kind::count:
      case Kind::u32:
      case Kind::i64: return chance(10) ? json(nullptr) : number();
      case Kind::texts: return strings();
      case Kind::object: return object(0);
      case Kind::value: return value();
    }
    return nullptr;
  }

  // A value that decodes, so that the call reaches the command's body.
  json decodable(Kind kind) {
    switch (kind) {
      case Kind::count: return chance(50) ? json(below(100)) : json(static_cast<std::uint64_t>(rng_()));
      case Kind::u32: {
        static constexpr std::uint32_t ids[] = {0, 7, 620, 620, 620, 621, 4294967295u};
        return chance(80) ? json(ids[below(std::size(ids))]) : json(static_cast<std::uint32_t>(rng_()));
      }
      case Kind::i64: return chance(50) ? json(static_cast<std::int64_t>(rng_())) : json(below(1000));
      case Kind::optional_boolean: return chance(50) ? json(nullptr) : json(chance(50));
      default: return typed(kind);
    }
  }

  Payload payload(std::string_view command) {
    if (chance(5)) return Bytes{bytes(256)};
    if (chance(8)) return chance(50) ? leaf() : value();
    json o = json::object();
    auto found = command_keys().find(command);
    const bool well_formed = chance(35);
    if (found != command_keys().end()) {
      for (const Key& key : found->second) {
        if (well_formed) {
          o[key.name] = decodable(key.kind);
          continue;
        }
        if (chance(8)) continue;
        o[key.name] = chance(75) ? typed(key.kind) : value();
      }
    }
    if (chance(15)) {
      for (std::uint64_t i = below(4) + 1; i > 0; --i) o[text().substr(0, 80)] = value();
    }
    return o;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> texts_;
  std::vector<json> numbers_;
};

// Each file below `root`, with its bytes (or the target of a link); folders as empty entries.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else out[rel] = "";
  }
  return out;
}

// The processes whose parent is this one.
std::vector<int> children_of_this_process() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool is_object_with(const json& v, std::initializer_list<const char*> keys) {
  if (!v.is_object() || v.size() != keys.size()) return false;
  for (const char* k : keys) {
    if (!v.contains(k)) return false;
  }
  return true;
}

// What a command may answer in this wiring, beyond its decoding errors.
struct Oracle {
  std::function<bool(const json&)> result;  // null: no result is possible here
  std::set<std::string> errors{};
  std::vector<std::string> error_prefixes{};
};

bool is_null(const json& v) { return v.is_null(); }

const std::map<std::string_view, Oracle>& oracles() {
  static const std::map<std::string_view, Oracle> o{
      {"engine_info",
       {[](const json& v) { return is_object_with(v, {"installed", "upToDate", "version", "running", "headless"}) &&
                                   v["installed"] == false && v["running"] == false; }}},
      // The archive address is a closed port.
      {"engine_install", {nullptr, {}, {"download_failed: Failed to connect to 127.0.0.1 port 9"}}},
      {"engine_start", {nullptr, {"engine_not_installed"}}},
      {"engine_stop", {is_null}},
      // Nothing runs: a refused path, or the engine is not running.
      {"asf_request", {nullptr, {"bad_path", "engine_not_running"}}},
      {"engine_log_tail", {[](const json& v) { return v.is_array() && v.empty(); }}},
      {"settings_get", {[](const json& v) { return v.is_object(); }}},
      // A refused key, or a file that would grow past what may be read back.
      {"settings_set", {[](const json& v) { return v.is_object(); }, {kRefusePassword, errno_text(EFBIG)}}},
      {"set_autostart", {is_null}},
      {"open_external", {is_null, {kOnlyHttps}}},
      {"update_check",
       {[](const json& v) { return v.is_object() && v.contains("available") && v["available"] == false; }}},
      // The maker's service is a closed port: the manifest cannot be fetched.
      {"update_install", {nullptr, {}, {"Failed to connect to 127.0.0.1 port 9"}}},
      {"open_licenses", {is_null}},
      {"remove_from_pc", {}},
      {"notify_toast", {is_null}},
      {"telegram_link", {nullptr, {"bad_token", "offline"}}},
      {"telegram_send", {nullptr, {"bad_token", "offline"}}},
      {"feed_get", {is_null}},
      {"card_set", {nullptr, {"offline"}}},
      {"free_get", {is_null}},
      {"link_take", {is_null}},
      {"ach_steam", {[](const json& v) { return v == json{{"installed", false}, {"user", nullptr}}; }}},
      // The Steam folder holds one good and one broken schema.
      {"ach_games",
       {[](const json& v) { return v.is_array() && v.size() == 1 && v[0].is_object() && v[0]["appid"] == 620; }}},
      // The stand-in child reports success with no states; only app 620 has a schema.
      {"ach_load",
       {[](const json& v) { return v.is_object() && v["appid"] == 620 && v["achievements"].size() == 2; },
        {"schema"}}},
      {"ach_apply",
       {[](const json& v) { return v.is_object() && v["appid"] == 620 && v["achievements"].size() == 2; },
        {"schema"}}},
  };
  return o;
}

class CommandFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qelvane-outside-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    outside = tmpl;
    // What a command must never touch: files beside the home, and the working folder.
    fs::create_directories(outside / "dir" / "sub");
    std::ofstream(outside / "victim.txt") << "keep me";
    std::ofstream(outside / "dir" / "sub" / "victim.bin") << std::string("\0\1\2", 3);
    fs::create_directories(outside / "cwd");
    old_cwd = fs::current_path();
    fs::current_path(outside / "cwd");

    steam = home.root() / "Steam";
    fs::create_directories(steam / "appcache" / "stats");
    std::ofstream(steam / "appcache" / "stats" / "UserGameStatsSchema_620.bin", std::ios::binary)
        << qelvane::testing::kv_schema(620, "Portal", {{.id = "WIN", .name = "Win", .desc = "Won"},
                                                       {.id = "LOSE", .name = "Lose", .desc = ""}});
    std::ofstream(steam / "appcache" / "stats" / "UserGameStatsSchema_621.bin", std::ios::binary) << "\0\1broken";
    std::ofstream(steam / "line") << R"({"ok":true})" << "\n";
    ::setenv("ACH_STUB_OUT", (steam / "line").c_str(), 1);
    ::setenv("ACH_STUB_RECORD", (steam / "record").c_str(), 1);
    program = home.root() / "bin" / "qelvane";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "program";
  }
  void TearDown() override {
    ::unsetenv("ACH_STUB_OUT");
    ::unsetenv("ACH_STUB_RECORD");
    std::error_code ec;
    fs::current_path(old_cwd, ec);
    fs::remove_all(outside, ec);
  }

  Answer call(std::string_view name, Payload payload) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    bool handled = dispatch_command(app, name, std::move(payload), [promise, count](Answer a) {
      if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
    });
    if (!handled) return std::unexpected(std::string("not handled"));
    if (future.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("no answer in 60 s"));
    Answer answer = future.get();
    // A second answer would come from the same task soon after the first.
    std::this_thread::sleep_for(0ms);
    EXPECT_EQ(*count, 1) << name;
    return answer;
  }

  struct Recorder final : Opener, Notifier {
    std::mutex mutex;
    std::vector<std::string> opened;
    int shown = 0;
    std::expected<void, std::string> open(const std::string& target) override {
      std::lock_guard lock(mutex);
      opened.push_back(target);
      return {};
    }
    std::expected<void, std::string> show(const std::string&, const std::string&) override {
      std::lock_guard lock(mutex);
      ++shown;
      return {};
    }
  };

  TempHome home;
  fs::path outside, old_cwd, steam, program;
  MemoryShell shell;
  Runtime runtime;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  App app{.shell = shell,
          .runtime = runtime,
          .args = {"qelvane"},
          .engine = {},
          .pending = {},
          .engine_wiring = {.archive_url = "http://127.0.0.1:9/ASF-linux-x64.zip", .fault = {}},
          .system = {.opener = recorder, .notifier = recorder, .program_path = [this] { return std::optional(program); }},
          .extras = {.service_origin = "http://127.0.0.1:9", .market_origin = "http://127.0.0.1:9",
                     .telegram_origin = "http://127.0.0.1:9",
                     .timings = {.feed_limit = 5s, .free_limit = 5s, .market_limit = 5s, .market_pause = 10ms,
                                 .telegram_limit = 5s}},
          .achievements = {.program = ACH_STUB_CHILD,
                           .timings = {.deadline = 20s, .poll = 20ms},
                           .steam_folder = [this] { return std::optional<std::string>(steam.string()); }},
          .updater = {.service_origin = "http://127.0.0.1:9", .ca_file = {},
                      .program_path = [this] { return std::expected<fs::path, std::string>(program); }, .fault = {}}};
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string shape(const Answer& a) {
  if (!a) return "error " + to_compact(json(short_prefix(a.error(), 60)));
  return std::string("result ") + a->type_name();
}

TEST_F(CommandFuzz, EveryCommandAnswersRandomAndBoundaryPayloadsWithItsOwnTexts) {
  const std::uint64_t seed = env_number("QELVANE_FUZZ_SEED", std::random_device{}());
  const std::uint64_t rounds = env_number("QELVANE_FUZZ_ROUNDS", 40);
  std::printf("seed %llu (replay with QELVANE_FUZZ_SEED=%llu), %llu calls per command\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(rounds));
  const std::string outside_name = outside.filename().string();
  Gen gen(seed, {outside.string(), (outside / "victim.txt").string(), "../" + outside_name + "/victim.txt",
                 "../../../../../../.." + outside.string(), "file://" + (outside / "victim.txt").string(),
                 "~/../" + outside_name});
  const auto before = snapshot(outside);

  // Per command: calls, then how often each kind of answer came.
  std::map<std::string, std::map<std::string, int>> census;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    for (const CommandSpec& entry : command_table()) {
      const std::string name(entry.name);
      Payload payload = gen.payload(name);
      // The removal's body deletes the per-user folders and leaves a detached "rm" behind it, so
      // only its decoding is driven here: a boolean would run it.
      if (name == "remove_from_pc") {
        if (auto* o = std::get_if<json>(&payload); o && o->is_object() && o->contains("deleteExe") &&
                                                    (*o)["deleteExe"].is_boolean()) {
          (*o)["deleteExe"] = (*o)["deleteExe"].get<bool>() ? "true" : "false";
        }
      }
      const std::string described = std::holds_alternative<Bytes>(payload)
                                        ? "bytes"
                                        : short_prefix(to_compact(std::get<json>(payload)), 300);
      // Most calls arrive as the page's bridge decodes them: the JSON text of the page's value,
      // read with the depth limit; what it refuses never reaches the table. The rest come as an
      // in-process caller would pass them, invalid UTF-8 and all (but not nested past the limit).
      if (auto* value = std::get_if<json>(&payload); value && gen.chance(85)) {
        auto decoded = parse_json(to_compact(*value));
        if (!decoded) {
          ++census[name]["refused by the bridge"];
          continue;
        }
        *value = std::move(*decoded);
      } else if (value && !parse_json(to_compact(*value))) {
        continue;
      }
      // The achievement commands' arguments as decoded, to hold against what the child received.
      json sent = nullptr;
      if (auto* value = std::get_if<json>(&payload); value && value->is_object()) sent = *value;
      std::filesystem::remove(steam / "record");
      const json settings_before = name == "settings_set" ? load_settings() : json();
      const auto started = std::chrono::steady_clock::now();
      Answer answer = call(name, std::move(payload));
      census[name]["ms"] += static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
      ASSERT_TRUE(answer || answer.error() != "no answer in 60 s") << name << " " << described;

      const Oracle& oracle = oracles().at(name);
      bool ok;
      std::string kind;
      if (answer) {
        ok = oracle.result && oracle.result(*answer);
        kind = "result";
      } else if (answer.error().starts_with("invalid args `")) {
        ok = false;
        kind = "invalid args";
        for (const Key& key : command_keys().contains(entry.name) ? command_keys().at(entry.name) : std::vector<Key>{}) {
          ok = ok || answer.error().starts_with("invalid args `" + std::string(key.name) + "` for command `" + name + "`: ");
        }
      } else {
        ok = oracle.errors.contains(answer.error());
        for (const auto& prefix : oracle.error_prefixes) ok = ok || answer.error().starts_with(prefix);
        ok = ok && !answer.error().empty() && !answer.error().starts_with("internal error");
        kind = answer.error().size() > 40 ? answer.error().substr(0, 40) + "…" : answer.error();
      }
      ++census[name][kind];
      EXPECT_TRUE(ok) << name << " " << described << "\n  answered " << shape(answer)
                      << (answer ? "\n  " + short_prefix(to_compact(*answer), 300) : "");
      if (!ok) ADD_FAILURE() << "replay with QELVANE_FUZZ_SEED=" << seed;

      // The child got the app as its one argument after the mode flag, and exactly the changes
      // asked for on its input.
      if (answer && (name == "ach_load" || name == "ach_apply")) {
        std::ifstream in(steam / "record");
        auto record = json::parse(in);
        EXPECT_EQ(record["args"], json({"--achievements", std::to_string(sent["appid"].get<std::uint32_t>()),
                                        name == "ach_load" ? "read" : "apply"}));
        if (name == "ach_apply") {
          // Through its JSON text, as the child gets it (bytes that are not UTF-8 cannot pass).
          EXPECT_EQ(json::parse(record["stdin"].get<std::string>()),
                    json::parse(to_compact({{"clear", sent["clear"]}, {"set", sent["set"]}})));
        } else {
          EXPECT_EQ(record["stdin"], "");
        }
      }
      // Whatever came in, the settings file still reads as an object, and the opener saw only
      // https links.
      if (name == "settings_set") {
        const json settings = load_settings();
        ASSERT_TRUE(settings.is_object());
        // The page reads the answer through its JSON text, as the file is written.
        if (answer) {
          EXPECT_EQ(settings, json::parse(to_compact(*answer))) << "the answer is what was stored";
        } else {
          EXPECT_EQ(settings, settings_before) << "a refused change lost what was stored";
        }
      }
      {
        // The licence folder is the one thing opened that is not an https link.
        std::lock_guard lock(recorder->mutex);
        for (const auto& target : recorder->opened) {
          ASSERT_TRUE(target.starts_with("https://") || target == (home.data() / "licenses").string()) << target;
        }
      }
    }
  }

  EXPECT_EQ(snapshot(outside), before) << "a command wrote outside the temporary home";
  EXPECT_EQ(children_of_this_process(), std::vector<int>{}) << "a child process was left behind";
  for (const auto& [name, kinds] : census) {
    std::printf("%-16s", name.c_str());
    for (const auto& [kind, n] : kinds) std::printf(" %s=%d", kind.c_str(), n);
    std::printf("\n");
  }
}

}  // namespace
