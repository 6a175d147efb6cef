/*
 * Gives the publisher's update key from the QELVANE_UPDATE_PUBLIC_KEY definition.
 */
#include "updater/updater.hpp"

namespace qelvane {

std::string_view update_public_key() { return QELVANE_UPDATE_PUBLIC_KEY; }

}  // namespace qelvane
