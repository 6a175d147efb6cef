/*
 * Builds and writes desktop entry files and the Exec= pieces that go in them. Each key and value
 * is checked (ASCII key, strict UTF-8, no NUL) and the value escaped, then format_desktop_entry
 * joins them under the [Desktop Entry] header. write_desktop_entry writes the result atomically
 * with shared permissions. quote_exec_arg and plain_exec_arg decide how a path may appear on an
 * Exec= line, and replace_symlink swaps a symbolic link with one rename.
 */
#include "platform/desktop_entry.hpp"

#include "platform/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelvane {
namespace {

// Desktop files are UTF-8; strict: no overlong forms, surrogates or values past U+10FFFF.
bool utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4; any other lead byte gives 0 and is refused.
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // 0x7F >> n keeps the lead byte's payload bits: four for n = 3 (mask 0x0F), three for n = 4.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point each length may carry: C0 80 decodes to 0, below 0x80, so that
    // overlong form is refused.
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // Only ASCII letters, digits and '-' pass, so a key with brackets or a dot is refused.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string quote_exec_arg(std::string_view arg) {
  // xdg-open outside the big desktops splits Exec= at blanks and keeps quotes as they stand, so
  // only an argument that must be quoted is.
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An argument free of reserved characters stays bare; only '%' is doubled, so /opt/a%b becomes
  // /opt/a%%b.
  if (!arg.empty() && arg.find_first_of(reserved) == std::string_view::npos) {
    std::string out;
    for (char c : arg) {
      if (c == '%') out += '%';
      out += c;
    }
    return out;
  }
  std::string out = "\"";
  for (char c : arg) {
    // Inside the quotes '"', '`', '$' and '\' get a backslash and '%' is doubled; /my app becomes
    // "/my app".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

bool plain_exec_arg(std::string_view arg) {
  static constexpr std::string_view punctuation = "/._-+,:@=";
  if (arg.empty()) return false;
  for (char c : arg) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              punctuation.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> replace_symlink(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::error_code ec;
  // A link that already points at target is left as it is.
  if (std::filesystem::read_symlink(link, ec) == target && !ec) return {};
  std::filesystem::path dir = link.parent_path();
  if (dir.empty()) dir = ".";
  // The process id in the temporary's name keeps two concurrent starts from using the same
  // temporary.
  std::filesystem::path temp = dir / ("." + link.filename().string() + ".tmp-" + std::to_string(::getpid()));
  int made = ::symlink(target.c_str(), temp.c_str());
  // A temporary of ours that a killed start left behind.
  if (made != 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) made = ::symlink(target.c_str(), temp.c_str());
  if (made != 0) return std::unexpected(std::string(std::strerror(errno)));
  // rename puts the new link in place in one step, replacing whatever stood at `link`.
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  return {};
}

std::string escape_entry_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Only a leading space is written as \s, since readers strip blanks at the start of a
        // value.
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> format_desktop_entry(const DesktopEntryKeys& keys) {
  std::string text = "[Desktop Entry]\n";
  for (const auto& [key, value] : keys) {
    if (!valid_key(key)) return std::unexpected("invalid desktop entry key \"" + key + "\"");
    if (!utf8(value)) return std::unexpected("the value of " + key + " is not UTF-8");
    // A NUL would end the value early for every reader.
    if (value.find('\0') != std::string::npos) return std::unexpected("the value of " + key + " holds a NUL byte");
    text += key + "=" + escape_entry_value(value) + "\n";
  }
  return text;
}

std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path, const DesktopEntryKeys& keys) {
  auto text = format_desktop_entry(keys);
  if (!text) return std::unexpected(text.error());
  return write_file_atomic(path, *text, FileMode::shared);
}

}  // namespace qelvane
