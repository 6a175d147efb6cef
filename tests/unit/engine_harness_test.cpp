// The engine commands end to end: the real command layer in qelvane-harness, the fake engine's
// release archive served by the fake web, the fake engine itself as the child.
#include "engine_support.hpp"

#include "fakes/test/child_process.hpp"
#include "support/processes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstring>
#include <regex>

using namespace engine_test;
using qelvane::testing::ended;
using qelvane::testing::processes_of;
using qelvane::json;
using ::testing::StartsWith;

namespace {

int listening_port(fakes_test::Child& child) {
  auto line = child.read_line(std::chrono::seconds(20));
  if (!line || !line->starts_with("listening on ")) throw std::runtime_error("no listening line");
  return std::stoi(line->substr(13));
}

class Harness {
 public:
  Harness(const fs::path& home, const std::vector<std::string>& extra,
          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> args{"--port", "0", "--home", home.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<fakes_test::Child>(QELVANE_HARNESS, args, home.string(), env, true);
    port_ = listening_port(*process_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
  }

  // {"ok": value} or {"error": text}
  json invoke(const std::string& cmd, const json& args = json::object()) {
    auto res = client_->Post("/invoke", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    if (!res) throw std::runtime_error("harness did not answer " + cmd);
    return json::parse(res->body);
  }

  // The events delivered so far, read from the event stream until `enough` says so.
  std::vector<std::pair<std::string, json>> events(const std::function<bool(const json&)>& enough) {
    std::vector<std::pair<std::string, json>> out;
    std::string buffer;
    httplib::Client stream("127.0.0.1", port_);
    stream.set_read_timeout(20, 0);
    stream.Get("/events?from=0", [&](const char* data, size_t length) {
      buffer.append(data, length);
      size_t end;
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (!frame.starts_with("event: ")) continue;
        auto nl = frame.find('\n');
        std::string name = frame.substr(7, nl - 7);
        json payload = json::parse(frame.substr(nl + 7));  // after "\ndata: "
        out.emplace_back(name, payload);
        if (enough(payload)) return false;
      }
      return true;
    });
    return out;
  }

  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  void kill() { process_->kill(); }

  int shutdown() {
    client_->Post("/shutdown", "{}", "application/json");
    auto code = process_->wait_for(std::chrono::seconds(60));
    return code.value_or(-1);
  }

  // The exit code (128 + signal when killed), or -1 when it did not end within a minute.
  int signal(int sig) {
    ::kill(process_->pid(), sig);
    return process_->wait_for(std::chrono::seconds(60)).value_or(-1);
  }

 private:
  std::unique_ptr<fakes_test::Child> process_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

json ok(const json& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.value("ok", json());
}

// The fake engine installed in `home` as an install leaves it; answers the engine's folder.
fs::path installed_fake_engine(const fs::path& home) {
  fs::path engine = home / ".local/share/com.brinvale.qelvane/asf";
  fs::create_directories(engine);
  fs::copy_file(FAKE_ENGINE, engine / "ArchiSteamFarm");
  put_file(engine / ".qelvane-engine", "6.3.11.7");
  return engine;
}

}  // namespace

TEST(EngineThroughTheHarness, InstallStartRelayStopAndRestart) {
  ::unsetenv("FAKE_ENGINE_SCENARIO");
  TempHome scratch;  // a HOME of our own as well, so nothing of the caller's is touched
  fs::path home = scratch.root / "harness-home";
  fs::create_directories(home);
  fs::path engine = home / ".local/share/com.brinvale.qelvane/asf";
  std::string archive = slurp(FAKE_ENGINE_ZIP);
  ASSERT_GT(archive.size(), 0u);

  fakes_test::Child web(FAKE_WEB, {"--port", "0", "--root", fs::path(FAKE_ENGINE_ZIP).parent_path().string()},
                        scratch.root.string(), {}, true);
  int web_port = listening_port(web);
  std::string url = "http://127.0.0.1:" + std::to_string(web_port) + "/files/" +
                    fs::path(FAKE_ENGINE_ZIP).filename().string();

  Harness harness(home, {"--engine-url", url, "--engine-sha512", sha512_hex(archive), "--engine-ready-ms", "50",
                         "--engine-stop-ms", "50", "--engine-ipc-timeout-ms", "5000"});

  auto info = [&] { return ok(harness.invoke("engine_info")); };
  EXPECT_EQ(info().dump(), R"({"headless":true,"installed":false,"running":false,"upToDate":false,"version":"6.3.11.7"})");
  EXPECT_EQ(harness.invoke("engine_start"), json({{"error", "engine_not_installed"}}));

  EXPECT_EQ(harness.invoke("engine_install"), json({{"ok", nullptr}}));
  auto events = harness.events([&](const json& p) { return p.value("done", 0ull) == archive.size(); });
  ASSERT_FALSE(events.empty());
  for (auto& [name, payload] : events) {
    EXPECT_EQ(name, "engine-progress");
    EXPECT_EQ(payload["total"], archive.size());
  }
  EXPECT_EQ(events.back().second, json({{"done", archive.size()}, {"total", archive.size()}}));
  EXPECT_EQ(info().dump(), R"({"headless":true,"installed":true,"running":false,"upToDate":true,"version":"6.3.11.7"})");

  EXPECT_EQ(harness.invoke("engine_start", json::object()), json({{"ok", nullptr}}));
  EXPECT_EQ(info()["running"], true);
  auto asf = ok(harness.invoke("asf_request", {{"method", "GET"}, {"path", "/Api/ASF"}, {"body", nullptr}}));
  EXPECT_EQ(asf["Success"], true);
  EXPECT_EQ(asf["Result"]["GlobalConfig"]["Headless"], true);
  EXPECT_EQ(harness.invoke("asf_request", {{"method", "GET"}, {"path", "/api/ASF"}}), json({{"error", "bad_path"}}));
  // As the page would send it: a JSON string holding \u0000, which would otherwise go out as "/Api/".
  EXPECT_EQ(harness.invoke("asf_request", {{"method", "GET"}, {"path", std::string("/Api/\0x", 7)}}),
            json({{"error", "bad_path"}}));
  EXPECT_EQ(harness.invoke("engine_install"), json({{"error", "engine_running"}}));
  EXPECT_EQ(harness.invoke("engine_stop"), json({{"ok", nullptr}}));
  EXPECT_EQ(info()["running"], false);
  EXPECT_TRUE(processes_of(engine / "ArchiSteamFarm").empty());
  EXPECT_EQ(harness.invoke("asf_request", {{"method", "GET"}, {"path", "/Api/ASF"}}),
            json({{"error", "engine_not_running"}}));

  // Each change of the switches starts the engine anew with a new port and password.
  auto config = [&] {
    json asf_json = json::parse(slurp(engine / "config/ASF.json"));
    std::string url = json::parse(slurp(engine / "config/IPC.config"))["Kestrel"]["Endpoints"]["HTTP"]["Url"];
    // The engine's own form of the file leaves out a setting at its default (Headless false).
    return std::make_tuple(asf_json["IPCPassword"].get<std::string>(), url, asf_json.value("Headless", false));
  };
  struct Step {
    json args;
    bool headless;
    bool restarted;
  } steps[] = {
      {{{"keepAwake", true}}, true, true},
      {{{"keepAwake", true}, {"interactive", nullptr}}, true, false},
      {{{"keepAwake", true}, {"interactive", true}}, false, true},
      {{{"interactive", true}}, false, true},
  };
  std::string last_password, last_url;
  for (const auto& step : steps) {
    EXPECT_EQ(harness.invoke("engine_start", step.args), json({{"ok", nullptr}})) << step.args;
    auto [password, ipc_url, headless] = config();
    EXPECT_EQ(headless, step.headless) << step.args;
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{64}")));
    if (step.restarted) {
      EXPECT_NE(password, last_password) << step.args;
      EXPECT_NE(ipc_url, last_url) << step.args;
    } else {
      EXPECT_EQ(password, last_password) << step.args;
      EXPECT_EQ(ipc_url, last_url) << step.args;
    }
    last_password = password;
    last_url = ipc_url;
    auto pids = processes_of(engine / "ArchiSteamFarm");
    ASSERT_EQ(pids.size(), 1u) << step.args;
    EXPECT_EQ(slurp("/proc/" + std::to_string(pids[0]) + "/cmdline").find(password), std::string::npos);
    auto answer = ok(harness.invoke("asf_request", {{"method", "GET"}, {"path", "/Api/ASF"}}));
    EXPECT_EQ(answer["Result"]["GlobalConfig"]["Headless"], step.headless) << step.args;
    EXPECT_EQ(info()["headless"], step.headless);
  }
  auto log = ok(harness.invoke("engine_log_tail", {{"lines", 2}}));
  ASSERT_TRUE(log.is_array());
  EXPECT_EQ(log.size(), 2u);

  // Leaving the program stops the engine first.
  EXPECT_EQ(harness.shutdown(), 0);
  EXPECT_TRUE(processes_of(engine / "ArchiSteamFarm").empty());
}

// Test runners end the harness with a signal, SIGKILL at worst (a timeout, a failed test's
// clean-up); its engine must end with it either way.
TEST(EngineThroughTheHarness, AHarnessEndedByASignalLeavesNoEngine) {
  ::unsetenv("FAKE_ENGINE_SCENARIO");
  struct Case {
    int sig;
    int exit_code;
  } cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGHUP, 0}, {SIGKILL, 128 + SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    TempHome scratch;
    fs::path home = scratch.root / "harness-home";
    fs::path engine = installed_fake_engine(home);

    Harness harness(home, {"--engine-ready-ms", "50", "--engine-stop-ms", "50", "--engine-ipc-timeout-ms", "5000"});
    ASSERT_EQ(harness.invoke("engine_start"), json({{"ok", nullptr}}));
    auto engines = processes_of(engine / "ArchiSteamFarm");
    ASSERT_EQ(engines.size(), 1u);

    EXPECT_EQ(harness.signal(c.sig), c.exit_code);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = ended(engines[0]);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the engine outlived the harness";
    if (!gone) ::kill(engines[0], SIGKILL);
    if (c.exit_code == 0) {
      EXPECT_NE(slurp(engine / "log.txt").find("Exit() Exiting..."), std::string::npos) << "the engine was asked to exit";
    }
  }
}

// The engine as the program starts it: only the arguments it knows, none of the variables of a
// user's own engine, and still answering once its only account has been stopped.
TEST(EngineThroughTheHarness, TheEngineRunsAsStartedAndOutlivesItsOnlyAccount) {
  ::unsetenv("FAKE_ENGINE_SCENARIO");
  TempHome scratch;
  fs::path home = scratch.root / "harness-home";
  fs::path engine = installed_fake_engine(home);
  put_file(engine / "fake_engine.json", R"({"idle_exit_ms": 200, "login_delay_ms": 20, "tick_ms": 5})");
  fs::path users_engine = scratch.root / "users-engine";
  fs::create_directories(users_engine / "config");
  const std::vector<std::pair<std::string, std::string>> users_variables = {
      {"ASF_PATH", users_engine.string()},
      {"ASF_ARGS", "--path " + users_engine.string()},
      {"ASF_CRYPTKEY", "users-key"},
      {"ASF_CRYPTKEY_FILE", (users_engine / "key").string()},
      {"ASF_NETWORK_GROUP", "users-group"},
  };

  Harness harness(home, {"--engine-ready-ms", "50", "--engine-stop-ms", "50", "--engine-ipc-timeout-ms", "5000"},
                  users_variables);
  ASSERT_EQ(harness.invoke("engine_start"), json({{"ok", nullptr}}));
  auto engines = processes_of(engine / "ArchiSteamFarm");
  ASSERT_EQ(engines.size(), 1u);
  std::string proc = "/proc/" + std::to_string(engines[0]);
  std::string cmdline = slurp(proc + "/cmdline");
  EXPECT_EQ(cmdline, (engine / "ArchiSteamFarm").string() + std::string("\0--no-restart\0", 14));
  std::string environ = std::string(1, '\0') + slurp(proc + "/environ");
  for (const auto& [name, value] : users_variables) {
    EXPECT_EQ(environ.find(std::string(1, '\0') + name + "="), std::string::npos) << name;
  }
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), engine);

