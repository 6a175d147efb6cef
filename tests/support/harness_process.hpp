/*
 * Spawns QELVANE_HARNESS with "--port 0" and the caller's options, and reads its first line of
 * standard output to learn the port. It then talks to the harness through short-lived httplib
 * clients: invoke() wraps a command into a POST to /invoke, and state() reads /state. The
 * destructor kills and reaps the process unless wait_exit() has already reaped it, which
 * wait_exit() marks by setting pid_ to -1.
 */
#pragma once
// Starts qelvane-harness on a free loopback port and talks to it over HTTP.
#include "core/json_util.hpp"

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qelvane::testing {

class HarnessProcess {
 public:
  explicit HarnessProcess(std::vector<std::string> options) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{QELVANE_HARNESS, "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child drops its copy of the read end, so only this process reads the pipe.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the harness");
    stdout_ = ::fdopen(out[0], "r");
    char line[256] = {};
    // Expects a first line such as "listening on 40123". If the harness ends first, fgets fails
    // and the message shows the empty, zero-filled buffer.
    if (!std::fgets(line, sizeof line, stdout_) || std::sscanf(line, "listening on %d", &port_) != 1) {
      throw std::runtime_error(std::string("harness did not start: ") + line);
    }
  }
  // SIGKILL followed by waitpid, so no zombie is left behind. A pid_ of -1 means wait_exit()
  // already reaped the child.
  ~HarnessProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_) std::fclose(stdout_);
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  int port() const { return port_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // A long read timeout lets slow commands answer before the client gives up.
    c.set_read_timeout(120, 0);
    return c;
  }

  // {"ok": value} or {"error": text}
  json invoke(const std::string& cmd, const json& args = json::object()) const {
    return post("/invoke", {{"cmd", cmd}, {"args", args}});
  }
  json post(const std::string& path, const json& body) const {
    auto res = client().Post(path, to_compact(body), "application/json");
    if (!res) throw std::runtime_error("harness did not answer " + path);
    return json::parse(res->body);
  }
  json state() const {
    auto res = client().Get("/state");
    if (!res) throw std::runtime_error("harness did not answer /state");
    return json::parse(res->body);
  }

  // Waits for the process to end and gives its exit status, or -1.
  int wait_exit() {
    int status = 0;
    // Any result other than pid_ returns -1 and leaves pid_ unchanged, so the destructor will
    // still try to kill the process.
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* stdout_ = nullptr;
};

}  // namespace qelvane::testing
