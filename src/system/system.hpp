#pragma once
// The commands that reach the desktop: a notification, the licence folder, a web link, start at
// sign-in, and the removal of the program's traces. The desktop facilities sit behind two small
// interfaces so that tests record what was asked instead of opening a browser.
#include "core/json_util.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qelvane {

class Shell;
class Engine;

using SystemResult = std::expected<json, std::string>;

inline constexpr const char* kOnlyHttps = "only https links";

// Opens a URL in the default handler, or an absolute folder path in the file manager.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
};

// Shows one desktop notification with the program's name and icon.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::expected<void, std::string> show(const std::string& title, const std::string& body) = 0;
};

// GIO's default handler for the URI; no shell is involved.
std::shared_ptr<Opener> desktop_opener();
// libnotify under the name "QELVANE"; `icon` is an image file's path (empty: none).
std::shared_ptr<Notifier> desktop_notifier(std::string icon = {});
// /proc/self/exe; nothing when it cannot be read.
std::optional<std::filesystem::path> running_program_path();

struct SystemWiring {
  std::shared_ptr<Opener> opener = desktop_opener();
  std::shared_ptr<Notifier> notifier = desktop_notifier();
  std::function<std::optional<std::filesystem::path>()> program_path = running_program_path;
};

SystemResult notify_toast(const SystemWiring& wiring, const std::string& title, const std::string& body);
SystemResult open_licenses(const SystemWiring& wiring);
SystemResult open_external(const SystemWiring& wiring, const std::string& url);
SystemResult set_autostart(const SystemWiring& wiring, bool enabled);

// $XDG_CONFIG_HOME/autostart/com.brinvale.qelvane.desktop (~/.config/… by default).
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// Stops the engine and waits for it, turns autostart off, removes the URL protocol, deletes the
// data and configuration folders, starts the delayed removal of the local data folder (and of the
// program file when `delete_exe`), then asks the application to exit with 0. Never fails.
SystemResult remove_from_pc(Shell& shell, Engine& engine, const SystemWiring& wiring, bool delete_exe);

// Runs, detached from this process, `sleep 3` and then `rm -rf` on the paths, which travel as the
// shell's arguments and never inside its script. Waits only for the starter, not for the removal.
std::expected<void, std::string> start_delayed_removal(const std::vector<std::filesystem::path>& paths);

}  // namespace qelvane
