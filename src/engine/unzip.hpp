#pragma once
// Safe extraction of a zip archive held in memory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qelvane {

// The entry's path below the target folder, or why it is refused: an absolute name, a drive
// letter, a backslash root, a ".." component, or nothing left to name.
std::expected<std::filesystem::path, std::string> safe_entry_path(std::string_view name);

// Extracts every entry into `target`, creating folders as needed (`target` included). Symbolic
// links are refused; files keep their permission bits masked to 0755. An archive whose entries
// declare, or actually give, more than `max_total` bytes together is refused. What was extracted
// before a failure stays.
std::expected<void, std::string> extract_zip(std::string_view archive, const std::filesystem::path& target,
                                             std::uint64_t max_total = UINT64_MAX);

}  // namespace qelvane
