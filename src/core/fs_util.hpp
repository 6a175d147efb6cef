#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qelvane {

namespace fs = std::filesystem;

// Errors are the system's own text (strerror), as the page shows them.
std::string errno_text(int error);

std::expected<std::string, std::string> read_file(const fs::path& path);

// The largest file the program reads as a whole into memory for its own JSON files.
inline constexpr std::size_t kMaxReadFile = 4u << 20;

// Reads a file that must be a regular file of at most `max_bytes`. Anything else in its place (a
// FIFO, a device such as /dev/zero, a folder) fails at once instead of blocking or filling memory;
// a larger file fails with "File too large".
std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t max_bytes = kMaxReadFile);

// Writes a temporary file in the same folder, flushes it to disk and renames it over `path`, so a
// crash or a full disk never leaves half a file where the old one was. The file is always the
// owner's alone (0600): it may hold tokens and passwords, and a mode the old file had (even 000)
// must not lock the program out of its own file.
std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view data);

// Deletes temporary files that write_file_atomic left beside `path` when the process was killed
// mid-write. Only call it where no write of the same file can be under way.
void remove_stale_temporaries(const fs::path& path);

// Creates the folder and any missing parents.
std::expected<void, std::string> create_folders(const fs::path& path);

}  // namespace qelvane
