#include "platform/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qelvane {

std::string atomic_temp_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                   FileMode mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // mkstemp creates the file with mode 0600, which the file keeps after the rename.
  std::string temp = (dir / (atomic_temp_prefix(path) + std::string(kAtomicTempSuffix, 'X'))).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [&](int error) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  };
  if (mode == FileMode::shared) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0644 & ~mask) != 0) return fail(errno);
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace qelvane
