// Checks the fake engine where a fault would mislead the program's own tests: authentication, the
// sign-in roads, farming, the text commands, the inventory shape, the log and the ways it ends.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using fakes_test::Child;

namespace {

constexpr const char *kPassword = "9f236fc6271d01a9ac623e5f19b8113cc3f2708b99b60a2b51e32412a3666ddd";

// Fast timings, so that a whole sign-in and farming run takes well under a second.
json fast(json extra = json::object()) {
  // Each key is a timing in the scenario the fake engine reads. Everything is short here, except
  // qr_renew_ms, which is long enough that a QR challenge does not change during a test unless the
  // test sets it.
  json s = {{"tick_ms", 5},      {"login_delay_ms", 20}, {"scan_ms", 40},      {"card_drop_ms", 50},
            {"reload_ms", 30},   {"reconnect_ms", 40},   {"exit_delay_ms", 50}, {"qr_renew_ms", 5000},
            {"bot_stop_ms", 20}, {"exit_settle_ms", 20}};
  // json::update overwrites matching keys. For example, fast({{"card_drop_ms", 60000}}) keeps
  // every other default and only slows card drops.
  s.update(extra);
  return s;
}

// Binds to port 0 on loopback, so the kernel picks an unused port, then reads it back with
// getsockname. The socket is closed before returning so the engine can bind the same port.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends `request` as it is and reads the answer until the server closes, `limit` at most.
std::string raw_exchange(int port, const std::string &request, std::chrono::milliseconds limit) {
  // Bypasses httplib so the request bytes go out exactly as written, including forms that httplib
  // itself would not produce. If connect or send fails, the answer is empty.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  // MSG_NOSIGNAL makes a peer that already closed give an error return instead of a SIGPIPE that
  // would end the test binary.
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    // Polls in 20 ms steps and stops when recv returns 0 (the server closed), when it returns an
    // error, or at the deadline. A server that keeps the connection open therefore yields whatever
    // arrived within `limit`.
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The body that POST /Api/Bot/<name> takes: the settings wrapped in "BotConfig". Tests compare a
// bot's reported BotConfig and its saved file against the inner object. prefs defaults to 16;
// sign_in("main", 16 | 1) adds the bit the pause test names PausedByDefault.
json bot_config(const std::string &login, bool enabled = true, int prefs = 16) {
  return {{"BotConfig",
           {{"Enabled", enabled}, {"SteamLogin", login}, {"RemoteCommunication", 0},
            {"FarmingOrders", json::array({3})}, {"FarmingPreferences", prefs}, {"OnlineStatus", 1}}}};
}

// Each test gets its own temporary folder holding a config subfolder, plus a port chosen in SetUp.
// start() writes the settings, IPC and scenario files and then launches the fake engine inside
// that folder. Helpers then talk to it over HTTP and read its log.txt.
class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/fake_engine_test.XXXXXX";
    // mkdtemp creates the folder and rewrites the XXXXXX in templ in place; dir_ copies the
    // resulting name.
    dir_ = ::mkdtemp(templ);
    fs::create_directories(dir_ / "config");
    port_ = free_port();
  }
  void TearDown() override {
    // The engine is killed and reaped first, so the folder is removed only after its process is
    // gone.
    engine_.reset();
    // The error_code overload of remove_all reports failures in ec instead of throwing, so cleanup
    // cannot fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Truncates or creates dir_/rel. The stream is a temporary, so the file is flushed and closed at
  // the end of the statement. An existing file keeps its mode.
  void write(const fs::path &rel, const std::string &text) { std::ofstream(dir_ / rel) << text; }

  // Writes the configuration as the program does, then starts the engine; waits for its port
  // unless `wait_ready` is false.
  void start(const json &scenario, bool headless = true, bool wait_ready = true,
             std::vector<std::string> args = {"--no-restart", "--system-required"}) {
    // These are the members every run starts from; extra_settings_ then adds or overrides members
    // such as ShutdownIfPossible.
    json settings = {{"AutoRestart", false}, {"FilterBadBots", false}, {"Headless", headless},
                     {"IPC", true}, {"IPCPassword", kPassword}, {"SteamOwnerID", 0},
                     {"UpdateChannel", 0}, {"UpdatePeriod", 0}};
    settings.update(extra_settings_);
    write("config/ASF.json", settings.dump(2));
    // IPC.config names the port chosen in SetUp, which is where client() connects.
    write("config/IPC.config",
          json{{"Kestrel", {{"Endpoints", {{"HTTP", {{"Url", "http://127.0.0.1:" + std::to_string(port_)}}}}}}}}.dump(2));
    write("fake_engine.json", scenario.dump());
    // The engine's stdout is not captured. env_ is passed as extra environment.
    engine_ = std::make_unique<Child>(FAKE_ENGINE_PATH, args, dir_.string(), env_);
    if (wait_ready) {
      // The engine counts as ready once an authenticated GET /Api/ASF answers 200 within 30 s;
      // otherwise the log is printed with the failure. A failed ASSERT here returns only from
      // start(), not from the calling test.
      ASSERT_TRUE(eventually([&] { return call("GET", "/Api/ASF").first == 200; }, 30s))
          << "the fake engine never opened its port; log:\n" << log_text();
    }
  }

  // Ends the engine and empties its configuration folder, so that the next start begins afresh.
  void fresh_config(bool shutdown_if_possible = false) {
    // The old engine is killed before its configuration is wiped. log.txt and other files in dir_
    // stay.
    engine_.reset();
    fs::remove_all(dir_ / "config");
    fs::create_directories(dir_ / "config");
    // The settings are replaced, not merged, so ShutdownIfPossible from an earlier case does not
    // carry over.
    extra_settings_ = shutdown_if_possible ? json{{"ShutdownIfPossible", true}} : json::object();
  }

  // The 1 s connect timeout makes a closed port fail fast. The read timeout is split into whole
  // seconds and leftover microseconds: 400 ms gives 0 s and 400000 µs, and 5000 ms gives 5 s and
  // 0.
  httplib::Client client(std::chrono::milliseconds read_timeout = 5000ms) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1);
    c.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(read_timeout).count(),
                       std::chrono::duration_cast<std::chrono::microseconds>(read_timeout % 1s).count());
    return c;
  }

  // One authenticated request; the envelope, or null when the answer has no JSON body.
  std::pair<int, json> call(const std::string &method, const std::string &path, std::optional<json> body = {},
                            std::optional<std::string> password = kPassword) {
    // Each call uses a fresh client, so no connection is shared between requests.
    auto c = client();
    httplib::Headers h;
    // nullopt sends no Authentication header, while "" sends an empty one; the authentication test
    // tells the two apart.
    if (password) h.emplace("Authentication", *password);
    // Only GET, DELETE and PUT are chosen by name. Any other method falls through to POST, with a
    // JSON body when one is given and none otherwise.
    httplib::Result r = method == "GET"      ? c.Get(path, h)
                        : method == "DELETE" ? c.Delete(path, h)
                        : method == "PUT"    ? c.Put(path, h, body ? body->dump() : "", "application/json")
                        : body               ? c.Post(path, h, body->dump(), "application/json")
                                             : c.Post(path, h);
    // Status 0 with null means no answer at all: refused connection, timeout or dropped request.
    // Tests compare against exactly this pair.
    if (!r) return {0, nullptr};
    // json::parse throws on a body that is not JSON, so routes answering other text are called
    // through client() directly.
    return {r->status, r->body.empty() ? json(nullptr) : json::parse(r->body)};
  }

  // Null when the request fails, is refused, or the bot is absent from Result. This lets
  // eventually(... !bot(name).is_null()) wait for a bot to appear or disappear.
  json bot(const std::string &name) {
    auto [status, env] = call("GET", "/Api/Bot/" + name);
    if (status != 200 || !env["Result"].is_object() || !env["Result"].contains(name)) return nullptr;
    return env["Result"][name];
  }

  // For the fake's own /Fake/ routes, sent without an Authentication header. Gives null when no
  // answer arrives.
  json fake_post(const std::string &path, const json &body) {
    auto r = client().Post(path, body.dump(), "application/json");
    return r ? json::parse(r->body) : json(nullptr);
  }

  // A non-200 status fails the test without stopping it. A Result that is not a string, such as
  // null when no bot answered, gives "".
  std::string command(const std::string &text) {
    auto [status, env] = call("POST", "/Api/Command", json{{"Command", text}});
    EXPECT_EQ(status, 200) << env;
    return env["Result"].is_string() ? env["Result"].get<std::string>() : "";
  }

  // A missing log.txt gives "".
  std::string log_text() {
    std::ifstream in(dir_ / "log.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Checks every 10 ms until the limit, then once more after the deadline. A condition that
  // becomes true right at the end still counts, and a zero limit still checks once.
  static bool eventually(const std::function<bool()> &ok, std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ok();
  }

  // A missing bot counts as a mismatch. A missing field reads as null, because operator[] on a
  // non-const json inserts it.
  bool bot_field_is(const std::string &name, const std::string &field, const json &value) {
    return eventually([&] {
      json b = bot(name);
      return !b.is_null() && b[field] == value;
    });
  }

  // Saves the bot and signs it in with the default account's password and e-mail code.
  void sign_in(const std::string &name, int prefs = 16) {
    // Uses the scenario's default account: login "user", password "pass", then e-mail code
    // "ABCDE". RequiredInput 2 and 3 are the kinds asked for in turn, and the Input Types sent
    // match them. Each ASSERT ends sign_in at the first step that fails.
    ASSERT_EQ(call("POST", "/Api/Bot/" + name, bot_config("user", true, prefs)).first, 200);
    ASSERT_TRUE(bot_field_is(name, "RequiredInput", 2)) << bot(name);
    ASSERT_EQ(call("POST", "/Api/Bot/" + name + "/Input", json{{"Type", 2}, {"Value", "pass"}}).first, 200);
    ASSERT_TRUE(bot_field_is(name, "RequiredInput", 3)) << bot(name);
    ASSERT_EQ(call("POST", "/Api/Bot/" + name + "/Input", json{{"Type", 3}, {"Value", "ABCDE"}}).first, 200);
    ASSERT_TRUE(bot_field_is(name, "IsConnectedAndLoggedOn", true)) << bot(name) << log_text();
  }

  // The engine runs with this as its working folder, and log.txt is read from here.
  fs::path dir_;
  // Written into IPC.config and used by every client.
  int port_ = 0;
  // Null before start() and after reset(). Resetting kills and reaps the engine through ~Child.
  std::unique_ptr<Child> engine_;
  json extra_settings_ = json::object();                   // more members of ASF.json
  std::vector<std::pair<std::string, std::string>> env_;  // the engine's environment
};

// The engine's middleware: a wrong password is counted, a missing or empty one is not; the header
// wins over "?password="; after 5 counted failures from one address everything from it is
// forbidden, the right password too, until the engine clears the counts; a new engine has none.
TEST_F(FakeEngine, AuthenticationCountsOnlyWrongPasswordsAndLocksTheAddressOutUntilTheClear) {
  // The default scenario, with no override of its accounts or ban timing.
  start(fast());
  auto [ok_status, ok] = call("GET", "/Api/ASF");
  EXPECT_EQ(ok_status, 200);
  EXPECT_EQ(ok["Success"], true);
  // The version the fake reports as the engine's.
  EXPECT_EQ(ok["Result"]["Version"], "6.3.11.7");
  // The password must not appear in the configuration the API returns.
  EXPECT_FALSE(ok["Result"]["GlobalConfig"].contains("IPCPassword"));

  // The failure envelope the engine sends back: 401 is marked Permanent true and 403 Permanent
  // false.
  auto refusal = [](int status, bool permanent) {
    return json{{"Success", false}, {"Message", "Failed!"}, {"Result", {{"StatusCode", status}, {"Permanent", permanent}}}};
  };
  // Read through the unauthenticated /Fake/State. A request with no password is never counted, as
  // the table below shows, so reading the count does not change it.
  auto failures = [&] { return json::parse(client().Get("/Fake/State")->body)["auth_failures"].get<int>(); };
  const std::string right = kPassword;
  // The cases run in order against one engine, so `counted` is the running total expected after
  // each one: the last three are wrong passwords and leave it at 3. The header case shows that a
  // wrong header fails even when the query carries the right password.
  struct Case {
    const char *name;
    std::string path;
    std::optional<std::string> header;
    int status;
    bool counted;
  } cases[] = {
      {"right header", "/Api/ASF", right, 200, false},
      {"right query", "/Api/ASF?password=" + right, std::nullopt, 200, false},
      {"no password", "/Api/ASF", std::nullopt, 401, false},
      {"empty header", "/Api/ASF", "", 401, false},
      {"empty query", "/Api/ASF?password=", std::nullopt, 401, false},
      {"wrong header before a right query", "/Api/ASF?password=" + right, "nope", 401, true},
      {"wrong query", "/Api/ASF?password=nope", std::nullopt, 401, true},
      {"wrong header", "/Api/Bot/ASF", right + "x", 401, true},
  };
  // Adding a bool adds 1 for a counted case and 0 otherwise.
  int counted = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, env] = call("GET", c.path, std::nullopt, c.header);
    EXPECT_EQ(status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(env, refusal(401, true));
    }
    counted += c.counted;
    EXPECT_EQ(failures(), counted);
  }
  // From 3, the loop runs for 3 and 4: two more wrong passwords make 5, the count that locks the
  // address.
  for (; counted < 5; ++counted) EXPECT_EQ(call("GET", "/Api/ASF", std::nullopt, "again").first, 401);
  // Once locked, the right password gets 403 with Permanent false, not 401.
  EXPECT_EQ(call("GET", "/Api/ASF"), std::make_pair(403, refusal(403, false))) << "the right password too";
  EXPECT_EQ(call("GET", "/Api/Bot/ASF", std::nullopt, std::nullopt).first, 403) << "even without one";

  // A new process starts with no counts and no lock.
  engine_.reset();
  // auth_ban_ms gives the counts a lifetime, so the lockout below ends by itself within the wait.
  start(fast({{"auth_ban_ms", 1500}}));
  EXPECT_EQ(call("GET", "/Api/ASF").first, 200) << "a new engine process starts with no ban";
  // Locked out, until the engine clears every count.
  ASSERT_TRUE(eventually([&] {
    call("GET", "/Api/ASF", std::nullopt, "wrong");
    return call("GET", "/Api/ASF").first == 403;
  }));
  // Then waits for the counts to be cleared and the right password to work again.
  EXPECT_TRUE(eventually([&] { return call("GET", "/Api/ASF").first == 200; }));
}

