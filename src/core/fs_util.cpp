#include "core/fs_util.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelvane {
namespace {


class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until the end of the file or until more than `limit` bytes have come.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::unexpected(errno_text(EFBIG));
  }
  return out;
}

}  // namespace

std::string errno_text(int error) { return std::strerror(error); }

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(errno_text(EFBIG));
  // The size is checked again while reading: the file may grow after fstat.
  return read_all(fd.get(), max_bytes);
}

std::expected<void, std::string> write_file_if_changed(const fs::path& path, std::string_view data, FileMode mode) {
  // Anything longer than the new bytes differs anyway.
  if (auto old = read_regular_file(path, data.size()); old && *old == data) return {};
  return write_file_atomic(path, data, mode);
}

void remove_stale_temporaries(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  const std::string prefix = atomic_temp_prefix(path);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name.size() != prefix.size() + kAtomicTempSuffix || !name.starts_with(prefix)) continue;
    // Only files of ours: a folder or anything else of that name is left alone.
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A time ahead of the clock counts as young.
    auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed < kStaleTemporaryAge) continue;
    ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

std::expected<void, std::string> create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(errno_text(ec.value()));
  return {};
}

std::expected<void, std::string> create_private_folder(const fs::path& path) {
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto made = create_folders(path.parent_path()); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace qelvane
