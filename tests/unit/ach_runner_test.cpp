#include "achievements/runner.hpp"
#include "platform/process.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <unistd.h>

using namespace qelvane;
using namespace std::chrono_literals;

namespace {

// Every process whose parent is this test program, zombies included.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid()) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// Runs `program` with one argument and gives its standard output; it must end within 60 s.
std::string run_and_read(const std::filesystem::path& program, const std::string& arg) {
  auto child = spawn_piped({.program = program, .args = {arg}, .working_dir = {}, .end_with_parent = false,
                            .environment = {}, .pipe_stdin = false, .pipe_stdout = true});
  if (!child) return "spawn failed: " + child.error();
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd fd{.fd = child->stdout_fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&fd, 1, 60'000) <= 0) break;
    ssize_t n = ::read(child->stdout_fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  child->process.kill();
  child->process.wait();
  return out;
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvane-runner-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir = tmpl;
    for (const char* name : {"ACH_STUB_PID", "ACH_STUB_RECORD", "ACH_STUB_STDERR", "ACH_STUB_SLEEP_MS", "ACH_STUB_OUT",
                             "ACH_STUB_EXIT", "ACH_STUB_GRANDCHILD", "SteamAppId"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // A child (or what it started) left running by a failed case is ended here.
    if (auto pid = read_pid(); pid > 0) ::kill(pid, SIGKILL);
    if (auto pid = read_pid("grandchild"); pid > 0) ::kill(pid, SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The child prints exactly these bytes.
  void prints(const std::string& bytes) {
    std::ofstream(dir / "out", std::ios::binary) << bytes;
    ::setenv("ACH_STUB_OUT", (dir / "out").c_str(), 1);
  }
  void record() { ::setenv("ACH_STUB_RECORD", (dir / "record").c_str(), 1); }
  json recorded() {
    std::ifstream in(dir / "record");
    return json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  void track_pid() { ::setenv("ACH_STUB_PID", (dir / "pid").c_str(), 1); }
  pid_t read_pid(const char* file = "pid") {
    std::ifstream in(dir / file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::expected<json, std::string> run(std::string_view mode = "read", std::optional<std::string> input = {}) {
    return run_achievements_child(wiring, 440, mode, input);
  }

  std::filesystem::path dir;
  AchievementsWiring wiring{.program = ACH_STUB_CHILD, .timings = {.deadline = 20s, .poll = 100ms}, .steam_folder = {}};
};

}  // namespace

TEST_F(Runner, TheLastLineDecides) {
  struct Case {
    const char* what;
    std::string output;
    const char* exit_code;
    std::expected<json, std::string> expected;
  } cases[] = {
      {"a success line", "{\"ok\":true,\"steamid\":\"1\"}\n", "0", json{{"ok", true}, {"steamid", "1"}}},
      {"earlier lines are ignored", "library noise\n{\"x\":1}\n{\"ok\":true}\n", "0", json{{"ok", true}}},
      {"an earlier success does not count", "{\"ok\":true}\n{\"error\":\"store\",\"ok\":false}\n", "0",
       std::unexpected(std::string("store"))},
      {"CR LF line end", "noise\r\n{\"ok\":true}\r\n", "0", json{{"ok", true}}},
      {"no final line end", "{\"ok\":true}", "0", json{{"ok", true}}},
      {"two line ends: the last line is empty", "{\"ok\":true}\n\n", "0", std::unexpected(std::string("output"))},
      {"no output", "", "0", std::unexpected(std::string("output"))},
      {"not JSON", "hello\n", "0", std::unexpected(std::string("output"))},
      {"two JSON values on the line", "{\"ok\":true} {}\n", "0", std::unexpected(std::string("output"))},
      {"ok is 1, no error", "{\"ok\": 1}\n", "0", std::unexpected(std::string("helper"))},
      {"ok is \"true\"", "{\"ok\":\"true\",\"error\":\"x\"}\n", "0", std::unexpected(std::string("x"))},
      {"the child's own failure", "{\"ok\": false, \"error\": \"owned\"}\n", "0", std::unexpected(std::string("owned"))},
      {"a failure code", "{\"error\":\"stats:-3\",\"ok\":false}\n", "0", std::unexpected(std::string("stats:-3"))},
      {"error not a string", "{\"ok\":false,\"error\":5}\n", "0", std::unexpected(std::string("helper"))},
      {"not an object", "[true]\n", "0", std::unexpected(std::string("helper"))},
      {"success then a non-zero exit", "{\"ok\":true}\n", "3", json{{"ok", true}}},
      {"failure line with exit 0 stays a failure", "{\"ok\":false,\"error\":\"load\"}\n", "0",
       std::unexpected(std::string("load"))},
      {"a crash before the line", "{\"ok\":true}\n", "abort", std::unexpected(std::string("output"))},
      {"output that is not UTF-8", "\xff\n{\"ok\":true}\n", "0",
       std::unexpected(std::string("stream did not contain valid UTF-8"))},
  };
  for (const auto& c : cases) {
    prints(c.output);
    ::setenv("ACH_STUB_EXIT", c.exit_code, 1);
    EXPECT_EQ(run(), c.expected) << c.what;
  }
}

TEST_F(Runner, CommandLineEnvironmentAndInput) {
  record();
  prints("{\"ok\":true}\n");
  ::setenv("SteamAppId", "999", 1);  // the parent's own value is replaced
  ::setenv("ACH_STUB_STDERR", "{\"ok\":false,\"error\":\"stderr\"}\n", 1);  // never read
  ASSERT_EQ(run("apply", std::string("{\"clear\":[],\"set\":[\"A\"]}")), json({{"ok", true}}));
  EXPECT_EQ(recorded(), json({{"args", {"--achievements", "440", "apply"}},
                              {"env", "440"},
                              {"stdin", "{\"clear\":[],\"set\":[\"A\"]}"}}));
  // Mode read: the input is at its end from the start, so a child reading it to the end goes on.
  ASSERT_EQ(run_achievements_child(wiring, 4294967295u, "read", std::nullopt), json({{"ok", true}}));
  EXPECT_EQ(recorded(), json({{"args", {"--achievements", "4294967295", "read"}},
                              {"env", "4294967295"},
                              {"stdin", ""}}));
}

TEST_F(Runner, ALongResultLineNeverStallsTheChild) {
  // Far beyond what a pipe buffers: the child can only finish if we read while it runs.
  std::string line = "{\"ok\":true,\"pad\":\"" + std::string(4 << 20, 'x') + "\"}\n";
  prints(line);
  wiring.timings.deadline = 30s;
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["pad"].get<std::string>().size(), 4u << 20);
}

TEST_F(Runner, OutputPastTheCapEndsTheChild) {
  const std::string head = "{\"ok\":true,\"pad\":\"";
  const std::string tail = "\"}\n";
  auto line_of = [&](std::size_t total) { return head + std::string(total - head.size() - tail.size(), 'x') + tail; };
  wiring.timings.deadline = 30s;
  // Exactly at the cap: still a result.
  prints(line_of(kAchievementsMaxOutput));
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["pad"].get<std::string>().size(), kAchievementsMaxOutput - head.size() - tail.size());
  // One byte more, or far more from a child that cannot finish its writing: an error, and the
  // child is ended and reaped rather than waited for until the deadline.
  for (std::size_t total : {kAchievementsMaxOutput + 1, kAchievementsMaxOutput * 2}) {
    prints(line_of(total));
    EXPECT_EQ(run(), std::unexpected(std::string("output_too_large"))) << total;
    EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{});
  }
}

// The program's file is replaced (an update, a package upgrade) or deleted while it runs: the
// child is still this very program, not whatever the path names now.
TEST_F(Runner, TheChildIsTheRunningProgramAfterItsFileWasReplaced) {
  for (const char* how : {"replace", "delete"}) {
    SCOPED_TRACE(how);
    std::filesystem::path probe = dir / how / "qelvane";
    std::filesystem::create_directories(probe.parent_path());
    std::filesystem::copy_file(ACH_SELF_PROBE, probe);
    std::filesystem::permissions(probe, std::filesystem::perms(0755));
    std::string out = run_and_read(probe, how);
    EXPECT_EQ(out, R"({"args":["--achievements","440","read"],"ok":true})" "\n");
  }
}

TEST_F(Runner, ALargeInputThatTheChildNeverReads) {
  // The child exits without reading: the rest of the input is dropped and its answer still counts.
  prints("{\"ok\":true}\n");
  auto answer = run("apply", std::string(8 << 20, ' '));
  EXPECT_EQ(answer, json({{"ok", true}}));
}


TEST_F(Runner, AChildPastTheDeadlineIsKilled) {
  wiring.timings = {.deadline = 600ms, .poll = 100ms};
  track_pid();
  ::setenv("ACH_STUB_SLEEP_MS", "60000", 1);
  prints("{\"ok\":true}\n");
  // A large unread input must not hold the runner past the deadline either.
  auto answer = run("apply", std::string(8 << 20, ' '));
  EXPECT_EQ(answer, std::unexpected(std::string("timeout")));
  // Killed and reaped: no child of ours is left, running or as a zombie. (Under load the child may
  // be killed before it writes its pid, so the check does not rely on it.)
  EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{});
  if (pid_t pid = read_pid(); pid > 0) {
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// The child started a process of its own and hangs: at the deadline both are killed, so nothing
// the job started outlives it.
TEST_F(Runner, WhatTheChildStartedIsKilledWithItAtTheDeadline) {
  // Time enough for the child to start its process on a loaded machine.
  wiring.timings = {.deadline = 5s, .poll = 100ms};
  track_pid();
  ::setenv("ACH_STUB_GRANDCHILD", (dir / "grandchild").c_str(), 1);
  ::setenv("ACH_STUB_SLEEP_MS", "60000", 1);
  EXPECT_EQ(run(), std::unexpected(std::string("timeout")));
  pid_t grandchild = read_pid("grandchild");
  ASSERT_GT(grandchild, 0) << "the child did not start its process before the deadline";
  // Killed, then reaped by whoever adopted it: gone or a zombie, never still running.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!qelvane::testing::ended(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(qelvane::testing::ended(grandchild)) << "the child's own process outlived it";
}

// The child answered and ended, leaving a process of its own behind that holds its standard
// output: the answer does not wait for that process, and the process does not outlive the job.
TEST_F(Runner, WhatTheChildLeftBehindEndsWithTheJob) {
  ::setenv("ACH_STUB_GRANDCHILD", (dir / "grandchild").c_str(), 1);
  prints("{\"ok\":true}\n");
  // The grandchild holds the output a minute, far past this deadline.
  wiring.timings = {.deadline = 20s, .poll = 100ms};
  EXPECT_EQ(run(), json({{"ok", true}}));
  pid_t grandchild = read_pid("grandchild");
  ASSERT_GT(grandchild, 0);
  // Killed, then reaped by whoever adopted it: gone or a zombie, never still running.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!qelvane::testing::ended(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(qelvane::testing::ended(grandchild)) << "the child's own process outlived the job";
  EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{}) << "the child was reaped";
}

TEST_F(Runner, StartFailuresGiveTheSystemText) {
  wiring.program = dir / "missing";
  EXPECT_EQ(run(), std::unexpected(std::string("No such file or directory")));
  std::ofstream(dir / "plain") << "not a program";
  wiring.program = dir / "plain";
  EXPECT_EQ(run(), std::unexpected(std::string("Permission denied")));
}