// headless false and an extra argument the engine does not know must both be reported back by
// /Fake/State.
TEST_F(FakeEngine, ConfigurationFilesAndArgumentsAreRead) {
  write("log.txt", "left over from the last run\n");
  // A stale log.txt planted before the start must be gone from the new log.
  start(fast(), /*headless=*/false, true, {"--no-restart", "--system-required", "--process-required"});
  auto state = json::parse(client().Get("/Fake/State")->body);
  EXPECT_EQ(state["args"], json::array({"--no-restart", "--system-required", "--process-required"}));
  EXPECT_EQ(state["headless"], false);
  EXPECT_EQ(state["port"], port_);

  std::string log = log_text();
  EXPECT_EQ(log.find("left over"), std::string::npos) << "log.txt is recreated at start";
  // Each line holds a date and time, a process tag ending in digits, a level, a source and the
  // message, separated by "|". Every line, not just some, must match.
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|ArchiSteamFarm-\d+\|(INFO|WARN|ERROR|DEBUG)\|[^|]+\|.*$)");
  std::istringstream in(log);
  int ready = 0;
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // Adding a bool counts the lines; exactly one ready line is expected per start.
    ready += l.ends_with("|INFO|ASF|Start() IPC server ready!");
  }
  EXPECT_EQ(ready, 1);
  // An argument of old engines is only logged.
  EXPECT_NE(log.find("|WARN|ASF|ParseArgs() Unrecognized command-line argument: --process-required\n"),
            std::string::npos);
  // --system-required is accepted silently: no log line ends with it.
  EXPECT_EQ(log.find("--system-required\n"), std::string::npos);
}

// At its start the engine writes its settings back in its own form (defaults left out) through a
// new file moved over the old one: the mode of the file it found does not last.
TEST_F(FakeEngine, SettingsAreRewrittenInTheEnginesOwnFormUnlessMigrationIsOff) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool rewritten;
  } cases[] = {{"as started by the program", {"--no-restart"}, true},
               {"no migration", {"--no-restart", "--no-config-migrate"}, false}};
  ::umask(022);
  // Each case starts a fresh engine on an ASF.json created empty with mode 0600. start() then
  // writes the settings into that file, and the write keeps the 0600 mode.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    fs::remove(dir_ / "config/ASF.json");
    write("config/ASF.json", "");
    fs::permissions(dir_ / "config/ASF.json", fs::perms(0600));
    start(fast(), /*headless=*/true, true, c.args);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "config/ASF.json").c_str(), &st), 0);
    json now = json::parse(std::ifstream(dir_ / "config/ASF.json"));
    if (c.rewritten) {
      // IPC true and SteamOwnerID 0 were written by start() but are absent here: they are defaults
      // the engine leaves out.
      EXPECT_EQ(now, json({{"AutoRestart", false}, {"FilterBadBots", false}, {"Headless", true},
                           {"IPCPassword", kPassword}, {"UpdateChannel", 0}, {"UpdatePeriod", 0}}));
      // 0644 is 0666 masked by the umask 022, the mode of a newly created file. The 0600 file was
      // therefore replaced, not written in place.
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else {
      // Without migration the file is left as written, with IPC and the 0600 mode.
      EXPECT_TRUE(now.contains("IPC"));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The temporary file used for the replacement is not left behind.
    EXPECT_FALSE(fs::exists(dir_ / "config/ASF.json.new"));
  }
}

// The engine takes its folder from ASF_PATH or "--path" and more arguments from ASF_ARGS: set by
// a user for an engine of their own, they take this one elsewhere.
TEST_F(FakeEngine, FolderAndArgumentsComeFromTheEnvironmentToo) {
  // A folder holding no configuration at all.
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"ASF_PATH", {{"ASF_PATH", elsewhere.string()}}},
      {"--path in ASF_ARGS", {{"ASF_ARGS", "--no-config-watch --path " + elsewhere.string()}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per case, so each reads its own environment.
    engine_.reset();
    // Removed so that a new log.txt shows this run used the folder.
    fs::remove(elsewhere / "log.txt");
    env_ = c.env;
    // Not waited for: the engine works in `elsewhere`, which has no IPC.config naming this port.
    start(fast(), /*headless=*/true, /*wait_ready=*/false);
    EXPECT_TRUE(eventually([&] { return fs::exists(elsewhere / "log.txt"); })) << "the engine works elsewhere";
    // No 200 within 1 s. The port and password it would need are only in dir_, which it did not
    // read.
    EXPECT_FALSE(eventually([&] { return call("GET", "/Api/ASF").first == 200; }, 1s))
        << "the engine read the configuration it was given";
  }
  // A folder that does not exist makes the engine end at once with code 1.
  env_ = {{"ASF_PATH", (dir_ / "missing").string()}};
  engine_.reset();
  start(fast(), /*headless=*/true, /*wait_ready=*/false);
  EXPECT_EQ(engine_->wait_for(5s), std::optional<int>(1));
}

TEST_F(FakeEngine, UnknownRoutesMethodsAndBodiesAreRefusedLikeTheEngine) {
  start(fast());
  // 404 with an empty body, which call turns into null.
  EXPECT_EQ(call("GET", "/Api/Nothing"), std::make_pair(404, json(nullptr)));
  // /Api/ASF/ answers like /Api/ASF.
  EXPECT_EQ(call("GET", "/Api/ASF/").first, 200) << "one trailing slash is ignored";
  EXPECT_EQ(call("DELETE", "/Api/ASF").first, 405);
  // A route that takes only POST answers 405 to GET.
  EXPECT_EQ(call("GET", "/Api/Command").first, 405);
  // Sent raw: a text/plain body is refused with 415 before any parsing.
  auto r = client().Post("/Api/Command", httplib::Headers{{"Authentication", kPassword}}, "Command=owns", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  // "ASF" cannot be saved as a bot name. GET /Api/Bot/ASF lists every bot, as a later test shows.
  EXPECT_EQ(call("POST", "/Api/Bot/ASF", bot_config("user")).first, 400);
  // A body without BotConfig is refused.
  EXPECT_EQ(call("POST", "/Api/Bot/main", json{{"Nope", 1}}).first, 400);
  auto [status, env] = call("POST", "/Api/Bot/ghost/Start");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(env["Message"], "Couldn't find any bot named ghost!");
  // Unknown bots are absent from a query, not an error.
  auto [qs, q] = call("GET", "/Api/Bot/ghost,other");
  EXPECT_EQ(qs, 200);
  EXPECT_EQ(q["Result"], json::object());
}

// A POST with no body and no length header must be answered, not held waiting for a body.
TEST_F(FakeEngine, BodilessPostWithoutContentLengthIsAnsweredAtOnce) {
  start(fast());
  // What curl sends for a POST without a body: no Content-Length, no Transfer-Encoding.
  std::string answer = raw_exchange(port_,
                                    std::string("POST /Api/ASF/Exit HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthentication: ") +
                                        kPassword + "\r\nConnection: close\r\n\r\n",
                                    2s);
  // Connection: close lets raw_exchange stop when the server closes. The answer must be a 200
  // success, and the process must then end with code 0.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find(R"("Success":true)"), std::string::npos) << answer;
  EXPECT_EQ(engine_->wait_for(5s), std::optional<int>(0));
}

TEST_F(FakeEngine, EmailSignInPublishesTheAccountAndKeepsThePasswordOutOfTheFiles) {
  // Card drops are slowed to a minute, so farming changes nothing during the checks.
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main");
  json b = bot("main");
  EXPECT_EQ(b["BotName"], "main");
  EXPECT_EQ(b["KeepRunning"], true);
  EXPECT_EQ(b["RequiredInput"], 0);
  // 76561198000000001 is above 2^53, where doubles stop holding every integer exactly, hence the
  // string form checked next.
  EXPECT_EQ(b["SteamID"], 76561198000000001ULL);
  // Past 2^53: a page reading the number gets another id, so the exact text comes beside it.
  EXPECT_EQ(b["s_SteamID"], "76561198000000001");
  EXPECT_EQ(b["Nickname"], "Fake User");
  EXPECT_EQ(b["AvatarHash"], "fef49e7fa7e1997310d705b2a6158ff8dc1cdfeb");
  EXPECT_EQ(b["IsPlayingPossible"], true);
  EXPECT_TRUE(b["QrChallengeURL"].is_null());
  EXPECT_EQ(b["BotConfig"]["SteamLogin"], "user");

  // The saved file is exactly the posted settings; nothing from the sign-in is added.
  auto saved = json::parse(std::ifstream(dir_ / "config/main.json"));
  EXPECT_EQ(saved, bot_config("user")["BotConfig"]);
  // main.db holds the token that later tests use to sign the bot in again.
  EXPECT_TRUE(fs::exists(dir_ / "config/main.db"));
  // "pass" followed by a quote, as it would sit inside a JSON string, must not be in the log.
  EXPECT_EQ(log_text().find("pass\""), std::string::npos);
  EXPECT_NE(log_text().find("|INFO|main|OnLoggedOn() Successfully logged on as 76561198000000001/Fake User."),
            std::string::npos);
}

// One guard kind: the scenario's guard name, the Input Type the bot then asks for, and the reason
// logged for a wrong code. PrintTo makes gtest print only the guard name.
struct CodeCase {
  const char *guard;
  int type;
  const char *reason;
  friend void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.guard; }
};

// Runs once per CodeCase given to INSTANTIATE_TEST_SUITE_P.
class FakeEngineCodes : public FakeEngine, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(FakeEngineCodes, WrongCodeIsLoggedInTheEngineWordingAndAskedAgain) {
  const CodeCase &c = GetParam();
  // A single account whose code is K7Q2M, guarded as the case says.
  start(fast({{"accounts", json::array({{{"login", "u"}, {"password", "p"}, {"guard", c.guard},
                                         {"code", "K7Q2M"}, {"steam_id", 1}, {"nickname", "N"}}})}}));
  ASSERT_EQ(call("POST", "/Api/Bot/acc2", bot_config("u")).first, 200);
  ASSERT_TRUE(bot_field_is("acc2", "RequiredInput", 2));
  call("POST", "/Api/Bot/acc2/Input", json{{"Type", 2}, {"Value", "p"}});
  ASSERT_TRUE(bot_field_is("acc2", "RequiredInput", c.type));

