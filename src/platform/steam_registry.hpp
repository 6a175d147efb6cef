#pragma once
// Steam for Linux keeps its "registry" in a text KeyValues file, ~/.steam/registry.vdf:
//   "Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "SteamPath" "/home/u/.local/share/Steam" … } } } } }
// Only reading is offered; Steam itself owns the file.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvane {

// One entry of a text KeyValues file: a key with either a text value or a section of entries.
struct VdfEntry {
  std::string key;
  bool section = false;
  std::string value;               // when !section
  std::vector<VdfEntry> children;  // when section
};

// Sections nest no deeper than this; the registry needs about seven levels.
inline constexpr int kMaxVdfDepth = 32;

// The entries of a whole text KeyValues file. Accepts quoted and unquoted tokens, the escapes
// \" \\ \n \t, "//" comments, CR LF line ends and "[$…]" conditions after an entry. An unbalanced brace,
// an unterminated quote, a key without a value or nesting past kMaxVdfDepth fails with a reason.
std::expected<std::vector<VdfEntry>, std::string> parse_text_keyvalues(std::string_view text);

// A text value under "Registry" -> "HKCU" -> the subkey's parts (separated by backslashes, as the
// registry writes them). Key names compare without ASCII case; where a name occurs twice, the
// first entry that leads to the value wins.
std::optional<std::string> registry_text(const std::vector<VdfEntry>& file, std::string_view subkey,
                                         std::string_view value);

// registry_text read straight from the file's text, keeping no entries: one value from a large
// file. Fails as parse_text_keyvalues does.
std::expected<std::optional<std::string>, std::string> find_registry_text(std::string_view text,
                                                                         std::string_view subkey,
                                                                         std::string_view value);

// A 32-bit registry number as Steam writes it: decimal ("12345") or hexadecimal ("0x00003039").
// Anything else, and anything above 32 bits, is none.
std::optional<std::uint32_t> parse_registry_dword(std::string_view text);

namespace detail {
// For tests: whether large files may be scanned with the processor's wider steps where it has
// them (the default), so that both ways can be checked on one machine.
void allow_wide_registry_scan(bool allowed);
}  // namespace detail

}  // namespace qelvane
