#pragma once
#include <string>
#include <vector>

namespace qelvane {

// The application mode with the GTK window, web view and tray. Does not return: the process ends
// with the exit code once the event loop has ended and the engine has stopped.
int run_desktop(std::vector<std::string> args);

}  // namespace qelvane