  // A wrong code of the right form is accepted as input (Success true). The failure shows only in
  // the log.
  EXPECT_EQ(call("POST", "/Api/Bot/acc2/Input", json{{"Type", c.type}, {"Value", "BCDFG"}}).second["Success"], true);
  // The reason appears twice, separated by "/".
  std::string expected = std::string("|WARN|acc2|OnLoggedOn() Unable to login to Steam: ") + c.reason + "/" + c.reason;
  ASSERT_TRUE(eventually([&] { return log_text().find(expected) != std::string::npos; })) << log_text();
  // After the failure the same kind of input is asked for again.
  ASSERT_TRUE(bot_field_is("acc2", "RequiredInput", c.type));
  EXPECT_EQ(bot("acc2")["IsConnectedAndLoggedOn"], false);

  // Codes are compared in any letter case.
  call("POST", "/Api/Bot/acc2/Input", json{{"Type", c.type}, {"Value", "k7q2m"}});
  // "k7q2m" matches K7Q2M, so the bot signs in.
  EXPECT_TRUE(bot_field_is("acc2", "IsConnectedAndLoggedOn", true)) << log_text();
}

// The engine checks the form of a typed-in value before it keeps it: a bad one answers 200 with
// Success false and answers nothing the bot asked for.
TEST_F(FakeEngine, InputValuesOfTheWrongFormAreRefused) {
  // One account with e-mail guard. The bot is left asking for its password (kind 2) throughout.
  start(fast({{"accounts", json::array({{{"login", "u"}, {"password", "p"}, {"guard", "email"}, {"code", "K7Q2M"},
                                         {"steam_id", 1}, {"nickname", "N"}}})}}));
  ASSERT_EQ(call("POST", "/Api/Bot/acc", bot_config("u")).first, 200);
  ASSERT_TRUE(bot_field_is("acc", "RequiredInput", 2));
  // The table fixes which values pass. Kind 3 takes exactly five characters with no spaces, in any
  // case. Kind 4 takes exactly four digits. Kind 1 takes a login. Kind 5 is judged as each row
  // states. Rows run in order against one bot.
  struct Case {
    int type;
    const char *value;
    bool accepted;
  } cases[] = {
      {3, "K7Q2", false},     {3, "K7Q2MX", false},  {3, " K7Q2M ", false}, {3, "abcde", true},
      {5, "K7Q2", false},     {5, "K7Q2MX", false},  {5, "K7Q2MXY", true},   {5, "k7q2m", true},
      {5, "AAAAA", false},    {5, "K7Q2M  ", false}, {4, "12a4", false},     {4, "123", false},
      {4, "1234", true},      {1, "u", true},
  };
  for (const auto &c : cases) {
    auto [status, env] = call("POST", "/Api/Bot/acc/Input", json{{"Type", c.type}, {"Value", c.value}});
    EXPECT_EQ(status, 200) << c.type << " " << c.value;
    EXPECT_EQ(env["Success"], c.accepted) << c.type << " '" << c.value << "'";
  }
  // Every row, accepted or not, was of a kind other than 2, so the password is still what the bot
  // asks for.
  EXPECT_EQ(bot("acc")["RequiredInput"], 2) << "nothing above answered the password";
  // An unknown bot gets 400, not the 200 that a refused value gets.
  EXPECT_EQ(call("POST", "/Api/Bot/ghost/Input", json{{"Type", 2}, {"Value", "p"}}).first, 400);
}

// The third argument names each run after its guard.
INSTANTIATE_TEST_SUITE_P(Guards, FakeEngineCodes,
                         ::testing::Values(CodeCase{"email", 3, "InvalidLoginAuthCode"},
                                           CodeCase{"app", 5, "TwoFactorCodeMismatch"}),
                         [](const auto &info) { return std::string(info.param.guard); });

// Three tries, then an error line, a stopped bot and no remembered password.
TEST_F(FakeEngine, WrongPasswordIsTriedThreeTimesThenTheBotStopsAndForgetsIt) {
  // Retries come every 40 ms. rate_limit_after 10 is above the three tries, so no rate limit
  // interferes.
  start(fast({{"password_retry_ms", 40}, {"rate_limit_after", 10}}));
  call("POST", "/Api/Bot/main", bot_config("user"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "bad"}});
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false)) << log_text();
  std::string log = log_text();
  const std::string warn = "|WARN|main|OnLoggedOn() Unable to login to Steam: InvalidPassword/InvalidPassword";
  std::size_t warnings = 0;
  // Searching again from one past each hit counts every occurrence.
  for (auto at = log.find(warn); at != std::string::npos; at = log.find(warn, at + 1)) ++warnings;
  // Three tries give two warnings: the third failure is reported by the ERROR line searched for
  // next.
  EXPECT_EQ(warnings, 2u) << log;
  auto gave_up = log.find("|ERROR|main|HandleLoginResult() Invalid password was detected 3 times in a row");
  ASSERT_NE(gave_up, std::string::npos) << log;
  EXPECT_LT(log.rfind(warn), gave_up);
  // A stopped bot asks for nothing.
  EXPECT_EQ(bot("main")["RequiredInput"], 0);

  // Forgotten: a start asks for the password again, and the right one signs in.
  call("POST", "/Api/Bot/main/Start");
  // Kind 2 is asked for again, and the right password leads on to the e-mail code.
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2)) << log_text();
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "pass"}});
  EXPECT_TRUE(bot_field_is("main", "RequiredInput", 3)) << log_text();
}

TEST_F(FakeEngine, SteamRateLimitsAnAccountAfterSeveralWrongPasswords) {
  // With rate_limit_after 3, the three failed tries reach the limit, so the next attempt fails
  // even with the right password.
  start(fast({{"password_retry_ms", 40}, {"rate_limit_after", 3}}));
  call("POST", "/Api/Bot/main", bot_config("user"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "bad"}});
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false)) << log_text();
  // The right password now meets Steam's limit, and the engine waits it out.
  call("POST", "/Api/Bot/main/Start");
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "pass"}});
  // The limit shows as a warning in the log.
  ASSERT_TRUE(eventually([&] {
    return log_text().find("|WARN|main|OnLoggedOn() Unable to login to Steam: RateLimitExceeded/RateLimitExceeded") !=
           std::string::npos;
  })) << log_text();
  // The engine's wait message for the limit.
  EXPECT_NE(log_text().find("Rate limit exceeded, retrying after 25 minutes of waiting..."), std::string::npos);
  json b = bot("main");
  // While waiting out the limit the bot keeps running and asks for nothing.
  EXPECT_EQ(b["KeepRunning"], true);
  EXPECT_EQ(b["IsConnectedAndLoggedOn"], false);
  EXPECT_EQ(b["RequiredInput"], 0);
}

TEST_F(FakeEngine, OneWrongPasswordStoppedAtOnceLeavesNoRateLimit) {
  // A 2 s retry gives the stop time to land before a second try.
  start(fast({{"password_retry_ms", 2000}, {"rate_limit_after", 3}}));
  call("POST", "/Api/Bot/main", bot_config("user"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "bad"}});
  ASSERT_TRUE(eventually([&] { return log_text().find("InvalidPassword") != std::string::npos; }));
  // As the page does: stop the bot at the first failure, save it again (which drops the given
  // password) and hand over the corrected one.
  call("POST", "/Api/Bot/main/Stop");
  // Saving the bot again makes it ask for the password once more.
  call("POST", "/Api/Bot/main", bot_config("user"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "pass"}});
  EXPECT_TRUE(bot_field_is("main", "RequiredInput", 3)) << log_text();
  // One failure stays below rate_limit_after 3.
  EXPECT_EQ(log_text().find("RateLimitExceeded"), std::string::npos);
}

TEST_F(FakeEngine, ParentalPinIsAskedBeforeTheBotCountsAsSignedIn) {
  // Guard "none" means the only extra step is the pin, asked for as kind 4.
  start(fast({{"accounts", json::array({{{"login", "kid"}, {"password", "p"}, {"guard", "none"}, {"pin", "4321"},
                                         {"steam_id", 5}, {"nickname", "Kid"}}})}}));
  call("POST", "/Api/Bot/main", bot_config("kid"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "p"}});
  // While the pin is asked for, the bot does not count as signed in.
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 4));
  EXPECT_EQ(bot("main")["IsConnectedAndLoggedOn"], false);
  call("POST", "/Api/Bot/main/Input", json{{"Type", 4}, {"Value", "0000"}});
  // Gives a wrongly accepted pin time to show before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bot("main")["RequiredInput"], 4);
  call("POST", "/Api/Bot/main/Input", json{{"Type", 4}, {"Value", "4321"}});
  EXPECT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true));
}

// QR sign-in is a test's choice (no public release carries it). No source of the engine refuses it
// while it runs headless; a test that wants such an engine says so.
TEST_F(FakeEngine, QrSignInIsRefusedHeadlessOnlyWhenTheScenarioSaysSo) {
  // Each case starts its own engine. Only the scenario and headless mode decide whether a kind 8
  // input is refused.
  struct Case {
    const char *name;
    json scenario;
    bool headless;
    int status;
  } cases[] = {
      {"headless", {{"qr_sign_in", true}}, true, 200},
      {"headless, refusing", {{"qr_sign_in", true}, {"qr_requires_interactive", true}}, true, 400},
      {"interactive, refusing", {{"qr_sign_in", true}, {"qr_requires_interactive", true}}, false, 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    start(fast(c.scenario), c.headless);
    // The bot is disabled, so it does not start signing in; only the kind 8 input is tested.
    call("POST", "/Api/Bot/main", bot_config("user", false));
    ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
    // Kind 8 with "Y" is the QR choice.
    auto [status, env] = call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}});
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(env["Success"], c.status == 200);
  }
}

// By default the engine as its public source is: no QR input kind, no challenge in the bot objects.
TEST_F(FakeEngine, ByDefaultTheQrInputKindIsRefusedAsByTheReleasedEngine) {
  // Interactive, so any refusal here cannot come from headless mode.
  start(fast(), /*headless=*/false);
  call("POST", "/Api/Bot/main", bot_config("user", false));
  ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
  EXPECT_FALSE(bot("main").contains("QrChallengeURL"));
  auto [status, env] = call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(env["Success"], false);
  // The engine's wording for an input kind it does not have.
  EXPECT_EQ(env["Message"], "Type || Value is invalid!");
  // The password road works as before.
  call("POST", "/Api/Bot/main/Start");
  EXPECT_TRUE(bot_field_is("main", "RequiredInput", 2));
}

TEST_F(FakeEngine, QrChallengeRenewsUntilScannedAndLeavesAToken) {
  // Challenges renew every 80 ms, up to 50, so they do not run out during the test.
  start(fast({{"qr_sign_in", true}, {"qr_renew_ms", 80}, {"qr_max_challenges", 50}}), /*headless=*/false);
  call("POST", "/Api/Bot/main", bot_config("user", /*enabled=*/false));
  ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
  EXPECT_EQ(bot("main")["KeepRunning"], false) << "a disabled bot does not start by itself";
  // The QR choice is given while the bot is stopped; the start then begins with a challenge.
  ASSERT_EQ(call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}}).first, 200);
  ASSERT_EQ(call("POST", "/Api/Bot/main/Start").second["Success"], true);
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 8));
  std::string first = bot("main")["QrChallengeURL"];
  EXPECT_TRUE(first.starts_with("https://s.team/q/")) << first;
  // Waits until the URL differs from the first one.
  ASSERT_TRUE(eventually([&] {
    json u = bot("main")["QrChallengeURL"];
    return u.is_string() && u != first;
  })) << "the challenge renews";

  // /Fake/Bot/main/ScanQr marks the current challenge as scanned.
  EXPECT_EQ(fake_post("/Fake/Bot/main/ScanQr", json::object())["Message"], "OK");
  ASSERT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true));
  // Once signed in, no challenge is shown.
  EXPECT_TRUE(bot("main")["QrChallengeURL"].is_null());

  // The token signs the bot in again without any input, as after the page's restart.
  call("POST", "/Api/Bot/main/Stop");
  // The bot must be stopped before the start, so the start is a new sign-in.
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false));
  call("POST", "/Api/Bot/main/Start");
  EXPECT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true));
}

