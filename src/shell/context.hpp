#pragma once
// The application context: who the program is, its one window, the page's security policy, which
// of the shell's own commands the page may call, and the embedded asset table. Constant data; no
// GTK here.
#include "shell/assets.hpp"

#include <span>
#include <string>
#include <string_view>

namespace qelvane {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
  std::string_view package_name;
  std::string_view authors;
};

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // a page asset of the application's own scheme
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool centered;
  bool decorations;
  bool shadow;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool visible;
  bool focused;
  bool maximized;
  bool fullscreen;
  bool transparent;
  bool always_on_top;
  bool always_on_bottom;
  bool visible_on_all_workspaces;
  bool skip_taskbar;
  bool content_protected;
  bool drag_drop;
  bool zoom_hotkeys;
  std::span<const std::string_view> icons;  // embedded blob names, smallest first
};

// A named set of the shell's own commands.
struct PermissionSet {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// The one grant: these permission sets, for these windows, from the page's own origin only.
struct Capability {
  std::string_view identifier;
  std::span<const std::string_view> windows;
  bool local_origin_only;
  std::span<const std::string_view> permissions;
};

struct Context {
  Identity identity;
  WindowConfig window;
  std::string_view policy;  // before the script hashes are added
  const AssetTable* assets;
  Capability capability;
  std::span<const PermissionSet> permission_sets;
  // Every command the shell itself answers, granted or not (the plugin objects' ones included).
  std::span<const std::string_view> shell_commands;
};

// The page's scheme and host: the page lives at app://localhost/.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";

// The shell's own commands, as the injected global object names them.
namespace shell_command {
inline constexpr std::string_view app_version = "app:version";
inline constexpr std::string_view listen = "event:listen";
inline constexpr std::string_view unlisten = "event:unlisten";
inline constexpr std::string_view minimize = "window:minimize";
inline constexpr std::string_view toggle_maximize = "window:toggle_maximize";
inline constexpr std::string_view close = "window:close";
inline constexpr std::string_view start_dragging = "window:start_dragging";
inline constexpr std::string_view is_maximized = "window:is_maximized";
}  // namespace shell_command

// The event behind the window object's onResized.
inline constexpr std::string_view kResizedEvent = "window-resized";

Context build_context(const AssetTable& assets);

enum class Origin { local, remote };

bool is_shell_command(const Context& context, std::string_view command);

// Whether the page in `window`, loaded from `origin`, may call the shell command `command`.
bool command_allowed(const Context& context, std::string_view window, Origin origin, std::string_view command);

// The refusal the page sees for a shell command that no grant covers.
std::string not_allowed_text(std::string_view command, std::string_view window);

}  // namespace qelvane
