#include "shell/desktop.hpp"

#include <cstdio>

namespace qelvane {

int run_desktop(std::vector<std::string>) {
  std::fprintf(stderr, "error while building QELVANE: the desktop shell is not part of this build yet\n");
  return 1;
}

}  // namespace qelvane