TEST_F(FakeEngine, UnscannedQrChallengesRunOutAndStopTheBot) {
  // Two challenges of 600 ms each, so about 1.2 s after the start the bot gives up.
  start(fast({{"qr_sign_in", true}, {"qr_renew_ms", 600}, {"qr_max_challenges", 2}}), /*headless=*/false);
  call("POST", "/Api/Bot/main", bot_config("user", false));
  ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}});
  call("POST", "/Api/Bot/main/Start");
  // The bot first asks for the scan, then stops.
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 8));
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false));
  json b = bot("main");
  // After giving up, it asks for nothing and shows no challenge.
  EXPECT_EQ(b["RequiredInput"], 0);
  EXPECT_TRUE(b["QrChallengeURL"].is_null());
}

TEST_F(FakeEngine, FarmsEveryCardThenReportsNothingLeft) {
  // No card falls while the farming state is looked at (a loaded machine may stall for longer than
  // the whole run takes at full speed); then they fall fast.
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main");
  json cf;
  // cf is taken inside the wait, so the checks below see the very answer that passed.
  ASSERT_TRUE(eventually([&] {
    cf = bot("main")["CardsFarmer"];
    return !cf["GamesToFarm"].empty();
  })) << log_text();
  // One answer: the list and the game being farmed come together.
  ASSERT_FALSE(cf["CurrentGamesFarming"].empty()) << cf;
  // Each game being farmed must also be in GamesToFarm.
  for (const auto &g : cf["CurrentGamesFarming"]) EXPECT_NE(std::find(cf["GamesToFarm"].begin(), cf["GamesToFarm"].end(), g), cf["GamesToFarm"].end());
  for (const auto &g : cf["GamesToFarm"])
    for (const char *k : {"AppID", "GameName", "HoursPlayed", "CardsRemaining"}) EXPECT_TRUE(g.contains(k)) << g;
  // An optional day count and a dot, then hh:mm:ss.
  EXPECT_TRUE(std::regex_match(cf["TimeRemaining"].get<std::string>(), std::regex(R"((\d+\.)?\d\d:\d\d:\d\d)")));

  // /Fake/Config changes the running scenario; 50 ms drops finish the run quickly.
  ASSERT_EQ(fake_post("/Fake/Config", json{{"card_drop_ms", 50}})["Success"], true);
  ASSERT_TRUE(eventually([&] {
    json c = bot("main")["CardsFarmer"];
    return c["GamesToFarm"].empty() && c["CurrentGamesFarming"].empty();
  })) << log_text();
  EXPECT_EQ(bot("main")["CardsFarmer"]["TimeRemaining"], "00:00:00");
  // The log line for the game finished.
  EXPECT_NE(log_text().find("|main|FarmSolo() Finished farming: 620 (Portal 2)"), std::string::npos);

  // Every drop is in the inventory: 3 + 2 new normal cards beside the 4 the account started with.
  auto [status, env] = call("GET", "/Api/Bot/main/Inventory/753/6");
  ASSERT_EQ(status, 200);
  // Normal cards are assets whose matching description (same classid) has cardborder_0 among its
  // tags; amounts are summed over those assets.
  int normal = 0;
  json inv = env["Result"]["main"];
  for (const auto &a : inv["Assets"])
    for (const auto &d : inv["Descriptions"])
      if (d["classid"] == a["classid"] && d["tags"].dump().find("cardborder_0") != std::string::npos)
        normal += a["amount"].get<int>();
  EXPECT_EQ(normal, 4 + 5);
}

TEST_F(FakeEngine, PauseAndResumeAnswerFalseWhenNothingChanges) {
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main", 16 | 1);  // PausedByDefault
  // The bit set by 16 | 1 leaves farming paused from the start.
  EXPECT_EQ(bot("main")["CardsFarmer"]["Paused"], true);
  // Pausing a paused bot answers 200 but Success false.
  auto [s1, again] = call("POST", "/Api/Bot/main/Pause", json{{"Permanent", true}, {"ResumeInSeconds", 0}});
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(again["Success"], false);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Resume").second["Success"], true);
  EXPECT_EQ(bot("main")["CardsFarmer"]["Paused"], false);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Resume").second["Success"], false);
  // A non-permanent pause of a running farmer succeeds.
  EXPECT_EQ(call("POST", "/Api/Bot/main/Pause", json{{"Permanent", false}, {"ResumeInSeconds", 0}}).second["Success"], true);
  // Starting a bot that runs answers false, and so does stopping a stopped one.
  EXPECT_EQ(call("POST", "/Api/Bot/main/Start").second["Success"], false);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Stop").second["Success"], true);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Stop").second["Success"], false);
  // Without a JSON body the pause is refused before it reaches the engine.
  EXPECT_EQ(call("POST", "/Api/Bot/main/Pause").first, 415) << "the pause needs its JSON body";
}

TEST_F(FakeEngine, PlayingElsewhereStopsFarmingAndLeavesGamesAsideUntilANudge) {
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main");
  ASSERT_TRUE(eventually([&] { return !bot("main")["CardsFarmer"]["CurrentGamesFarming"].empty(); }));

  // The fake marks the account as playing elsewhere. The next answer must already show it, so no
  // wait is used.
  ASSERT_EQ(fake_post("/Fake/Bot/main/Playing", json{{"Playing", true}})["Success"], true);
  json b = bot("main");
  EXPECT_EQ(b["IsPlayingPossible"], false);
  EXPECT_EQ(b["IsConnectedAndLoggedOn"], true);
  EXPECT_TRUE(b["CardsFarmer"]["CurrentGamesFarming"].empty());
  EXPECT_FALSE(b["CardsFarmer"]["GamesToFarm"].empty());

  // Once playing ends, farming does not pick the games up again.
  fake_post("/Fake/Bot/main/Playing", json{{"Playing", false}});
  b = bot("main");
  EXPECT_EQ(b["IsPlayingPossible"], true);
  EXPECT_TRUE(b["CardsFarmer"]["GamesToFarm"].empty()) << "idle with the games set aside";
  // 150 ms shows that time alone does not bring the games back.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(bot("main")["CardsFarmer"]["GamesToFarm"].empty());

  // A pause followed by a resume refills the list and farming starts again.
  call("POST", "/Api/Bot/main/Pause", json{{"Permanent", false}, {"ResumeInSeconds", 0}});
  call("POST", "/Api/Bot/main/Resume");
  EXPECT_TRUE(eventually([&] { return !bot("main")["CardsFarmer"]["CurrentGamesFarming"].empty(); }));
}

TEST_F(FakeEngine, TextCommandsAnswerInTheEngineFormat) {
  // licenses maps package ids to outcomes: 55 grants app 4321, and 66 is refused with the given
  // status.
  start(fast({{"card_drop_ms", 60000}, {"licenses", {{"55", {{"status", "OK"}, {"apps", {4321}}}},
                                                      {"66", {{"status", "AccessDenied/InvalidPackage"}}}}}}));
  sign_in("main", 16 | 1);
  // Two games are waiting while paused, so nothing is farmed yet.
  ASSERT_TRUE(eventually([&] { return bot("main")["CardsFarmer"]["GamesToFarm"].size() == 2; }));
  // Fewest cards first puts Terraria (2) before Portal 2 (3); the queue overrides the order.
  EXPECT_EQ(bot("main")["CardsFarmer"]["GamesToFarm"][0]["AppID"], 105600);
  // After "fqadd main 620", 620 comes first.
  EXPECT_EQ(command("fqadd main 620"), "<main> Done!");
  EXPECT_EQ(bot("main")["CardsFarmer"]["GamesToFarm"][0]["AppID"], 620);
  // After "fbadd main 620", 620 leaves the list, and one game remains.
  EXPECT_EQ(command("fbadd main 620"), "<main> Done!");
  EXPECT_EQ(bot("main")["CardsFarmer"]["GamesToFarm"].size(), 1u);

  // regex/.* matches every owned game's name.
  std::string owns = command("owns main regex/.*");
  std::regex app_line(R"(^<main> [^:]+: app/(\d+) \| .+$)");
  std::regex summary(R"(^<ASF> 1/1 bots already own game app/\d+ \| .+\.$)");
  int apps = 0, subs = 0, summaries = 0;
  std::istringstream in(owns);
  for (std::string l; std::getline(in, l);) {
    apps += std::regex_match(l, app_line);
    subs += l.find(": sub/") != std::string::npos;
    summaries += std::regex_match(l, summary);
  }
  // Four games, each with its own app line and its own summary line.
  EXPECT_EQ(apps, 4) << owns;
  EXPECT_EQ(subs, 0) << "a name or a regex looks among the games only\n" << owns;
  EXPECT_EQ(summaries, 4) << owns;
  EXPECT_EQ(command("owns main app/999"), "<main> Not owned yet: app/999\n");

  // The first grant succeeds. Repeating it, or asking for sub/7, which the account owns from the
  // start, gives Fail/AlreadyPurchased.
  EXPECT_EQ(command("addlicense main sub/55"), "<main> ID: sub/55 | Status: OK/NoDetail\n");
  EXPECT_EQ(command("addlicense main sub/55"), "<main> ID: sub/55 | Status: Fail/AlreadyPurchased\n");
  EXPECT_EQ(command("addlicense main sub/7"), "<main> ID: sub/7 | Status: Fail/AlreadyPurchased\n");
  EXPECT_EQ(command("addlicense main sub/66"), "<main> ID: sub/66 | Status: AccessDenied/InvalidPackage\n");
  // Several packages answer one line each, in the order given.
  EXPECT_EQ(command("addlicense main sub/55,sub/66"),
            "<main> ID: sub/55 | Status: Fail/AlreadyPurchased\n<main> ID: sub/66 | Status: AccessDenied/InvalidPackage\n");
  // The app granted with sub/55 is owned now. A blank line separates the bot's lines from the
  // summary.
  EXPECT_EQ(command("owns main app/4321"),
            "<main> Owned already: app/4321 | App 4321\n\n<ASF> 1/1 bots already own game app/4321 | App 4321.");
  // An unknown bot is answered by <ASF>.
  EXPECT_EQ(command("addlicense ghost sub/55"), "<ASF> Couldn't find any bot named ghost!");

  call("POST", "/Api/Bot/main/Stop");
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false));
  // A stopped bot gets the not-connected line instead of a status.
  EXPECT_EQ(command("addlicense main sub/77"), "<main> This bot instance is not connected!");
}

