// Checks the fake engine where a fault would mislead the program's own tests: authentication, the
// sign-in roads, farming, the text commands, the inventory shape, the log and the ways it ends.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <optional>
#include <regex>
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

constexpr const char *kPassword = "9f2c0b7e4a1d3c5b6e8f0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c0d";

// Fast timings, so that a whole sign-in and farming run takes well under a second.
json fast(json extra = json::object()) {
  json s = {{"tick_ms", 5},      {"login_delay_ms", 20}, {"scan_ms", 40},      {"card_drop_ms", 50},
            {"reload_ms", 30},   {"reconnect_ms", 40},   {"exit_delay_ms", 50}, {"qr_renew_ms", 5000}};
  s.update(extra);
  return s;
}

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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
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

json bot_config(const std::string &login, bool enabled = true, int prefs = 16) {
  return {{"BotConfig",
           {{"Enabled", enabled}, {"SteamLogin", login}, {"RemoteCommunication", 0},
            {"FarmingOrders", json::array({3})}, {"FarmingPreferences", prefs}, {"OnlineStatus", 1}}}};
}

class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/fake_engine_test.XXXXXX";
    dir_ = ::mkdtemp(templ);
    fs::create_directories(dir_ / "config");
    port_ = free_port();
  }
  void TearDown() override {
    engine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(const fs::path &rel, const std::string &text) { std::ofstream(dir_ / rel) << text; }

  // Writes the configuration as the program does, then starts the engine; waits for its port
  // unless `wait_ready` is false.
  void start(const json &scenario, bool headless = true, bool wait_ready = true,
             std::vector<std::string> args = {"--no-restart", "--system-required"}) {
    json settings = {{"AutoRestart", false}, {"FilterBadBots", false}, {"Headless", headless},
                     {"IPC", true}, {"IPCPassword", kPassword}, {"SteamOwnerID", 0},
                     {"UpdateChannel", 0}, {"UpdatePeriod", 0}};
    settings.update(extra_settings_);
    write("config/ASF.json", settings.dump(2));
    write("config/IPC.config",
          json{{"Kestrel", {{"Endpoints", {{"HTTP", {{"Url", "http://127.0.0.1:" + std::to_string(port_)}}}}}}}}.dump(2));
    write("fake_engine.json", scenario.dump());
    engine_ = std::make_unique<Child>(FAKE_ENGINE_PATH, args, dir_.string(), env_);
    if (wait_ready) {
      ASSERT_TRUE(eventually([&] { return call("GET", "/Api/ASF").first == 200; }, 30s))
          << "the fake engine never opened its port; log:\n" << log_text();
    }
  }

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
    auto c = client();
    httplib::Headers h;
    if (password) h.emplace("Authentication", *password);
    httplib::Result r = method == "GET"      ? c.Get(path, h)
                        : method == "DELETE" ? c.Delete(path, h)
                        : method == "PUT"    ? c.Put(path, h, body ? body->dump() : "", "application/json")
                        : body               ? c.Post(path, h, body->dump(), "application/json")
                                             : c.Post(path, h);
    if (!r) return {0, nullptr};
    return {r->status, r->body.empty() ? json(nullptr) : json::parse(r->body)};
  }

  json bot(const std::string &name) {
    auto [status, env] = call("GET", "/Api/Bot/" + name);
    if (status != 200 || !env["Result"].is_object() || !env["Result"].contains(name)) return nullptr;
    return env["Result"][name];
  }

  json fake_post(const std::string &path, const json &body) {
    auto r = client().Post(path, body.dump(), "application/json");
    return r ? json::parse(r->body) : json(nullptr);
  }

  std::string command(const std::string &text) {
    auto [status, env] = call("POST", "/Api/Command", json{{"Command", text}});
    EXPECT_EQ(status, 200) << env;
    return env["Result"].is_string() ? env["Result"].get<std::string>() : "";
  }

  std::string log_text() {
    std::ifstream in(dir_ / "log.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static bool eventually(const std::function<bool()> &ok, std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ok();
  }

  bool bot_field_is(const std::string &name, const std::string &field, const json &value) {
    return eventually([&] {
      json b = bot(name);
      return !b.is_null() && b[field] == value;
    });
  }

  // Saves the bot and signs it in with the default account's password and e-mail code.
  void sign_in(const std::string &name, int prefs = 16) {
    ASSERT_EQ(call("POST", "/Api/Bot/" + name, bot_config("user", true, prefs)).first, 200);
    ASSERT_TRUE(bot_field_is(name, "RequiredInput", 2)) << bot(name);
    ASSERT_EQ(call("POST", "/Api/Bot/" + name + "/Input", json{{"Type", 2}, {"Value", "pass"}}).first, 200);
    ASSERT_TRUE(bot_field_is(name, "RequiredInput", 3)) << bot(name);
    ASSERT_EQ(call("POST", "/Api/Bot/" + name + "/Input", json{{"Type", 3}, {"Value", "ABCDE"}}).first, 200);
    ASSERT_TRUE(bot_field_is(name, "IsConnectedAndLoggedOn", true)) << bot(name) << log_text();
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Child> engine_;
  json extra_settings_ = json::object();                   // more members of ASF.json
  std::vector<std::pair<std::string, std::string>> env_;  // the engine's environment
};

// The engine's own answers: 401 with "Failed!" and a Result, and after 5 failures from one
// address 403 for everything, even with the right password.
TEST_F(FakeEngine, AuthenticationRefusesMissingAndWrongPasswordsThenLocksOut) {
  start(fast());
  auto [ok_status, ok] = call("GET", "/Api/ASF");
  EXPECT_EQ(ok_status, 200);
  EXPECT_EQ(ok["Success"], true);
  EXPECT_EQ(ok["Result"]["Version"], "6.3.11.7");
  EXPECT_FALSE(ok["Result"]["GlobalConfig"].contains("IPCPassword"));

  auto refusal = [](int status) {
    return json{{"Success", false}, {"Message", "Failed!"}, {"Result", {{"StatusCode", status}, {"Permanent", false}}}};
  };
  std::optional<std::string> wrong[] = {std::nullopt, "nope", std::string(kPassword) + "x", "", "again"};
  for (const auto &w : wrong) EXPECT_EQ(call("GET", "/Api/ASF", std::nullopt, w), std::make_pair(401, refusal(401)));
  EXPECT_EQ(call("GET", "/Api/ASF"), std::make_pair(403, refusal(403)));
  EXPECT_EQ(call("GET", "/Api/Bot/ASF").first, 403);
}

TEST_F(FakeEngine, ConfigurationFilesAndArgumentsAreRead) {
  write("log.txt", "left over from the last run\n");
  start(fast(), /*headless=*/false, true, {"--no-restart", "--system-required", "--process-required"});
  auto state = json::parse(client().Get("/Fake/State")->body);
  EXPECT_EQ(state["args"], json::array({"--no-restart", "--system-required", "--process-required"}));
  EXPECT_EQ(state["headless"], false);
  EXPECT_EQ(state["port"], port_);

  std::string log = log_text();
  EXPECT_EQ(log.find("left over"), std::string::npos) << "log.txt is recreated at start";
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|ArchiSteamFarm-\d+\|(INFO|WARN|ERROR|DEBUG)\|[^|]+\|.*$)");
  std::istringstream in(log);
  int ready = 0;
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ready += l.ends_with("|INFO|ASF|Start() IPC server ready!");
  }
  EXPECT_EQ(ready, 1);
  // An argument of old engines is only logged.
  EXPECT_NE(log.find("|WARN|ASF|ParseArgs() Unrecognized command-line argument: --process-required\n"),
            std::string::npos);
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
      EXPECT_EQ(now, json({{"AutoRestart", false}, {"FilterBadBots", false}, {"Headless", true},
                           {"IPCPassword", kPassword}, {"UpdateChannel", 0}, {"UpdatePeriod", 0}}));
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else {
      EXPECT_TRUE(now.contains("IPC"));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(fs::exists(dir_ / "config/ASF.json.new"));
  }
}

