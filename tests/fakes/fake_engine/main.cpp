// fake_engine: a stand-in for the farming engine, for tests. Started in the engine folder, it reads
// config/ASF.json and config/IPC.config like the engine, writes log.txt in the engine's format and
// serves the engine's IPC subset on the configured loopback port. What the fake Steam knows and how
// the engine misbehaves comes from a scenario: see scenario.hpp (FAKE_ENGINE_SCENARIO, else
// ./fake_engine.json). Like the engine it takes extra arguments from ASF_ARGS and its folder from
// ASF_PATH or "--path", logs arguments it does not know and goes on, rewrites config/ASF.json in its
// own form at start, and ends itself after its last running bot stopped only when ASF.json says
// "ShutdownIfPossible" (after scenario "idle_exit_ms"). SIGTERM and SIGINT end it cleanly (code 0,
// config/ASF.crash deleted) unless the scenario says "on_sigterm": "ignore". Arguments are recorded
// (GET /Fake/State). Nothing is printed on stdout.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash_guard.hpp"
#include "engine_log.hpp"
#include "scenario.hpp"
#include "world.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::vector<std::string> args;
  json global_config = json::object();
  std::string global_config_text;  // as read, when the file exists
  bool shutdown_if_possible = false;
  std::string ipc_password;
  bool headless = false;
  bool ipc = true;
  std::string host = "127.0.0.1";
  int port = 1242;
};

// The engine's check of the IPC password. The header wins over a "password" query; a request that
// gives no password is refused without being counted; after five wrong ones from an address every
// request from it is forbidden, the right password too, until the engine's timer clears all counts
// (hourly, counted from its start). With no password set, the loopback clients it serves are let in.
class AuthGate {
 public:
  AuthGate(std::string password, int ban_after, int clear_ms)
      : password_(std::move(password)), ban_after_(ban_after), clear_ms_(clear_ms),
        started_(std::chrono::steady_clock::now()) {}

  struct Outcome {
    int status = 200;
    bool permanent = true;
  };

  Outcome check(const httplib::Request &req) {
    if (password_.empty()) return {};
    std::lock_guard lock(mutex_);
    clear_when_due();
    int &failures = failures_[req.remote_addr];
    if (ban_after_ > 0 && failures >= ban_after_) return {403, false};
    auto given = offered(req);
    if (!given) return {401, true};
    if (*given == password_) return {};
    ++failures;
    return {401, true};
  }

  int failures() {
    std::lock_guard lock(mutex_);
    clear_when_due();
    int total = 0;
    for (const auto &[address, count] : failures_) total += count;
    return total;
  }

 private:
  // The first non-empty value of the header when there is one, else of the query. (The HTTP
  // library drops a header with an empty value, so that one falls through to the query here.)
  static std::optional<std::string> offered(const httplib::Request &req) {
    auto first = [](std::size_t count, auto value_at) -> std::optional<std::string> {
      for (std::size_t i = 0; i < count; ++i)
        if (std::string v = value_at(i); !v.empty()) return v;
      return std::nullopt;
    };
    if (req.has_header("Authentication"))
      return first(req.get_header_value_count("Authentication"),
                   [&](std::size_t i) { return req.get_header_value("Authentication", i); });
    return first(req.get_param_value_count("password"),
                 [&](std::size_t i) { return req.get_param_value("password", i); });
  }

  void clear_when_due() {
    if (clear_ms_ <= 0) return;
    auto round = (std::chrono::steady_clock::now() - started_) / std::chrono::milliseconds(clear_ms_);
    if (round == cleared_round_) return;
    cleared_round_ = round;
    failures_.clear();
  }

  std::mutex mutex_;
  std::string password_;
  int ban_after_, clear_ms_;
  std::chrono::steady_clock::time_point started_;
  long long cleared_round_ = 0;
  std::map<std::string, int> failures_;  // per client address
};

class RequestLog {
 public:
  void add(json entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    if (entries_.size() > 1000) entries_.pop_front();
  }
  json all() {
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const auto &e : entries_) out.push_back(e);
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<json> entries_;
};

// The command-line arguments of the 6.3 engine; those in the second list take a value.
const char *const kKnownArgs[] = {"--ignore-unsupported-environment", "--input-cryptkey", "--minimized",
                                  "--no-config-migrate", "--no-config-watch", "--no-restart",
                                  "--no-steam-parental-generation", "--service", "--system-required"};
