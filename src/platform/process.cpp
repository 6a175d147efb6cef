#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace qelvane {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (valid() && !reaped_) poll();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (valid() && !reaped_) poll();
}

ChildProcess::State ChildProcess::poll() {
  if (!valid()) return State::unknown;
  if (reaped_) return State::ended;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return State::running;
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return State::ended;
  }
  return State::unknown;
}

bool ChildProcess::kill() {
  if (!valid() || reaped_) return false;
  // The pid stays ours until we reap it, so it cannot name another process here.
  return ::kill(pid_, SIGKILL) == 0;
}

bool ChildProcess::wait() {
  if (!valid()) return false;
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  reaped_ = true;
  status_ = status;
  return true;
}

std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions)) return std::unexpected(std::string(std::strerror(e)));
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};

  int e = 0;
  for (int fd : {0, 1, 2}) {
    if (!e) e = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Listening sockets and files of ours must not outlive us inside the child.
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!e && !options.working_dir.empty()) {
    e = posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  if (e) return std::unexpected(std::string(std::strerror(e)));

  posix_spawnattr_t attr;
  if (int ae = posix_spawnattr_init(&attr)) return std::unexpected(std::string(std::strerror(ae)));
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  // The child starts with default signal dispositions and an empty mask, whatever ours are.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = options.program.string();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  if (e) return std::unexpected(std::string(std::strerror(e)));
  return ChildProcess(pid);
}

}  // namespace qelvane
