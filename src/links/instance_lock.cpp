/*
 * Decides which start is the program by taking a non-blocking exclusive flock on one file. take_at
 * opens or creates the file; on ENOENT it makes the missing parent folders once and retries. It
 * then sorts the outcome into held, another or failed. The two public take functions only choose
 * the path and whether a missing folder is made owner-only.
 */
#include "links/instance_lock.hpp"

#include "core/fs_util.hpp"
#include "core/paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qelvane {

std::expected<std::filesystem::path, std::string> instance_lock_path() {
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / kInstanceLockFile;
}

InstanceLock InstanceLock::take_at(const std::filesystem::path& path, bool private_folder) {
  InstanceLock lock;
  // Not through a link: one left dangling would have the open create a file wherever it points.
  auto open_file = [&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  };
  int fd = open_file();
  // The data folder does not exist before the first start.
  if (fd < 0 && errno == ENOENT) {
    // Only a missing-file error leads to making folders, and the open is then tried exactly once
    // more.
    auto made = private_folder ? create_private_folder(path.parent_path()) : create_folders(path.parent_path());
    if (!made) {
      lock.error_ = path.string() + ": " + made.error();
      return lock;
    }
    fd = open_file();
  }
  // errno is saved before flock or close can overwrite it; with an open descriptor it is read
  // again after the failed flock.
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
  // Only EWOULDBLOCK means another process holds the lock; any other error keeps the state failed,
  // with the path and the system's text.
  if (error == EWOULDBLOCK) {
    lock.state_ = State::another;
  } else {
    lock.error_ = path.string() + ": " + errno_text(error);
  }
  return lock;
}

InstanceLock InstanceLock::take(const std::filesystem::path& path) { return take_at(path, false); }

InstanceLock InstanceLock::take() {
  auto path = instance_lock_path();
  if (path) return take_at(*path, true);
  InstanceLock lock;
  lock.error_ = path.error();
  return lock;
}

}  // namespace qelvane
