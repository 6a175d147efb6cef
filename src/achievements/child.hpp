#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qelvane {

// What the parent hands the child in mode "apply": ids to unlock and ids to lock again.
struct Changes {
  std::vector<std::string> set;
  std::vector<std::string> clear;
};

inline constexpr const char* changes_expecting = "struct Changes";

// The child's reading of its standard input: one JSON object whose optional "set" and "clear" are
// arrays of strings; other keys are skipped. A key given twice, another shape or trailing text
// fails with the reason.
std::expected<Changes, std::string> read_changes(std::string_view text);

// The "--achievements" child mode: reads or changes one game's achievements and prints one JSON
// result line. Its exit code is always 0; the outcome travels in the line.
int achievements_child_main(const std::vector<std::string>& args);

}  // namespace qelvane
