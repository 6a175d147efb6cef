#pragma once
// Desktop entries (the freedesktop.org Desktop Entry format): the quoting of Exec= arguments, the
// escaping of values and an atomic writer, shared by the URL handler and the autostart entry.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvane {

// One argument of an Exec= line. Between double quotes only when empty or holding a reserved
// character (blank, tab, line feed, " ' \ > < ~ | & ; $ * ? # ( ) `), and then '"', '`', '$' and '\'
// get a backslash; '%' is doubled so it is never read as a field code. The result still needs
// escape_entry_value like any other value (write_desktop_entry does that).
std::string quote_exec_arg(std::string_view arg);

// True when `arg` can stand in an Exec= line as it is for every reader, including xdg-open outside
// the desktops it knows, which splits Exec= at blanks and undoes neither quoting nor escaping:
// not empty, and only ASCII letters, digits and "/._-+,:@=".
bool plain_exec_arg(std::string_view arg);

// Makes `link` a symbolic link to `target`, in one rename over whatever link or file was there, so
// a reader never finds it missing; nothing is written when it already points there. The error is
// the system's own text.
std::expected<void, std::string> replace_symlink(const std::filesystem::path& link, const std::filesystem::path& target);

// A value of type string as it stands in the file: '\' -> "\\", line feed -> "\n", tab -> "\t",
// carriage return -> "\r", and a leading blank -> "\s", so every value stays on its line.
std::string escape_entry_value(std::string_view value);

// Keys of the [Desktop Entry] group, in the order given; values are written through
// escape_entry_value.
using DesktopEntryKeys = std::vector<std::pair<std::string, std::string>>;

// The file's text: the group header, then one "Key=value" line each.
std::expected<std::string, std::string> format_desktop_entry(const DesktopEntryKeys& keys);

// Writes the entry to a temporary file beside `path` and renames it over `path`, so a reader
// never sees half an entry. The folder must exist. The error is the system's own text, or says
// which key or value cannot be written (a key outside A-Za-z0-9-, a value that is not UTF-8).
std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path, const DesktopEntryKeys& keys);

}  // namespace qelvane
