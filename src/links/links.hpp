#pragma once
// qelvane:// links: the one link waiting for the page, recognising a link among arguments, the
// program's registration as the handler of the scheme, and what a second start may hand over.
#include "core/json_util.hpp"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qelvane {

class Shell;

inline constexpr const char* kLinkEvent = "qelvane-link";
// The handler's desktop entry (in $XDG_DATA_HOME/applications) and the scheme's MIME type.
inline constexpr const char* kUrlHandlerEntry = "com.brinvale.qelvane.desktop";
inline constexpr const char* kUrlSchemeType = "x-scheme-handler/qelvane";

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

// Makes this program the qelvane:// handler of the user: the desktop entry, then the default
// handler line of mimeapps.list (other lines kept). The first failing step stops the rest and
// prints one line on standard error; nothing else is reported.
void register_url_protocol();

// Removes the desktop entry and this program's default-handler line of mimeapps.list, other lines
// kept. Errors are ignored.
void unregister_url_protocol();

// The path that the Exec= lines of the program's desktop entries (URL handler, autostart) name for
// `program`. xdg-open outside the desktops it knows splits Exec= at blanks and keeps quotes, so a
// program whose path holds a blank, a quote, '$', ';', '&' or '%' would never get its link: such
// a program is named by a symbolic link to it, kLauncherLink in the data folder, made anew here.
// Where that cannot be had, or its own path is no better, the program's own path.
inline constexpr const char* kLauncherLink = "qelvane";
std::filesystem::path exec_program_path(const std::filesystem::path& program);

// A second start's arguments come from another process: each is kept only when it is UTF-8 and
// not oversized, and only so many are taken. Refused ones are dropped, never cut short.
struct HandOverLimits {
  std::size_t max_args = 256;
  std::size_t max_arg_bytes = 64 * 1024;
  std::size_t max_total_bytes = 1024 * 1024;
};
struct HandedOver {
  std::vector<std::string> args;
  std::size_t refused = 0;
};
HandedOver decode_handed_arguments(std::vector<std::string> raw, const HandOverLimits& limits = {});

// mimeapps.list texts, for the two functions above: the text with `entry` first among the
// scheme's default handlers in [Default Applications] (the others named there kept after it, once
// each), and the text without `entry` among them. Every other line stays as it was.
std::string with_default_handler(std::string_view text, std::string_view type, std::string_view entry);
std::string without_default_handler(std::string_view text, std::string_view type, std::string_view entry);

}  // namespace qelvane
