#pragma once
#include <string>
#include <vector>

namespace qelvane {

// The application mode with the GTK window, web view and tray; gives the exit code.
int run_desktop(std::vector<std::string> args);

}  // namespace qelvane
