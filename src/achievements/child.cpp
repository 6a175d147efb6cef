#include "achievements/child.hpp"

#include "core/json_util.hpp"

#include <cstdio>

namespace qelvane {

int achievements_child_main(const std::vector<std::string>&) {
  // The Steam client work lands with the achievements module.
  std::printf("%s\n", to_compact(json{{"error", "unavailable"}, {"ok", false}}).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace qelvane
