#pragma once
// The Steam client on this PC, as the current user's Steam registry file describes it.
#include <optional>
#include <string>

namespace qelvane {

// The Steam folder, or none when Steam is not installed for this user.
std::optional<std::string> steam_client_path();

}  // namespace qelvane