// The engine takes its folder from ASF_PATH or "--path" and more arguments from ASF_ARGS: set by
// a user for an engine of their own, they take this one elsewhere.
TEST_F(FakeEngine, FolderAndArgumentsComeFromTheEnvironmentToo) {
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
    engine_.reset();
    fs::remove(elsewhere / "log.txt");
    env_ = c.env;
    start(fast(), /*headless=*/true, /*wait_ready=*/false);
    EXPECT_TRUE(eventually([&] { return fs::exists(elsewhere / "log.txt"); })) << "the engine works elsewhere";
    EXPECT_FALSE(eventually([&] { return call("GET", "/Api/ASF").first == 200; }, 1s))
        << "the engine read the configuration it was given";
  }
  env_ = {{"ASF_PATH", (dir_ / "missing").string()}};
  engine_.reset();
  start(fast(), /*headless=*/true, /*wait_ready=*/false);
  EXPECT_EQ(engine_->wait_for(5s), std::optional<int>(1));
}

TEST_F(FakeEngine, UnknownRoutesMethodsAndBodiesAreRefusedLikeTheEngine) {
  start(fast());
  EXPECT_EQ(call("GET", "/Api/Nothing"), std::make_pair(404, json(nullptr)));
  EXPECT_EQ(call("GET", "/Api/ASF/").first, 200) << "one trailing slash is ignored";
  EXPECT_EQ(call("DELETE", "/Api/ASF").first, 405);
  EXPECT_EQ(call("GET", "/Api/Command").first, 405);
  auto r = client().Post("/Api/Command", httplib::Headers{{"Authentication", kPassword}}, "Command=owns", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  EXPECT_EQ(call("POST", "/Api/Bot/ASF", bot_config("user")).first, 400);
  EXPECT_EQ(call("POST", "/Api/Bot/main", json{{"Nope", 1}}).first, 400);
  auto [status, env] = call("POST", "/Api/Bot/ghost/Start");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(env["Message"], "Couldn't find any bot named ghost!");
  // Unknown bots are absent from a query, not an error.
  auto [qs, q] = call("GET", "/Api/Bot/ghost,other");
  EXPECT_EQ(qs, 200);
  EXPECT_EQ(q["Result"], json::object());
}

TEST_F(FakeEngine, BodilessPostWithoutContentLengthIsAnsweredAtOnce) {
  start(fast());
  // What curl sends for a POST without a body: no Content-Length, no Transfer-Encoding.
  std::string answer = raw_exchange(port_,
                                    std::string("POST /Api/ASF/Exit HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthentication: ") +
                                        kPassword + "\r\nConnection: close\r\n\r\n",
                                    2s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find(R"("Success":true)"), std::string::npos) << answer;
  EXPECT_EQ(engine_->wait_for(5s), std::optional<int>(0));
}

TEST_F(FakeEngine, EmailSignInPublishesTheAccountAndKeepsThePasswordOutOfTheFiles) {
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main");
  json b = bot("main");
  EXPECT_EQ(b["BotName"], "main");
  EXPECT_EQ(b["KeepRunning"], true);
  EXPECT_EQ(b["RequiredInput"], 0);
  EXPECT_EQ(b["SteamID"], 76561198000000001ULL);
  // Past 2^53: a page reading the number gets another id, so the exact text comes beside it.
  EXPECT_EQ(b["s_SteamID"], "76561198000000001");
  EXPECT_EQ(b["Nickname"], "Fake User");
  EXPECT_EQ(b["AvatarHash"], "fef49e7fa7e1997310d705b2a6158ff8dc1cdfeb");
  EXPECT_EQ(b["IsPlayingPossible"], true);
  EXPECT_TRUE(b["QrChallengeURL"].is_null());
  EXPECT_EQ(b["BotConfig"]["SteamLogin"], "user");

  auto saved = json::parse(std::ifstream(dir_ / "config/main.json"));
  EXPECT_EQ(saved, bot_config("user")["BotConfig"]);
  EXPECT_TRUE(fs::exists(dir_ / "config/main.db"));
  EXPECT_EQ(log_text().find("pass\""), std::string::npos);
  EXPECT_NE(log_text().find("|INFO|main|OnLoggedOn() Successfully logged on as 76561198000000001/Fake User."),
            std::string::npos);
}

struct CodeCase {
  const char *guard;
  int type;
  const char *reason;
  friend void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.guard; }
};

