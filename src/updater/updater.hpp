#pragma once
#include <string>
#include <vector>

namespace qelvane {

// Removes what a self-update left beside the program ("exe.old", an unfinished "exe.new").
void clean_after_update(const std::vector<std::string>& args);

}  // namespace qelvane
