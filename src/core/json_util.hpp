#pragma once
// JSON forms used across the program. nlohmann::json keeps object keys in a std::map, so every
// dump comes out with keys sorted by bytes.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qelvane {

using json = nlohmann::json;

// Copying, comparing and dumping a value recurse once per level, so nothing deeper than this is
// ever built from outside text: a hostile payload would otherwise overflow the stack.
inline constexpr int kMaxJsonDepth = 128;

// Settings and engine configuration files: two-space indent, UTF-8 as is, no final line end.
std::string to_pretty(const json& value);
// Caches, request bodies, child result lines.
std::string to_compact(const json& value);

enum class DuplicateKeys { keep_last, refuse };

// One JSON value filling the whole text (JSON white space around it allowed), or the reader's
// error text. Unlike the plain reader, a byte-order mark is refused, nesting deeper than
// kMaxJsonDepth is refused before anything is built, and duplicate keys can be refused too.
std::expected<json, std::string> parse_json(std::string_view text,
                                            DuplicateKeys duplicates = DuplicateKeys::keep_last);

// parse_json without the reason.
std::optional<json> parse_strict(std::string_view text,
                                 DuplicateKeys duplicates = DuplicateKeys::keep_last);

// The one way the program reads a JSON file of its own: a regular file of a bounded size
// (read_regular_file), well-formed UTF-8, then parse_json. Gives the reason on failure.
std::expected<json, std::string> read_json_file(const std::filesystem::path& path,
                                                DuplicateKeys duplicates = DuplicateKeys::keep_last);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// At most `max_bytes` of the text, never ending inside a UTF-8 sequence, with "..." appended when
// anything was cut. Error texts quote outside values through this, so a huge value gives a short
// error.
inline constexpr std::size_t kQuotedPrefix = 64;
std::string short_prefix(std::string_view text, std::size_t max_bytes = kQuotedPrefix);

// Short description of a JSON value for error texts, e.g. `string "x"`, `integer `5``; a long
// string is cut to a short prefix.
std::string describe_json(const json& value);

}  // namespace qelvane
