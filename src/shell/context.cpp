/*
 * Holds the shell's fixed configuration and the check it makes before running a page command.
 * build_context fills a Context from static tables: identity, the main window's settings, the
 * Content-Security-Policy and the permission data. Every list in it views arrays in this file;
 * only the asset table comes from the caller, by address, so that table must outlive the Context.
 * command_allowed checks the origin, the window label and the granted permission names in that
 * order, expanding each name through the permission sets into its commands.
 */
#include "shell/context.hpp"

namespace qelvane {
namespace {

using namespace std::string_view_literals;

// Names of the window icon files, kept as views into static storage so the Context's span never
// dangles.
constexpr std::string_view kIcons[] = {"icon-32.png"sv, "icon-128.png"sv, "icon-256.png"sv};

// Images come from the page itself, data URLs and Steam's image servers: the community content
// server (achievement icons), the shared store-asset server (game headers and capsules), the avatar
// server and its shorter second name. The page reaches the shell through WebKit's script messages,
// which are no network connection, so connect-src allows nothing.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data: https://cdn.akamai.steamstatic.com "
    "https://shared.akamai.steamstatic.com https://avatars.akamai.steamstatic.com "
    "https://avatars.steamstatic.com; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "script-src 'self'; connect-src 'none'";

// The shell's stock permission sets: the read-only and housekeeping commands of each core module
// (most modules have none that this shell offers the page), and one set per window command.
constexpr std::string_view kAppDefault[] = {"app:version"sv};
constexpr std::string_view kEventDefault[] = {"event:listen"sv, "event:unlisten"sv};
constexpr std::string_view kWindowDefault[] = {"window:is_maximized"sv};
constexpr std::string_view kAllowClose[] = {"window:close"sv};
constexpr std::string_view kAllowMinimize[] = {"window:minimize"sv};
constexpr std::string_view kAllowStartDragging[] = {"window:start_dragging"sv};
constexpr std::string_view kAllowToggleMaximize[] = {"window:toggle_maximize"sv};
constexpr std::string_view kAllowIsMaximized[] = {"window:is_maximized"sv};
constexpr std::string_view kOpenerDefault[] = {"opener:open_url"sv, "opener:open_path"sv, "opener:reveal_item_in_dir"sv};
constexpr std::string_view kNotificationDefault[] = {
    "notification:is_permission_granted"sv, "notification:request_permission"sv, "notification:notify"sv};
constexpr std::string_view kAutostartDefault[] = {"autostart:enable"sv, "autostart:disable"sv, "autostart:is_enabled"sv};

// A set with no commands matches nothing in command_allowed, so granting it adds no command.
// "window:is_maximized" sits in both core:window:default and core:window:allow-is-maximized, and
// the first set reached allows it.
constexpr PermissionSet kPermissionSets[] = {
    {"core:app:default", kAppDefault},
    {"core:event:default", kEventDefault},
    {"core:image:default", {}},
    {"core:menu:default", {}},
    {"core:path:default", {}},
    {"core:resources:default", {}},
    {"core:tray:default", {}},
    {"core:webview:default", {}},
    {"core:window:default", kWindowDefault},
    {"core:window:allow-close", kAllowClose},
    {"core:window:allow-minimize", kAllowMinimize},
    {"core:window:allow-start-dragging", kAllowStartDragging},
    {"core:window:allow-toggle-maximize", kAllowToggleMaximize},
    {"core:window:allow-is-maximized", kAllowIsMaximized},
    {"opener:default", kOpenerDefault},
    {"notification:default", kNotificationDefault},
    {"autostart:default", kAutostartDefault},
};

// Every command the shell recognizes, whether or not the capability grants it; is_shell_command
// answers from this list alone.
constexpr std::string_view kShellCommands[] = {
    "app:version"sv, "event:listen"sv, "event:unlisten"sv, "window:minimize"sv, "window:toggle_maximize"sv,
    "window:close"sv, "window:start_dragging"sv, "window:is_maximized"sv,
    "opener:open_url"sv, "opener:open_path"sv, "opener:reveal_item_in_dir"sv,
    "notification:is_permission_granted"sv, "notification:request_permission"sv, "notification:notify"sv,
    "autostart:enable"sv, "autostart:disable"sv, "autostart:is_enabled"sv,
};

// Window labels the capability covers. command_allowed compares the caller's label to these
// exactly, and build_context gives the window the label "main".
constexpr std::string_view kGrantWindows[] = {"main"sv};

// No opener, notification or autostart command: the page opens links through open_external only.
constexpr std::string_view kGrantPermissions[] = {
    "core:app:default"sv,
    "core:event:default"sv,
    "core:image:default"sv,
    "core:menu:default"sv,
    "core:path:default"sv,
    "core:resources:default"sv,
    "core:tray:default"sv,
    "core:webview:default"sv,
    "core:window:default"sv,
    "core:window:allow-close"sv,
    "core:window:allow-minimize"sv,
    "core:window:allow-start-dragging"sv,
    "core:window:allow-toggle-maximize"sv,
    "core:window:allow-is-maximized"sv,
};

// The first set with this exact name, or null when none is defined; command_allowed skips granted
// names that resolve to null.
const PermissionSet* find_set(const Context& context, std::string_view name) {
  for (const auto& set : context.permission_sets) {
    if (set.name == name) return &set;
  }
  return nullptr;
}

}  // namespace

Context build_context(const AssetTable& assets) {
  return Context{
      .identity = {
          .product_name = "QELVANE",
          .version = "0.3.0",
          .identifier = "com.brinvale.qelvane",
          .description = "Steam trading card farming on your own PC, powered by ArchiSteamFarm",
          .package_name = "qelvane",
          .authors = "",
      },
      .window = {
          .label = "main",
          .url = "index.html",
          .title = "QELVANE",
          .width = 1180,
          .height = 760,
          .min_width = 980,
          .min_height = 660,
          .centered = true,
          .decorations = false,
          .shadow = true,
          .resizable = true,
          .maximizable = true,
          .minimizable = true,
          .closable = true,
          .visible = true,
          .focused = true,
          .maximized = false,
          .fullscreen = false,
          .transparent = false,
          .always_on_top = false,
          .always_on_bottom = false,
          .visible_on_all_workspaces = false,
          .skip_taskbar = false,
          .content_protected = false,
          .drag_drop = true,
          .zoom_hotkeys = false,
          .icons = kIcons,
      },
      .policy = kPolicy,
      .assets = &assets,
      .capability = {
          .identifier = "default",
          .windows = kGrantWindows,
          .local_origin_only = true,
          .permissions = kGrantPermissions,
      },
      .permission_sets = kPermissionSets,
      .shell_commands = kShellCommands,
  };
}

// Uses exact comparison against shell_commands. A command known here can still be refused by
// command_allowed.
bool is_shell_command(const Context& context, std::string_view command) {
  for (auto known : context.shell_commands) {
    if (known == command) return true;
  }
  return false;
}

// With local_origin_only set, any non-local origin is refused before the window label is checked.
// "opener:open_url" from window "main" at the local origin is a shell command, but no granted set
// lists it, so the answer is false. "window:close" is allowed through core:window:allow-close.
bool command_allowed(const Context& context, std::string_view window, Origin origin, std::string_view command) {
  const Capability& grant = context.capability;
  if (grant.local_origin_only && origin != Origin::local) return false;
  bool window_granted = false;
  // The loop does not stop at a match; later labels cannot clear a true result.
  for (auto w : grant.windows) window_granted = window_granted || w == window;
  if (!window_granted) return false;
  for (auto name : grant.permissions) {
    const PermissionSet* set = find_set(context, name);
    if (!set) continue;
    for (auto allowed : set->commands) {
      if (allowed == command) return true;
    }
  }
  return false;
}

// Command "window:close" and window "other" give: window:close not allowed on window "other".
std::string not_allowed_text(std::string_view command, std::string_view window) {
  std::string out(command);
  out.append(" not allowed on window \"").append(window).append("\"");
  return out;
}

}  // namespace qelvane
