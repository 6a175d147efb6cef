/*
 * Builds the Exec value of a desktop entry in two layers. Each argument is quoted where needed,
 * and the arguments are joined with spaces. The string-value escapes go over the joined line,
 * because readers undo them before splitting. The config home is looked up, and a file is written
 * into freshly made folders by an atomic replace.
 */
#include "system/desktop_entry.hpp"

#include "core/fs_util.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"

#include <cstdlib>

namespace qelvane {
namespace {

// Any of these characters in an argument makes quote_arg wrap it in double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Examples: `a b%` becomes `"a b%%"`, an empty argument becomes `""`, and `plain` stays `plain`.
// `%` is doubled even unquoted, because launchers treat `%` as a field code.
std::string quote_arg(std::string_view arg) {
  std::string out;
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Only these four characters are escaped inside quotes; others, such as `'` or `;`, stand as
    // they are.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The escapes of a string value, which readers undo before they split the Exec arguments.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Trace for `a\b c`: the space forces quotes and `\` is escaped, giving `"a\\b c"`. escape_value
// then doubles both backslashes, giving four in the stored value.
std::expected<std::string, std::string> desktop_exec_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    // Any argument that fails refuses the whole line; nothing partial is returned.
    if (!is_valid_utf8(arg) || arg.find('\0') != std::string::npos) {
      return std::unexpected(std::string("the program path cannot be written in a desktop entry"));
    }
    if (!line.empty()) line += ' ';
    line += quote_arg(arg);
  }
  return escape_value(line);
}

std::expected<std::filesystem::path, std::string> xdg_config_home() {
  // A relative XDG_CONFIG_HOME is ignored and HOME is tried; a relative HOME gives the
  // unknown-path error.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return std::unexpected(std::string(kUnknownPath));
}

std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path, std::string_view text) {
  // The first failure, from creating the folders or from writing, is returned unchanged.
  if (auto made = create_folders(path.parent_path()); !made) return made;
  return write_file_atomic(path, text);
}

}  // namespace qelvane
