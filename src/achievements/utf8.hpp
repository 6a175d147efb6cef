#pragma once
// UTF-8 helpers shared by the schema parser and the jobs.
#include <string>
#include <string_view>

namespace qelvane {

// The text with each invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid prefix).
std::string lossy_utf8(std::string_view in);

}  // namespace qelvane
