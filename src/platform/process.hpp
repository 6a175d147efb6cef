#pragma once
// Child processes: started without a shell, checked and reaped by their own pid only. Nothing here
// installs a SIGCHLD handler or reaps with waitpid(-1).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qelvane {

struct SpawnOptions {
  std::filesystem::path program;        // run by its full path, never looked up in PATH
  std::vector<std::string> args;        // after argv[0], which is the program path
  std::filesystem::path working_dir;    // empty: the caller's
  // The kernel kills the child (SIGKILL) as soon as this process ends, however it ends: a crash
  // or a SIGKILL of ours must not leave it running unsupervised.
  bool end_with_parent = false;
  // Variables added to or replaced in the caller's environment for the child.
  std::vector<std::pair<std::string, std::string>> environment{};
  // Variables of the caller's environment that the child does not get.
  std::vector<std::string> unset_environment{};
  // Standard input and output as pipes to the caller instead of /dev/null (spawn_piped only; not
  // with end_with_parent). Standard error stays on /dev/null.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  // A session of its own: the terminal's hang-up and signals to this program's process group
  // never reach it (for a program that must outlive this one).
  bool new_session = false;
  // A process group of its own, which kill() then ends whole: whatever the child started goes
  // with it. Not for end_with_parent.
  bool own_process_group = false;
};

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// One child of this process. Move-only; the destructor reaps the child when it has ended and
// otherwise leaves it running (releasing never ends a process).
class ChildProcess {
 public:
  enum class State { running, ended, unknown };

  ChildProcess() = default;
  // `leads_group`: the child was started as the leader of its own process group.
  explicit ChildProcess(pid_t pid, bool leads_group = false) : pid_(pid), leads_group_(leads_group) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Asks without waiting whether the child has ended; an ended child is reaped here.
  State poll();
  // The same for a child that leads its own process group, but once it has ended, what is left
  // of that group (whatever it started and left behind) is killed before the child is reaped:
  // until then the group's id cannot name anyone else's.
  State poll_ending_group();
  // SIGKILL, to its whole process group when it leads one. False when the signal could not be sent.
  bool kill();
  // SIGTERM, the request to end cleanly, sent like kill(). False when the signal could not be sent.
  bool terminate();
  // Waits until the child has ended and reaps it. False when the wait failed.
  bool wait();
  // The exit status as waitpid gave it, once reaped.
  int raw_status() const { return status_; }
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_ = -1;
  bool leads_group_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts the program with standard input, output and error on /dev/null, no descriptor of ours
// inherited, and the caller's environment. The error is the system's own text.
std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options);

// A child together with the parent's ends of the pipes that SpawnOptions asked for; both ends are
// close-on-exec, so no other child inherits them.
struct PipedChild {
  ChildProcess process;
  UniqueFd stdin_fd;   // write end, when pipe_stdin
  UniqueFd stdout_fd;  // read end, when pipe_stdout
};
std::expected<PipedChild, std::string> spawn_piped(const SpawnOptions& options);

}  // namespace qelvane
