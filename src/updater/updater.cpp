#include "updater/updater.hpp"

namespace qelvane {

void clean_after_update(const std::vector<std::string>&) {
  // Nothing to clean until the self-update lands.
}

}  // namespace qelvane
