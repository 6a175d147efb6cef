// Starting and stopping a real child: the fake engine, installed by hand into a private HOME.
#include "engine_support.hpp"

#include "engine/engine.hpp"
#include "app/app.hpp"
#include "app/settings.hpp"
#include "core/memory_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <dirent.h>
#include <future>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>

using namespace qelvane;
using namespace engine_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Live (not yet ended) children of this process running `program`.
std::vector<pid_t> live_children(const fs::path& program) {
  std::vector<pid_t> out;
  for (auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid() || state == 'Z') continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == program) out.push_back(std::stoi(name));
  }
  return out;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FAKE_ENGINE_SCENARIO");
    wiring.timings = quick_timings();
    install_fake();
  }
  void TearDown() override { stop_engine(engine, quick_timings()); }

  void install_fake(const json& scenario = json::object()) {
    fs::create_directories(home.engine);
    // Replaced, not rewritten: the kernel may hold the last run's program busy for a moment.
    fs::path fresh = program().string() + ".tmp";
    fs::copy_file(FAKE_ENGINE, fresh, fs::copy_options::overwrite_existing);
    fs::permissions(fresh, fs::perms(0755));
    fs::rename(fresh, program());
    put_file(home.engine / ".qelvane-engine", "6.3.11.7");
    put_file(home.engine / "fake_engine.json", scenario.dump());
  }
  fs::path program() const { return home.engine / "ArchiSteamFarm"; }
  EngineResult start(std::optional<bool> keep_awake = std::nullopt, std::optional<bool> interactive = std::nullopt) {
    return engine_start(engine, wiring, keep_awake, interactive);
  }
  pid_t pid() {
    auto guard = engine.lock();
    return guard.slot() ? guard.slot()->child.pid() : -1;
  }
  json asf_json() { return json::parse(slurp(home.engine / "config/ASF.json")); }
  std::string password() { return asf_json().value("IPCPassword", ""); }

  TempHome home;
  Engine engine;
  EngineWiring wiring;
};

std::string error_of(const EngineResult& r) { return r ? "<ok " + r->dump() + ">" : r.error(); }

}  // namespace

TEST_F(EngineProcess, StartWritesTheConfigurationAndWaitsUntilTheEngineAnswers) {
  ASSERT_EQ(start(), json(nullptr)) << error_of(start());

  std::string pw = password();
  EXPECT_TRUE(std::regex_match(pw, std::regex("[0-9a-f]{64}"))) << pw;
  auto port = engine_run_info(engine)->port;
  // What the engine read is what was written (it has rewritten the file in its own form since).
  json written = {{"AutoRestart", false}, {"FilterBadBots", false}, {"Headless", true}, {"IPC", true},
                  {"IPCPassword", pw}, {"SteamOwnerID", 0}, {"UpdateChannel", 0}, {"UpdatePeriod", 0}};
  EXPECT_EQ(slurp(home.engine / "config/IPC.config"),
            "{\n  \"Kestrel\": {\n    \"Endpoints\": {\n      \"HTTP\": {\n        \"Url\": \"http://127.0.0.1:" +
                std::to_string(port) + "\"\n      }\n    }\n  }\n}");

  // The password travels in the file only: not on the command line, not in the environment.
  std::string proc = "/proc/" + std::to_string(pid());
  EXPECT_EQ(nul_separated(slurp(proc + "/cmdline")), (std::vector<std::string>{program().string(), "--no-restart"}));
  EXPECT_THAT(slurp(proc + "/environ"), Not(HasSubstr(pw)));
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), home.engine);

  auto answer = asf_request(engine, wiring, "GET", "/Api/ASF", std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["Success"], true);
  json global = written;
  global.erase("IPCPassword");
  EXPECT_EQ((*answer)["Result"]["GlobalConfig"], global);
  auto info = engine_info(engine, wiring);
  EXPECT_EQ(info->dump(), R"({"headless":true,"installed":true,"running":true,"upToDate":true,"version":"6.3.11.7"})");

  // The relay's own bodies and methods reach the engine unchanged.
  auto command = asf_request(engine, wiring, "POST", "/Api/Command", json{{"Command", "version"}});
  ASSERT_TRUE(command) << command.error();
  EXPECT_TRUE(command->is_object());
  EXPECT_EQ(error_of(engine_install(*std::make_unique<MemoryShell>(), engine, wiring)), "engine_running");
}

TEST_F(EngineProcess, TheSameModeIsLeftAlone) {
  struct Case {
    std::optional<bool> keep_awake, interactive;
  } cases[] = {{std::nullopt, std::nullopt}, {false, false}, {false, std::nullopt}, {std::nullopt, false}};
  ASSERT_EQ(start(), json(nullptr));
  pid_t first = pid();
  std::string files = slurp(home.engine / "config/ASF.json") + slurp(home.engine / "config/IPC.config");
  for (const auto& c : cases) {
    EXPECT_EQ(start(c.keep_awake, c.interactive), json(nullptr));
    EXPECT_EQ(pid(), first);
    EXPECT_EQ(slurp(home.engine / "config/ASF.json") + slurp(home.engine / "config/IPC.config"), files);
  }
}

