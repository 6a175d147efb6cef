#pragma once
// The page's settings object, kept whole in "settings.json" in the configuration folder. Nothing is
// cached: every call reads the file, every change rewrites it.
#include "core/json_util.hpp"
#include "engine/engine.hpp"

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
// file. Any top-level key containing "password" in any ASCII case refuses the whole patch. The
// engine files of bots whose accounts the patch removes are deleted first; when that fails the
// file stays as it was and the failure is the answer.
std::expected<json, std::string> settings_set(const json& patch);

// The engine bots of the accounts in a settings object ("bot" of each of "accounts"; an older flat
// object with a "login" and no "accounts" has the one bot "main"). Nothing when the object does not
// say for sure.
std::optional<BotNames> account_bots(const json& settings);
// account_bots of the stored file: none when there is no file yet, nothing when it cannot be read.
std::optional<BotNames> settings_bots();

}  // namespace qelvane
