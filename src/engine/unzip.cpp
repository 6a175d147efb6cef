/*
 * Unpacks a zip archive held in memory into a folder using libzip. extract_zip first checks the
 * sizes the entries declare against max_total. It then turns each entry name into a relative path
 * through safe_entry_path and refuses symbolic links. It streams each file's data while counting
 * the bytes actually read, and sets permissions from the Unix mode bits. The first refused or
 * failing entry ends the run with a message naming it.
 */
#include "engine/unzip.hpp"

#include "core/fs_util.hpp"

#include <zip.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace qelvane {
namespace {

struct ZipCloser {
  // zip_discard closes the archive without writing anything back to its source.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  out.append(name);
  out.push_back('"');
  return out;
}

// Repeats write until all n bytes are out, retrying on EINTR; any other error returns false and
// leaves errno for the caller.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> safe_entry_path(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected("entry " + quoted(name) + " " + std::string(why));
  };
  if (name.empty()) return refuse("has no name");
  if (name.find('\0') != std::string_view::npos) return refuse("has a NUL byte in its name");
  if (name[0] == '/') return refuse("is an absolute path");
  if (name[0] == '\\') return refuse("starts at a root");
  // A letter of either case followed by a colon, as in C:x, names a drive.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return refuse("names a drive");
  }
  // Archives made on Windows may separate with backslashes; both count as separators.
  std::filesystem::path out;
  size_t start = 0;
  // The loop also runs when start equals the size, which yields one empty final part after a
  // trailing separator; for example a//b/ gives the parts a, empty, b, empty and the path a/b.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // A .. part is refused wherever it stands, even in a/../b, which would stay inside; . and
    // empty parts are dropped.
    if (part == "..") return refuse("climbs out of the target folder");
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  if (out.empty()) return refuse("names no file");
  return out;
}

std::expected<void, std::string> extract_zip(std::string_view archive, const std::filesystem::path& target,
                                             std::uint64_t max_total) {
  zip_error_t error;
  zip_error_init(&error);
  auto error_text = [&](zip_error_t* e) {
    std::string text = zip_error_strerror(e);
    return std::unexpected(text);
  };
  // The source borrows archive's bytes without freeing them, so archive must outlive zip, which is
  // discarded on return.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    auto out = error_text(&error);
    zip_error_fini(&error);
    return out;
  }
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    // After a failed open the source is still the caller's to free; after a successful open zip
    // owns it.
    zip_source_free(source);
    auto out = error_text(&error);
    zip_error_fini(&error);
    return out;
  }
  zip_error_fini(&error);

  auto too_large = [&] {
    return std::unexpected("the archive unpacks to more than " + std::to_string(max_total) + " bytes");
  };
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  // The sizes the archive declares are checked before anything is written...
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) return error_text(zip_get_error(zip.get()));
    if (!(st.valid & ZIP_STAT_SIZE)) continue;
    // Subtracting from max_total keeps the sum from overflowing: with max_total 100 and 60 bytes
    // already declared, a 50-byte entry exceeds the 40 that are left.
    if (st.size > max_total - declared) return too_large();
    declared += st.size;
  }

  if (auto made = create_folders(target); !made) return std::unexpected(target.string() + ": " + made.error());

  // ...and the bytes actually written, which a forged archive may make larger.
  std::uint64_t written = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
    if (!raw) return error_text(zip_get_error(zip.get()));
    std::string_view name(raw);
    auto relative = safe_entry_path(name);
    if (!relative) return std::unexpected(relative.error());

    zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) != 0) {
      return error_text(zip_get_error(zip.get()));
    }
    // The upper 16 bits hold the Unix mode only for entries made on Unix; other entries get mode 0
    // and count as neither link nor folder.
    mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if (S_ISLNK(mode)) return std::unexpected("entry " + quoted(name) + " is a symbolic link");
    bool is_dir = name.ends_with('/') || name.ends_with('\\') || S_ISDIR(mode);

    std::filesystem::path path = target / *relative;
    if (is_dir) {
      if (auto made = create_folders(path); !made) return std::unexpected(std::string(name) + ": " + made.error());
      continue;
    }
    if (auto made = create_folders(path.parent_path()); !made) {
      return std::unexpected(std::string(name) + ": " + made.error());
    }

    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip.get(), index, 0));
    if (!file) return error_text(zip_get_error(zip.get()));
    // O_NOFOLLOW makes the open fail on a symbolic link at this path; an existing file is
    // truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(name) + ": " + errno_text(errno));
    auto fail_os = [&](int e) {
      ::close(fd);
      return std::unexpected(std::string(name) + ": " + errno_text(e));
    };
    char buffer[65536];
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) {
        std::string text = zip_file_strerror(file.get());
        ::close(fd);
        return std::unexpected(std::string(name) + ": " + text);
      }
      if (n == 0) break;
      // The count spans all entries and is checked before a chunk is written, so the total written
      // never passes max_total.
      if (static_cast<std::uint64_t>(n) > max_total - written) {
        ::close(fd);
        return too_large();
      }
      written += static_cast<std::uint64_t>(n);
      if (!write_all(fd, buffer, static_cast<size_t>(n))) return fail_os(errno);
    }
    // Entries without Unix permission bits get the usual file mode.
    mode_t permissions = (mode & 0777) ? (mode & 0755) : 0644;
    if (::fchmod(fd, permissions) != 0) return fail_os(errno);
    if (::close(fd) != 0) return std::unexpected(std::string(name) + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace qelvane
