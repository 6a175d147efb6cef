#pragma once
// Desktop Entry files: the Exec key's quoting and the atomic write.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qelvane {

// An Exec value whose arguments a launcher splits back exactly as given: each argument with a
// reserved character is double-quoted with `"`, `` ` ``, `$` and `\` escaped, `%` is doubled, and
// the string-value escapes (`\\`, `\n`, `\t`, `\r`) are applied last. Nothing for text that is
// not UTF-8 or holds a NUL byte, which a desktop entry cannot carry.
std::expected<std::string, std::string> desktop_exec_line(const std::vector<std::string>& args);

// $XDG_CONFIG_HOME (an absolute path) or ~/.config; "unknown path" without either.
std::expected<std::filesystem::path, std::string> xdg_config_home();

// Creates the parent folders and replaces the file in one rename.
std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path, std::string_view text);

}  // namespace qelvane
