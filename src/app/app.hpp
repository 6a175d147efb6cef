#pragma once
// The application object and its handlers, written over the Shell interface so that the GTK shell,
// the test harness and the unit tests drive the same code.
#include "achievements/runner.hpp"
#include "app/settings.hpp"
#include "engine/engine.hpp"
#include "extras/services.hpp"
#include "core/runtime.hpp"
#include "core/shell.hpp"
#include "links/links.hpp"
#include "system/system.hpp"
#include "updater/updater.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qelvane {

struct App {
  Shell& shell;
  Runtime& runtime;
  std::vector<std::string> args;  // the process arguments, the program path first
  // Managed states, registered empty before the application is built: Engine first, then Pending.
  Engine engine;
  Pending pending;
  // What the engine module installs, how long it waits and which bots are the accounts' (the
  // settings file decides); tests point it at their own fakes.
  EngineWiring engine_wiring{.fault = {}, .our_bots = settings_bots};
  // The desktop's opener and notifier and the program's own path; tests record instead.
  SystemWiring system{};
  // The online services' origins, CA file and timings; tests point them at the fake web.
  ExtrasWiring extras{};
  // The achievements child program, its timings and the Steam folder; tests point it at stand-ins.
  AchievementsWiring achievements{};
  // The maker's service, its CA file and the update publisher's key; tests use their own.
  UpdaterWiring updater{};
};

enum class TrayIconEvent { left_up, left_down, right_up, right_down, middle_up, double_click, enter, move, leave };
enum class WindowEvent { close_requested, resized, moved, focused, scale_changed, theme_changed, destroyed, file_drop };
enum class RunEvent { ready, exit_requested, exit, other };

inline constexpr const char* kTrayShow = "show";
inline constexpr const char* kTrayQuit = "quit";
inline constexpr const char* kTrayQuitText = "Quit / Выход";

void show_main_window(App& app);
void on_tray_menu_event(App& app, std::string_view id);
void on_tray_icon_event(App& app, TrayIconEvent event);
// Answers whether the shell must prevent the window from closing.
bool on_window_event(App& app, std::string_view label, WindowEvent event);
void on_run_event(App& app, RunEvent event);

// What the desktop shell provides to start the program.
class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  using SecondInstance = std::function<void(std::vector<std::string> args, std::string cwd)>;
  // Claims the program's single instance for this start. False when another instance already
  // runs: `args` were handed to it and this start must end with 0 without a window. An error when
  // neither could be decided: the start must not run unguarded, and ends with 1 saying why.
  virtual std::expected<bool, std::string> add_single_instance(const std::vector<std::string>& args,
                                                               SecondInstance callback) = 0;
  virtual void add_opener() = 0;
  virtual void add_notification() = 0;
  virtual void add_autostart(std::vector<std::string> launch_args) = 0;
  // Builds the application context (on a thread with an 8 MiB stack).
  virtual std::expected<void, std::string> build_context() = 0;
  // Builds the application: the shell now exists and the App can be created over it.
  virtual std::expected<Shell*, std::string> build() = 0;
  // Runs the event loop: creates window "main", calls `setup` when ready, delivers the handlers'
  // events, and on the final exit event calls `on_run_event`. Gives the exit code.
  virtual int run(App& app, std::function<std::expected<void, std::string>()> setup) = 0;
};

// Tray items and icon, built by the shell for the set-up step.
class TrayBuilder {
 public:
  virtual ~TrayBuilder() = default;
  struct Item {
    std::string id;
    std::string text;
  };
  virtual std::expected<void, std::string> build_tray(const std::vector<Item>& items, const std::string& tooltip) = 0;
};

// The set-up step, once the event loop is ready and window "main" exists.
std::expected<void, std::string> setup_application(App& app, TrayBuilder& tray);

// The second start of the program handed its arguments over.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// Start-up of the application mode; gives the process exit code. `updater` names the program file
// whose update leftovers a start that runs removes.
int run_application(ShellBackend& backend, TrayBuilder& tray, std::vector<std::string> args,
                    const UpdaterWiring& updater = {});

}  // namespace qelvane

namespace qelvane {

// The arguments after "--achievements" when it is the first argument after the program path
// (exact case), which selects the child mode; otherwise nothing.
std::optional<std::vector<std::string>> child_mode_args(const std::vector<std::string>& argv);

}  // namespace qelvane
