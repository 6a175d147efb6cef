#pragma once
// qelvane:// links: the one link waiting for the page, and recognising a link among arguments.
#include "core/json_util.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qelvane {

class Shell;

inline constexpr const char* kLinkEvent = "qelvane-link";

// Managed state: at most one link waiting for `link_take`; a newer link replaces it.
class Pending {
 public:
  void put(std::string link);
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> link_;
};

// The first argument that is a link (scheme in any ASCII case, at most 4096 bytes), as given.
std::optional<std::string> find_deep_link(const std::vector<std::string>& args);

// The `link_take` command: the waiting link as a string, or null.
json link_take(Pending& pending);

// Writes the desktop entry that makes this program the qelvane:// handler. Reports a failure on
// standard error only.
void register_url_protocol();

// Removes the protocol's desktop entry and its default-handler line in mimeapps.list.
void unregister_url_protocol();

}  // namespace qelvane