class FakeEngineCodes : public FakeEngine, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(FakeEngineCodes, WrongCodeIsLoggedInTheEngineWordingAndAskedAgain) {
  const CodeCase &c = GetParam();
  start(fast({{"accounts", json::array({{{"login", "u"}, {"password", "p"}, {"guard", c.guard},
                                         {"code", "K7Q2M"}, {"steam_id", 1}, {"nickname", "N"}}})}}));
  ASSERT_EQ(call("POST", "/Api/Bot/acc2", bot_config("u")).first, 200);
  ASSERT_TRUE(bot_field_is("acc2", "RequiredInput", 2));
  call("POST", "/Api/Bot/acc2/Input", json{{"Type", 2}, {"Value", "p"}});
  ASSERT_TRUE(bot_field_is("acc2", "RequiredInput", c.type));

  EXPECT_EQ(call("POST", "/Api/Bot/acc2/Input", json{{"Type", c.type}, {"Value", "BCDFG"}}).second["Success"], true);
  std::string expected = std::string("|WARN|acc2|OnLoggedOn() Unable to login to Steam: ") + c.reason + "/" + c.reason;
  ASSERT_TRUE(eventually([&] { return log_text().find(expected) != std::string::npos; })) << log_text();
  ASSERT_TRUE(bot_field_is("acc2", "RequiredInput", c.type));
  EXPECT_EQ(bot("acc2")["IsConnectedAndLoggedOn"], false);

  // Codes are compared in any letter case.
  call("POST", "/Api/Bot/acc2/Input", json{{"Type", c.type}, {"Value", "k7q2m"}});
  EXPECT_TRUE(bot_field_is("acc2", "IsConnectedAndLoggedOn", true)) << log_text();
}

// The engine checks the form of a typed-in value before it keeps it: a bad one answers 200 with
// Success false and answers nothing the bot asked for.
TEST_F(FakeEngine, InputValuesOfTheWrongFormAreRefused) {
  start(fast({{"accounts", json::array({{{"login", "u"}, {"password", "p"}, {"guard", "email"}, {"code", "K7Q2M"},
                                         {"steam_id", 1}, {"nickname", "N"}}})}}));
  ASSERT_EQ(call("POST", "/Api/Bot/acc", bot_config("u")).first, 200);
  ASSERT_TRUE(bot_field_is("acc", "RequiredInput", 2));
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
  EXPECT_EQ(bot("acc")["RequiredInput"], 2) << "nothing above answered the password";
  EXPECT_EQ(call("POST", "/Api/Bot/ghost/Input", json{{"Type", 2}, {"Value", "p"}}).first, 400);
}

INSTANTIATE_TEST_SUITE_P(Guards, FakeEngineCodes,
                         ::testing::Values(CodeCase{"email", 3, "InvalidLoginAuthCode"},
                                           CodeCase{"app", 5, "TwoFactorCodeMismatch"}),
                         [](const auto &info) { return std::string(info.param.guard); });

TEST_F(FakeEngine, WrongPasswordIsTriedThreeTimesThenTheBotStopsAndForgetsIt) {
  start(fast({{"password_retry_ms", 40}, {"rate_limit_after", 10}}));
  call("POST", "/Api/Bot/main", bot_config("user"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "bad"}});
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false)) << log_text();
  std::string log = log_text();
  const std::string warn = "|WARN|main|OnLoggedOn() Unable to login to Steam: InvalidPassword/InvalidPassword";
  std::size_t warnings = 0;
  for (auto at = log.find(warn); at != std::string::npos; at = log.find(warn, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 2u) << log;
  auto gave_up = log.find("|ERROR|main|HandleLoginResult() Invalid password was detected 3 times in a row");
  ASSERT_NE(gave_up, std::string::npos) << log;
  EXPECT_LT(log.rfind(warn), gave_up);
  EXPECT_EQ(bot("main")["RequiredInput"], 0);

  // Forgotten: a start asks for the password again, and the right one signs in.
  call("POST", "/Api/Bot/main/Start");
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2)) << log_text();
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "pass"}});
  EXPECT_TRUE(bot_field_is("main", "RequiredInput", 3)) << log_text();
}

