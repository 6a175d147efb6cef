#include "links/instance_lock.hpp"

#include "core/fs_util.hpp"
#include "core/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qelvane {

namespace {

std::optional<std::filesystem::path> runtime_lock_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  return std::filesystem::path(runtime) / kInstanceLockFile;
}

std::expected<std::filesystem::path, std::string> config_lock_path() {
  auto config = config_dir();
  if (!config) return std::unexpected(config.error());
  return *config / kInstanceLockFile;
}

}  // namespace

std::expected<std::filesystem::path, std::string> instance_lock_path() {
  if (auto runtime = runtime_lock_path()) return *runtime;
  return config_lock_path();
}

InstanceLock InstanceLock::take_at(const std::filesystem::path& path, bool make_folders) {
  InstanceLock lock;
  // Not through a link: one left dangling would have the open create a file wherever it points.
  auto open_file = [&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  };
  int fd = open_file();
  // The configuration folder does not exist before the first save.
  if (fd < 0 && errno == ENOENT && make_folders) {
    if (auto made = create_folders(path.parent_path()); !made) {
      lock.error_ = path.string() + ": " + made.error();
      return lock;
    }
    fd = open_file();
  }
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lock.state_ = State::held;
    lock.fd_ = UniqueFd(fd);
    return lock;
  }
  if (fd >= 0) {
    error = errno;
    ::close(fd);
  }
  if (error == EWOULDBLOCK) {
    lock.state_ = State::another;
  } else {
    lock.error_ = path.string() + ": " + errno_text(error);
  }
  return lock;
}

InstanceLock InstanceLock::take(const std::filesystem::path& path) { return take_at(path, true); }

InstanceLock InstanceLock::take() {
  auto config = config_lock_path();
  auto runtime = runtime_lock_path();
  if (!runtime) {
    if (config) return take_at(*config, true);
    InstanceLock lock;
    lock.error_ = config.error();
    return lock;
  }
  // The runtime folder is the system's to make, never ours.
  InstanceLock lock = take_at(*runtime, false);
  if (lock.state_ == State::another) return lock;
  if (!config) {
    if (lock.state_ == State::failed) lock.error_ += "; the configuration folder: " + config.error();
    return lock;
  }
  InstanceLock fallback = take_at(*config, true);
  if (lock.state_ == State::held) {
    // A program that runs on the fallback, its runtime lock having failed, is the program too.
    if (fallback.state_ == State::another) return fallback;
    lock.fallback_fd_ = std::move(fallback.fd_);
    return lock;
  }
  if (fallback.state_ == State::failed) fallback.error_ = lock.error_ + "; " + fallback.error_;
  return fallback;
}

}  // namespace qelvane
