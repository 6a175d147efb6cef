#pragma once
// The real program started from a test, with HOME in a temporary folder.
#include "desktop_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qelvane::testing {

namespace fs = std::filesystem;

// Whatever could be read: a process's /proc files vanish with it.
inline std::string slurp(const fs::path& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Removes a test's home. The web view's helper processes outlive a killed program for a moment and
// may still write their caches there, so a removal that meets a new file is tried again.
inline void remove_home(const fs::path& home) {
  if (home.empty()) return;
  std::error_code ec;
  for (int tries = 0; tries < 100; ++tries) {
    fs::remove_all(home, ec);
    if (!ec) return;
    ::usleep(100'000);
  }
  ADD_FAILURE() << "cannot remove " << home << ": " << ec.message();
}

// The real program (or a copy of it) with HOME in a temporary folder; standard output and error go
// to one log.
// Killed and reaped when the test is done with it, whatever happened.
class Program {
 public:
  Program(const fs::path& home, const std::string& name, std::vector<std::string> args,
          std::map<std::string, std::string> extra_env = {}, const fs::path& binary = QELVANE_BINARY)
      : log_(home / (name + ".log")) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string key(entry.substr(0, eq));
      if (key == "HOME" || key == "XDG_CONFIG_HOME" || key == "XDG_DATA_HOME" || key == "XDG_CACHE_HOME" ||
          key == "no_proxy" || key == "NO_PROXY" || extra_env.contains(key) || key.ends_with("_proxy") ||
          key.ends_with("_PROXY")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    // The page installs the engine at boot: its download goes to a closed loopback port.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      if (!extra_env.contains(proxy)) extra_env[proxy] = "http://127.0.0.1:9";
    }
    // No accessibility bus: it would be one more process started on the test's bus.
    if (!extra_env.contains("NO_AT_BRIDGE")) extra_env["NO_AT_BRIDGE"] = "1";
    for (const auto& [key, value] : extra_env) env.push_back(key + "=" + value);
    args.insert(args.begin(), binary.string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

  void kill() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
    }
  }

  std::optional<int> exit_code(std::chrono::milliseconds timeout) {
    probe::wait_for([&] { return !running(); }, timeout);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  std::string log() const { return slurp(log_); }
  bool logged(const std::string& line, std::chrono::milliseconds timeout) {
    return probe::wait_for([&] { return log().find(line + "\n") != std::string::npos || !running(); }, timeout) &&
           log().find(line + "\n") != std::string::npos;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace qelvane::testing
