#include "achievements/runner.hpp"

#include "core/fs_util.hpp"
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace qelvane {
namespace {

using Clock = std::chrono::steady_clock;

// Writes as much of `rest` as the pipe takes now. False when the pipe is done with: all written,
// or the child closed its end. A closed reader must not raise SIGPIPE in the whole program, so the
// signal is blocked on this thread and a pending one taken back.
bool write_some(int fd, std::string_view& rest) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n;
  do {
    n = ::write(fd, rest.data(), rest.size());
  } while (n < 0 && errno == EINTR);
  int error = errno;
  if (n < 0 && error == EPIPE) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) return error == EAGAIN;  // any other write error ends the input, as if all was written
  rest.remove_prefix(static_cast<std::size_t>(n));
  return !rest.empty();
}

enum class ReadResult { more, eof, error, too_large };

// Reads what the pipe holds now, but never more than one byte past `limit` in all.
ReadResult read_some(int fd, std::string& out, std::size_t limit, int& error) {
  char buf[65536];
  for (;;) {
    if (out.size() > limit) return ReadResult::too_large;
    std::size_t room = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, room);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return ReadResult::eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return ReadResult::more;
    error = errno;
    return ReadResult::error;
  }
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The last line: a line end at the very end starts no further line; a CR before it goes too.
std::string_view last_line(std::string_view out) {
  bool had_newline = false;
  if (out.ends_with('\n')) {
    out.remove_suffix(1);
    had_newline = true;
  }
  if (auto at = out.rfind('\n'); at != std::string_view::npos) out.remove_prefix(at + 1);
  if (had_newline && out.ends_with('\r')) out.remove_suffix(1);
  return out;
}

std::expected<json, std::string> interpret(std::string_view line) {
  auto value = parse_json(line);
  if (!value) return std::unexpected(std::string("output"));
  if (value->is_object()) {
    auto ok = value->find("ok");
    if (ok != value->end() && ok->is_boolean() && ok->get<bool>()) return std::move(*value);
    auto error = value->find("error");
    if (error != value->end() && error->is_string()) return std::unexpected(error->get<std::string>());
  }
  return std::unexpected(std::string("helper"));
}

}  // namespace

std::expected<json, std::string> run_achievements_child(const AchievementsWiring& wiring, std::uint32_t appid,
                                                        std::string_view mode,
                                                        const std::optional<std::string>& input) {
  // Not the path that /proc/self/exe names: once an update or a package upgrade has replaced the
  // file, that path ends in " (deleted)" or holds another program.
  std::filesystem::path program = wiring.program.empty() ? std::filesystem::path("/proc/self/exe") : wiring.program;
  std::string id = std::to_string(appid);
  SpawnOptions options{
      .program = program,
      .args = {"--achievements", id, std::string(mode)},
      .working_dir = {},
      .end_with_parent = false,
      .environment = {{"SteamAppId", id}},
      .pipe_stdin = true,
      .pipe_stdout = true,
      // Whatever the child starts is killed with it, at the deadline or once it has ended, not
      // left running unseen.
      .own_process_group = true,
  };
  auto spawned = spawn_piped(options);
  if (!spawned) return std::unexpected(spawned.error());
  ChildProcess& child = spawned->process;
  UniqueFd in = std::move(spawned->stdin_fd);
  UniqueFd out = std::move(spawned->stdout_fd);

  // The input is fed while waiting, so a child that never reads it cannot hold us past the
  // deadline; the output is read while waiting, so a long result line never fills the pipe.
  std::string_view rest = input ? std::string_view(*input) : std::string_view();
  if (rest.empty()) in.reset();
  if ((in.valid() && !set_nonblocking(in.get())) || (out.valid() && !set_nonblocking(out.get()))) {
    std::string error = errno_text(errno);
    child.kill();
    child.wait();
    return std::unexpected(error);
  }

  std::string output;
  int read_error = 0;
  bool read_failed = false;
  const auto started = Clock::now();
  for (;;) {
    if (in.valid() && !write_some(in.get(), rest)) in.reset();
    if (out.valid()) {
      ReadResult r = read_some(out.get(), output, kAchievementsMaxOutput, read_error);
      if (r == ReadResult::eof) out.reset();
      if (r == ReadResult::error) {
        read_failed = true;
        out.reset();
      }
      if (r == ReadResult::too_large) {
        child.kill();
        child.wait();
        return std::unexpected(std::string("output_too_large"));
      }
    }
    // What the child started goes with it, also when the child answered and ended by itself.
    ChildProcess::State state = child.poll_ending_group();
    if (state == ChildProcess::State::unknown) return std::unexpected(errno_text(errno));
    if (state == ChildProcess::State::ended) break;
    if (Clock::now() - started > wiring.timings.deadline) {
      child.kill();
      // Reaped at once: a SIGKILLed child ends promptly and must not linger as a zombie.
      child.wait();
      return std::unexpected(std::string("timeout"));
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (in.valid()) fds[count++] = pollfd{.fd = in.get(), .events = POLLOUT, .revents = 0};
    if (out.valid()) fds[count++] = pollfd{.fd = out.get(), .events = POLLIN, .revents = 0};
    ::poll(fds, count, static_cast<int>(wiring.timings.poll.count()));
  }
  in.reset();
  // Everything the child wrote is in the pipe now; a descendant that kept the pipe open must not
  // hold us, so this reads only what is there.
  if (out.valid() && !read_failed) {
    ReadResult r = read_some(out.get(), output, kAchievementsMaxOutput, read_error);
    if (r == ReadResult::error) read_failed = true;
    if (r == ReadResult::too_large) return std::unexpected(std::string("output_too_large"));
  }
  if (read_failed) return std::unexpected(errno_text(read_error));
  if (!is_valid_utf8(output)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return interpret(last_line(output));
}

}  // namespace qelvane
