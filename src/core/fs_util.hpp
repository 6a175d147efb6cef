#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qelvane {

namespace fs = std::filesystem;

// Errors are the system's own text (strerror), as the page shows them.
std::string errno_text(int error);

std::expected<std::string, std::string> read_file(const fs::path& path);

// Writes a temporary file in the same folder, flushes it to disk and renames it over `path`, so a
// crash or a full disk never leaves half a file where the old one was.
std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view data);

// Creates the folder and any missing parents.
std::expected<void, std::string> create_folders(const fs::path& path);

}  // namespace qelvane
