#pragma once
#include <string>
#include <vector>

namespace qelvane {

// The "--achievements" child mode: reads or changes one game's achievements and prints one JSON
// result line. Its exit code is always 0; the outcome travels in the line.
int achievements_child_main(const std::vector<std::string>& args);

}  // namespace qelvane
