#include "app/app.hpp"

#include "app/settings.hpp"
#include "updater/updater.hpp"

#include <cstdio>
#include <memory>

namespace qelvane {

void show_main_window(App& app) {
  Window* window = app.shell.window(kMainWindow);
  if (!window) return;
  window->show();
  window->unminimize();
  window->set_focus();
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == kTrayShow) {
    show_main_window(app);
  } else if (id == kTrayQuit) {
    app.shell.request_exit(0);
  }
}

void on_tray_icon_event(App& app, TrayIconEvent event) {
  if (event == TrayIconEvent::left_up) show_main_window(app);
}

bool on_window_event(App& app, std::string_view label, WindowEvent event) {
  if (event != WindowEvent::close_requested) return false;
  if (!setting_flag("minimizeToTray")) return false;
  if (Window* window = app.shell.window(label)) window->hide();
  return true;
}

void on_run_event(App& app, RunEvent event) {
  if (event != RunEvent::exit) return;
  // Downloads and relays in flight give up now; the runtime is joined after this.
  app.runtime.begin_exit();
  // The stop blocks the event loop while the engine signs its bots off: a window still on screen
  // would look frozen.
  if (Window* window = app.shell.window(kMainWindow)) window->hide();
  stop_engine_on_exit(app.engine);
}

std::expected<void, std::string> setup_application(App& app, TrayBuilder& tray) {
  register_url_protocol();
  if (auto link = find_deep_link(app.args)) app.pending.put(std::move(*link));
  if (auto built = tray.build_tray({{kTrayShow, "QELVANE"}, {kTrayQuit, kTrayQuitText}}, "QELVANE"); !built) {
    return std::unexpected(built.error());
  }
  for (const auto& arg : app.args) {
    if (arg == "--minimized") {
      if (Window* window = app.shell.window(kMainWindow)) window->hide();
      break;
    }
  }
  return {};
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  show_main_window(app);
  auto link = find_deep_link(args);
  if (!link) return;
  app.pending.put(*link);
  app.shell.emit(kLinkEvent, json(*link));
}

int run_application(ShellBackend& backend, TrayBuilder& tray, std::vector<std::string> args,
                    const UpdaterWiring& updater) {
  // The App exists only once the shell is built; the hand-over callback reaches it through here.
  std::shared_ptr<App*> app_slot = std::make_shared<App*>(nullptr);
  auto first = backend.add_single_instance(args, [app_slot](std::vector<std::string> second_args, std::string cwd) {
    if (*app_slot) on_second_instance(**app_slot, second_args, cwd);
  });
  if (!first) {
    std::fprintf(stderr, "qelvane: %s\n", first.error().c_str());
    return 1;
  }
  // A second copy has handed its arguments over: nothing of the application is set up.
  if (!*first) return 0;
  // Only a start that runs cleans up: a copy that hands over may meet the running instance in the
  // middle of an update, whose download must stay, or of a settings save.
  if (auto program = updater.program_path()) clean_after_update(args, *program, updater.timings);
  clean_settings_temporaries();
  settle_last_update(updater);
  backend.add_opener();
  backend.add_notification();
  backend.add_autostart({"--minimized"});

  Runtime runtime;
  if (auto context = backend.build_context(); !context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  auto shell = backend.build();
  if (!shell) {
    std::fprintf(stderr, "error while building QELVANE: %s\n", shell.error().c_str());
    return 1;
  }
  App app{.shell = **shell, .runtime = runtime, .args = std::move(args), .engine = {}, .pending = {}};
  *app_slot = &app;
  int code = backend.run(app, [&app, &tray]() -> std::expected<void, std::string> {
    auto done = setup_application(app, tray);
    if (!done) return std::unexpected("Failed to setup app: error encountered during setup hook: " + done.error());
    return {};
  });
  *app_slot = nullptr;
  runtime.shutdown();
  return code;
}

}  // namespace qelvane

namespace qelvane {

std::optional<std::vector<std::string>> child_mode_args(const std::vector<std::string>& argv) {
  if (argv.size() < 2 || argv[1] != "--achievements") return std::nullopt;
  return std::vector<std::string>(argv.begin() + 2, argv.end());
}

}  // namespace qelvane
