#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace qelvane {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), leads_group_(other.leads_group_), reaped_(other.reaped_),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (valid() && !reaped_) poll();
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = other.leads_group_;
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

ChildProcess::State ChildProcess::poll_ending_group() {
  if (!valid() || reaped_ || !leads_group_) return poll();
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return State::unknown;
  if (info.si_pid == 0) return State::running;
  // The child is a zombie now, still a member: the group is ours to kill.
  (void)::kill(-pid_, SIGKILL);
  return wait() ? State::ended : State::unknown;
}

bool ChildProcess::kill() {
  if (!valid() || reaped_) return false;
  // The pid stays ours until we reap it, so it cannot name another process here, nor, as long as
  // the child leads it, can the group's id name another group.
  return ::kill(leads_group_ ? -pid_ : pid_, SIGKILL) == 0;
}

bool ChildProcess::terminate() {
  if (!valid() || reaped_) return false;
  return ::kill(leads_group_ ? -pid_ : pid_, SIGTERM) == 0;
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

namespace {

// The caller's environment with the overrides and removals applied (the caller's own when there
// are none).
class ChildEnv {
 public:
  explicit ChildEnv(const SpawnOptions& options) {
    if (options.environment.empty() && options.unset_environment.empty()) return;
    auto named = [](std::string_view entry, std::string_view name) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    };
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : options.environment) replaced = replaced || named(entry, name);
      for (const auto& name : options.unset_environment) replaced = replaced || named(entry, name);
      if (!replaced) storage_.emplace_back(entry);
    }
    for (const auto& [name, value] : options.environment) storage_.push_back(name + "=" + value);
    for (auto& entry : storage_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.empty() ? environ : pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

struct Argv {
  std::string program;
  std::vector<std::string> args;
  std::vector<char*> pointers;

  explicit Argv(const SpawnOptions& options) : program(options.program.string()), args(options.args) {
    pointers.reserve(args.size() + 2);
    pointers.push_back(program.data());
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
  }
};

[[noreturn]] void child_fail(int pipe_fd, int error) {
  ssize_t ignored = ::write(pipe_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only, everything was prepared before the fork.
[[noreturn]] void exec_tied_child(const Argv& argv, char** env, const char* working_dir, pid_t parent, int pipe_fd) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(pipe_fd, errno);
  // The parent may have died before the request above: then nobody would ever stop us.
  if (::getppid() != parent) ::_exit(127);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0) child_fail(pipe_fd, errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) child_fail(pipe_fd, errno);
  // Listening sockets and files of ours must not outlive us inside the child; the error pipe
  // stays open until the exec succeeds.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (*working_dir && ::chdir(working_dir) != 0) child_fail(pipe_fd, errno);
  ::execve(argv.pointers[0], argv.pointers.data(), env);
  child_fail(pipe_fd, errno);
}

std::expected<ChildProcess, std::string> fork_tied(const SpawnOptions& options) {
  Argv argv(options);
  std::string working_dir = options.working_dir.string();
  ChildEnv child_env(options);
  char** env = child_env.get();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    exec_tied_child(argv, env, working_dir.c_str(), parent, pipe_fds[1]);
  }
  int fork_error = errno;
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(std::string(std::strerror(fork_error)));
  }
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(pipe_fds[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  ChildProcess child(pid);
  if (got == 0) return child;  // the pipe closed at the exec
  child.wait();
  return std::unexpected(std::string(std::strerror(got == sizeof child_error ? child_error : EIO)));
}

// The kernel's parent-death signal follows the thread that forked, not the process: a child
// forked by a pool thread would be killed when that thread retires. So tied children are forked
// by one thread that lives as long as the process.
class TiedSpawner {
 public:
  static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options) {
    TiedSpawner* self = instance();
    if (!self) return std::unexpected(std::string("cannot start the process spawner thread"));
    Request request{.options = &options, .result = std::nullopt};
    std::unique_lock lock(self->mutex_);
    self->queue_.push_back(&request);
    self->changed_.notify_all();
    self->changed_.wait(lock, [&] { return request.done; });
    return std::move(*request.result);
  }

 private:
  struct Request {
    const SpawnOptions* options;
    std::optional<std::expected<ChildProcess, std::string>> result;
    bool done = false;
  };

  // Never destroyed: the thread may still wait on it while the process exits.
  static TiedSpawner* instance() {
    static TiedSpawner* self = [] {
      auto* created = new TiedSpawner;
      try {
        std::thread([created] { created->run(); }).detach();
      } catch (const std::system_error&) {
        delete created;
        return static_cast<TiedSpawner*>(nullptr);
      }
      return created;
    }();
    return self;
  }

  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      // An exception must not end this thread, and the process with it. Only preparing the
      // child's arguments and environment allocates, so it can only be memory running out.
      std::expected<ChildProcess, std::string> result = std::unexpected(std::string("out of memory"));
      try {
        result = fork_tied(*request->options);
      } catch (...) {
      }
      lock.lock();
      request->result.emplace(std::move(result));
      request->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request*> queue_;
};

}  // namespace

namespace {

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn with stdio on /dev/null unless a child-side pipe end is given for it.
std::expected<ChildProcess, std::string> spawn_untied(const SpawnOptions& options, int child_stdin, int child_stdout) {
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions)) return std::unexpected(std::string(std::strerror(e)));
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};

  int e = 0;
  for (int fd : {0, 1, 2}) {
    int given = fd == 0 ? child_stdin : fd == 1 ? child_stdout : -1;
    if (e) break;
    if (given >= 0) {
      e = posix_spawn_file_actions_adddup2(&actions, given, fd);
    } else {
      e = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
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
  // Group 0 is the child's own pid, so the child leads the new group. A new session makes it the
  // leader of a new group already (and a session leader may not change its group).
  bool set_group = options.own_process_group && !options.new_session;
  if (set_group) posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      (options.new_session ? POSIX_SPAWN_SETSID : 0) |
                                      (set_group ? POSIX_SPAWN_SETPGROUP : 0));

  std::string program = options.program.string();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildEnv child_env(options);
  char** env = child_env.get();

  pid_t pid = -1;
  e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  if (e) return std::unexpected(std::string(std::strerror(e)));
  return ChildProcess(pid, options.own_process_group);
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options) {
  if (options.end_with_parent) return TiedSpawner::spawn(options);
  return spawn_untied(options, -1, -1);
}

std::expected<PipedChild, std::string> spawn_piped(const SpawnOptions& options) {
  if (options.end_with_parent) return std::unexpected(std::string("pipes need a child that is not tied to its parent"));
  PipedChild out;
  Pipe in_pipe, out_pipe;
  if (options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in_pipe = std::move(*p);
  }
  if (options.pipe_stdout) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out_pipe = std::move(*p);
  }
  auto child = spawn_untied(options, in_pipe.read.get(), out_pipe.write.get());
  if (!child) return std::unexpected(child.error());
  out.process = std::move(*child);
  out.stdin_fd = std::move(in_pipe.write);
  out.stdout_fd = std::move(out_pipe.read);
  return out;
}

}  // namespace qelvane