TEST_F(FakeEngine, SteamRateLimitsAnAccountAfterSeveralWrongPasswords) {
  start(fast({{"password_retry_ms", 40}, {"rate_limit_after", 3}}));
  call("POST", "/Api/Bot/main", bot_config("user"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "bad"}});
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false)) << log_text();
  // The right password now meets Steam's limit, and the engine waits it out.
  call("POST", "/Api/Bot/main/Start");
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "pass"}});
  ASSERT_TRUE(eventually([&] {
    return log_text().find("|WARN|main|OnLoggedOn() Unable to login to Steam: RateLimitExceeded/RateLimitExceeded") !=
           std::string::npos;
  })) << log_text();
  EXPECT_NE(log_text().find("Rate limit exceeded, retrying after 25 minutes of waiting..."), std::string::npos);
  json b = bot("main");
  EXPECT_EQ(b["KeepRunning"], true);
  EXPECT_EQ(b["IsConnectedAndLoggedOn"], false);
  EXPECT_EQ(b["RequiredInput"], 0);
}

TEST_F(FakeEngine, OneWrongPasswordStoppedAtOnceLeavesNoRateLimit) {
  start(fast({{"password_retry_ms", 2000}, {"rate_limit_after", 3}}));
  call("POST", "/Api/Bot/main", bot_config("user"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "bad"}});
  ASSERT_TRUE(eventually([&] { return log_text().find("InvalidPassword") != std::string::npos; }));
  // As the page does: stop the bot at the first failure, save it again (which drops the given
  // password) and hand over the corrected one.
  call("POST", "/Api/Bot/main/Stop");
  call("POST", "/Api/Bot/main", bot_config("user"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "pass"}});
  EXPECT_TRUE(bot_field_is("main", "RequiredInput", 3)) << log_text();
  EXPECT_EQ(log_text().find("RateLimitExceeded"), std::string::npos);
}

TEST_F(FakeEngine, ParentalPinIsAskedBeforeTheBotCountsAsSignedIn) {
  start(fast({{"accounts", json::array({{{"login", "kid"}, {"password", "p"}, {"guard", "none"}, {"pin", "4321"},
                                         {"steam_id", 5}, {"nickname", "Kid"}}})}}));
  call("POST", "/Api/Bot/main", bot_config("kid"));
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "p"}});
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 4));
  EXPECT_EQ(bot("main")["IsConnectedAndLoggedOn"], false);
  call("POST", "/Api/Bot/main/Input", json{{"Type", 4}, {"Value", "0000"}});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bot("main")["RequiredInput"], 4);
  call("POST", "/Api/Bot/main/Input", json{{"Type", 4}, {"Value", "4321"}});
  EXPECT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true));
}

TEST_F(FakeEngine, QrSignInNeedsInteractiveMode) {
  start(fast());
  call("POST", "/Api/Bot/main", bot_config("user", false));
  ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
  auto [status, env] = call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(env["Success"], false);
}

TEST_F(FakeEngine, ReleaseWithoutQrRefusesTheQrInputKind) {
  start(fast({{"qr_sign_in", false}}), /*headless=*/false);
  call("POST", "/Api/Bot/main", bot_config("user", false));
  ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
  EXPECT_FALSE(bot("main").contains("QrChallengeURL"));
  auto [status, env] = call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(env["Success"], false);
  EXPECT_EQ(env["Message"], "Type || Value is invalid!");
  // The password road works as before.
  call("POST", "/Api/Bot/main/Start");
  EXPECT_TRUE(bot_field_is("main", "RequiredInput", 2));
}

TEST_F(FakeEngine, QrChallengeRenewsUntilScannedAndLeavesAToken) {
  start(fast({{"qr_renew_ms", 80}, {"qr_max_challenges", 50}}), /*headless=*/false);
  call("POST", "/Api/Bot/main", bot_config("user", /*enabled=*/false));
  ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
  EXPECT_EQ(bot("main")["KeepRunning"], false) << "a disabled bot does not start by itself";
  ASSERT_EQ(call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}}).first, 200);
  ASSERT_EQ(call("POST", "/Api/Bot/main/Start").second["Success"], true);
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 8));
  std::string first = bot("main")["QrChallengeURL"];
  EXPECT_TRUE(first.starts_with("https://s.team/q/")) << first;
  ASSERT_TRUE(eventually([&] {
    json u = bot("main")["QrChallengeURL"];
    return u.is_string() && u != first;
  })) << "the challenge renews";

  EXPECT_EQ(fake_post("/Fake/Bot/main/ScanQr", json::object())["Message"], "OK");
  ASSERT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true));
  EXPECT_TRUE(bot("main")["QrChallengeURL"].is_null());

  // The token signs the bot in again without any input, as after the page's restart.
  call("POST", "/Api/Bot/main/Stop");
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false));
  call("POST", "/Api/Bot/main/Start");
  EXPECT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true));
}

TEST_F(FakeEngine, UnscannedQrChallengesRunOutAndStopTheBot) {
  start(fast({{"qr_renew_ms", 600}, {"qr_max_challenges", 2}}), /*headless=*/false);
  call("POST", "/Api/Bot/main", bot_config("user", false));
  ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}});
  call("POST", "/Api/Bot/main/Start");
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 8));
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false));
  json b = bot("main");
  EXPECT_EQ(b["RequiredInput"], 0);
  EXPECT_TRUE(b["QrChallengeURL"].is_null());
}