  auto relay = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    return ok(harness.invoke("asf_request", {{"method", method}, {"path", path}, {"body", body}}));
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
  EXPECT_EQ(relay("POST", "/Api/Bot/main/Stop")["Success"], true);
  ASSERT_TRUE(keeps_running(false));
  // Well past the time an engine told to shut down when it can would take.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(ended(engines[0]));
  EXPECT_EQ(ok(harness.invoke("engine_info"))["running"], true);
  EXPECT_EQ(relay("GET", "/Api/ASF")["Success"], true);
  EXPECT_EQ(relay("POST", "/Api/Bot/main/Start")["Success"], true);
  EXPECT_TRUE(keeps_running(true));

  EXPECT_EQ(harness.shutdown(), 0);
  EXPECT_TRUE(processes_of(engine / "ArchiSteamFarm").empty());
}

namespace {

// The peak resident size of a process so far, in bytes.
std::uint64_t peak_memory(pid_t pid) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  if (at == std::string::npos) throw std::runtime_error("no VmHWM");
  return std::stoull(status.substr(at + 6)) * 1024;
}

// The fake web on loopback, serving `root`.
struct FakeWeb {
  explicit FakeWeb(const fs::path& root)
      : process(FAKE_WEB, {"--port", "0", "--root", root.string()}, root.string(), {}, true),
        port(listening_port(process)) {}
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int hits(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/_stats");
    return res ? json::parse(res->body).value(path, 0) : 0;
  }
  fakes_test::Child process;
  int port;
};

}  // namespace

