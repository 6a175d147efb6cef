/*
 * Resolves the per-user folders: an absolute XDG variable wins, otherwise a fixed folder under an
 * absolute HOME, each with the application identifier appended; with neither, the error is the
 * unknown-path text.
 */
#include "core/paths.hpp"

#include <cstdlib>

namespace qelvane {
namespace {

// The XDG rules: a variable counts only when it holds an absolute path.
std::expected<std::filesystem::path, std::string> resolve(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') {
    return std::filesystem::path(v) / kAppIdentifier;
  }
  // Example: a relative XDG_CONFIG_HOME of cfg is ignored, so HOME=/home/u gives
  // /home/u/.config/com.brinvale.qelvane.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / fallback / kAppIdentifier;
  }
  return std::unexpected(std::string(kUnknownPath));
}

}  // namespace

std::expected<std::filesystem::path, std::string> config_dir() { return resolve("XDG_CONFIG_HOME", ".config"); }
std::expected<std::filesystem::path, std::string> data_dir() { return resolve("XDG_DATA_HOME", ".local/share"); }
std::expected<std::filesystem::path, std::string> local_data_dir() { return resolve("XDG_CACHE_HOME", ".cache"); }

}  // namespace qelvane