TEST_F(FakeEngine, FarmsEveryCardThenReportsNothingLeft) {
  // No card falls while the farming state is looked at (a loaded machine may stall for longer than
  // the whole run takes at full speed); then they fall fast.
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main");
  json cf;
  ASSERT_TRUE(eventually([&] {
    cf = bot("main")["CardsFarmer"];
    return !cf["GamesToFarm"].empty();
  })) << log_text();
  // One answer: the list and the game being farmed come together.
  ASSERT_FALSE(cf["CurrentGamesFarming"].empty()) << cf;
  for (const auto &g : cf["CurrentGamesFarming"]) EXPECT_NE(std::find(cf["GamesToFarm"].begin(), cf["GamesToFarm"].end(), g), cf["GamesToFarm"].end());
  for (const auto &g : cf["GamesToFarm"])
    for (const char *k : {"AppID", "GameName", "HoursPlayed", "CardsRemaining"}) EXPECT_TRUE(g.contains(k)) << g;
  EXPECT_TRUE(std::regex_match(cf["TimeRemaining"].get<std::string>(), std::regex(R"((\d+\.)?\d\d:\d\d:\d\d)")));

  ASSERT_EQ(fake_post("/Fake/Config", json{{"card_drop_ms", 50}})["Success"], true);
  ASSERT_TRUE(eventually([&] {
    json c = bot("main")["CardsFarmer"];
    return c["GamesToFarm"].empty() && c["CurrentGamesFarming"].empty();
  })) << log_text();
  EXPECT_EQ(bot("main")["CardsFarmer"]["TimeRemaining"], "00:00:00");
  EXPECT_NE(log_text().find("|main|FarmSolo() Finished farming: 620 (Portal 2)"), std::string::npos);

  // Every drop is in the inventory: 3 + 2 new normal cards beside the 4 the account started with.
  auto [status, env] = call("GET", "/Api/Bot/main/Inventory/753/6");
  ASSERT_EQ(status, 200);
  int normal = 0;
  json inv = env["Result"]["main"];
  for (const auto &a : inv["assets"])
    for (const auto &d : inv["descriptions"])
      if (d["classid"] == a["classid"] && d["tags"].dump().find("cardborder_0") != std::string::npos)
        normal += std::stoi(a["amount"].get<std::string>());
  EXPECT_EQ(normal, 4 + 5);
}

TEST_F(FakeEngine, PauseAndResumeAnswerFalseWhenNothingChanges) {
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main", 16 | 1);  // PausedByDefault
  EXPECT_EQ(bot("main")["CardsFarmer"]["Paused"], true);
  auto [s1, again] = call("POST", "/Api/Bot/main/Pause", json{{"Permanent", true}, {"ResumeInSeconds", 0}});
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(again["Success"], false);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Resume").second["Success"], true);
  EXPECT_EQ(bot("main")["CardsFarmer"]["Paused"], false);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Resume").second["Success"], false);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Pause", json{{"Permanent", false}, {"ResumeInSeconds", 0}}).second["Success"], true);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Start").second["Success"], false);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Stop").second["Success"], true);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Stop").second["Success"], false);
  EXPECT_EQ(call("POST", "/Api/Bot/main/Pause").first, 400) << "the pause needs its body";
}

TEST_F(FakeEngine, PlayingElsewhereStopsFarmingAndLeavesGamesAsideUntilANudge) {
  start(fast({{"card_drop_ms", 60000}}));
  sign_in("main");
  ASSERT_TRUE(eventually([&] { return !bot("main")["CardsFarmer"]["CurrentGamesFarming"].empty(); }));

  ASSERT_EQ(fake_post("/Fake/Bot/main/Playing", json{{"Playing", true}})["Success"], true);
  json b = bot("main");
  EXPECT_EQ(b["IsPlayingPossible"], false);
  EXPECT_EQ(b["IsConnectedAndLoggedOn"], true);
  EXPECT_TRUE(b["CardsFarmer"]["CurrentGamesFarming"].empty());
  EXPECT_FALSE(b["CardsFarmer"]["GamesToFarm"].empty());

  fake_post("/Fake/Bot/main/Playing", json{{"Playing", false}});
  b = bot("main");
  EXPECT_EQ(b["IsPlayingPossible"], true);
  EXPECT_TRUE(b["CardsFarmer"]["GamesToFarm"].empty()) << "idle with the games set aside";
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(bot("main")["CardsFarmer"]["GamesToFarm"].empty());

  call("POST", "/Api/Bot/main/Pause", json{{"Permanent", false}, {"ResumeInSeconds", 0}});
  call("POST", "/Api/Bot/main/Resume");
  EXPECT_TRUE(eventually([&] { return !bot("main")["CardsFarmer"]["CurrentGamesFarming"].empty(); }));
}

