// The removal from the PC as a user meets it: a copy of the harness program with the real command
// layer, the fake engine installed and running, a home that has everything the program leaves.
#include "engine_support.hpp"

#include "fakes/test/child_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <thread>

using namespace engine_test;
using qelvane::json;

namespace {

int listening_port(fakes_test::Child& child) {
  auto line = child.read_line(std::chrono::seconds(60));
  if (!line || !line->starts_with("listening on ")) throw std::runtime_error("no listening line");
  return std::stoi(line->substr(13));
}

std::optional<pid_t> running_engine(const fs::path& program) {
  for (auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == program) return std::stoi(name);
  }
  return std::nullopt;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Ends the engine child if a failed test left it behind.
struct EngineReaper {
  std::optional<pid_t> pid;
  ~EngineReaper() {
    if (pid && alive(*pid)) ::kill(*pid, SIGKILL);
  }
};

TEST(RemovalThroughTheHarness, StopsTheEngineRemovesEveryTraceExitsAndDeletesTheProgramLater) {
  ::unsetenv("FAKE_ENGINE_SCENARIO");
  TempHome scratch;
  fs::path home = scratch.root / "home";
  fs::path data = home / ".local/share/com.brinvale.qelvane";
  fs::path config = home / ".config/com.brinvale.qelvane";
  fs::path cache = home / ".cache/com.brinvale.qelvane";
  fs::path autostart = home / ".config/autostart/com.brinvale.qelvane.desktop";
  fs::path protocol = home / ".local/share/applications/com.brinvale.qelvane.desktop";
  fs::path mimeapps = home / ".config/mimeapps.list";
  fs::create_directories(home);
  // The program runs from a copy, which the removal deletes.
  fs::path program = scratch.root / "Program Files" / "qelvane";
  fs::create_directories(program.parent_path());
  fs::copy_file(QELVANE_HARNESS, program);

  std::string archive = slurp(FAKE_ENGINE_ZIP);
  fakes_test::Child web(FAKE_WEB, {"--port", "0", "--root", fs::path(FAKE_ENGINE_ZIP).parent_path().string()},
                        scratch.root.string(), {}, true);
  std::string url = "http://127.0.0.1:" + std::to_string(listening_port(web)) + "/files/" +
                    fs::path(FAKE_ENGINE_ZIP).filename().string();
  // Stop checks that would take over an hour: only the engine's own exit, on the exit request,
  // lets the program end within the test's limit.
  fakes_test::Child harness(program.string(),
                            {"--port", "0", "--home", home.string(), "--engine-url", url, "--engine-sha512",
                             sha512_hex(archive), "--engine-ready-ms", "50", "--engine-stop-ms", "50",
                             "--engine-stop-checks", "100000", "--engine-ipc-timeout-ms", "10000"},
                            scratch.root.string(), {}, true);
  httplib::Client client("127.0.0.1", listening_port(harness));
  client.set_read_timeout(120, 0);
  auto invoke = [&](const std::string& cmd, const json& args) -> std::optional<json> {
    auto res = client.Post("/invoke", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    if (!res) return std::nullopt;
    return json::parse(res->body);
  };
  const json ok_null{{"ok", nullptr}};

  ASSERT_EQ(invoke("engine_install", json::object()), ok_null);
  ASSERT_EQ(invoke("engine_start", json::object()), ok_null);
  EngineReaper engine{running_engine(data / "asf/ArchiSteamFarm")};
  ASSERT_TRUE(engine.pid);
  EXPECT_EQ(invoke("set_autostart", {{"enabled", true}}), ok_null);
  // The program's path holds a blank: the entry names it by the link in the data folder.
  EXPECT_NE(slurp(autostart).find("Exec=" + (data / "qelvane").string() + " --minimized\n"), std::string::npos)
      << slurp(autostart);
  EXPECT_EQ(fs::read_symlink(data / "qelvane"), program);
  EXPECT_EQ(invoke("open_licenses", json::object()), ok_null);
  EXPECT_EQ(fs::file_size(data / "licenses/QELVANE-LICENSE.txt"), 11560u);
  put_file(protocol, "[Desktop Entry]\n");
  put_file(mimeapps, "[Default Applications]\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop\n");
  put_file(cache / "WebKitCache/entry", "x");
  put_file(config / "settings.json", "{}");

  // The page need not receive this answer; when it does, it is null.
  auto answer = invoke("remove_from_pc", {{"deleteExe", true}});
  if (answer) {
    EXPECT_EQ(*answer, ok_null);
  }
  EXPECT_EQ(harness.wait_for(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(alive(*engine.pid)) << "the engine outlived the program";
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(protocol));
  EXPECT_EQ(slurp(mimeapps), "[Default Applications]\n");
  EXPECT_TRUE(eventually([&] { return !fs::exists(cache) && !fs::exists(program); }))
      << "the delayed removal did not run";
  EXPECT_TRUE(fs::exists(program.parent_path()));
}

}  // namespace
