#pragma once
// The page's settings object, kept whole in "settings.json" in the configuration folder. Nothing is
// cached: every call reads the file, every change rewrites it.
#include "core/json_util.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qelvane {

inline constexpr const char* kRefusePassword = "refusing to store a password";

std::expected<std::filesystem::path, std::string> settings_path();

// Never fails: a missing, unreadable, non-UTF-8, non-JSON or non-object file reads as {}.
json load_settings();

// Removes what killed writes of the file left, at the start of the program that runs. Another
// process may be saving at the same moment: only stale temporaries go (remove_stale_temporaries).
void clean_settings_temporaries();

// The stored member when it is a JSON boolean, otherwise false.
bool setting_flag(std::string_view key);

// Merges the patch's top-level members (whole values, no deep merge, null kept) and rewrites the
// file. Any top-level key containing "password" in any ASCII case refuses the whole patch.
std::expected<json, std::string> settings_set(const json& patch);

}  // namespace qelvane