// An endless body and an archive that unpacks to far more than it weighs end with their errors,
// with the harness's memory and the disk bounded and no staging folder left.
TEST(EngineThroughTheHarness, InstallsAreBoundedInMemoryAndDisk) {
  TempHome scratch;
  fs::path root = scratch.root / "web";
  std::string bomb = make_zip({{"ArchiSteamFarm", "#!/bin/sh\n", S_IFREG | 0755}, {"zeros.bin", std::string(32 << 20, '\0')}});
  put_file(root / "bomb.zip", bomb);
  FakeWeb web(root);
  constexpr std::uint64_t kBound = 4 << 20;

  struct Case {
    const char* name;
    std::string path;
    std::string digest;
    std::string error;
  } cases[] = {
      {"endless body", "/endless", std::string(128, '0'), "download_failed: the archive is larger than 4194304 bytes"},
      {"zip bomb", "/files/bomb.zip", sha512_hex(bomb), "unpack_failed: the archive unpacks to more than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    fs::path home = scratch.root / (std::string("home-") + c.name);
    fs::create_directories(home);
    fs::path data = home / ".local/share/com.brinvale.qelvane";
    Harness harness(home, {"--engine-url", web.url(c.path), "--engine-sha512", c.digest, "--engine-max-archive-bytes",
                           std::to_string(kBound), "--engine-max-unpacked-bytes", std::to_string(kBound)});
    // The first try also sets up the HTTP client, TLS and the workers; the second is measured.
    EXPECT_EQ(harness.invoke("engine_install"), json({{"error", c.error}})) << c.name;
    std::uint64_t before = peak_memory(harness.pid());
    EXPECT_EQ(harness.invoke("engine_install"), json({{"error", c.error}})) << c.name;
    // Generous for the sanitizers' own bookkeeping; an unbounded body grows by about 125 MB a
    // second, a bomb written out by its 32 MiB.
    EXPECT_LT(peak_memory(harness.pid()) - before, 64u << 20) << c.name;
    EXPECT_FALSE(fs::exists(data / "asf.new")) << c.name;
    EXPECT_FALSE(fs::exists(data / "asf")) << c.name;
    EXPECT_EQ(harness.shutdown(), 0) << c.name;
  }
}

// The exit does not wait for a download that trickles on: the transfer gives up at once.
TEST(EngineThroughTheHarness, AnExitDuringATricklingDownloadIsPrompt) {
  TempHome scratch;
  fs::path root = scratch.root / "web";
  fs::create_directories(root);
  FakeWeb web(root);
  fs::path home = scratch.root / "home";
  fs::create_directories(home);
  Harness harness(home, {"--engine-url", web.url("/endless?chunk=16&delay_ms=200"), "--engine-sha512", std::string(128, '0')});

  json answer;
  std::thread installing([&] {
    httplib::Client client("127.0.0.1", harness.port());
    client.set_read_timeout(90, 0);
    auto res = client.Post("/invoke", json{{"cmd", "engine_install"}, {"args", json::object()}}.dump(), "application/json");
    if (res) answer = json::parse(res->body);
  });
  for (int i = 0; i < 2000 && web.hits("/endless") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(web.hits("/endless"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto begin = std::chrono::steady_clock::now();
  int code = harness.shutdown();
  auto took = std::chrono::steady_clock::now() - begin;
  if (code != 0) harness.kill();  // so that the pending call ends too
  installing.join();
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, std::chrono::seconds(20));
  if (!answer.is_null()) {
    EXPECT_EQ(answer, json({{"error", "download_failed: cancelled: the program is exiting"}}));
  }
  EXPECT_FALSE(fs::exists(home / ".local/share/com.brinvale.qelvane/asf.new"));
}