TEST_F(FakeEngine, AddLicenseAnswersEveryBotOnItsOwnLineWhateverTheOutcome) {
  // Three accounts without a guard. sub/55 grants OK to all of them, except acc3, whose status is
  // AccessDenied.
  start(fast({{"card_drop_ms", 60000},
              {"licenses", {{"55", {{"status", "OK"}, {"bots", {{"acc3", "AccessDenied"}}}}}}},
              {"accounts", json::array({{{"login", "a"}, {"password", "p"}, {"steam_id", 1}, {"nickname", "A"}},
                                        {{"login", "b"}, {"password", "p"}, {"steam_id", 2}, {"nickname", "B"}},
                                        {{"login", "c"}, {"password", "p"}, {"steam_id", 3}, {"nickname", "C"}}})}}));
  // Each bot is saved and given its password. The waits below are only for the two that stay
  // running.
  for (auto [name, login] : {std::pair{"main", "a"}, std::pair{"acc2", "b"}, std::pair{"acc3", "c"}}) {
    call("POST", std::string("/Api/Bot/") + name, bot_config(login));
    ASSERT_TRUE(bot_field_is(name, "RequiredInput", 2));
    call("POST", std::string("/Api/Bot/") + name + "/Input", json{{"Type", 2}, {"Value", "p"}});
  }
  // acc2 is then stopped, so the three lines cover a grant, a stopped bot and a refusal.
  ASSERT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true));
  ASSERT_TRUE(bot_field_is("acc3", "IsConnectedAndLoggedOn", true));
  call("POST", "/Api/Bot/acc2/Stop");
  ASSERT_TRUE(bot_field_is("acc2", "KeepRunning", false));
  // Success is true even though two of the three did not get it.
  auto [status, env] = call("POST", "/Api/Command", json{{"Command", "addlicense main,acc2,acc3 sub/55"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(env["Success"], true);
  // The exact text, blank lines included. acc3's bare AccessDenied is shown with /NoDetail added.
  EXPECT_EQ(env["Result"],
            "<main> ID: sub/55 | Status: OK/NoDetail\n\n<acc2> This bot instance is not connected!\n"
            "<acc3> ID: sub/55 | Status: AccessDenied/NoDetail\n");
}

// The engine's inventory answer: "Assets" and "Descriptions" outside, Steam's own snake_case
// members inside, ids as numbers; a bot that is not signed in answers with nulls, and Success
// stays true.
TEST_F(FakeEngine, InventoryComesInTheEnginesFormAndABotNotSignedInGivesNulls) {
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main");
  // A second, disabled bot on the same account, which never signs in.
  call("POST", "/Api/Bot/idle", bot_config("user", false));
  ASSERT_TRUE(eventually([&] { return !bot("idle").is_null(); }));

  auto [status, env] = call("GET", "/Api/Bot/main,idle/Inventory/753/6");
  ASSERT_EQ(status, 200) << env;
  EXPECT_EQ(env["Success"], true);
  // A bot that is not signed in has null for both members and does not fail the whole answer.
  EXPECT_EQ(env["Result"]["idle"], json({{"Assets", nullptr}, {"Descriptions", nullptr}}));
  json inv = env["Result"]["main"];
  ASSERT_TRUE(inv["Descriptions"].is_array()) << inv;
  // Counts descriptions by their first item_class tag and first cardborder tag. A class without a
  // border gives a key such as "item_class_3/".
  std::map<std::string, int> borders;
  std::set<unsigned long long> classes;
  for (const auto &d : inv["Descriptions"]) {
    ASSERT_TRUE(d["classid"].is_number_unsigned()) << d;
    EXPECT_TRUE(d["market_fee_app"].is_number()) << d;
    EXPECT_TRUE(d["market_hash_name"].is_string()) << d;
    classes.insert(d["classid"].get<unsigned long long>());
    std::string cls, border;
    for (const auto &t : d["tags"]) {
      std::string cat = t["category"], name = t["internal_name"];
      EXPECT_TRUE(t["localized_tag_name"].is_string()) << t;
      if (cat == "item_class" && cls.empty()) cls = name;
      if (cat == "cardborder" && border.empty()) border = name;
    }
    ++borders[cls + "/" + border];
  }
  // Three normal-border card descriptions, one with border 1, and one description each of classes
  // 3 and 4.
  EXPECT_EQ(borders["item_class_2/cardborder_0"], 3);
  EXPECT_EQ(borders["item_class_2/cardborder_1"], 1);
  EXPECT_EQ(borders["item_class_3/"], 1);
  EXPECT_EQ(borders["item_class_4/"], 1);
  // Every id is an unsigned number, and every asset's classid has a description.
  for (const auto &a : inv["Assets"]) {
    for (const char *id : {"appid", "contextid", "assetid", "classid", "instanceid", "amount"})
      EXPECT_TRUE(a[id].is_number_unsigned()) << id << " " << a;
    EXPECT_TRUE(classes.contains(a["classid"].get<unsigned long long>())) << a;
  }

  // Alone, the bot that is not signed in still answers 200 and Success true.
  EXPECT_EQ(call("GET", "/Api/Bot/idle/Inventory/753/6"),
            std::make_pair(200, json({{"Message", "OK"},
                                      {"Result", {{"idle", {{"Assets", nullptr}, {"Descriptions", nullptr}}}}},
                                      {"Success", true}})));
  // App id 0 is refused with 400, and the envelope has no Result member.
  EXPECT_EQ(call("GET", "/Api/Bot/main/Inventory/0/6"),
            std::make_pair(400, json({{"Message", "appID is invalid!"}, {"Success", false}})));
}

TEST_F(FakeEngine, SavedBotReloadsAndDeleteRemovesItsFiles) {
  // A 1.5 s reload leaves time to see the old settings before the engine reloads.
  start(fast({{"reload_ms", 1500}, {"card_drop_ms", 60000}}));
  sign_in("main");
  ASSERT_TRUE(fs::exists(dir_ / "config/main.db"));
  // A queue entry, later used to show that the lists survive the reload.
  EXPECT_EQ(command("fqadd main 620"), "<main> Done!");
  // The same bot saved with preferences 8.
  call("POST", "/Api/Bot/main", bot_config("user", true, 8));
  // Checked at once, before the reload.
  EXPECT_EQ(bot("main")["BotConfig"]["FarmingPreferences"], 16) << "in place until the engine reloads it";
  ASSERT_TRUE(bot_field_is("main", "BotConfig", bot_config("user", true, 8)["BotConfig"]));
  EXPECT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true)) << "the stored token signs it in";
  // /Fake/State shows the engine's own lists for a bot.
  EXPECT_EQ(json::parse(client().Get("/Fake/State")->body)["bots"]["main"]["Fake"]["Queue"], json::array({620}))
      << "the engine's lists of the bot survive a reload";

  // DELETE removes the files at once; the bot leaves queries only later.
  EXPECT_EQ(call("DELETE", "/Api/Bot/main").second["Success"], true);
  for (const char *f : {"config/main.json", "config/main.db"}) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  EXPECT_TRUE(eventually([&] { return bot("main").is_null(); })) << "gone once the engine notices";
  // A second delete of the same bot is refused.
  EXPECT_EQ(call("DELETE", "/Api/Bot/main").first, 400);
}

// A reload in place drops the password given as input: without a stored token the engine asks
// for it again.
TEST_F(FakeEngine, ASavedConfigurationDropsAPasswordGivenAsInput) {
  // A 300 ms reload, spanned by the polling loop below.
  start(fast({{"reload_ms", 300}}));
  ASSERT_EQ(call("POST", "/Api/Bot/main", bot_config("user")).first, 200);
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "pass"}});
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 3));
  // Saved again while the e-mail code is being asked for.
  call("POST", "/Api/Bot/main", bot_config("user", true, 8));
  // Twenty polls 20 ms apart, about 400 ms, cover the whole reload.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(bot("main").is_null()) << "the bot stays in queries while it reloads";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2)) << bot("main");
  auto state = json::parse(client().Get("/Fake/State")->body);
  // The fake reports that it no longer holds the password.
  EXPECT_EQ(state["bots"]["main"]["Fake"]["PasswordHeld"], false);
}

TEST_F(FakeEngine, BotsSavedBeforeTheStartAreLoadedFromTheirFiles) {
  // Written before the start, so the engine must find them on its own.
  write("config/main.json", bot_config("user")["BotConfig"].dump());
  write("config/idle.json", bot_config("user", false)["BotConfig"].dump());
  start(fast());
  EXPECT_TRUE(bot_field_is("main", "RequiredInput", 2));
  EXPECT_EQ(bot("idle")["KeepRunning"], false);
  auto [status, env] = call("GET", "/Api/Bot/ASF");
  // "ASF" as a name answers with every bot.
  EXPECT_EQ(env["Result"].size(), 2u);
}

TEST_F(FakeEngine, ExitRequestEndsTheEngineSoon) {
  start(fast());
  auto [status, env] = call("POST", "/Api/ASF/Exit");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(env["Success"], true);
  // The exit ends the process with code 0.
  EXPECT_EQ(engine_->wait_for(5s), std::optional<int>(0));
}

TEST_F(FakeEngine, IgnoredExitRequestKeepsTheEngineRunning) {
  start(fast({{"on_exit_request", "ignore"}}));
  EXPECT_EQ(call("POST", "/Api/ASF/Exit").second["Success"], true);
  // The request succeeds, but the process is still there after 500 ms.
  EXPECT_FALSE(engine_->wait_for(500ms));
  EXPECT_EQ(call("GET", "/Api/ASF").first, 200);
}

TEST_F(FakeEngine, SilentExitDropsTheRequest) {
  start(fast({{"on_exit_request", "exit_silently"}}));
  // The process ends without answering, so call gives status 0.
  EXPECT_EQ(call("POST", "/Api/ASF/Exit").first, 0);
  EXPECT_EQ(engine_->wait_for(5s), std::optional<int>(0));
}

// Like the engine: it stays up with no bot running, also when started with "--process-required",
// which it no longer knows. Only "ShutdownIfPossible" in ASF.json ends it a while after its last
// running bot stopped, whichever way it stopped, unless a bot is started again in time.
TEST_F(FakeEngine, LastRunningBotStoppedEndsTheEngineOnlyWhenItsSettingsSaySo) {
  // Each way of ending the bot signs it in first, so it is running when it ends.
  auto stop = [this] {
    sign_in("main");
    EXPECT_EQ(call("POST", "/Api/Bot/main/Stop").second["Success"], true);
  };
  auto remove = [this] {
    sign_in("main");
    EXPECT_EQ(call("DELETE", "/Api/Bot/main").second["Success"], true);
  };
  // Waits for the bot to exist before sending its input, then for it to stop by itself.
  auto give_up = [this] {
    // A QR challenge that nobody scans runs out, and the engine stops the bot by itself.
    call("POST", "/Api/Bot/main", bot_config("user", false));
    ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
    call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}});
    call("POST", "/Api/Bot/main/Start");
    ASSERT_TRUE(bot_field_is("main", "KeepRunning", false)) << bot("main");
  };
  // stop is captured by copy. The start must come before the idle time runs out.
  auto restart = [this, stop] {
    stop();
    EXPECT_EQ(call("POST", "/Api/Bot/main/Start").second["Success"], true);
  };
  // old_flag adds --process-required, an argument the engine no longer knows.
  const std::vector<std::string> plain{"--no-restart"}, old_flag{"--no-restart", "--process-required"};
  // A short idle time keeps the cases quick. A restart must beat it with two requests, which a
  // loaded machine may delay: that case gets a window wide enough for them.
  constexpr int kIdle = 300, kRestartIdle = 2000;
  // Only the restart case widens idle_ms.
  struct Case {
    const char *name;
    bool shutdown_if_possible;
    std::vector<std::string> args;
    std::function<void()> end_bot;
    bool exits;
    // Defaults to kIdle, so only the last case needs to give it.
    int idle_ms = kIdle;
  } cases[] = {
      {"stopped", false, plain, stop, false},
      {"deleted", false, plain, remove, false},
      {"sign-in given up", false, plain, give_up, false},
      {"stopped, old flag", false, old_flag, stop, false},
      {"stopped, shutdown if possible", true, plain, stop, true},
      {"deleted, shutdown if possible", true, plain, remove, true},
      {"sign-in given up, shutdown if possible", true, plain, give_up, true},
      {"started again in time, shutdown if possible", true, plain, restart, false, kRestartIdle},
  };
  // Each case starts from an empty configuration, so its own ShutdownIfPossible is the only one in
  // force.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_config(c.shutdown_if_possible);
    // One 100 ms QR challenge makes give_up quick. The other cases do not use QR.
    start(fast({{"idle_exit_ms", c.idle_ms}, {"qr_sign_in", true}, {"qr_renew_ms", 100}, {"qr_max_challenges", 1}}),
          /*headless=*/false, true, c.args);
    c.end_bot();
    if (c.exits) {
      EXPECT_EQ(engine_->wait_for(15s), std::optional<int>(0)) << log_text();
      EXPECT_NE(log_text().find("Exit() Exiting..."), std::string::npos);
    } else {
      // Well past the time the engine would have ended at.
      EXPECT_FALSE(engine_->wait_for(std::chrono::milliseconds(c.idle_ms + 700))) << log_text();
      // 700 ms past the idle time, the engine still answers.
      EXPECT_EQ(call("GET", "/Api/ASF").first, 200);
    }
  }
}

TEST_F(FakeEngine, EngineThatDiesOnItsOwnEndsWithTheScenarioCode) {
  struct Case {
    json scenario;
    bool ready;
    int code;
  };
  // Case 1 exits with 3 before the port opens. Case 2 becomes ready and ends with 4 after 3 s.
  // Case 3 uses guard "sms", which the fake cannot honour, and ends with 2 before the port opens.
  for (const Case &c : {Case{{{"startup", "exit_at_once"}, {"exit_code", 3}}, false, 3},
                        Case{{{"crash_after_ms", 3000}, {"exit_code", 4}}, true, 4},
                        // A scenario the fake cannot honour must not be silently replaced by defaults.
                        Case{{{"accounts", {{{"login", "u"}, {"guard", "sms"}}}}}, false, 2}}) {
    SCOPED_TRACE(c.scenario.dump());
    engine_.reset();
    // Readiness is waited for only when the case expects the port to open.
    start(fast(c.scenario), true, /*wait_ready=*/c.ready);
    EXPECT_EQ(engine_->wait_for(15s), std::optional<int>(c.code));
    // The ready line is logged exactly when the port was expected.
    EXPECT_EQ(log_text().find("IPC server ready") != std::string::npos, c.ready);
  }
}

