#include "achievements/steam.hpp"

namespace qelvane {

// Reading Steam's registry file lands with the child mode.
std::optional<std::string> steam_client_path() { return std::nullopt; }

}  // namespace qelvane