TEST_F(FakeEngine, TextCommandsAnswerInTheEngineFormat) {
  start(fast({{"card_drop_ms", 60000}, {"licenses", {{"55", {{"status", "OK"}, {"apps", {4321}}}},
                                                      {"66", {{"status", "AccessDenied/InvalidPackage"}}}}}}));
  sign_in("main", 16 | 1);
  ASSERT_TRUE(eventually([&] { return bot("main")["CardsFarmer"]["GamesToFarm"].size() == 2; }));
  // Fewest cards first puts Terraria (2) before Portal 2 (3); the queue overrides the order.
  EXPECT_EQ(bot("main")["CardsFarmer"]["GamesToFarm"][0]["AppID"], 105600);
  EXPECT_EQ(command("fqadd main 620"), "<main> Done!");
  EXPECT_EQ(bot("main")["CardsFarmer"]["GamesToFarm"][0]["AppID"], 620);
  EXPECT_EQ(command("fbadd main 620"), "<main> Done!");
  EXPECT_EQ(bot("main")["CardsFarmer"]["GamesToFarm"].size(), 1u);

  std::string owns = command("owns main regex/.*");
  std::regex app_line(R"(^<main> [^:]+: app/(\d+) \| .+$)");
  int apps = 0, subs = 0;
  std::istringstream in(owns);
  for (std::string l; std::getline(in, l);) {
    apps += std::regex_match(l, app_line);
    subs += l.find(": sub/") != std::string::npos && l.find(" | ") != std::string::npos;
  }
  EXPECT_EQ(apps, 4) << owns;
  EXPECT_EQ(subs, 1) << owns;
  EXPECT_EQ(command("owns main app/999"), "<main> Not owned yet: app/999");

  EXPECT_EQ(command("addlicense main sub/55"), "<main> ID: sub/55 | Status: OK/NoDetail\n");
  EXPECT_EQ(command("addlicense main sub/55"), "<main> ID: sub/55 | Status: Fail/AlreadyPurchased\n");
  EXPECT_EQ(command("addlicense main sub/7"), "<main> ID: sub/7 | Status: Fail/AlreadyPurchased\n");
  EXPECT_EQ(command("addlicense main sub/66"), "<main> ID: sub/66 | Status: AccessDenied/InvalidPackage\n");
  EXPECT_EQ(command("addlicense main sub/55,sub/66"),
            "<main> ID: sub/55 | Status: Fail/AlreadyPurchased\n<main> ID: sub/66 | Status: AccessDenied/InvalidPackage\n");
  EXPECT_EQ(command("owns main app/4321"), "<main> Owned already: app/4321 | App 4321");
  EXPECT_EQ(command("addlicense ghost sub/55"), "Couldn't find any bot named ghost!");

  call("POST", "/Api/Bot/main/Stop");
  ASSERT_TRUE(bot_field_is("main", "KeepRunning", false));
  EXPECT_EQ(command("addlicense main sub/77"), "<main> This bot instance is not connected!");
}

TEST_F(FakeEngine, AddLicenseAnswersEveryBotOnItsOwnLineWhateverTheOutcome) {
  start(fast({{"card_drop_ms", 60000},
              {"licenses", {{"55", {{"status", "OK"}, {"bots", {{"acc3", "AccessDenied"}}}}}}},
              {"accounts", json::array({{{"login", "a"}, {"password", "p"}, {"steam_id", 1}, {"nickname", "A"}},
                                        {{"login", "b"}, {"password", "p"}, {"steam_id", 2}, {"nickname", "B"}},
                                        {{"login", "c"}, {"password", "p"}, {"steam_id", 3}, {"nickname", "C"}}})}}));
  for (auto [name, login] : {std::pair{"main", "a"}, std::pair{"acc2", "b"}, std::pair{"acc3", "c"}}) {
    call("POST", std::string("/Api/Bot/") + name, bot_config(login));
    ASSERT_TRUE(bot_field_is(name, "RequiredInput", 2));
    call("POST", std::string("/Api/Bot/") + name + "/Input", json{{"Type", 2}, {"Value", "p"}});
  }
  ASSERT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true));
  ASSERT_TRUE(bot_field_is("acc3", "IsConnectedAndLoggedOn", true));
  call("POST", "/Api/Bot/acc2/Stop");
  ASSERT_TRUE(bot_field_is("acc2", "KeepRunning", false));
  // Success is true even though two of the three did not get it.
  auto [status, env] = call("POST", "/Api/Command", json{{"Command", "addlicense main,acc2,acc3 sub/55"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(env["Success"], true);
  EXPECT_EQ(env["Result"],
            "<main> ID: sub/55 | Status: OK/NoDetail\n\n<acc2> This bot instance is not connected!\n"
            "<acc3> ID: sub/55 | Status: AccessDenied/NoDetail\n");
}

TEST_F(FakeEngine, InventoryHoldsNormalFoilAndOtherItemsInEitherCase) {
  for (const char *kase : {"snake", "pascal"}) {
    SCOPED_TRACE(kase);
    engine_.reset();
    fs::remove_all(dir_ / "config");  // no sign-in token from the previous round
    fs::create_directories(dir_ / "config");
    start(fast({{"card_drop_ms", 60000}, {"inventory_case", kase}}));
    sign_in("main");
    auto [status, env] = call("GET", "/Api/Bot/main/Inventory/753/6");
    ASSERT_EQ(status, 200) << env;
    bool pascal = std::string(kase) == "pascal";
    json inv = env["Result"]["main"];
    const char *descriptions = pascal ? "Descriptions" : "descriptions";
    const char *assets = pascal ? "Assets" : "assets";
    ASSERT_TRUE(inv[descriptions].is_array());
    std::map<std::string, int> borders;
    std::set<std::string> classes;
    for (const auto &d : inv[descriptions]) {
      classes.insert(d[pascal ? "Classid" : "classid"]);
      std::string cls, border;
      for (const auto &t : d[pascal ? "Tags" : "tags"]) {
        std::string cat = t[pascal ? "Category" : "category"], name = t[pascal ? "InternalName" : "internal_name"];
        if (cat == "item_class" && cls.empty()) cls = name;
        if (cat == "cardborder" && border.empty()) border = name;
      }
      ++borders[cls + "/" + border];
      EXPECT_EQ(d[pascal ? "MarketFeeApp" : "market_fee_app"].is_number(), true);
    }
    EXPECT_EQ(borders["item_class_2/cardborder_0"], 3);
    EXPECT_EQ(borders["item_class_2/cardborder_1"], 1);
    EXPECT_EQ(borders["item_class_3/"], 1);
    EXPECT_EQ(borders["item_class_4/"], 1);
    for (const auto &a : inv[assets]) {
      EXPECT_TRUE(classes.contains(a[pascal ? "Classid" : "classid"])) << a;
      EXPECT_TRUE(a[pascal ? "Amount" : "amount"].is_string()) << a;
    }
  }
}

TEST_F(FakeEngine, SavedBotReloadsAndDeleteRemovesItsFiles) {
  start(fast({{"reload_ms", 1500}, {"card_drop_ms", 60000}}));
  sign_in("main");
  ASSERT_TRUE(fs::exists(dir_ / "config/main.db"));
  EXPECT_EQ(command("fqadd main 620"), "<main> Done!");
  call("POST", "/Api/Bot/main", bot_config("user", true, 8));
  EXPECT_EQ(bot("main")["BotConfig"]["FarmingPreferences"], 16) << "in place until the engine reloads it";
  ASSERT_TRUE(bot_field_is("main", "BotConfig", bot_config("user", true, 8)["BotConfig"]));
  EXPECT_TRUE(bot_field_is("main", "IsConnectedAndLoggedOn", true)) << "the stored token signs it in";
  EXPECT_EQ(json::parse(client().Get("/Fake/State")->body)["bots"]["main"]["Fake"]["Queue"], json::array({620}))
      << "the engine's lists of the bot survive a reload";

  EXPECT_EQ(call("DELETE", "/Api/Bot/main").second["Success"], true);
  EXPECT_TRUE(bot("main").is_null());
  for (const char *f : {"config/main.json", "config/main.db", "config/main.bin"}) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  EXPECT_EQ(call("DELETE", "/Api/Bot/main").first, 400);
}

// A reload in place drops the password given as input: without a stored token the engine asks
// for it again.
TEST_F(FakeEngine, ASavedConfigurationDropsAPasswordGivenAsInput) {
  start(fast({{"reload_ms", 300}}));
  ASSERT_EQ(call("POST", "/Api/Bot/main", bot_config("user")).first, 200);
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2));
  call("POST", "/Api/Bot/main/Input", json{{"Type", 2}, {"Value", "pass"}});
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 3));
  call("POST", "/Api/Bot/main", bot_config("user", true, 8));
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(bot("main").is_null()) << "the bot stays in queries while it reloads";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(bot_field_is("main", "RequiredInput", 2)) << bot("main");
  auto state = json::parse(client().Get("/Fake/State")->body);
  EXPECT_EQ(state["bots"]["main"]["Fake"]["PasswordHeld"], false);
}

