#pragma once
#include "platform/atomic_file.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qelvane {

namespace fs = std::filesystem;

// Errors are the system's own text (strerror), as the page shows them.
std::string errno_text(int error);

// The largest file the program reads as a whole into memory for its own JSON files.
inline constexpr std::size_t kMaxReadFile = 4u << 20;

// Reads a file that must be a regular file of at most `max_bytes`. Anything else in its place (a
// FIFO, a device such as /dev/zero, a folder) fails at once instead of blocking or filling memory;
// a larger file fails with "File too large".
std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t max_bytes = kMaxReadFile);

// Writes `data` (through write_file_atomic) unless the file already holds exactly these bytes,
// which are read through read_regular_file, so whatever stands in its place is replaced rather
// than read.
std::expected<void, std::string> write_file_if_changed(const fs::path& path, std::string_view data, FileMode mode);

// write_file_atomic (platform/atomic_file.hpp) writes user data owner-only (0600) by default: it
// may hold tokens and passwords, and a mode the old file had (even 000) must not lock the program
// out of its own file.

// A temporary of write_file_atomic last changed this long ago has no live writer: a write is one
// file of at most kMaxReadFile, written, synced and renamed within seconds even on a slow disk.
inline constexpr std::chrono::minutes kStaleTemporaryAge{60};

// Deletes temporary files that write_file_atomic left beside `path` when a writer was killed
// mid-write: those at least kStaleTemporaryAge old. A younger one may be another process's write
// under way and stays.
void remove_stale_temporaries(const fs::path& path);

// Creates the folder and any missing parents.
std::expected<void, std::string> create_folders(const fs::path& path);

// Creates the folder owner-only (0700), its missing parents with the usual mode, or takes the
// group's and others' rights from the folder that is already there. For folders that hold
// secrets in files whose own mode another program decides.
std::expected<void, std::string> create_private_folder(const fs::path& path);

}  // namespace qelvane
