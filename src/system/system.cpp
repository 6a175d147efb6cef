// The five system commands.
#include "system/system.hpp"

#include "core/fs_util.hpp"
#include "core/paths.hpp"
#include "core/shell.hpp"
#include "engine/engine.hpp"
#include "links/links.hpp"
#include "platform/desktop_entry.hpp"
#include "system/license_texts.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the removal shell inherits this program's environment.
extern char** environ;

namespace qelvane {
namespace {

// Turns a void success into a JSON null result and passes any error text on unchanged.
SystemResult done(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return json(nullptr);
}

}  // namespace

SystemResult notify_toast(const SystemWiring& wiring, const std::string& title, const std::string& body) {
  return done(wiring.notifier->show(title, body));
}

// The licence files are rewritten at every call, and the folder opens only after all six are
// written; a failed write stops before opening.
SystemResult open_licenses(const SystemWiring& wiring) {
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  std::filesystem::path folder = *data / "licenses";
  // The data folder is made private first, then the licenses folder is created inside it.
  if (auto made = create_private_folder(*data); !made) return std::unexpected(made.error());
  if (auto made = create_folders(folder); !made) return std::unexpected(made.error());
  for (const auto& license : license_texts()) {
    if (auto written = write_file_atomic(folder / license.file, license.text); !written) {
      return std::unexpected(written.error());
    }
  }
  return done(wiring.opener->open(folder.string()));
}

SystemResult open_external(const SystemWiring& wiring, const std::string& url) {
  if (!url.starts_with("https://")) return std::unexpected(std::string(kOnlyHttps));
  return done(wiring.opener->open(url));
}

std::expected<std::filesystem::path, std::string> autostart_entry_path() {
  // The configuration folder ends in the application identifier; the XDG base folder is above it.
  auto config = config_dir();
  if (!config) return std::unexpected(config.error());
  // For example, a config_dir of ~/.config/<id> gives ~/.config/autostart/<id>.desktop.
  return config->parent_path() / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

SystemResult set_autostart(const SystemWiring& wiring, bool enabled) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  if (!enabled) {
    // A missing file (ENOENT) already means off, so disabling twice succeeds.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
    return json(nullptr);
  }
  auto program = wiring.program_path();
  if (!program) return std::unexpected(std::string("the program's path is unknown"));
  if (auto made = create_folders(path->parent_path()); !made) return std::unexpected(made.error());
  return done(write_desktop_entry(*path, {{"Type", "Application"},
                                          {"Name", "QELVANE"},
                                          {"Exec", quote_exec_arg(exec_program_path(*program).string()) + " --minimized"},
                                          {"Terminal", "false"},
                                          {"X-GNOME-Autostart-enabled", "true"}}));
}

std::expected<void, std::string> start_delayed_removal(const std::vector<std::filesystem::path>& paths) {
  // An empty list starts no shell at all.
  if (paths.empty()) return {};
  // The paths are "$@": data, never script text. The background job outlives this short-lived
  // shell, which ends at once and is reaped here; the job then belongs to the system's reaper.
  static constexpr const char* kScript = "(sleep 3; rm -rf -- \"$@\") &";
  // "sh" fills $0, so the paths begin at $1 and "$@" covers exactly them.
  std::vector<std::string> argv{"/bin/sh", "-c", kScript, "sh"};
  for (const auto& p : paths) argv.push_back(p.string());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions)) return std::unexpected(errno_text(e));
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(errno_text(e));
  }
  int e = 0;
  // Standard input reads /dev/null and both outputs write to it; every descriptor from 3 up is
  // closed in the child.
  for (int fd : {0, 1, 2}) {
    if (!e) e = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session: no terminal hang-up or signal to this program's process group reaches it.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child starts with nothing blocked, and these six signals are reset to their default
  // action, whatever this process set for them.
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  // `e` keeps the first failure; each later step is skipped once it is set, and both objects are
  // destroyed either way.
  if (!e) e = posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e) return std::unexpected(errno_text(e));
  int status = 0;
  // Reaps the short-lived shell, retrying when a signal interrupts the wait; its exit status is
  // not examined.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

// Each step ignores the failure of the one before. The engine is stopped before its folders are
// deleted, and the exit is requested last.
SystemResult remove_from_pc(Shell& shell, Engine& engine, const SystemWiring& wiring, bool delete_exe) {
  (void)stop_engine(engine, engine.stop_timings());
  (void)set_autostart(wiring, false);
  unregister_url_protocol();
  for (auto folder : {data_dir(), config_dir()}) {
    if (!folder) continue;
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
  }
  std::vector<std::filesystem::path> later;
  // These paths are removed only about three seconds later, by the detached shell, while this
  // program is asked to exit.
  if (auto local = local_data_dir()) later.push_back(*local);
  if (delete_exe) {
    if (auto program = wiring.program_path()) later.push_back(*program);
  }
  (void)start_delayed_removal(later);
  shell.request_exit(0);
  return json(nullptr);
}

}  // namespace qelvane
