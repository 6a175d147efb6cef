/*
 * Supplies the pinned archive digest; the build fails unless the configuration defines
 * QELVANE_ENGINE_SHA512.
 */
#include "engine/release.hpp"

#ifndef QELVANE_ENGINE_SHA512
#error "QELVANE_ENGINE_SHA512 comes from the build configuration"
#endif

namespace qelvane {

std::string_view engine_archive_sha512() { return QELVANE_ENGINE_SHA512; }

}  // namespace qelvane