TEST_F(FakeEngine, BotsSavedBeforeTheStartAreLoadedFromTheirFiles) {
  write("config/main.json", bot_config("user")["BotConfig"].dump());
  write("config/idle.json", bot_config("user", false)["BotConfig"].dump());
  start(fast());
  EXPECT_TRUE(bot_field_is("main", "RequiredInput", 2));
  EXPECT_EQ(bot("idle")["KeepRunning"], false);
  auto [status, env] = call("GET", "/Api/Bot/ASF");
  EXPECT_EQ(env["Result"].size(), 2u);
}

TEST_F(FakeEngine, ExitRequestEndsTheEngineSoon) {
  start(fast());
  auto [status, env] = call("POST", "/Api/ASF/Exit");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(env["Success"], true);
  EXPECT_EQ(engine_->wait_for(5s), std::optional<int>(0));
}

TEST_F(FakeEngine, IgnoredExitRequestKeepsTheEngineRunning) {
  start(fast({{"on_exit_request", "ignore"}}));
  EXPECT_EQ(call("POST", "/Api/ASF/Exit").second["Success"], true);
  EXPECT_FALSE(engine_->wait_for(500ms));
  EXPECT_EQ(call("GET", "/Api/ASF").first, 200);
}

TEST_F(FakeEngine, SilentExitDropsTheRequest) {
  start(fast({{"on_exit_request", "exit_silently"}}));
  EXPECT_EQ(call("POST", "/Api/ASF/Exit").first, 0);
  EXPECT_EQ(engine_->wait_for(5s), std::optional<int>(0));
}