TEST_F(FakeEngine, NeverListeningEngineKeepsRunningWithoutItsPort) {
  start(fast({{"startup", "never_listen"}}), true, /*wait_ready=*/false);
  // The start of the interface is logged, but it never gets to the ready line.
  ASSERT_TRUE(eventually([&] { return log_text().find("Start() Starting IPC server...") != std::string::npos; }));
  EXPECT_FALSE(engine_->wait_for(300ms));
  // Nothing listens on the port, so the request has no answer.
  EXPECT_FALSE(client().Get("/Api/ASF"));
  EXPECT_EQ(log_text().find("IPC server ready"), std::string::npos);
}

TEST_F(FakeEngine, SlowAndSilentAnswersCanBeSwitchedWhileRunning) {
  // Wide margins: the suite runs beside sanitizer builds on a loaded machine.
  start(fast({{"response_delay_ms", 2000}, {"delay_paths", {"/Api/Bot/"}}}));
  // /Api/ASF is outside delay_paths and is timed for comparison.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/Api/ASF").first, 200);
  auto fast_took = std::chrono::steady_clock::now() - t0;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/Api/Bot/ASF").first, 200);
  // 1900 ms leaves 100 ms of slack under the 2000 ms delay.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_LT(fast_took, 1900ms) << "paths outside delay_paths answer at once";

  // never_answer makes every request hang, and the empty delay_paths list drops the earlier delay.
  fake_post("/Fake/Config", json{{"never_answer", true}, {"delay_paths", json::array()}});
  // A 400 ms read timeout makes the hanging request fail quickly.
  auto c = client(400ms);
  EXPECT_FALSE(c.Get("/Api/ASF", httplib::Headers{{"Authentication", kPassword}}));
  // Restores normal answers.
  fake_post("/Fake/Config", json{{"never_answer", false}, {"response_delay_ms", 0}});
  EXPECT_EQ(call("GET", "/Api/ASF").first, 200);
}

// The real engine acts while a request runs and answers at the end: with "act_before_delay" a
// delayed request is carried out on arrival and only its answer waits.
TEST_F(FakeEngine, ADelayedRequestIsCarriedOutBeforeItsAnswerOnlyWhenTheScenarioSaysSo) {
  for (bool act_first : {true, false}) {
    SCOPED_TRACE(act_first ? "act_before_delay" : "by default");
    fresh_config();
    // Only /Api/Command is delayed, by 3 s.
    start(fast({{"response_delay_ms", 3000}, {"delay_paths", {"/Api/Command"}}, {"act_before_delay", act_first}}));
    ASSERT_EQ(call("POST", "/Api/Bot/main", bot_config("user", false)).first, 200);
    ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
    auto state = [&] { return json::parse(client().Get("/Fake/State")->body); };

    // Sent on another thread because the answer takes the full delay.
    auto answer = std::async(std::launch::async, [&] { return command("fqadd main 620"); });
    // Waits until /Fake/State lists the command among the requests that arrived.
    ASSERT_TRUE(eventually([&] {
      json now = state();
      for (const auto &r : now["requests"])
        if (r["path"] == "/Api/Command") return true;
      return false;
    }));
    auto queued = [&] { return state()["bots"]["main"]["Fake"]["Queue"] == json::array({620}); };
    // Well within the 3 s delay, the queue shows 620 only when the request acts on arrival.
    EXPECT_EQ(eventually(queued, 1s), act_first);
    // Either way the answer is still held back.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the answer still waits";
    // get() blocks until the answer. After it the queue holds 620 in both modes.
    EXPECT_EQ(answer.get(), "<main> Done!");
    EXPECT_TRUE(queued());
  }
}

TEST_F(FakeEngine, ForcedAnswersReplaceTheEnginesOwn) {
  // A forced answer matches by path prefix ("/Api/Bot/" covers "/Api/Bot/main") and, when given,
  // by method. A null body sends an empty body.
  start(fast({{"forced", {{{"path", "/Api/Bot/"}, {"method", "GET"}, {"status", 503}, {"body", {{"Success", false}}}},
                          {{"path", "/Api/Command"}, {"status", 500}, {"body", nullptr}},
                          {{"path", "/Api/ASF/Exit"}, {"status", 200}, {"body", "<html>"}}}}}));
  EXPECT_EQ(call("GET", "/Api/Bot/main"), std::make_pair(503, json{{"Success", false}}));
  EXPECT_EQ(call("POST", "/Api/Bot/main", bot_config("user")).first, 200) << "another method is not forced";
  // An empty body reaches call as null.
  EXPECT_EQ(call("POST", "/Api/Command", json{{"Command", "owns main app/1"}}), std::make_pair(500, json(nullptr)));
  auto r = client().Post("/Api/ASF/Exit", httplib::Headers{{"Authentication", kPassword}});
  ASSERT_TRUE(r);
  // A raw string body is sent as given. call would throw parsing it, so the client is used
  // directly.
  EXPECT_EQ(r->body, "<html>");
  // A forced exit answer does not end the engine.
  EXPECT_TRUE(engine_->running());
  // A wrong password still gets 401, before any forced answer.
  EXPECT_EQ(call("GET", "/Api/Bot/main", std::nullopt, "wrong").first, 401) << "authentication comes first";
}

// --- the crash guard ----------------------------------------------------------------------------

std::string utc_text(std::chrono::system_clock::time_point t) {
  // Truncated to whole seconds; printed in UTC.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  // Fixed-width fields, for example 2000-01-01T00:00:00Z, so string order matches time order.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The two members of the file in which the engine counts its starts.
json crash_file(int count, std::chrono::system_clock::time_point last) {
  return {{"BackingLastStartup", utc_text(last)}, {"BackingStartupCount", count}};
}

class FakeEngineCrashGuard : public FakeEngine {
 protected:
  // Null when there is no file.
  json read_crash_file() {
    std::ifstream in(dir_ / "config/ASF.crash");
    return in ? json::parse(in) : json(nullptr);
  }
  // A refused start: a fatal line, and neither an interface nor a bot, while the process stays.
  void expect_refused() {
    ASSERT_TRUE(eventually([&] { return log_text().find("|FATAL|ASF|Init() ") != std::string::npos; })) << log_text();
    // Gives a process that would end time to do so.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(engine_->running());
    // Status 0 means no answer at all.
    EXPECT_EQ(call("GET", "/Api/ASF").first, 0) << "no interface";
    EXPECT_EQ(log_text().find("Starting IPC server"), std::string::npos);
    EXPECT_EQ(log_text().find("|main|"), std::string::npos) << "no bot";
  }
};

// The count and the time of the last allowed start decide, as the engine's file keeps them; the
// count is checked first, so a full count refuses however old it is.
TEST_F(FakeEngineCrashGuard, StartsWithinFiveMinutesCountUpAndTheFifthIsRefusedForGood) {
  auto now = std::chrono::system_clock::now();
  using std::chrono::minutes;
  // Rows: 3 recent starts allow a fourth. 4 recent ones refuse the fifth, keeping count 5 and the
  // old time. 4 whose last start was 6 minutes ago reset to 1. 5 a day old still refuse, since the
  // count is checked first. The ignore flag starts anyway but leaves count and time as found. An
  // unreadable or empty file counts as none.
  struct Case {
    const char *name;
    std::optional<std::string> file;
    std::vector<std::string> args;
    bool starts;
    int count_after;
    bool time_kept;
  } cases[] = {
      {"no file", std::nullopt, {}, true, 1, false},
      {"three recent starts", crash_file(3, now - minutes(1)).dump(), {}, true, 4, false},
      {"four recent starts", crash_file(4, now - minutes(1)).dump(), {}, false, 5, true},
      {"four starts, the last long ago", crash_file(4, now - minutes(6)).dump(), {}, true, 1, false},
      {"five starts a day ago", crash_file(5, now - minutes(24 * 60)).dump(), {}, false, 5, true},
      {"five recent starts, told to ignore", crash_file(5, now - minutes(1)).dump(),
       {"--ignore-unsupported-environment"}, true, 5, true},
      {"an unreadable file", "not json", {}, true, 1, false},
      {"an empty file", "", {}, true, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    fs::remove(dir_ / "log.txt");
    fs::remove(dir_ / "config/ASF.crash");
    // A bot file, so a started engine would log "|main|" lines, which expect_refused checks are
    // absent.
    write("config/main.json", bot_config("user")["BotConfig"].dump());
    // nullopt writes no file at all.
    if (c.file) write("config/ASF.crash", *c.file);
    std::vector<std::string> args{"--no-restart"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    start(fast(), true, /*wait_ready=*/false, args);
    if (c.starts)
      ASSERT_TRUE(eventually([&] { return call("GET", "/Api/ASF").first == 200; })) << log_text();
    else
      expect_refused();
    json after = read_crash_file();
    ASSERT_TRUE(after.is_object()) << after;
    EXPECT_EQ(after["BackingStartupCount"], c.count_after);
    if (c.time_kept) {
      EXPECT_EQ(after["BackingLastStartup"], json::parse(*c.file)["BackingLastStartup"]);
    } else {
      std::string last = after["BackingLastStartup"];
      // An allowed start writes a fresh UTC time, optionally with up to seven fraction digits.
      EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,7})?Z)"))) << last;
      // Compared with one second before the test began, in the same fixed-width form, to absorb
      // the truncated seconds.
      EXPECT_GE(last, utc_text(now - std::chrono::seconds(1)));
    }
  }
}

// As users meet it: an engine killed at every start (a parent that died, a start that timed out)
// refuses its fifth start and every one after, until the file is deleted.
TEST_F(FakeEngineCrashGuard, KilledStartsLockTheEngineOutUntilTheFileGoes) {
  // Four starts, each killed, so no clean exit deletes the file; the count reaches 4.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    engine_.reset();
    start(fast());
    engine_->kill();
  }
  // The fifth and sixth are refused.
  for (int i = 5; i <= 6; ++i) {
    SCOPED_TRACE(i);
    engine_.reset();
    fs::remove(dir_ / "log.txt");
    start(fast(), true, /*wait_ready=*/false);
    expect_refused();
    engine_->kill();
  }
  // Refused starts do not raise the count past 5.
  EXPECT_EQ(read_crash_file()["BackingStartupCount"], 5);
  engine_.reset();
  fs::remove(dir_ / "config/ASF.crash");
  start(fast());
  // With the file gone, the count starts again at 1.
  EXPECT_EQ(read_crash_file()["BackingStartupCount"], 1);
}