TEST_F(EngineProcess, AnotherModeRestartsWithANewPortAndPassword) {
  struct Case {
    bool keep_awake, interactive;
    std::vector<std::string> args;
  } cases[] = {
      {false, true, {"--no-restart"}},
      {true, true, {"--no-restart", "--system-required"}},
      {true, false, {"--no-restart", "--system-required"}},
      {false, false, {"--no-restart"}},
  };
  ASSERT_EQ(start(), json(nullptr));
  for (const auto& c : cases) {
    pid_t before = pid();
    auto info_before = *engine_run_info(engine);
    ASSERT_EQ(start(c.keep_awake, c.interactive), json(nullptr)) << c.keep_awake << c.interactive;
    auto info_after = *engine_run_info(engine);
    EXPECT_NE(pid(), before);
    EXPECT_TRUE(gone(before));
    EXPECT_NE(info_after.password, info_before.password);
    EXPECT_NE(info_after.port, info_before.port);
    EXPECT_EQ(password(), info_after.password);
    // The engine's own form leaves out a setting at its default (Headless false).
    EXPECT_EQ(asf_json().value("Headless", false), !c.interactive);
    std::vector<std::string> args{program().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(nul_separated(slurp("/proc/" + std::to_string(pid()) + "/cmdline")), args);
    EXPECT_EQ(*engine_mode(engine), (EngineMode{.headless = !c.interactive, .keep_awake = c.keep_awake}));
  }
  EXPECT_EQ(live_children(program()).size(), 1u);
}

TEST_F(EngineProcess, RefusesAnEngineThatIsNotInstalled) {
  using Break = std::function<void(const fs::path&)>;
  struct Case {
    const char* name;
    Break spoil;
  } cases[] = {
      {"marker missing", [](const fs::path& dir) { fs::remove(dir / ".qelvane-engine"); }},
      {"program missing", [](const fs::path& dir) { fs::remove(dir / "ArchiSteamFarm"); }},
      {"program is a folder",
       [](const fs::path& dir) {
         fs::remove(dir / "ArchiSteamFarm");
         fs::create_directories(dir / "ArchiSteamFarm");
       }},
      {"no engine folder", [](const fs::path& dir) { fs::remove_all(dir); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(home.engine);
    install_fake();
    c.spoil(home.engine);
    EXPECT_EQ(error_of(start()), "engine_not_installed") << c.name;
    EXPECT_FALSE(fs::exists(home.engine / "config")) << c.name;
    EXPECT_FALSE(engine_mode(engine)) << c.name;
  }
}

TEST_F(EngineProcess, AnEngineThatEndsOrNeverAnswersIsReported) {
  struct Case {
    const char* name;
    json scenario;
    int attempts;
    std::string error;
  } cases[] = {
      {"exits at once", {{"startup", "exit_at_once"}}, 200, "engine_exited"},
      {"crashes while starting", {{"listen_delay_ms", 2000}, {"crash_after_ms", 100}}, 200, "engine_exited"},
      {"never opens its port", {{"startup", "never_listen"}}, 6, "engine_timeout"},
  };
  for (const auto& c : cases) {
    install_fake(c.scenario);
    wiring.timings.ready_attempts = c.attempts;
    auto r = start();
    EXPECT_EQ(error_of(r), c.error) << c.name;
    EXPECT_THAT(error_of(r), Not(HasSubstr(password()))) << c.name;
    EXPECT_FALSE(engine.lock().slot().has_value()) << c.name;
    EXPECT_TRUE(live_children(program()).empty()) << c.name;
  }
}

// An engine that refuses our password answers every request with JSON too, but nothing could ever
// be done with it: it is not ready, and the start ends as for an engine that never answers.
TEST_F(EngineProcess, OnlyASuccessfulAnswerCountsAsReady) {
  put_file(home.engine / "ArchiSteamFarm",
           "#!/bin/sh\nsed -i 's/\"IPCPassword\": \"[0-9a-f]*\"/\"IPCPassword\": \"not-ours\"/' config/ASF.json\n"
           "exec '" + std::string(FAKE_ENGINE) + "' \"$@\"\n");
  struct Case {
    const char* name;
    int attempts;  // the engine bans the address after 5 refusals: 401s first, then 403s
  } cases[] = {{"refused (401)", 3}, {"refused, then banned (403)", 9}};
  for (const auto& c : cases) {
    wiring.timings.ready_attempts = c.attempts;
    EXPECT_EQ(error_of(start()), "engine_timeout") << c.name;
    EXPECT_FALSE(engine.lock().slot().has_value()) << c.name;
    EXPECT_TRUE(live_children(program()).empty()) << c.name;
  }
}

TEST_F(EngineProcess, AProgramThatCannotRunFailsTheStart) {
  fs::permissions(program(), fs::perms(0644));
  auto r = start();
  EXPECT_EQ(error_of(r), "start_failed: Permission denied");
  EXPECT_THAT(error_of(r), Not(HasSubstr(password())));
  EXPECT_FALSE(engine.lock().slot().has_value());
}

TEST_F(EngineProcess, APoisonedLockAtTheStoreLeavesNoEngineBehind) {
  try {
    auto guard = engine.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(start()), "engine lock poisoned");
  EXPECT_TRUE(live_children(program()).empty());
}

// An engine that does not end after the exit request (it refused it, never answered it, or took it
// and did not end in time) gets SIGTERM, which the engine takes as its own clean exit: its bots
// sign off and its crash count goes. Only one that does not end then is killed.
TEST_F(EngineProcess, StopAsksThenWaitsThenEndsCleanlyWherePossible) {
  const json refused_with = {{"Message", "Failed!"}, {"Result", {{"StatusCode", 403}, {"Permanent", false}}}, {"Success", false}};
  auto refusal = [&](int status) {
    return json{{"forced", {{{"path", "/Api/ASF/Exit"}, {"status", status}, {"body", refused_with}}}}};
  };
  auto with = [](json scenario, const json& more) {
    scenario.update(more);
    return scenario;
  };
  const json deaf = {{"on_sigterm", "ignore"}};
  // The engine's shutdown lets requests in flight finish: the exit request that is never answered
  // would hold it for 30 s.
  const json unanswered = {{"never_answer", true}, {"delay_paths", {"/Api/ASF/Exit"}}, {"shutdown_timeout_ms", 300}};
  constexpr int kNoWait = 36'000;  // 30 minutes of checks: a stop that waited would time the test out
  struct Case {
    const char* name;
    json scenario;
    int stop_checks;
    StopOutcome outcome;
  } cases[] = {
      {"exits when asked", {{"on_exit_request", "exit"}}, kNoWait, StopOutcome::exited},
      {"exits without answering", {{"on_exit_request", "exit_silently"}}, kNoWait, StopOutcome::exited},
      {"takes the request, does not end in time", {{"on_exit_request", "ignore"}}, 10, StopOutcome::terminated},
      {"takes the request, ends neither in time nor on SIGTERM", with({{"on_exit_request", "ignore"}}, deaf), 10,
       StopOutcome::killed},
      {"refuses the request (403)", refusal(403), kNoWait, StopOutcome::terminated},
      {"refuses the request (401)", refusal(401), kNoWait, StopOutcome::terminated},
      {"refuses the request, ignores SIGTERM", with(refusal(403), deaf), kNoWait, StopOutcome::killed},
      {"never answers the request", unanswered, kNoWait, StopOutcome::terminated},
      {"never answers the request, ignores SIGTERM", with(unanswered, deaf), kNoWait, StopOutcome::killed},
  };
  const fs::path crash = home.engine / "config/ASF.crash";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_fake(with({{"exit_delay_ms", 100}}, c.scenario));
    wiring.timings.ipc_timeout = std::chrono::milliseconds(1000);
    wiring.timings.stop_checks = c.stop_checks;
    wiring.timings.stop_checks_unanswered = 4;
    // Long enough for the engine's clean exit; short where it is waited for in vain.
    wiring.timings.term_checks = c.outcome == StopOutcome::killed ? 10 : 200;
    ASSERT_EQ(start(), json(nullptr));
    pid_t child = pid();
    ASSERT_TRUE(fs::exists(crash)) << "the engine counts its start";
    EXPECT_EQ(stop_engine(engine, wiring.timings), c.outcome);
    EXPECT_TRUE(gone(child));
    EXPECT_FALSE(engine_mode(engine));
    EXPECT_EQ(error_of(asf_request(engine, wiring, "GET", "/Api/ASF", std::nullopt)), "engine_not_running");
    // A clean exit (code 0) forgets the start; a kill counts as a crash.
    bool clean = c.outcome != StopOutcome::killed;
    EXPECT_EQ(fs::exists(crash), !clean);
    EXPECT_EQ(slurp(home.engine / "log.txt").find("Exit() Exiting...") != std::string::npos, clean);
  }
  EXPECT_EQ(stop_engine(engine, wiring.timings), StopOutcome::nothing_stored);
}

TEST_F(EngineProcess, TheExitTimeStopUsesTheTimingsOfTheLastStart) {
  install_fake({{"on_exit_request", "ignore"}});
  wiring.timings.stop_interval = std::chrono::milliseconds(5);
  wiring.timings.stop_checks = 3;
  ASSERT_EQ(start(), json(nullptr));
  pid_t child = pid();
  stop_engine_on_exit(engine);
  EXPECT_TRUE(gone(child));
  EXPECT_FALSE(engine.lock().slot().has_value());
}

TEST_F(EngineProcess, AnEngineThatDiedOnItsOwnIsCleared) {
  ASSERT_EQ(start(std::nullopt, true), json(nullptr));
  pid_t child = pid();
  ::kill(child, SIGKILL);
  // Wait, without reaping, until the whole process has died and only its zombie is left.
  std::string proc = "/proc/" + std::to_string(child);
  for (int i = 0; i < 400; ++i) {
    std::string stat = slurp(proc + "/stat");
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    auto tasks = std::distance(fs::directory_iterator(proc + "/task"), fs::directory_iterator());
    if (zombie && tasks <= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(error_of(asf_request(engine, wiring, "GET", "/Api/ASF", std::nullopt)), "engine_not_running");
  EXPECT_FALSE(engine_mode(engine));
  auto info = engine_info(engine, wiring);
  EXPECT_EQ((*info)["running"], false);
  EXPECT_EQ((*info)["headless"], true);
  EXPECT_TRUE(gone(child)) << "reaped";
}

// The relays keep their connection to the engine. When the engine has closed it (here: killed and
// back on the same port with the same configuration, as an engine that dropped an idle
// connection), the next relay opens a new one and is answered.
TEST_F(EngineProcess, ARelayAfterTheEngineClosedTheKeptConnectionIsAnswered) {
  ASSERT_EQ(start(), json(nullptr));
  const std::uint16_t port = engine_run_info(engine)->port;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(asf_request(engine, wiring, "GET", "/Api/Bot/ASF", std::nullopt));
  EXPECT_EQ(connections_to(port), std::vector<int>{kEstablished});

  {
    auto guard = engine.lock();
    auto& running = *guard.slot();
    running.child.kill();
    running.child.wait();
    auto again = spawn_process(
        {.program = program(), .args = {"--no-restart"}, .working_dir = home.engine, .end_with_parent = true});
    ASSERT_TRUE(again) << again.error();
    running.child = std::move(*again);
  }
  auto listening = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  for (int i = 0; i < 500 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The connection kept from before, closed by the engine that went away.
  EXPECT_EQ(connections_to(port), std::vector<int>{kCloseWait});

  auto answer = asf_request(engine, wiring, "GET", "/Api/Bot/ASF", std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["Success"], true);
  EXPECT_EQ(connections_to(port), std::vector<int>{kEstablished});
}

TEST_F(EngineProcess, ConcurrentStartsRunOneAfterTheOther) {
  for (int round = 0; round < 3; ++round) {
    EngineResult a, b;
    std::thread first([&] { a = start(false, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 40));
    std::thread second([&] { b = start(true, true); });
    first.join();
    second.join();
    EXPECT_EQ(a, json(nullptr)) << error_of(a);
    EXPECT_EQ(b, json(nullptr)) << error_of(b);
    auto live = live_children(program());
    ASSERT_EQ(live.size(), 1u) << "round " << round;
    EXPECT_EQ(live[0], pid());
    // The engine that runs read the configuration of its own start.
    EXPECT_EQ(password(), engine_run_info(engine)->password);
    EXPECT_TRUE(asf_request(engine, wiring, "GET", "/Api/ASF", std::nullopt)->value("Success", false));
    stop_engine(engine, wiring.timings);
  }
}

// The engine stays up with no bot running (the program never sets "ShutdownIfPossible"): the
// dashboard's Stop on the only account leaves it answering.
TEST_F(EngineProcess, StoppingTheOnlyBotKeepsTheEngine) {
  install_fake({{"idle_exit_ms", 200}, {"login_delay_ms", 20}, {"tick_ms", 5}});
  ASSERT_EQ(start(), json(nullptr));
  auto relay = [&](const char* method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto answer = asf_request(engine, wiring, method, path, body);
    EXPECT_TRUE(answer) << path << ": " << answer.error();
    return answer ? *answer : json(nullptr);
  };
  json config = {{"BotConfig", {{"Enabled", true}, {"SteamLogin", "user"}}}};
  ASSERT_EQ(relay("POST", "/Api/Bot/main", config)["Success"], true);
  auto keeps_running = [&](bool want) {
    for (int i = 0; i < 400; ++i) {
      json bots = relay("GET", "/Api/Bot/main")["Result"];
      if (bots.contains("main") && bots["main"]["KeepRunning"] == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(keeps_running(true));
  pid_t child = pid();

  EXPECT_EQ(relay("POST", "/Api/Bot/main/Stop")["Success"], true);
  // Well past the delay after which an engine told to shut down when it can would end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(gone(child));
  EXPECT_EQ(relay("GET", "/Api/ASF")["Success"], true);
  EXPECT_EQ(relay("POST", "/Api/Bot/main/Start")["Success"], true);
  EXPECT_TRUE(keeps_running(true));
}

// A user who runs an engine of their own may have its variables set; inherited, they would move
// our engine to another folder or change its flags, and it would never answer. The engine's web
// host reads every ASPNETCORE_ variable (the prefix in any case) into its configuration: one may add
// a listener on the network or move the server's address. What makes .NET run at all stays.
TEST_F(EngineProcess, TheUsersEngineVariablesDoNotReachOurs) {
  fs::path elsewhere = home.root / "users-own-engine";
  fs::create_directories(elsewhere / "config");
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"ASF_PATH", elsewhere.string()},
      {"ASF_ARGS", "--path=" + elsewhere.string() + " --no-config-migrate"},
      {"ASF_CRYPTKEY", "users-key"},
      {"ASF_CRYPTKEY_FILE", (elsewhere / "key").string()},
      {"ASF_NETWORK_GROUP", "users-group"},
      {"ASPNETCORE_URLS", "http://0.0.0.0:1242"},
      {"ASPNETCORE_PREFERHOSTINGURLS", "true"},
      {"ASPNETCORE_Kestrel__Endpoints__Lan__Url", "http://0.0.0.0:1243"},
      {"aspnetcore_contentroot", elsewhere.string()},
      {"AspNetCore_Environment", "Development"},
  };
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"DOTNET_ROOT", "/opt/dotnet"},
      {"DOTNET_SYSTEM_GLOBALIZATION_INVARIANT", "1"},
      {"DOTNET_gcServer", "0"},
      {"DOTNET_BUNDLE_EXTRACT_BASE_DIR", (home.root / "bundle").string()},
      {"ASPNETCORE", "not a prefix of ours"},
  };
  for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
  auto result = start();
  for (const auto& [name, value] : variables) ::unsetenv(name.c_str());
  for (const auto& [name, value] : kept) ::unsetenv(name.c_str());

  ASSERT_EQ(result, json(nullptr)) << error_of(result);
  std::string proc = "/proc/" + std::to_string(pid());
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), home.engine);
  auto environment = nul_separated(slurp(proc + "/environ"));
  for (const auto& entry : environment) {
    for (const auto& [name, value] : variables) EXPECT_FALSE(entry.starts_with(name + "=")) << entry;
  }
  for (const auto& [name, value] : kept) {
    EXPECT_THAT(environment, ::testing::Contains(name + "=" + value));
  }
  EXPECT_FALSE(fs::exists(elsewhere / "log.txt"));
  EXPECT_TRUE(asf_request(engine, wiring, "GET", "/Api/ASF", std::nullopt)->value("Success", false));
}

// Whether a user other than us (nobody) can open the file for reading: -1 when this process may
// not take another user's identity (not root).
int other_user_can_read(const fs::path& path) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  return code == 2 ? -1 : code == 0;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

// The engine rewrites ASF.json at its start through a new file with the default mode, so the file's
// own mode cannot keep the password: the folders must, also in a home that others may enter.
TEST_F(EngineProcess, ThePasswordStaysPrivateAfterTheEngineRewritesItsSettings) {
  ::umask(022);
  fs::permissions(home.root, fs::perms(0755));
  // Folders an earlier version made with the usual mode are tightened.
  fs::permissions(home.data, fs::perms(0755));
  fs::create_directories(home.engine / "config");
  fs::permissions(home.engine / "config", fs::perms(0755));
  put_file(home.root / "readable", "anyone");

  ASSERT_EQ(start(), json(nullptr));
  fs::path settings = home.engine / "config/ASF.json";
  json rewritten = asf_json();
  EXPECT_FALSE(rewritten.contains("IPC")) << "the engine has not rewritten its settings: " << rewritten;
  EXPECT_EQ(rewritten["IPCPassword"], engine_run_info(engine)->password);
  EXPECT_EQ(mode_of(settings), 0644u) << "the rewrite keeps no mode of ours";
  EXPECT_EQ(mode_of(home.data), 0700u);
  EXPECT_EQ(mode_of(home.engine / "config"), 0700u);

  int control = other_user_can_read(home.root / "readable");
  if (control < 0) GTEST_SKIP() << "not root: the check as another user cannot run";
  EXPECT_EQ(control, 1) << "another user can read a file of the 0755 home";
  EXPECT_EQ(other_user_can_read(settings), 0) << "another user can read the IPC password";
}

// The files exactly as the program writes them, before the engine makes them its own; the folder
// is created owner-only.
TEST_F(EngineProcess, TheConfigurationFilesAsWritten) {
  fs::remove_all(home.engine / "config");
  std::string pw(64, 'a');
  ASSERT_TRUE(write_engine_config(home.engine, 4321, pw, false));
  EXPECT_EQ(slurp(home.engine / "config/ASF.json"),
            "{\n  \"AutoRestart\": false,\n  \"FilterBadBots\": false,\n  \"Headless\": false,\n  \"IPC\": true,\n"
            "  \"IPCPassword\": \"" + pw + "\",\n  \"SteamOwnerID\": 0,\n  \"UpdateChannel\": 0,\n"
            "  \"UpdatePeriod\": 0\n}");
  EXPECT_EQ(slurp(home.engine / "config/IPC.config"),
            "{\n  \"Kestrel\": {\n    \"Endpoints\": {\n      \"HTTP\": {\n        \"Url\": "
            "\"http://127.0.0.1:4321\"\n      }\n    }\n  }\n}");
  EXPECT_EQ(mode_of(home.engine / "config"), 0700u);
  EXPECT_EQ(mode_of(home.engine / "config/ASF.json"), 0600u);
}

// A FIFO in the configuration file's place: opened for writing it would wait for a reader for good
// and hold the start; it is replaced by the file instead.
TEST_F(EngineProcess, AFifoInTheConfigurationFilesPlaceIsReplaced) {
  fs::path file = home.engine / "config/ASF.json";
  fs::create_directories(file.parent_path());
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto written = std::async(std::launch::async, [&] { return write_engine_config(home.engine, 4321, "pw", true); });
  if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Give the stuck writer its reader, so the test can end and report it.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
    written.wait();
    if (fd >= 0) ::close(fd);
    FAIL() << "the write waited for a reader";
  }
  EXPECT_TRUE(written.get());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_NE(slurp(file).find("\"IPCPassword\": \"pw\""), std::string::npos) << slurp(file);
  EXPECT_EQ(mode_of(file), 0600u);
}

// A pool thread that started the engine may retire; the engine must not go with it.
TEST_F(EngineProcess, TheEngineOutlivesTheThreadThatStartedIt) {
  EngineResult started;
  std::thread([&] { started = start(); }).join();
  ASSERT_EQ(started, json(nullptr)) << error_of(started);
  pid_t child = pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(gone(child));
  EXPECT_TRUE(asf_request(engine, wiring, "GET", "/Api/ASF", std::nullopt));
}

// The exit may come at any moment of a start: before it, while the child is being spawned and
// stored, or in the readiness loop. No engine may survive it, and no start may follow it.
TEST_F(EngineProcess, AnExitDuringAStartLeavesNoEngine) {
  struct Case {
    const char* name;
    json scenario;
    int exit_after_ms;
  } cases[] = {
      {"exit before the start", json::object(), -1},
      {"engine that never answers", {{"startup", "never_listen"}}, 0},
      {"engine that never answers, exit in its readiness loop", {{"startup", "never_listen"}}, 300},
      {"engine that answers late", {{"listen_delay_ms", 3000}}, 150},
      {"engine that answers at once", json::object(), 20},
  };
  wiring.timings.ready_attempts = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_fake(c.scenario);
    Engine exiting;
    EngineResult result;
    if (c.exit_after_ms < 0) {
      stop_engine_on_exit(exiting);
      result = engine_start(exiting, wiring, std::nullopt, std::nullopt);
    } else {
      std::thread starting([&] { result = engine_start(exiting, wiring, std::nullopt, std::nullopt); });
      std::this_thread::sleep_for(std::chrono::milliseconds(c.exit_after_ms));
      stop_engine_on_exit(exiting);
      // Nothing of ours may run once the exit-time stop has returned, whatever the start does.
      EXPECT_TRUE(live_children(program()).empty());
      starting.join();
    }
    EXPECT_TRUE(live_children(program()).empty());
    EXPECT_FALSE(exiting.lock().slot().has_value());
    if (!result) {
      EXPECT_THAT(result.error(), ::testing::AnyOf("app_exiting", "engine_exited"));
    }
    EXPECT_EQ(error_of(engine_start(exiting, wiring, std::nullopt, std::nullopt)), "app_exiting");
    EXPECT_TRUE(live_children(program()).empty());
  }
}

// The page's Stop may still be waiting for the engine to end when the program exits: the exit
// waits for it too, so the engine never outlives the program.
TEST_F(EngineProcess, TheExitWaitsForAStopInProgressElsewhere) {
  install_fake({{"on_exit_request", "ignore"}});
  wiring.timings.stop_checks = 20;
  ASSERT_EQ(start(), json(nullptr));
  pid_t child = pid();
  std::thread page_stop([&] { stop_engine(engine, wiring.timings); });
  while (engine.lock().slot().has_value()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop_engine_on_exit(engine);
  EXPECT_TRUE(gone(child)) << "the exit returned while the engine still ran";
  page_stop.join();
}

// The engine counts its starts in config/ASF.crash and deletes the file only on a clean exit; five
// starts within five minutes without one and it refuses to start, for good. A start of ours never
// meets that count, however the engines before it ended.
TEST_F(EngineProcess, TheEnginesCrashCountNeverStopsAStart) {
  const std::time_t now = std::time(nullptr);
  char recent[32];
  std::strftime(recent, sizeof recent, "%FT%TZ", std::gmtime(&now));
  const std::string five_recent_starts = json{{"BackingLastStartup", recent}, {"BackingStartupCount", 5}}.dump();
  const fs::path crash = home.engine / "config/ASF.crash";

  // Run directly with five recent starts counted, the engine refuses: a fatal line, no interface.
  ASSERT_TRUE(write_engine_config(home.engine, 1, std::string(64, 'a'), true));
  put_file(crash, five_recent_starts);
  auto direct = spawn_process(
      {.program = program(), .args = {"--no-restart"}, .working_dir = home.engine, .end_with_parent = true});
  ASSERT_TRUE(direct) << direct.error();
  for (int i = 0; i < 500 && slurp(home.engine / "log.txt").find("|FATAL|") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(slurp(home.engine / "log.txt"), HasSubstr("|FATAL|ASF|"));
  EXPECT_THAT(slurp(home.engine / "log.txt"), Not(HasSubstr("IPC server ready")));
  direct->kill();
  direct->wait();

  // Started by the program, the same engine with the same count is ready.
  put_file(crash, five_recent_starts);
  ASSERT_EQ(error_of(start()), "<ok null>");
  stop_engine(engine, wiring.timings);

  // Ended the unclean way again and again (a killed program, a start that timed out): every start
  // is still ready.
  for (int round = 1; round <= 7; ++round) {
    ASSERT_EQ(error_of(start()), "<ok null>") << "start " << round;
    ::kill(pid(), SIGKILL);
    while (engine_run_info(engine)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // A count that cannot be removed is the start's error; no engine is started.
  fs::remove(crash);
  fs::create_directories(crash / "inside");
  EXPECT_EQ(error_of(start()), "Is a directory");
  EXPECT_TRUE(live_children(program()).empty());
}

// After an answered exit request the engine lets requests in flight finish and signs its bots off
// before it exits: an engine that takes longer than the eight seconds of old ends by itself.
TEST_F(EngineProcess, TheStopWaitsForAnEngineThatSignsItsBotsOff) {
  install_fake({{"exit_delay_ms", 9000}});
  const EngineTimings defaults;
  wiring.timings.stop_interval = defaults.stop_interval;
  wiring.timings.stop_checks = defaults.stop_checks;
  ASSERT_EQ(start(), json(nullptr));
  pid_t child = pid();
  EXPECT_EQ(stop_engine(engine, wiring.timings), StopOutcome::exited);
  EXPECT_TRUE(gone(child));
}

namespace {

// Wrong passwords from another local program until the engine bans this machine's address.
void ban(const RunInfo& info) {
  for (int i = 0; i < 6; ++i) {
    (void)asf_call("GET", "/Api/ASF", std::nullopt, info.port, "not-the-password", std::chrono::milliseconds(3000));
  }
  CallReport report;
  (void)asf_call("GET", "/Api/ASF", std::nullopt, info.port, info.password, std::chrono::milliseconds(3000), nullptr,
                 &report);
  ASSERT_EQ(report.status, 403) << "the engine has not banned us";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Stops the engine of a run of its own when the case ends, whatever its outcome.
struct StoppedAtTheEnd {
  Engine& run;
  EngineTimings timings;
  ~StoppedAtTheEnd() { stop_engine(run, timings); }
};

// The fake engine's own report: what it has and every /Api request it received.
json fake_state(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  auto answer = client.Get("/Fake/State");
  return answer && answer->status == 200 ? json::parse(answer->body) : json(nullptr);
}

struct Received {
  int times = 0;
  int let_in = 0;  // with the right password and no ban
};

Received received(const json& state, const std::string& target) {
  Received out;
  if (!state.is_object()) return out;
  for (const auto& r : state["requests"]) {
    if (r["target"] != target) continue;
    ++out.times;
    if (r["authorized"] == true) ++out.let_in;
  }
  return out;
}

}  // namespace

// Five wrong passwords from any local page ban this machine, and every request of ours would get
// 403 for up to an hour: the relay restarts the engine (a new process has no ban) in its mode, once
// per run, and repeats the request. A second ban answers "engine_banned".
TEST_F(EngineProcess, ABannedEngineIsRestartedOncePerRun) {
  ASSERT_EQ(start(true, true), json(nullptr));
  pid_t first = pid();
  std::string first_password = engine_run_info(engine)->password;
  ban(*engine_run_info(engine));

  ::testing::internal::CaptureStderr();
  auto answer = asf_request(engine, wiring, "GET", "/Api/ASF", std::nullopt);
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["Success"], true);
  EXPECT_NE(pid(), first);
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(*engine_mode(engine), (EngineMode{.headless = false, .keep_awake = true}));
  auto said_lines = lines_of(said);
  ASSERT_EQ(said_lines.size(), 1u) << said;
  EXPECT_THAT(said_lines[0], HasSubstr("restart"));
  for (const auto& secret : {first_password, engine_run_info(engine)->password}) {
    EXPECT_THAT(said, Not(HasSubstr(secret)));
  }

  pid_t second = pid();
  ban(*engine_run_info(engine));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(error_of(asf_request(engine, wiring, "GET", "/Api/Bot/ASF", std::nullopt)), "engine_banned");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pid(), second) << "restarted a second time";
  EXPECT_EQ(live_children(program()).size(), 1u);
}

// Relays that meet the ban restart the engine once between them, and every one is carried out:
// those refused (403) and those the restart cut off are sent once to the new engine, those that
// come while it restarts wait for it, and those the old engine answered are not sent again.
TEST_F(EngineProcess, RelaysAcrossTheBanRestartAreEachCarriedOutOnce) {
  using std::chrono::milliseconds;
  // The old engine's bot queries answer after 1.5 s: 45 of them are in flight when the ban comes.
  // The first refusal restarts the engine; the other relays come while it restarts.
  const json slow_bots = {{"response_delay_ms", 1500}, {"delay_paths", {"/Api/Bot/"}}};
  const json deaf = {{"never_answer", true}, {"delay_paths", {"/Api/Bot/"}}, {"on_sigterm", "ignore"}};
  struct Case {
    const char* name;
    json scenario;
    int relays;
    int in_flight;        // relays started before the ban, to the slow bot queries
    milliseconds spacing;  // between the starts of two relays
    int term_checks;
    bool cut_off;  // the old engine is killed before it answers the relays in flight
  } cases[] = {
      {"meeting the ban together", json::object(), 8, 0, milliseconds(0), 50, false},
      // The old engine ends cleanly: it answers the relays in flight first, and the restart gives
      // it the time that takes on a loaded machine.
      {"50 in flight across the restart", slow_bots, 50, 45, milliseconds(10), 200, false},
      // It never answers them and has to be killed: the relays in flight are cut off.
      {"50 in flight, cut off by the restart", deaf, 50, 45, milliseconds(10), 2, true},
  };
  // The restart waits for the new engine as the program does: half a second before each try.
  wiring.timings.ready_interval = EngineTimings{}.ready_interval;
  // The relays the old engine holds until it is killed wait as long as a loaded machine needs.
  wiring.timings.ipc_timeout = std::chrono::milliseconds(30'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_fake(c.scenario);
    wiring.timings.term_checks = c.term_checks;
    Engine run;  // one ban restart per run: each case is a run of its own
    StoppedAtTheEnd stopped{run, wiring.timings};
    ASSERT_EQ(engine_start(run, wiring, std::nullopt, std::nullopt), json(nullptr));
    put_file(home.engine / "fake_engine.json", "{}");  // the new engine answers at once
    pid_t first = run.lock().slot()->child.pid();
    const RunInfo banned = *engine_run_info(run);

    ::testing::internal::CaptureStderr();
    std::vector<EngineResult> results(static_cast<std::size_t>(c.relays));
    std::vector<std::thread> relays;
    for (int i = 0; i < c.relays; ++i) {
      if (i == c.in_flight) {
        // Every relay in flight has reached the old engine before the ban.
        for (int wait = 0; wait < 1000; ++wait) {
          json old = fake_state(banned.port);
          int reached = 0;
          if (old.is_object()) {
            for (const auto& r : old["requests"]) reached += r["path"] == "/Api/Bot/ASF" ? 1 : 0;
          }
          if (reached == c.in_flight) break;
          std::this_thread::sleep_for(milliseconds(10));
        }
        ban(banned);
      }
      std::string path = (i < c.in_flight ? "/Api/Bot/ASF?n=" : "/Api/ASF?n=") + std::to_string(i);
      relays.emplace_back([&, i, path] { results[i] = asf_request(run, wiring, "GET", path, std::nullopt); });
      std::this_thread::sleep_for(i < c.in_flight ? c.spacing : milliseconds(100));
    }
    for (auto& t : relays) t.join();
    std::string said = ::testing::internal::GetCapturedStderr();

    int carried_out = 0;
    for (int i = 0; i < c.relays; ++i) {
      if (results[i] && (*results[i])["Success"] == true) ++carried_out;
      else ADD_FAILURE() << "relay " << i << ": " << error_of(results[i]);
    }
    std::printf("%s: %d of %d relays carried out\n", c.name, carried_out, c.relays);
    EXPECT_EQ(lines_of(said).size(), 1u) << said;
    auto now = engine_run_info(run);
    ASSERT_TRUE(now) << now.error();
    EXPECT_NE(*now, banned);
    EXPECT_TRUE(gone(first));
    EXPECT_EQ(live_children(program()).size(), 1u);
    // The new engine got each relay once at most, and those in flight only when they were cut off.
    httplib::Client state("127.0.0.1", now->port);
    auto answer = state.Get("/Fake/State");
    ASSERT_TRUE(answer);
    json state_now = json::parse(answer->body);
    std::map<std::string, int> seen;
    int in_flight_again = 0;
    for (const auto& r : state_now["requests"]) {
      std::string target = r["target"];
      ++seen[target];
      if (target.starts_with("/Api/Bot/ASF?n=")) ++in_flight_again;
    }
    for (const auto& [target, times] : seen) {
      if (target.find("?n=") != std::string::npos) EXPECT_EQ(times, 1) << target;
    }
    EXPECT_EQ(in_flight_again, c.cut_off ? c.in_flight : 0);
  }
}

// The engine acts while a request runs: a claim the ban restart cut off may have been made, and
// sent again it could be made twice. Of the relays the old engine received and never answered only
// the GETs go to the new engine, the others answer "engine_restarted"; relays it refused and those
// that come while it restarts go to the new engine once, whatever their method.
TEST_F(EngineProcess, RelaysTheBanRestartMeetsAreNeverCarriedOutTwice) {
  enum class When { cut_off, refused, during_the_restart };
  // Slow bot queries and commands, carried out on arrival.
  const json slow = {{"delay_paths", {"/Api/Command", "/Api/Bot/"}}, {"act_before_delay", true}};
  auto with = [](json scenario, const json& more) {
    scenario.update(more);
    return scenario;
  };
  struct Case {
    const char* name;
    When when;
    json old_engine;  // the new engine answers at once
    int term_checks;  // how long the restart lets the old engine end before it kills it
  } cases[] = {
      // Never answered, and killed: the relays are still running when the kill comes.
      {"cut off", When::cut_off, with(slow, {{"never_answer", true}, {"on_sigterm", "ignore"}}), 2},
      // Refused after a while; the old engine ends by itself once every refusal has gone out.
      {"refused", When::refused, with(slow, {{"response_delay_ms", 2000}}), 200},
      // Killed after a while, which leaves time for the relays to come.
      {"during the restart", When::during_the_restart, with(slow, {{"on_sigterm", "ignore"}}), 50},
  };
  struct Relay {
    std::string method;
    std::string path;
    std::optional<json> body;
  };
  wiring.timings.ipc_timeout = std::chrono::milliseconds(30'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_fake(c.old_engine);
    wiring.timings.term_checks = c.term_checks;
    put_file(home.engine / "config/main.json", json{{"Enabled", false}, {"SteamLogin", "user"}}.dump());
    Engine run;  // one ban restart per run: each case is a run of its own
    StoppedAtTheEnd stopped{run, wiring.timings};
    ASSERT_EQ(engine_start(run, wiring, std::nullopt, std::nullopt), json(nullptr));
    put_file(home.engine / "fake_engine.json", "{}");
    pid_t first = run.lock().slot()->child.pid();
    const RunInfo banned = *engine_run_info(run);

    const std::string tag = "?case=" + std::to_string(&c - cases);
    const std::vector<Relay> relays = {
        {"GET", "/Api/Bot/ASF" + tag, std::nullopt},
        {"POST", "/Api/Command" + tag, json{{"Command", "fqadd main 620"}}},
        {"DELETE", "/Api/Bot/ghost" + tag, std::nullopt},
    };
    std::vector<std::future<EngineResult>> answers;
    auto send_relays = [&] {
      for (const auto& r : relays) {
        answers.push_back(std::async(std::launch::async, [&run, this, r] {
          return asf_request(run, wiring, r.method, r.path, r.body);
        }));
      }
    };
    // The old engine's report once it has every relay (and, when `queued`, once the command has
    // been carried out: the request is logged as it arrives).
    auto old_engine_has_them = [&](bool queued) {
      json state;
      for (int i = 0; i < 1000; ++i) {
        state = fake_state(banned.port);
        if (std::ranges::all_of(relays, [&](const Relay& r) { return received(state, r.path).times > 0; }) &&
            (!queued || state["bots"]["main"]["Fake"]["Queue"] == json::array({620}))) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return state;
    };
    auto trigger = [&] {
      return std::async(std::launch::async, [&] { return asf_request(run, wiring, "GET", "/Api/ASF", std::nullopt); });
    };

    ::testing::internal::CaptureStderr();
    std::future<EngineResult> restarting;
    if (c.when == When::cut_off) {
      send_relays();
      json old = old_engine_has_them(true);
      for (const auto& r : relays) EXPECT_EQ(received(old, r.path).let_in, 1) << r.method;
      // The command was carried out before any answer.
      EXPECT_EQ(old["bots"]["main"]["Fake"]["Queue"], json::array({620}));
      for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      ban(banned);
      restarting = trigger();
    } else if (c.when == When::refused) {
      ban(banned);
      send_relays();
      json old = old_engine_has_them(false);
      for (const auto& r : relays) {
        EXPECT_EQ(received(old, r.path).times, 1) << r.method;
        EXPECT_EQ(received(old, r.path).let_in, 0) << r.method;
      }
    } else {
      ban(banned);
      restarting = trigger();
      for (int i = 0; i < 1000 && run.ban_restart() != Engine::BanRestart::running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(run.ban_restart(), Engine::BanRestart::running);
      send_relays();
    }
    std::vector<EngineResult> results;
    for (auto& a : answers) results.push_back(a.get());
    if (restarting.valid()) {
      EXPECT_TRUE(restarting.get()) << "the request that met the ban";
    }
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(said).size(), 1u) << said;

    auto now = engine_run_info(run);
    ASSERT_TRUE(now) << now.error();
    EXPECT_NE(*now, banned);
    EXPECT_TRUE(gone(first));
    json fresh = fake_state(now->port);
    for (std::size_t i = 0; i < relays.size(); ++i) {
      const auto& r = relays[i];
      SCOPED_TRACE(r.method);
      bool sent_again = c.when != When::cut_off || r.method == "GET";
      EXPECT_EQ(received(fresh, r.path).times, sent_again ? 1 : 0);
      if (!sent_again) {
        EXPECT_EQ(error_of(results[i]), kEngineRestarted);
      } else {
        ASSERT_TRUE(results[i]) << results[i].error();
        EXPECT_EQ((*results[i])["Success"], r.method != "DELETE") << *results[i];  // no bot "ghost"
      }
    }
    EXPECT_EQ(fresh["bots"]["main"]["Fake"]["Queue"],
              c.when == When::cut_off ? json::array() : json::array({620}));
  }
}

namespace {

json bot_config(const std::string& login) { return {{"Enabled", true}, {"SteamLogin", login}}; }

}  // namespace

// A removed account's bot must never sign in again. With the engine down its removal cannot go
// through the engine: the settings store deletes the bot's files, and the next start shows no such
// bot.
TEST_F(EngineProcess, AnAccountRemovedWithTheEngineDownNeverSignsInAgain) {
  put_file(home.root / ".config/com.brinvale.qelvane/settings.json",
           json{{"accounts", {{{"bot", "main"}, {"login", "one"}}, {{"bot", "acc2"}, {"login", "two"}}}}}.dump());
  fs::path config = home.engine / "config";
  put_file(config / "main.json", bot_config("one").dump());
  put_file(config / "main.db", "{\"token\": \"one\"}");
  put_file(config / "acc2.json", bot_config("two").dump());
  put_file(config / "acc2.db", "{\"token\": \"two\"}");
  put_file(config / "acc2.keys.used", "x");

  auto merged = settings_set({{"accounts", {{{"bot", "main"}, {"login", "one"}}}}});
  ASSERT_TRUE(merged) << merged.error();
  for (const char* f : {"acc2.json", "acc2.db", "acc2.keys.used"}) EXPECT_FALSE(fs::exists(config / f)) << f;
  for (const char* f : {"main.json", "main.db"}) EXPECT_TRUE(fs::exists(config / f)) << f;

  wiring.our_bots = settings_bots;
  ASSERT_EQ(start(), json(nullptr));
  auto bots = asf_request(engine, wiring, "GET", "/Api/Bot/ASF", std::nullopt);
  ASSERT_TRUE(bots) << bots.error();
  EXPECT_FALSE((*bots)["Result"].contains("acc2")) << *bots;
  EXPECT_TRUE((*bots)["Result"].contains("main")) << *bots;
}

// A bot file no account owns (the engine was down at a removal, a sign-in left half-way, a QR road
// that left a disabled bot) is gone after the next start; the engine's own files and our accounts'
// files stay. Without a sure list of accounts nothing is deleted.
TEST_F(EngineProcess, LeftoverBotsAreGoneAfterTheNextStart) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // nothing: no settings file yet
    std::set<std::string> kept;
    bool wired = true;
  } cases[] = {
      {"accounts", R"({"accounts": [{"bot": "main"}, {"bot": "acc3"}]})", {"main"}},
      {"an older flat file", R"({"login": "one", "wizardDone": true})", {"main"}},
      {"no settings file yet", std::nullopt, {}},
      {"no accounts", R"({"accounts": []})", {}},
      {"an unreadable file", "{not json", {"main", "ghost", "acc2"}},
      {"accounts that are no list", R"({"accounts": {"bot": "main"}})", {"main", "ghost", "acc2"}},
      {"an account without a bot", R"({"accounts": [{"bot": "main"}, {"login": "x"}]})", {"main", "ghost", "acc2"}},
      {"no wiring", R"({"accounts": []})", {"main", "ghost", "acc2"}, false},
  };
  const std::vector<std::string> own = {"ASF.json", "IPC.config", "ASF.db"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path config = home.engine / "config";
    fs::remove_all(config);
    fs::remove_all(home.root / ".config");
    if (c.settings) put_file(home.root / ".config/com.brinvale.qelvane/settings.json", *c.settings);
    for (const char* bot : {"main", "ghost", "acc2"}) {
      put_file(config / (std::string(bot) + ".json"), bot_config(bot).dump());
      put_file(config / (std::string(bot) + ".db"), "{}");
    }
    put_file(config / "ASF.db", "{}");
    wiring.our_bots = c.wired ? std::function<std::optional<BotNames>()>(settings_bots) : nullptr;

    ASSERT_EQ(start(), json(nullptr)) << error_of(start());
    for (const char* bot : {"main", "ghost", "acc2"}) {
      bool kept = c.kept.contains(bot);
      for (const char* ext : {".json", ".db"}) EXPECT_EQ(fs::exists(config / (bot + std::string(ext))), kept) << bot << ext;
      auto known = asf_request(engine, wiring, "GET", "/Api/Bot/" + std::string(bot), std::nullopt);
      ASSERT_TRUE(known) << known.error();
      EXPECT_EQ((*known)["Result"].contains(bot), kept) << bot;
    }
    for (const auto& f : own) EXPECT_TRUE(fs::exists(config / f)) << f;
    stop_engine(engine, wiring.timings);
  }

  // A start that replaces a running engine (another mode) keeps the config folder: the engine has
  // registered its bots already, and a sign-in may have saved a bot that is no account yet.
  put_file(home.root / ".config/com.brinvale.qelvane/settings.json", R"({"accounts": [{"bot": "main"}]})");
  wiring.our_bots = settings_bots;
  ASSERT_EQ(start(), json(nullptr));
  EXPECT_FALSE(fs::exists(home.engine / "config/ghost.json"));
  ASSERT_TRUE(asf_request(engine, wiring, "POST", "/Api/Bot/acc2", json{{"BotConfig", bot_config("two")}}));
  ASSERT_TRUE(fs::exists(home.engine / "config/acc2.json"));
  ASSERT_EQ(start(std::nullopt, true), json(nullptr));
  EXPECT_TRUE(fs::exists(home.engine / "config/acc2.json"));
}

namespace {

class WatchedWindow final : public Window {
 public:
  bool show() override { return shown = true; }
  bool hide() override {
    shown = false;
    return true;
  }
  bool unminimize() override { return true; }
  bool set_focus() override { return true; }
  std::atomic<bool> shown{true};
};

class WatchedShell final : public MemoryShell {
 public:
  Window* window(std::string_view label) override { return label == kMainWindow ? &main : nullptr; }
  WatchedWindow main;
};

}  // namespace

// The exit-time stop blocks the event loop while the engine signs its bots off: the window is off
// the screen by then, or it would sit there frozen.
TEST_F(EngineProcess, TheWindowIsHiddenBeforeTheExitTimeStopBlocks) {
  install_fake({{"on_exit_request", "ignore"}});
  WatchedShell shell;
  Runtime runtime;
  App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
  app.engine_wiring.timings = wiring.timings;
  ASSERT_EQ(engine_start(app.engine, app.engine_wiring, std::nullopt, std::nullopt), json(nullptr));
  pid_t child = app.engine.lock().slot()->child.pid();

  std::atomic<int> shown_while_blocked{-1};
  std::thread watcher([&] {
    // Taken out of the slot: the stop now waits for the engine to end.
    while (app.engine.lock().slot().has_value()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shown_while_blocked = shell.main.shown ? 1 : 0;
  });
  on_run_event(app, RunEvent::exit);
  watcher.join();
  EXPECT_EQ(shown_while_blocked, 0);
  EXPECT_TRUE(gone(child));
}
