#pragma once
#include <string>
#include <string_view>

namespace qelvane {

// The text with A-Z turned to a-z and every other byte kept (names, schemes, keys: no locale).
std::string ascii_lower(std::string_view s);

// Removes Unicode white space (line ends included) from both ends.
std::string trim_unicode_space(std::string_view s);

// The text with each ill-formed UTF-8 sequence (each maximal part of one, as Unicode counts them)
// replaced by U+FFFD; well-formed text comes back unchanged.
std::string replace_invalid_utf8(std::string_view s);

}  // namespace qelvane
