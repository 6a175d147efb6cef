#pragma once
#include <string>
#include <string_view>

namespace qelvane {

// Removes Unicode white space (line ends included) from both ends.
std::string trim_unicode_space(std::string_view s);

}  // namespace qelvane
