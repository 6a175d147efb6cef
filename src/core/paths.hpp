#pragma once
// The three per-user folders, named after the application identifier. Resolving only computes a
// path; nothing is created or checked.
#include <expected>
#include <filesystem>
#include <string>

namespace qelvane {

inline constexpr const char* kAppIdentifier = "com.brinvale.qelvane";
inline constexpr const char* kUnknownPath = "unknown path";

// $XDG_CONFIG_HOME/<id>, else ~/.config/<id>: holds "settings.json".
std::expected<std::filesystem::path, std::string> config_dir();
// $XDG_DATA_HOME/<id>, else ~/.local/share/<id>: the engine, caches and licences.
std::expected<std::filesystem::path, std::string> data_dir();
// $XDG_CACHE_HOME/<id>, else ~/.cache/<id>: the web view's own data.
std::expected<std::filesystem::path, std::string> local_data_dir();

}  // namespace qelvane
