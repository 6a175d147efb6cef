#pragma once
// Replacing a whole file at once: a crash or a full disk never leaves half a file behind.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qelvane {

enum class FileMode {
  owner_only,  // 0600: user data, which may hold secrets
  shared,      // 0644 less the umask: files other desktop programs read (desktop entries)
  kept,        // the permission bits of the file replaced, `shared` for a new one: a file of the
               // user's that other programs share with us (mimeapps.list)
};

// Writes `data` to a temporary file beside `path`, syncs it and renames it over `path`, whatever
// mode an older file had. The temporary is removed on failure. The error is the system's own text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                   FileMode mode = FileMode::owner_only);

// Where a write of `path` goes: when `path` is a symbolic link to a regular file (a dotfiles
// manager's), that file, so the link stays; otherwise `path` itself, which replaces a link to
// anything else.
std::filesystem::path write_target(const std::filesystem::path& path);

// The temporaries of `path` are named this prefix followed by kAtomicTempSuffix random characters.
std::string atomic_temp_prefix(const std::filesystem::path& path);
inline constexpr std::size_t kAtomicTempSuffix = 6;  // mkstemp's XXXXXX

}  // namespace qelvane