const char *const kValueArgs[] = {"--cryptkey", "--cryptkey-file", "--network-group", "--path"};

struct ParsedArgs {
  std::vector<std::string> unknown;
  std::optional<std::string> path;
  bool no_config_migrate = false;
  bool ignore_unsupported_environment = false;
};

ParsedArgs parse_args(const std::vector<std::string> &args) {
  ParsedArgs out;
  auto known = [](const std::string &a) {
    return std::any_of(std::begin(kKnownArgs), std::end(kKnownArgs), [&](const char *k) { return a == k; });
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (known(a)) {
      if (a == "--no-config-migrate") out.no_config_migrate = true;
      if (a == "--ignore-unsupported-environment") out.ignore_unsupported_environment = true;
      continue;
    }
    bool taken = false;
    for (const char *k : kValueArgs) {
      std::string name = k;
      std::optional<std::string> value;
      if (a.rfind(name + "=", 0) == 0) value = a.substr(name.size() + 1);
      else if (a == name && i + 1 < args.size()) value = args[++i];
      else continue;
      if (name == "--path") out.path = value;
      taken = true;
      break;
    }
    if (!taken) out.unknown.push_back(a);
  }
  return out;
}

std::vector<std::string> split_spaces(const std::string &text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The engine writes its global settings back in its own form (members at their defaults left
// out) whenever the file says anything else, through a new file moved over the old one: the new
// file gets the default mode, whatever the old one had.
void migrate_global_config(fake::EngineLog &log, const json &config, const std::string &text) {
  static const json defaults = {{"AutoRestart", true},   {"FilterBadBots", true}, {"Headless", false},
                                {"IPC", true},           {"IPCPassword", nullptr}, {"ShutdownIfPossible", false},
                                {"SteamOwnerID", 0},     {"UpdateChannel", 1},     {"UpdatePeriod", 24}};
  json own = json::object();
  for (const auto &[key, value] : config.items())
    if (!defaults.contains(key) || defaults[key] != value) own[key] = value;
  std::string wanted = own.dump(2);
  if (wanted == text) return;
  {
    std::ofstream out("config/ASF.json.new", std::ios::trunc);
    out << wanted;
    if (!out) return log.error("ASF", "Write() Could not write config/ASF.json.new");
  }
  std::error_code ec;
  fs::rename("config/ASF.json.new", "config/ASF.json", ec);
  if (ec) log.error("ASF", "Write() " + ec.message());
}

[[noreturn]] void die(fake::EngineLog *log, int code, const std::string &why) {
  if (log && !why.empty()) log->info("ASF", why);
  std::_Exit(code);
}

// Set once the crash guard let this start go on: only then does a clean exit delete its file.
std::atomic<bool> crash_file_removal{false};
const char *const kCrashFile = "config/ASF.crash";

void forget_crashes() {
  if (!crash_file_removal) return;
  std::error_code ec;
  fs::remove(kCrashFile, ec);
}

// Every way the engine ends cleanly, with code 0.
[[noreturn]] void clean_exit(fake::EngineLog &log) {
  forget_crashes();
  die(&log, 0, "Exit() Exiting...");
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(1h);
}

// The second half of the engine's shutdown: its bots stop (bounded by the number of bots plus
// 5 s), then one more second for Steam when it has bots, then code 0.
[[noreturn]] void stop_bots_and_exit(fake::World &world, const fake::Scenario &now, fake::EngineLog &log) {
  auto [bots, stopped] = world.stop_all();
  if (stopped > 0)
    std::this_thread::sleep_for(std::min(std::chrono::milliseconds(now.bot_stop_ms),
                                         std::chrono::milliseconds((bots + 5) * 1000)));
  if (bots > 0) std::this_thread::sleep_for(std::chrono::milliseconds(now.exit_settle_ms));
  clean_exit(log);
}

// The engine takes SIGTERM and SIGINT as its own exit: one thread waits for them (blocked in every
// other thread, all started later) and runs what the start has got to so far.
std::atomic<bool> shutting_down{false};
std::mutex on_signal_mutex;
std::function<void()> on_signal;

void when_signalled(std::function<void()> action) {
  std::lock_guard lock(on_signal_mutex);
  on_signal = std::move(action);
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void watch_signals(bool ignore) {
  std::thread([ignore] {
    sigset_t set = termination_signals();
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0 || ignore) continue;
      std::function<void()> action;
      {
        std::lock_guard lock(on_signal_mutex);
        action = on_signal;
      }
      if (action) action();
    }
  }).detach();
}

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> segments(const std::string &path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

void send(httplib::Response &res, const fake::Reply &reply) {
  res.status = reply.status;
  if (!reply.body.is_null()) res.set_content(reply.body.dump(), reply.content_type.c_str());
}

// A request whose body the engine's web framework could not bind: the part that failed, and why.
fake::Reply unbound(const std::string &part, const std::string &why) {
  return fake::problem(400, {{part, {why}}, {"request", {"The request field is required."}}});
}

// The framework's binding of a JSON body before the engine sees it: another media type is refused
// with 415, a missing or unreadable body with 400, both as problem documents.
std::optional<fake::Reply> bind_json(const httplib::Request &req, const std::string &raw, json &out) {
  std::string type = lower(req.get_header_value("Content-Type"));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  bool json_type = type == "application/json" || type == "text/json" ||
                   (type.starts_with("application/") && type.ends_with("+json"));
  if (!json_type) return fake::problem(415);
  if (raw.empty()) return unbound("", "A non-empty request body is required.");
  try {
    out = json::parse(raw);
  } catch (const json::parse_error &e) {
    return unbound("$", std::string("The request body is not valid JSON: ") + e.what());
  }
  if (!out.is_object()) return unbound("$", "The JSON value could not be converted to the request.");
  return std::nullopt;
}

// The members of a request as the engine declares them; a member of the wrong JSON type, or a
// required one missing, fails the binding. Empty texts are left to the engine's own checks.
struct Member {
  const char *name;
  enum Kind { text, object, boolean, uint8, uint16 } kind;
  bool required;
};

std::optional<fake::Reply> bind_members(const json &body, std::initializer_list<Member> members) {
  for (const Member &m : members) {
    auto it = body.find(m.name);
    if (it == body.end()) {
      if (m.required) return unbound("$", std::string("The request is missing required properties including: '") + m.name + "'.");
      continue;
    }
    const json &v = *it;
    bool fits = false;
    switch (m.kind) {
      case Member::text: fits = v.is_string() || v.is_null(); break;
      case Member::object: fits = v.is_object() || v.is_null(); break;
      case Member::boolean: fits = v.is_boolean(); break;
      case Member::uint8: fits = v.is_number_unsigned() && v.get<unsigned long long>() <= 0xFF; break;
      case Member::uint16: fits = v.is_number_unsigned() && v.get<unsigned long long>() <= 0xFFFF; break;
    }
    if (!fits) return unbound(std::string("$.") + m.name, std::string("The JSON value could not be converted. Path: $.") + m.name + ".");
    if (v.is_null() && m.required) return unbound(m.name, std::string("The ") + m.name + " field is required.");
  }
  return std::nullopt;
}

// The engine's own folder layout and files; a failure here is what the real engine would log.
Options read_configuration(fake::EngineLog &log, std::vector<std::string> args) {
  Options o;
  o.args = std::move(args);
  std::ifstream asf("config/ASF.json");
  if (asf) {
    try {
      o.global_config_text.assign(std::istreambuf_iterator<char>(asf), std::istreambuf_iterator<char>());
      o.global_config = json::parse(o.global_config_text);
      if (!o.global_config.is_object()) throw std::runtime_error("not an object");
    } catch (const std::exception &e) {
      log.error("ASF", std::string("InitGlobalConfigAndLanguage() Global config could not be loaded: ") + e.what());
      die(&log, 1, "Exit() Exiting...");
    }
  } else {
    log.warn("ASF", "InitGlobalConfigAndLanguage() Global config file config/ASF.json is missing, using defaults");
  }
  auto &g = o.global_config;
  if (g.contains("IPCPassword") && g["IPCPassword"].is_string()) o.ipc_password = g["IPCPassword"];
  if (g.contains("Headless") && g["Headless"].is_boolean()) o.headless = g["Headless"];
  if (g.contains("IPC") && g["IPC"].is_boolean()) o.ipc = g["IPC"];
  if (g.contains("ShutdownIfPossible") && g["ShutdownIfPossible"].is_boolean())
    o.shutdown_if_possible = g["ShutdownIfPossible"];

  std::ifstream ipc("config/IPC.config");
  if (ipc) {
    try {
      json k = json::parse(ipc);
      std::string url;
      for (const auto &[name, endpoint] : k.at("Kestrel").at("Endpoints").items())
        if (endpoint.contains("Url")) {
          url = endpoint["Url"].get<std::string>();
          break;
        }
      // "http://HOST:PORT"; only loopback is ever served.
      auto scheme = url.find("://");
      auto colon = url.rfind(':');
      if (scheme == std::string::npos || colon == std::string::npos || colon <= scheme)
        throw std::runtime_error("bad Url " + url);
      std::string host = url.substr(scheme + 3, colon - scheme - 3);
      o.port = std::stoi(url.substr(colon + 1));
      o.host = host == "[::1]" || host == "::1" ? "::1" : "127.0.0.1";
    } catch (const std::exception &e) {
      log.error("ASF", std::string("Start() IPC.config could not be read: ") + e.what());
      die(&log, 1, "Exit() Exiting...");
    }
  }
  return o;
}

// cpp-httplib reads a POST without Content-Length until the connection closes; HTTP/1.1 gives such
// a request no body (RFC 9112 6.3), and so does the engine. Clients such as curl send exactly that
// for a bodiless POST, so the body is read only when the request announces one.
template <typename Handler>
httplib::Server::HandlerWithContentReader with_body(Handler handler) {
  return [handler](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
    std::string raw;
    bool announced = req.has_header("Content-Length") ||
                     lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (announced) {
      reader([&](const char *data, std::size_t n) {
        raw.append(data, n);
        return true;
      });
    }
    handler(req, raw, res);
  };
}

bool delayed(const fake::Scenario &s, const std::string &path) {
  if (s.delay_paths.empty()) return true;
  for (const auto &p : s.delay_paths)
    if (path.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char *extra = std::getenv("ASF_ARGS"))
    for (auto &a : split_spaces(extra)) args.push_back(a);
  ParsedArgs parsed = parse_args(args);

  fake::Scenario scenario = fake::default_scenario();
  std::string scenario_error;
  {
    const char *env = std::getenv("FAKE_ENGINE_SCENARIO");
    std::string path = env && *env ? env : "fake_engine.json";
    std::ifstream in(path);
    if (in) {
      try {
        fake::apply_scenario(scenario, json::parse(in));
      } catch (const std::exception &e) {
        scenario_error = "fake_engine scenario " + path + ": " + e.what();
      }
    } else if (env && *env) {
      scenario_error = "fake_engine scenario " + path + " cannot be read";
    }
  }

  // The engine works in the folder that ASF_PATH or "--path" names, the latter winning.
  std::optional<std::string> work_dir = parsed.path;
  if (const char *env = std::getenv("ASF_PATH"); !work_dir && env && *env) work_dir = env;
  std::string chdir_error;
  if (work_dir && ::chdir(work_dir->c_str()) != 0) chdir_error = *work_dir + ": " + std::strerror(errno);

  fake::EngineLog log("log.txt");
  log.info("ASF", "InitCore() ArchiSteamFarm V" + scenario.version + " (linux-x64/fake | Linux)");
  if (!chdir_error.empty()) {
    log.error("ASF", "InitCore() Could not change the working folder to " + chdir_error);
    die(&log, 1, "Exit() Exiting...");
  }
  for (const auto &a : parsed.unknown) log.warn("ASF", "ParseArgs() Unrecognized command-line argument: " + a);
  if (!scenario_error.empty()) {
    log.error("ASF", scenario_error);
    die(&log, 2, "");
  }
  // Before the crash guard has let the start go on, the clean exit keeps the crash count.
  when_signalled([&log] {
    if (!shutting_down.exchange(true)) clean_exit(log);
  });
  watch_signals(scenario.on_sigterm == "ignore");
  if (scenario.startup == "exit_at_once") {
    log.error("ASF", "InitCore() Fatal error: the engine could not start");
    die(&log, scenario.exit_code, "");
  }

  Options opt = read_configuration(log, args);
  if (!opt.global_config_text.empty() && !parsed.no_config_migrate)
    migrate_global_config(log, opt.global_config, opt.global_config_text);
  fs::create_directories("config");
  // The crash guard comes before the interface and the bots. Refused, the engine logs it and
  // stays as it is, with neither, until something ends it.
  if (!parsed.ignore_unsupported_environment && !fake::allow_start(kCrashFile, std::chrono::system_clock::now(), log)) {
    log.write("FATAL", "ASF", "Init() ASF crashed too many times recently and refuses to start; remove config/ASF.crash to try again.");
    sleep_forever();
  }
  crash_file_removal = true;
  fake::World world(scenario, "config", opt.headless, log);
  world.set_shutdown_if_possible(opt.shutdown_if_possible);
  when_signalled([&] {
    if (shutting_down.exchange(true)) return;
    forget_crashes();
    stop_bots_and_exit(world, world.scenario(), log);
  });

  if (scenario.crash_after_ms > 0) {
    std::thread([&log, ms = scenario.crash_after_ms, code = scenario.exit_code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      log.error("ASF", "OnUnhandledException() Simulated crash");
      std::_Exit(code);
    }).detach();
  }
  std::thread([&world, &log, tick = scenario.tick_ms] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(tick));
      world.tick();
      if (world.idle_exit_due()) clean_exit(log);
    }
  }).detach();

  if (!opt.ipc) {
    world.load_bots();
    sleep_forever();
  }
  if (scenario.listen_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scenario.listen_delay_ms));
  log.info("ASF", "Start() Starting IPC server...");
  if (scenario.startup == "never_listen") {
    world.load_bots();
    sleep_forever();
  }

  AuthGate gate(opt.ipc_password, scenario.auth_ban_after, scenario.auth_ban_ms);
  RequestLog requests;
  httplib::Server server;
  // Polls, sign-in ticks and slow answers overlap; the default pool is small.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // As the engine's web server (Kestrel) keeps connections: idle for up to 130 s, with no cap on
  // the requests one connection carries, and without Nagle's delay (an answer's head and body are
  // two writes; on a kept connection the body waited for the client's delayed ACK, 40 ms).
  server.set_keep_alive_timeout(130);
  server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server.set_tcp_nodelay(true);

  // An /Api request is in flight until its answer has been written (the server calls its logger
  // then): an engine that ended as soon as the handler returned would cut the answer off.
  std::mutex in_flight_mutex;
  std::set<const httplib::Request *> in_flight;
  auto any_in_flight = [&] {
    std::lock_guard lock(in_flight_mutex);
    return !in_flight.empty();
  };

  // The engine's shutdown: after an exit request a second's pause (a signal has none), then its
  // crash count goes, its web server stops taking requests and lets those in flight finish, then
  // its bots stop. A signal during a shutdown changes nothing.
  auto shut_down = [&](fake::Scenario now, bool pause) {
    if (shutting_down.exchange(true)) return;
    std::thread([&, now, pause] {
      if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(now.exit_delay_ms));
      forget_crashes();
      server.stop();
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(now.shutdown_timeout_ms);
      while (any_in_flight() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      stop_bots_and_exit(world, now, log);
    }).detach();
  };
  when_signalled([&] { shut_down(world.scenario(), false); });
  // Set by an exit request: the shutdown begins once its answer has gone out, never before (the
  // server calls its logger when the response is written).
  std::atomic<bool> exit_answered{false};
  server.set_logger([&](const httplib::Request &req, const httplib::Response &) {
    {
      std::lock_guard lock(in_flight_mutex);
      in_flight.erase(&req);
    }
    if (lower(req.path) == "/api/asf/exit" && exit_answered.exchange(false)) shut_down(world.scenario(), true);
  });

  // What the engine does with an /Api request, and its answer.
  auto carry_out = [&](const httplib::Request &req, const std::string &raw, httplib::Response &res,
                       const AuthGate::Outcome &auth, const fake::Scenario &now) {
    if (auth.status != 200) {
      res.status = auth.status;
      if (now.auth_error_body != "empty")
        send(res, fake::envelope(false, "Failed!", json{{"StatusCode", auth.status}, {"Permanent", auth.permanent}},
                                 auth.status));
      return;
    }
    for (const auto &f : now.forced) {
      if (req.path.rfind(f.path, 0) != 0 || (!f.method.empty() && f.method != req.method)) continue;
      res.status = f.status;
      if (f.body.is_string())
        res.set_content(f.body.get<std::string>(), "text/plain; charset=utf-8");
      else if (!f.body.is_null())
        res.set_content(f.body.dump(), "application/json; charset=utf-8");
      return;
    }
    // After "/Api/"; the engine's router ignores one trailing slash.
    std::string rest = req.path.substr(5);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    auto seg = segments(rest);
    std::string m = req.method;
    auto is = [&](std::size_t i, const char *name) { return seg.size() > i && lower(seg[i]) == lower(name); };
    auto method_not_allowed = [&] { res.status = 405; };
    // A JSON body with these members, or the framework's refusal.
    json body;
    auto bound = [&](std::initializer_list<Member> members) {
      auto refusal = bind_json(req, raw, body);
      if (!refusal) refusal = bind_members(body, members);
      if (refusal) send(res, *refusal);
      return !refusal;
    };

    if (seg.size() == 1 && is(0, "ASF")) {
      if (m != "GET") return method_not_allowed();
      json global = opt.global_config;
      global.erase("IPCPassword");
      return send(res, fake::envelope(true, "OK",
                                      json{{"BuildVariant", "linux-x64"},
                                           {"CanUpdate", false},
                                           {"GlobalConfig", global},
                                           {"MemoryUsage", 65536},
                                           {"ProcessStartTime", "2026-01-01T00:00:00+00:00"},
                                           {"Version", now.version}}));
    }
    if (seg.size() == 2 && is(0, "ASF") && is(1, "Exit")) {
      if (m != "POST") return method_not_allowed();
      if (now.on_exit_request == "exit_silently") clean_exit(log);
      if (now.on_exit_request != "ignore") exit_answered = true;
      return send(res, fake::envelope(true, "Done!"));
    }
    if (seg.size() == 1 && is(0, "Command")) {
      if (m != "POST") return method_not_allowed();
      if (!bound({{"Command", Member::text, true}})) return;
      if (!body["Command"].is_string() || body["Command"].get<std::string>().empty())
        return send(res, fake::envelope(false, "Command is empty!", std::nullopt, 400));
      return send(res, world.command(body["Command"].get<std::string>()));
    }
    if (is(0, "Bot") && seg.size() >= 2 && !seg[1].empty()) {
      const std::string &names = seg[1];
      if (seg.size() == 2) {
        if (m == "GET") return send(res, world.get_bots(names));
        if (m == "DELETE") return send(res, world.delete_bots(names));
        if (m != "POST") return method_not_allowed();
        if (!bound({{"BotConfig", Member::object, true}})) return;
        if (!body["BotConfig"].is_object()) return send(res, fake::envelope(false, "BotConfig is invalid!", std::nullopt, 400));
        return send(res, world.save_bot(names, body));
      }
      if (seg.size() == 3) {
        for (const char *action : {"Start", "Stop", "Pause", "Resume", "Input"}) {
          if (!is(2, action)) continue;
          if (m != "POST") return method_not_allowed();
          std::string name = lower(action);
          if (name == "input" && !bound({{"Type", Member::uint8, true}, {"Value", Member::text, true}})) return;
          if (name == "pause" &&
              !bound({{"Permanent", Member::boolean, false}, {"ResumeInSeconds", Member::uint16, false}}))
            return;
          return send(res, world.bot_action(names, name, body));
        }
      }
      if (seg.size() == 5 && is(2, "Inventory")) {
        if (m != "GET") return method_not_allowed();
        // Route values the framework cannot read as numbers fail its binding.
        auto number = [](const std::string &text, unsigned long long max) -> std::optional<unsigned long long> {
          if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
          try {
            auto v = std::stoull(text);
            return v <= max ? std::optional(v) : std::nullopt;
          } catch (const std::exception &) {
            return std::nullopt;
          }
        };
        auto app = number(seg[3], 0xFFFFFFFFULL);
        auto context = number(seg[4], ~0ULL);
        if (!app) return send(res, fake::problem(400, {{"appID", {"The value '" + seg[3] + "' is not valid."}}}));
        if (!context) return send(res, fake::problem(400, {{"contextID", {"The value '" + seg[4] + "' is not valid."}}}));
        return send(res, world.inventory(names, static_cast<std::uint32_t>(*app), *context));
      }
    }
    res.status = 404;
  };

  auto api = [&](const httplib::Request &req, const std::string &raw, httplib::Response &res) {
    {
      std::lock_guard lock(in_flight_mutex);
      in_flight.insert(&req);
    }
    fake::Scenario now = world.scenario();
    json logged_body = nullptr;
    if (!raw.empty()) {
      try {
        logged_body = json::parse(raw);
      } catch (const json::exception &) {
        logged_body = raw;
      }
    }
    AuthGate::Outcome auth = gate.check(req);
    requests.add({{"method", req.method}, {"path", req.path}, {"target", req.target},
                  {"authorized", auth.status == 200}, {"body", logged_body},
                  {"content_type", req.get_header_value("Content-Type")}, {"peer", req.remote_port}});
    auto hold = [&] {
      if (!delayed(now, req.path)) return;
      if (now.never_answer) sleep_forever();
      if (now.response_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(now.response_delay_ms));
    };
    // The real engine acts while the request runs and answers at the end (a command talks to Steam
    // first): cut off during the wait, such a request has been carried out all the same.
    if (!now.act_before_delay) hold();
    carry_out(req, raw, res, auth, now);
    if (now.act_before_delay) hold();
  };
  auto no_body = [&](const httplib::Request &req, httplib::Response &res) { api(req, "", res); };
  server.Get("/Api/.*", no_body);
  server.Options("/Api/.*", no_body);
  server.Post("/Api/.*", with_body(api));
  server.Put("/Api/.*", with_body(api));
  server.Patch("/Api/.*", with_body(api));
  server.Delete("/Api/.*", with_body(api));

  auto parse_body = [](const std::string &raw) {
    try {
      return raw.empty() ? json::object() : json::parse(raw);
    } catch (const json::exception &) {
      return json(nullptr);
    }
  };
  server.Get("/Fake/State", [&](const httplib::Request &, httplib::Response &res) {
    json s = world.state();
    s["args"] = opt.args;
    s["pid"] = ::getpid();
    s["port"] = opt.port;
    s["requests"] = requests.all();
    s["auth_failures"] = gate.failures();
    send(res, {200, s});
  });
  server.Post(R"(/Fake/Bot/([^/]+)/ScanQr)", with_body([&](const httplib::Request &req, const std::string &raw,
                                                             httplib::Response &res) {
    send(res, world.scan_qr(req.matches[1], parse_body(raw)));
  }));
  server.Post(R"(/Fake/Bot/([^/]+)/Playing)", with_body([&](const httplib::Request &req, const std::string &raw,
                                                              httplib::Response &res) {
    send(res, world.set_playing(req.matches[1], parse_body(raw)));
  }));
  server.Post("/Fake/Config", with_body([&](const httplib::Request &, const std::string &raw, httplib::Response &res) {
    json knobs = parse_body(raw);
    try {
      world.patch_scenario(knobs.is_object() ? knobs : json::object());
    } catch (const std::exception &e) {
      return send(res, fake::envelope(false, e.what(), std::nullopt, 400));
    }
    send(res, fake::envelope(true, "OK"));
  }));
  server.Post("/Fake/Log", with_body([&](const httplib::Request &, const std::string &raw, httplib::Response &res) {
    json line = parse_body(raw);
    if (!line.is_object()) return send(res, fake::envelope(false, "request is invalid!", std::nullopt, 400));
    log.write(line.value("Level", "INFO"), line.value("Logger", "ASF"), line.value("Message", ""));
    send(res, fake::envelope(true, "OK"));
  }));

  if (!server.bind_to_port(opt.host, opt.port)) {
    // The real engine goes on without its interface when the port is taken.
    log.error("ASF", "Start() Failed to bind to address http://" + opt.host + ":" + std::to_string(opt.port) +
                         ": address already in use.");
    world.load_bots();
    sleep_forever();
  }
  log.info("ASF", "Start() IPC server ready!");
  world.load_bots();
  server.listen_after_bind();
  // Stopped by the shutdown, which ends the process itself.
  if (shutting_down) sleep_forever();
  clean_exit(log);
}
