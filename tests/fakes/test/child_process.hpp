// A child process for tests: started in a given folder, killed and reaped when dropped.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fakes_test {

// Owns one forked child process. Dropping a Child kills and reaps that process. The exit status is
// cached once known, so wait_for, running and kill can be called in any order and any number of
// times.
class Child {
 public:
  // Stdin and stderr go to /dev/null. Stdout goes there too, unless capture_stdout is set; then it
  // goes into a pipe whose read end the parent keeps for read_line. Entries of env are added to
  // the inherited environment and override it. A failed chdir or execv does not throw here: it
  // shows up only as exit code 127 through wait_for.
  Child(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
        const std::vector<std::pair<std::string, std::string>> &env = {}, bool capture_stdout = false) {
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the executed program, except the copy that dup2 puts
    // on stdout, since dup2 clears the flag on the copy.
    if (capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // Only the child runs this branch. _exit, not exit, ends it when execv fails, so the child
    // runs none of the parent's atexit handlers and flushes none of its copied stdio buffers.
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(capture_stdout ? out[1] : null, 1);
      ::dup2(null, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      for (const auto &[k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      // argv[0] is the program path itself, and the vector ends with the null pointer that execv
      // needs.
      std::vector<char *> argv{const_cast<char *>(program.c_str())};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    // The parent closes its write end, so read_line sees end of file once the child's stdout
    // closes.
    if (capture_stdout) {
      ::close(out[1]);
      out_ = out[0];
    }
  }
  // Copying is deleted so that only one object kills and reaps the pid.
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    kill();
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // The exit code (or 128 + signal) once the child has ended within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // Reaps the child as a side effect if it has just ended.
  bool running() { return !wait_for(std::chrono::milliseconds(0)); }

  // Does nothing once a status is known. Otherwise it sends SIGKILL, blocks until the child is
  // reaped, and records 128 + SIGKILL (137), whatever the actual end was.
  void kill() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = 128 + SIGKILL;
    }
  }

  // One line of the child's stdout, without its line end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

 private:
  // -1 until fork succeeds; the constructor throws instead of leaving it negative.
  pid_t pid_ = -1;
  // The pipe's read end, or -1 when stdout is not captured.
  int out_ = -1;
  // Empty while the child may still run.
  std::optional<int> status_;
};

}  // namespace fakes_test
