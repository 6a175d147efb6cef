#include "links/instance_lock.hpp"

#include "core/fs_util.hpp"
#include "core/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qelvane {

std::expected<std::filesystem::path, std::string> instance_lock_path() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::filesystem::path(runtime) / kInstanceLockFile;
  }
  auto config = config_dir();
  if (!config) return std::unexpected(config.error());
  return *config / kInstanceLockFile;
}

InstanceLock InstanceLock::take(const std::filesystem::path& path) {
  InstanceLock lock;
  auto open_file = [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600); };
  int fd = open_file();
  // The configuration folder does not exist before the first save.
  if (fd < 0 && errno == ENOENT) {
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

InstanceLock InstanceLock::take() {
  auto path = instance_lock_path();
  if (path) return take(*path);
  InstanceLock lock;
  lock.error_ = path.error();
  return lock;
}

}  // namespace qelvane