// Only a clean exit (code 0) deletes the file; a kill, a crash or a refused start leave it.
TEST_F(FakeEngineCrashGuard, OnlyACleanExitForgetsTheStart) {
  // Each case ends the engine one way and states its exit code and whether the file is left.
  struct Case {
    const char *name;
    json scenario;
    bool shutdown_if_possible;
    std::function<void()> end;
    int code;
    bool file_left;
  } cases[] = {
      {"exit request", json::object(), false, [this] { call("POST", "/Api/ASF/Exit"); }, 0, false},
      {"exit request, dying unanswered", {{"on_exit_request", "exit_silently"}}, false,
       [this] { call("POST", "/Api/ASF/Exit"); }, 0, false},
      {"last bot stopped, shutdown if possible", {{"idle_exit_ms", 50}}, true,
       [this] {
         sign_in("main");
         call("POST", "/Api/Bot/main/Stop");
       },
       0, false},
      {"killed", json::object(), false, [this] { engine_->kill(); }, 128 + SIGKILL, true},
      // The engine takes SIGTERM and SIGINT as its exit request.
      {"SIGTERM", json::object(), false, [this] { ::kill(engine_->pid(), SIGTERM); }, 0, false},
      {"SIGINT", json::object(), false, [this] { ::kill(engine_->pid(), SIGINT); }, 0, false},
      {"SIGTERM ignored, then killed", {{"on_sigterm", "ignore"}}, false,
       [this] {
         ::kill(engine_->pid(), SIGTERM);
         EXPECT_FALSE(engine_->wait_for(500ms));
         EXPECT_EQ(call("GET", "/Api/ASF").first, 200);
         engine_->kill();
       },
       128 + SIGKILL, true},
      // Late enough that a loaded machine sees the port first.
      {"crashed", {{"crash_after_ms", 3000}, {"exit_code", 3}}, false, [] {}, 3, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_config(c.shutdown_if_possible);
    start(fast(c.scenario));
    // The file exists while the engine runs.
    ASSERT_TRUE(fs::exists(dir_ / "config/ASF.crash"));
    c.end();
    EXPECT_EQ(engine_->wait_for(15s), std::optional<int>(c.code)) << log_text();
    // The file is gone only after the clean exits.
    EXPECT_EQ(fs::exists(dir_ / "config/ASF.crash"), c.file_left);
  }
}

// --- exit ---------------------------------------------------------------------------------------

// The engine's exit: the answer at once, the shutdown a second later; requests in flight finish,
// the bots stop, and one more second passes when it has bots; then code 0.
TEST_F(FakeEngine, ExitTakesAsLongAsTheEnginesShutdown) {
  using Clock = std::chrono::steady_clock;
  // Times are taken before each request is sent: the engine's pauses only begin after it.
  // The defaults are the engine's: without bots, the second's pause alone.
  start({{"tick_ms", 5}});
  // Taken before the request, so the 1 s pause cannot start before it.
  auto asked = Clock::now();
  auto [status, env] = call("POST", "/Api/ASF/Exit");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(env["Message"], "Done!");
  // The answer comes while the engine is still running.
  EXPECT_TRUE(engine_->running()) << "the answer does not wait for the shutdown";
  EXPECT_EQ(engine_->wait_for(15s), std::optional<int>(0));
  // The default pause alone, with no bots.
  EXPECT_GE(Clock::now() - asked, 1000ms);

  // A bot, and a slow request in flight when the exit comes: it is answered, the engine having
  // waited for it longer than its own pauses would have taken.
  engine_.reset();
  // 200 + 400 + 600 = 1200 ms at least, with a bot to stop.
  start(fast({{"exit_delay_ms", 200}, {"bot_stop_ms", 400}, {"exit_settle_ms", 600}, {"card_drop_ms", 60000}}));
  sign_in("main");
  // Only bot routes are slowed, by 2.5 s.
  fake_post("/Fake/Config", json{{"response_delay_ms", 2500}, {"delay_paths", {"/Api/Bot/"}}});
  auto slow = std::async(std::launch::async, [&] { return call("GET", "/Api/Bot/main").first; });
  // 200 ms puts the slow request in flight before the exit.
  std::this_thread::sleep_for(200ms);
  asked = Clock::now();
  EXPECT_EQ(call("POST", "/Api/ASF/Exit").second["Success"], true);
  EXPECT_EQ(slow.get(), 200) << "a request in flight finishes";
  EXPECT_EQ(engine_->wait_for(15s), std::optional<int>(0));
  // The exit pause, the bot stop and the settle time in turn.
  EXPECT_GE(Clock::now() - asked, 200ms + 400ms + 600ms);
  EXPECT_NE(log_text().find("|main|Stop() Stopping..."), std::string::npos);

  // SIGTERM runs the same shutdown without the pause that lets the answer go out.
  fresh_config();
  // A one-minute exit pause, which SIGTERM must skip.
  start(fast({{"exit_delay_ms", 60000}, {"bot_stop_ms", 400}, {"exit_settle_ms", 600}, {"card_drop_ms", 60000}}));
  sign_in("main");
  fake_post("/Fake/Config", json{{"response_delay_ms", 1500}, {"delay_paths", {"/Api/Bot/"}}});
  slow = std::async(std::launch::async, [&] { return call("GET", "/Api/Bot/main").first; });
  std::this_thread::sleep_for(200ms);
  asked = Clock::now();
  ::kill(engine_->pid(), SIGTERM);
  EXPECT_EQ(slow.get(), 200) << "a request in flight finishes";
  // 30 s is under the minute, so the pause was skipped.
  EXPECT_EQ(engine_->wait_for(30s), std::optional<int>(0)) << "no pause of a minute before the shutdown";
  // 400 + 600 = 1000 ms: the bot stop and the settle time without the exit pause.
  EXPECT_GE(Clock::now() - asked, 400ms + 600ms);
  EXPECT_NE(log_text().find("|main|Stop() Stopping..."), std::string::npos);
  // A SIGTERM shutdown is a clean exit and deletes the crash file.
  EXPECT_FALSE(fs::exists(dir_ / "config/ASF.crash"));
}

// --- the envelope and the framework's own refusals ----------------------------------------------

// Message is never null; answers that carry no result have no "Result" member at all, those that
// may carry one have it even when it is null.
TEST_F(FakeEngine, EnvelopeAlwaysCarriesAMessageAndAResultOnlyWhereTheEngineHasOne) {
  start(fast());
  // The cases run in order on one engine: the save creates main, the first start succeeds and the
  // second answers false, and the delete comes before the exit.
  struct Case {
    const char *name;
    std::string method, path;
    std::optional<json> body;
    int status;
    bool success;
    std::optional<std::string> message;
    bool result;
  } cases[] = {
      {"engine", "GET", "/Api/ASF", std::nullopt, 200, true, "OK", true},
      {"save", "POST", "/Api/Bot/main", bot_config("user", false), 200, true, "OK", true},
      {"start", "POST", "/Api/Bot/main/Start", std::nullopt, 200, true, std::nullopt, false},
      {"start again", "POST", "/Api/Bot/main/Start", std::nullopt, 200, false, std::nullopt, false},
      {"input", "POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "pass"}}, 200, true, "OK", false},
      {"input refused", "POST", "/Api/Bot/main/Input", json{{"Type", 3}, {"Value", "ABC"}}, 200, false, "Failed!", false},
      {"unknown bot", "POST", "/Api/Bot/ghost/Stop", std::nullopt, 400, false, "Couldn't find any bot named ghost!", false},
      {"command without an answer", "POST", "/Api/Command", json{{"Command", "owns main app/620"}}, 200, false, "Failed!", true},
      {"delete", "DELETE", "/Api/Bot/main", std::nullopt, 200, true, "OK", false},
      {"exit", "POST", "/Api/ASF/Exit", std::nullopt, 200, true, "Done!", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cases on main's own routes wait until main exists.
    if (c.path.starts_with("/Api/Bot/main/")) {
      ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
    }
    auto [status, env] = call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << env;
    EXPECT_EQ(env["Success"], c.success) << env;
    ASSERT_TRUE(env["Message"].is_string()) << env;
    EXPECT_FALSE(env["Message"].get<std::string>().empty());
    if (c.message) {
      EXPECT_EQ(env["Message"], *c.message);
    }
    // Result is present exactly where the case says, even when its value is null.
    EXPECT_EQ(env.contains("Result"), c.result) << env;
  }
}

// A body the engine's web framework cannot bind never reaches the engine: the answer is a problem
// document, not the envelope. What it binds, the engine checks itself, and answers with the envelope.
TEST_F(FakeEngine, UnboundBodiesGetTheFrameworksProblemDocument) {
  start(fast());
  call("POST", "/Api/Bot/main", bot_config("user", false));
  ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
  const char *json_type = "application/json";
  // main is saved disabled so its routes exist while it does nothing.
  struct Case {
    const char *name;
    std::string method, path;
    const char *content_type;  // nullptr: none
    std::string body;
    int status;
    std::optional<std::string> error;  // the failing part of a problem; nullopt: the envelope
  } cases[] = {
      {"command without a body", "POST", "/Api/Command", json_type, "", 400, ""},
      {"command of broken JSON", "POST", "/Api/Command", json_type, R"({"Command":)", 400, "$"},
      {"command that is no object", "POST", "/Api/Command", json_type, "[1]", 400, "$"},
      {"command without its member", "POST", "/Api/Command", json_type, "{}", 400, "$"},
      {"command of a number", "POST", "/Api/Command", json_type, R"({"Command":5})", 400, "$.Command"},
      {"command as plain text", "POST", "/Api/Command", "text/plain", "owns main", 415, "-"},
      {"pause without a body", "POST", "/Api/Bot/main/Pause", nullptr, "", 415, "-"},
      {"pause with a text for a flag", "POST", "/Api/Bot/main/Pause", json_type, R"({"Permanent":"yes"})", 400, "$.Permanent"},
      {"pause too long", "POST", "/Api/Bot/main/Pause", json_type, R"({"ResumeInSeconds":70000})", 400, "$.ResumeInSeconds"},
      {"input of a named kind", "POST", "/Api/Bot/main/Input", json_type, R"({"Type":"Password","Value":"p"})", 400, "$.Type"},
      {"input without its value", "POST", "/Api/Bot/main/Input", json_type, R"({"Type":2})", 400, "$"},
      {"configuration missing", "POST", "/Api/Bot/main", json_type, R"({"Nope":1})", 400, "$"},
      {"inventory of no number", "GET", "/Api/Bot/main/Inventory/steam/6", nullptr, "", 400, "appID"},
      // The engine's own checks.
      {"empty command", "POST", "/Api/Command", json_type, R"({"Command":""})", 400, std::nullopt},
      {"input of no kind", "POST", "/Api/Bot/main/Input", json_type, R"({"Type":0,"Value":"x"})", 400, std::nullopt},
      {"pause with an empty body", "POST", "/Api/Bot/main/Pause", json_type, "{}", 200, std::nullopt},
  };
  // Each case uses its own client and the right password.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h{{"Authentication", kPassword}};
    auto cl = client();
    // A null content type posts with no body and no content type.
    httplib::Result r = c.method == "GET" ? cl.Get(c.path, h)
                        : c.content_type  ? cl.Post(c.path, h, c.body, c.content_type)
                                          : cl.Post(c.path, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    json body = json::parse(r->body);
    if (!c.error) {
      EXPECT_TRUE(body.contains("Success")) << body;
      continue;
    }
    // A problem document has its own content type and no Success member.
    EXPECT_TRUE(r->get_header_value("Content-Type").starts_with("application/problem+json")) << r->get_header_value("Content-Type");
    EXPECT_FALSE(body.contains("Success")) << body;
    EXPECT_EQ(body["status"], c.status);
    EXPECT_TRUE(body["type"].is_string() && body["title"].is_string()) << body;
    // For each case not marked "-", the named member must appear among the errors.
    if (*c.error != "-") {
      EXPECT_TRUE(body["errors"].contains(*c.error)) << body;
    }
  }
}

// --- text commands ------------------------------------------------------------------------------

class FakeEngineCommands : public FakeEngine {
 protected:
  // Two accounts and three bots: main and acc3 sign in to "a", acc2 to "b"; acc3 is left stopped.
  void start_three_bots(json extra = json::object()) {
    // Account a farms 620 (one card) and owns 400 and package 7. Account b owns 620.
    json accounts = json::array(
        {{{"login", "a"}, {"password", "p"}, {"steam_id", 1}, {"nickname", "A"},
          {"games", {{{"app_id", 620}, {"name", "Portal 2"}, {"cards", 1}}}},
          {"owned", {{{"app_id", 400}, {"name", "Portal"}}}},
          {"owned_subs", {{{"sub_id", 7}, {"name", "Pack"}}}}},
         {{"login", "b"}, {"password", "p"}, {"steam_id", 2}, {"nickname", "B"},
          {"owned", {{{"app_id", 620}, {"name", "Portal 2"}}}}}});
    json scenario = fast({{"card_drop_ms", 60000}, {"accounts", accounts}});
    // Extra members override the scenario's, licenses and culture among them.
    scenario.update(extra);
    start(scenario);
    // Each bot is signed in before the next is saved. acc3 shares account a with main.
    for (auto [name, login] : {std::pair{"main", "a"}, std::pair{"acc2", "b"}, std::pair{"acc3", "a"}}) {
      call("POST", std::string("/Api/Bot/") + name, bot_config(login));
      ASSERT_TRUE(bot_field_is(name, "RequiredInput", 2));
      call("POST", std::string("/Api/Bot/") + name + "/Input", json{{"Type", 2}, {"Value", "p"}});
      ASSERT_TRUE(bot_field_is(name, "IsConnectedAndLoggedOn", true)) << log_text();
    }
    // acc3 is stopped, so it gives no answer to commands.
    call("POST", "/Api/Bot/acc3/Stop");
    ASSERT_TRUE(bot_field_is("acc3", "KeepRunning", false));
  }
};

// "owns" ends with one line per game owned by any bot that answered, counted over those bots, even
// for one bot; a bot that is not connected gives no answer and is not counted; no answer at all
// fails the command.
TEST_F(FakeEngineCommands, OwnsEndsWithOneSummaryLinePerGameOverTheConnectedBots) {
  start_three_bots();
  // A null result means no bot answered.
  struct Case {
    const char *command;
    json result;
  } cases[] = {
      {"owns main app/620", "<main> Owned already: app/620 | Portal 2\n\n<ASF> 1/1 bots already own game app/620 | Portal 2."},
      {"owns main 620", "<main> Owned already: app/620 | Portal 2\n\n<ASF> 1/1 bots already own game app/620 | Portal 2."},
      {"owns main app/999", "<main> Not owned yet: app/999\n"},
      {"owns main,acc2,acc3 app/620,app/400",
       "<main> Owned already: app/620 | Portal 2\n<main> Owned already: app/400 | Portal\n\n"
       "<acc2> Owned already: app/620 | Portal 2\n<acc2> Not owned yet: app/400\n\n"
       "<ASF> 2/2 bots already own game app/620 | Portal 2.\n<ASF> 1/2 bots already own game app/400 | Portal."},
      {"owns main sub/7", "<main> Owned already: sub/7\n\n<ASF> 1/1 bots already own game sub/7 | 7."},
      {"owns main regex/^Portal$", "<main> Owned already: app/400 | Portal\n\n<ASF> 1/1 bots already own game app/400 | Portal."},
      {"owns main regex/^Pack$", "<main> Not owned yet: regex/^Pack$\n"},
      {"owns main portal 2", "<main> Owned already: app/620 | Portal 2\n\n<ASF> 1/1 bots already own game app/620 | Portal 2."},
      {"owns acc3 app/620", nullptr},
      {"owns ghost app/620", "<ASF> Couldn't find any bot named ghost!"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    auto [status, env] = call("POST", "/Api/Command", json{{"Command", c.command}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(env["Result"], c.result);
    // Success is true exactly when there is a result.
    EXPECT_EQ(env["Success"], !c.result.is_null());
  }
}

// Every line form of addlicense, chosen per package, app and bot by the scenario: only OK/NoDetail
// grants a package, whatever other result comes with OK; an app answers one result and what it
// granted. Success is true whenever there is any text.
TEST_F(FakeEngineCommands, AddLicenseAnswersTheEnginesLineForEveryOutcome) {
  // Package keys may be written "sub/55" or as a bare number. "bots" gives one bot its own status,
  // and "items" gives what an app grants.
  start_three_bots({{"licenses",
                     {{"sub/55", {{"apps", {4321}}}},
                      {"sub/56", {{"status", "OK/RateLimited"}}},
                      {"sub/57", {{"status", "OK/ContactSupport"}}},
                      {"sub/58", {{"bots", {{"acc2", "AccessDenied/InvalidPackage"}}}}},
                      {"66", {{"status", "AccessDenied"}}},
                      {"app/480", {{"items", {"app/480", "sub/30"}}}},
                      {"app/481", {{"items", json::array()}}},
                      {"app/482", {{"bots", {{"main", "Timeout"}}}}}}}});
  // The rows run in order on one engine, so the second sub/55 finds it already bought and the
  // final owns row sees every earlier grant.
  struct Case {
    const char *command;
    const char *result;
  } cases[] = {
      {"addlicense main sub/55", "<main> ID: sub/55 | Status: OK/NoDetail\n"},
      {"addlicense main sub/55", "<main> ID: sub/55 | Status: Fail/AlreadyPurchased\n"},
      {"addlicense main 7", "<main> ID: sub/7 | Status: Fail/AlreadyPurchased\n"},
      {"addlicense main sub/56", "<main> ID: sub/56 | Status: OK/RateLimited\n"},
      {"addlicense main s/56", "<main> ID: sub/56 | Status: OK/RateLimited\n"},
      {"addlicense main sub/57", "<main> ID: sub/57 | Status: OK/ContactSupport\n"},
      {"addlicense main sub/66", "<main> ID: sub/66 | Status: AccessDenied/NoDetail\n"},
      {"addlicense main,acc2,acc3 sub/58",
       "<main> ID: sub/58 | Status: OK/NoDetail\n\n<acc2> ID: sub/58 | Status: AccessDenied/InvalidPackage\n\n"
       "<acc3> This bot instance is not connected!"},
      {"addlicense main app/480", "<main> ID: app/480 | Status: OK | Items: app/480, sub/30\n"},
      {"addlicense main a/480", "<main> ID: app/480 | Status: Fail\n"},
      {"addlicense main app/620", "<main> ID: app/620 | Status: Fail\n"},
      {"addlicense main app/481", "<main> ID: app/481 | Status: OK\n"},
      {"addlicense main,acc2 app/482", "<main> ID: app/482 | Status: Timeout\n\n<acc2> ID: app/482 | Status: OK | Items: app/482\n"},
      {"addlicense main app/x,sub/0,sub/59", "<main> gameID is invalid!\n<main> gameID is invalid!\n<main> ID: sub/59 | Status: OK/NoDetail\n"},
      {"addlicense acc3 sub/55", "<acc3> This bot instance is not connected!"},
      {"addlicense ghost sub/55", "<ASF> Couldn't find any bot named ghost!"},
      // What was granted, and only that, is owned now.
      {"owns main sub/55,sub/56,sub/30,app/4321",
       "<main> Owned already: sub/55\n<main> Not owned yet: sub/56\n<main> Owned already: sub/30\n"
       "<main> Owned already: app/4321 | App 4321\n\n<ASF> 1/1 bots already own game sub/55 | 55.\n"
       "<ASF> 1/1 bots already own game sub/30 | 30.\n<ASF> 1/1 bots already own game app/4321 | App 4321."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    auto [status, env] = call("POST", "/Api/Command", json{{"Command", c.command}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(env["Result"], c.result);
    // Success is true for every text, refusals included.
    EXPECT_EQ(env["Success"], true);
  }
}

// The text commands in the engine's other languages, as its translations write them: the words,
// colons and separators change, the ids, statuses and names do not, and a key a translation lacks
// is the English one. The count line keeps the engine's own " | " between a game and its name.
TEST_F(FakeEngineCommands, TextCommandsAnswerInTheScenariosCulture) {
  struct Case {
    const char *command;
    const char *result;
  };
  // The exact text expected in each culture.
  const std::vector<std::pair<const char *, std::vector<Case>>> cultures = {
      {"no-NO",
       {{"addlicense main sub/55", "<main> ID: sub/55 ＋ Status: OK/NoDetail\n"},
        {"addlicense main sub/55", "<main> ID: sub/55 ＋ Status: Fail/AlreadyPurchased\n"},
        {"addlicense main app/480", "<main> ID: app/480 APEXStatus: OK eventuelle: app/480\n"},
        {"owns main regex/^Portal 2$",
         "<main> Egnet allerede: app/620 == Portal 2\n\n<ASF> 1/1 bots allerede eier spill app/620 | Portal 2."}}},
      {"ja-JP",
       {{"addlicense main app/480", "<main> ID: app/480 |状態: OK |項目: app/480\n"},
        {"owns main app/620,app/999",
         "<main> 所有している: app/620 | Portal 2\n<main> 所有していない: app/999\n\n"
         "<ASF> 1/1 bot は既に app/620 | Portal 2 を所有しています。"}}},
      {"zh-TW",
       {{"addlicense main sub/56", "<main> ID：sub/56 | 狀態：OK/RateLimited\n"},
        {"owns main sub/7", "<main> 已擁有：sub/7\n\n<ASF> 1/1 個 Bot 已擁有遊戲 sub/7 | 7。"}}},
  };
  for (const auto &[culture, cases] : cultures) {
    SCOPED_TRACE(culture);
    fresh_config();
    // A fresh configuration and three bots per culture, with sub/56 answering OK/RateLimited.
    start_three_bots({{"culture", culture}, {"licenses", {{"sub/56", {{"status", "OK/RateLimited"}}}}}});
    for (const auto &c : cases) {
      SCOPED_TRACE(c.command);
      auto [status, env] = call("POST", "/Api/Command", json{{"Command", c.command}});
      EXPECT_EQ(status, 200);
      EXPECT_EQ(env["Result"], c.result);
    }
  }
}

// --- bots from files ----------------------------------------------------------------------------

// At every start the engine registers every config/*.json but its own and starts the enabled ones,
// each signing in with the token in its <bot>.db. DELETE takes the files of a bot it knows
// (configuration, database, keys, authenticator), and the bot once the engine notices; an unknown
// name is refused and touches nothing.
TEST_F(FakeEngine, BotsComeFromTheirFilesAtEveryStartAndOnlyKnownBotsLoseThem) {
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main");
  ASSERT_TRUE(fs::exists(dir_ / "config/main.db"));
  // A clean exit, so the next start is not refused by the start count.
  call("POST", "/Api/ASF/Exit");
  ASSERT_EQ(engine_->wait_for(15s), std::optional<int>(0));

  // Left behind while the engine was down.
  write("config/idle.json", bot_config("user", false)["BotConfig"].dump());
  // A hidden file and a lowercase asf.json are not registered as bots: only idle and main come
  // back.
  write("config/.hidden.json", bot_config("user")["BotConfig"].dump());
  write("config/asf.json", bot_config("user")["BotConfig"].dump());
  // main's extra files go with it; ghost's files are untouched because ghost is unknown.
  for (const char *f : {"main.keys", "main.keys.used", "main.maFile", "ghost.db", "ghost.maFile"})
    write(fs::path("config") / f, "{}");
  start(fast({{"card_drop_ms", 60000}}));
  // main signs in again from main.db, without any input.
  EXPECT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true)) << "signed in again by its token\n" << log_text();
  json all = call("GET", "/Api/Bot/ASF").second["Result"];
  std::set<std::string> names;
  for (const auto &[name, b] : all.items()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"idle", "main"}));
  EXPECT_EQ(all["idle"]["KeepRunning"], false);

  EXPECT_EQ(call("DELETE", "/Api/Bot/ghost"),
            std::make_pair(400, json({{"Message", "Couldn't find any bot named ghost!"}, {"Success", false}})));
  // The refused delete leaves ghost's files in place.
  for (const char *f : {"config/ghost.db", "config/ghost.maFile"}) EXPECT_TRUE(fs::exists(dir_ / f)) << f;

  EXPECT_EQ(call("DELETE", "/Api/Bot/main").second["Success"], true);
  for (const char *f : {"main.json", "main.db", "main.keys", "main.keys.used", "main.maFile"})
    EXPECT_FALSE(fs::exists(dir_ / "config" / f)) << f;
  EXPECT_TRUE(fs::exists(dir_ / "config/idle.json"));
  EXPECT_TRUE(eventually([&] { return bot("main").is_null(); }));
  // Once gone, the bot does not write its token again.
  EXPECT_FALSE(fs::exists(dir_ / "config/main.db")) << "a deleted bot writes no token again";
}

TEST(FakeEngineZip, HoldsTheExecutableProgramAndTheConfigFolder) {
  int err = 0;
  // The archive built beside the fake engine.
  zip_t *z = zip_open(FAKE_ENGINE_ZIP_PATH, ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr) << FAKE_ENGINE_ZIP_PATH;
  std::map<std::string, zip_uint32_t> modes;
  std::map<std::string, zip_uint64_t> sizes;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    // When the archive is made on Unix, the upper 16 bits of the external attributes hold the file
    // mode, hence the shift below.
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &os, &attr);
    EXPECT_EQ(os, ZIP_OPSYS_UNIX) << st.name;
    modes[st.name] = attr >> 16;
    sizes[st.name] = st.size;
  }
  zip_close(z);
  // Exactly two entries: the program and the config folder.
  ASSERT_EQ(modes.size(), 2u);
  // A regular file with mode 0755.
  EXPECT_EQ(modes["ArchiSteamFarm"], static_cast<zip_uint32_t>(S_IFREG | 0755));
  // The same size as the fake engine binary itself.
  EXPECT_EQ(sizes["ArchiSteamFarm"], fs::file_size(FAKE_ENGINE_PATH));
  // The folder entry carries a directory mode.
  EXPECT_TRUE(S_ISDIR(modes["config/"]));
}

}  // namespace
