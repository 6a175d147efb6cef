#include "platform/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelvane {
namespace {

// Setting the umask to learn it would change it for every thread in that moment (a folder made
// meanwhile would get 0777); the kernel shows it in /proc/self/status. Where it cannot be read,
// the strictest mask: the file's owner can still read it.
mode_t current_umask() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 077;
  char buf[4096];
  std::size_t len = 0;
  while (len < sizeof buf - 1) {
    ssize_t n = ::read(fd, buf + len, sizeof buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string_view text(buf, len);
  std::size_t at = text.find("\nUmask:");
  if (at == std::string_view::npos) return 077;
  at += 7;
  while (at < text.size() && (text[at] == '\t' || text[at] == ' ')) ++at;
  mode_t mask = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '7' && digits < 4; ++at, ++digits) {
    mask = (mask << 3) | static_cast<mode_t>(text[at] - '0');
  }
  return digits > 0 ? mask & 0777 : 077;
}

}  // namespace

std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
  auto target = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_regular_file(std::filesystem::status(target, ec))) return path;
  return target;
}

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
  if (mode == FileMode::kept) {
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      // The permission bits only: no set-id or sticky bit is carried over.
      if (::fchmod(fd, old.st_mode & 0777) != 0) return fail(errno);
    } else {
      mode = FileMode::shared;
    }
  }
  if (mode == FileMode::shared) {
    if (::fchmod(fd, 0644 & ~current_umask()) != 0) return fail(errno);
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