// Like the engine: it stays up with no bot running, also when started with "--process-required",
// which it no longer knows. Only "ShutdownIfPossible" in ASF.json ends it a while after its last
// running bot stopped, whichever way it stopped, unless a bot is started again in time.
TEST_F(FakeEngine, LastRunningBotStoppedEndsTheEngineOnlyWhenItsSettingsSaySo) {
  auto stop = [this] {
    sign_in("main");
    EXPECT_EQ(call("POST", "/Api/Bot/main/Stop").second["Success"], true);
  };
  auto remove = [this] {
    sign_in("main");
    EXPECT_EQ(call("DELETE", "/Api/Bot/main").second["Success"], true);
  };
  auto give_up = [this] {
    // A QR challenge that nobody scans runs out, and the engine stops the bot by itself.
    call("POST", "/Api/Bot/main", bot_config("user", false));
    ASSERT_TRUE(eventually([&] { return !bot("main").is_null(); }));
    call("POST", "/Api/Bot/main/Input", json{{"Type", 8}, {"Value", "Y"}});
    call("POST", "/Api/Bot/main/Start");
    ASSERT_TRUE(bot_field_is("main", "KeepRunning", false)) << bot("main");
  };
  auto restart = [this, stop] {
    stop();
    EXPECT_EQ(call("POST", "/Api/Bot/main/Start").second["Success"], true);
  };
  const std::vector<std::string> plain{"--no-restart"}, old_flag{"--no-restart", "--process-required"};
  // A short idle time keeps the cases quick. A restart must beat it with two requests, which a
  // loaded machine may delay: that case gets a window wide enough for them.
  constexpr int kIdle = 300, kRestartIdle = 2000;
  struct Case {
    const char *name;
    bool shutdown_if_possible;
    std::vector<std::string> args;
    std::function<void()> end_bot;
    bool exits;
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
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    fs::remove_all(dir_ / "config");
    fs::create_directories(dir_ / "config");
    extra_settings_ = c.shutdown_if_possible ? json{{"ShutdownIfPossible", true}} : json::object();
    start(fast({{"idle_exit_ms", c.idle_ms}, {"qr_renew_ms", 100}, {"qr_max_challenges", 1}}), /*headless=*/false, true,
          c.args);
    c.end_bot();
    if (c.exits) {
      EXPECT_EQ(engine_->wait_for(15s), std::optional<int>(0)) << log_text();
      EXPECT_NE(log_text().find("Exit() Exiting..."), std::string::npos);
    } else {
      // Well past the time the engine would have ended at.
      EXPECT_FALSE(engine_->wait_for(std::chrono::milliseconds(c.idle_ms + 700))) << log_text();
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
  for (const Case &c : {Case{{{"startup", "exit_at_once"}, {"exit_code", 3}}, false, 3},
                        Case{{{"crash_after_ms", 3000}, {"exit_code", 4}}, true, 4},
                        // A scenario the fake cannot honour must not be silently replaced by defaults.
                        Case{{{"accounts", {{{"login", "u"}, {"guard", "sms"}}}}}, false, 2}}) {
    SCOPED_TRACE(c.scenario.dump());
    engine_.reset();
    start(fast(c.scenario), true, /*wait_ready=*/c.ready);
    EXPECT_EQ(engine_->wait_for(15s), std::optional<int>(c.code));
    EXPECT_EQ(log_text().find("IPC server ready") != std::string::npos, c.ready);
  }
}

TEST_F(FakeEngine, NeverListeningEngineKeepsRunningWithoutItsPort) {
  start(fast({{"startup", "never_listen"}}), true, /*wait_ready=*/false);
  ASSERT_TRUE(eventually([&] { return log_text().find("Start() Starting IPC server...") != std::string::npos; }));
  EXPECT_FALSE(engine_->wait_for(300ms));
  EXPECT_FALSE(client().Get("/Api/ASF"));
  EXPECT_EQ(log_text().find("IPC server ready"), std::string::npos);
}

TEST_F(FakeEngine, SlowAndSilentAnswersCanBeSwitchedWhileRunning) {
  // Wide margins: the suite runs beside sanitizer builds on a loaded machine.
  start(fast({{"response_delay_ms", 2000}, {"delay_paths", {"/Api/Bot/"}}}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/Api/ASF").first, 200);
  auto fast_took = std::chrono::steady_clock::now() - t0;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/Api/Bot/ASF").first, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_LT(fast_took, 1900ms) << "paths outside delay_paths answer at once";

  fake_post("/Fake/Config", json{{"never_answer", true}, {"delay_paths", json::array()}});
  auto c = client(400ms);
  EXPECT_FALSE(c.Get("/Api/ASF", httplib::Headers{{"Authentication", kPassword}}));
  fake_post("/Fake/Config", json{{"never_answer", false}, {"response_delay_ms", 0}});
  EXPECT_EQ(call("GET", "/Api/ASF").first, 200);
}

TEST_F(FakeEngine, ForcedAnswersReplaceTheEnginesOwn) {
  start(fast({{"forced", {{{"path", "/Api/Bot/"}, {"method", "GET"}, {"status", 503}, {"body", {{"Success", false}}}},
                          {{"path", "/Api/Command"}, {"status", 500}, {"body", nullptr}},
                          {{"path", "/Api/ASF/Exit"}, {"status", 200}, {"body", "<html>"}}}}}));
  EXPECT_EQ(call("GET", "/Api/Bot/main"), std::make_pair(503, json{{"Success", false}}));
  EXPECT_EQ(call("POST", "/Api/Bot/main", bot_config("user")).first, 200) << "another method is not forced";
  EXPECT_EQ(call("POST", "/Api/Command", json{{"Command", "owns main app/1"}}), std::make_pair(500, json(nullptr)));
  auto r = client().Post("/Api/ASF/Exit", httplib::Headers{{"Authentication", kPassword}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<html>");
  EXPECT_TRUE(engine_->running());
  EXPECT_EQ(call("GET", "/Api/Bot/main", std::nullopt, "wrong").first, 401) << "authentication comes first";
}

TEST(FakeEngineZip, HoldsTheExecutableProgramAndTheConfigFolder) {
  int err = 0;
  zip_t *z = zip_open(FAKE_ENGINE_ZIP_PATH, ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr) << FAKE_ENGINE_ZIP_PATH;
  std::map<std::string, zip_uint32_t> modes;
  std::map<std::string, zip_uint64_t> sizes;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &os, &attr);
    EXPECT_EQ(os, ZIP_OPSYS_UNIX) << st.name;
    modes[st.name] = attr >> 16;
    sizes[st.name] = st.size;
  }
  zip_close(z);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes["ArchiSteamFarm"], static_cast<zip_uint32_t>(S_IFREG | 0755));
  EXPECT_EQ(sizes["ArchiSteamFarm"], fs::file_size(FAKE_ENGINE_PATH));
  EXPECT_TRUE(S_ISDIR(modes["config/"]));
}

}  // namespace
