#pragma once
// JSON forms used across the program. nlohmann::json keeps object keys in a std::map, so every
// dump comes out with keys sorted by bytes.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qelvane {

using json = nlohmann::json;

// Settings and engine configuration files: two-space indent, UTF-8 as is, no final line end.
std::string to_pretty(const json& value);
// Caches, request bodies, child result lines.
std::string to_compact(const json& value);

enum class DuplicateKeys { keep_last, refuse };

// One JSON value filling the whole text (JSON white space around it allowed). Unlike the plain
// reader, a byte-order mark is refused, and duplicate keys can be refused too.
std::optional<json> parse_strict(std::string_view text,
                                 DuplicateKeys duplicates = DuplicateKeys::keep_last);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Short description of a JSON value for error texts, e.g. `string "x"`, `integer `5``.
std::string describe_json(const json& value);

}  // namespace qelvane
