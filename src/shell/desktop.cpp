#include "shell/desktop.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "core/c_callback.hpp"
#include "core/fs_util.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "links/instance_lock.hpp"
#include "links/links.hpp"
#include "updater/updater.hpp"
#include "shell/context.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/tray_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace qelvane {

#ifdef QELVANE_TEST_HOOKS
std::expected<void, std::string> apply_test_wiring(App& app);  // test_wiring.cpp
#endif

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kTrayIconFile = "qelvane-tray";

class GtkShell final : public Shell {
 public:
  explicit GtkShell(const Context& context) : context_(context) {}

  // Events sent before the window exists wait for it.
  void attach(MainWindow* window) {
    window_ = window;
    if (!window_) return;
    for (auto& [event, payload] : early_events_) window_->emit(event, payload);
    early_events_.clear();
  }

  void emit(std::string_view event, const json& payload) override {
    run_on_main([this, event = std::string(event), payload] {
      if (window_) {
        if (window_->alive()) window_->emit(event, payload);
      } else if (!detached_) {
        early_events_.emplace_back(event, payload);
      }
    });
  }

  // The exit path: nothing is delivered any more.
  void detach() {
    detached_ = true;
    window_ = nullptr;
    early_events_.clear();
  }

  Window* window(std::string_view label) override {
    if (label != context_.window.label || !window_ || !window_->alive()) return nullptr;
    return window_;
  }

  void request_exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = code;
    }
    run_on_main([this] {
      if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
    });
  }

  void post_to_ui(std::function<void()> fn) override { run_on_main(std::move(fn)); }

  std::string app_version() const override { return std::string(context_.identity.version); }

  bool exit_requested() const {
    std::lock_guard lock(mutex_);
    return exit_code_.has_value();
  }
  int exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_.value_or(0);
  }
  void set_loop(GMainLoop* loop) { loop_ = loop; }

 private:
  const Context& context_;
  MainWindow* window_ = nullptr;
  bool detached_ = false;
  std::vector<std::pair<std::string, json>> early_events_;
  GMainLoop* loop_ = nullptr;
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
};

// The tray: an Ayatana AppIndicator with the set-up step's menu. AppIndicator reports no clicks on
// the icon itself (the host opens the menu on a click), so the icon handler is never reached from
// here; the menu's "QELVANE" item shows the window instead.
class IndicatorTray final : public TrayBuilder {
 public:
  void attach(App* app) { app_ = app; }

  // The icon goes up once the page has drawn (show_icon): the indicator's bus set-up would
  // otherwise compete with the first paint.
  std::expected<void, std::string> build_tray(const std::vector<Item>& items, const std::string& tooltip) override {
    items_ = items;
    tooltip_ = tooltip;
    wanted_ = true;
    return {};
  }

  std::expected<void, std::string> show_icon() {
    if (!wanted_ || indicator_) return {};
    wanted_ = false;
    return build_indicator(items_, tooltip_);
  }

  void hide() {
    wanted_ = false;
    if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  }

  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
  }

 private:
  std::expected<void, std::string> build_indicator(const std::vector<Item>& items, const std::string& tooltip) {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return std::unexpected(std::string("failed to create the tray menu"));
    for (const auto& item : items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      if (!entry) return std::unexpected("failed to create the tray menu item " + item.id);
      ids_.push_back(std::make_unique<std::string>(item.id));
      g_object_set_data(G_OBJECT(entry), "qelvane-tray", this);
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), ids_.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      gtk_widget_show(entry);
    }
    // The icon by its absolute file name: with an icon theme path instead, AppIndicator's own
    // fallback icon (no tray host on the bus) reads past the end of GTK's search path list.
    std::string icon;
    if (auto written = write_icon()) icon = written->string();
    indicator_ = app_indicator_new("main", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::unexpected(std::string("failed to create the tray icon"));
    // AppIndicator has no tooltip; its title is what hosts show in its place.
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    guard_callback("tray menu", [&] {
      auto* self = static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(item), "qelvane-tray"));
      if (self && self->app_) on_tray_menu_event(*self->app_, *static_cast<std::string*>(data));
    });
  }

  // Hosts read the icon from a file: the embedded one is written to the local data folder. The
  // notifications show the same file.
 public:
  static std::optional<std::filesystem::path> write_icon() {
    auto bytes = embedded_blob("icon-128.png");
    auto local = local_data_dir();
    if (bytes.empty() || !local) return std::nullopt;
    std::filesystem::path path = *local / "icons" / (std::string(kTrayIconFile) + ".png");
    std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // On the main thread: a FIFO or a device in the icon's place must neither hold nor fill it.
    if (!write_file_if_changed(path, data, FileMode::shared)) return std::nullopt;
    return path;
  }

 private:
  App* app_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::unique_ptr<std::string>> ids_;
  std::vector<Item> items_;
  std::string tooltip_;
  bool wanted_ = false;
};

// The single instance: the application identifier's name on the user's own session bus, through
// GApplication with G_APPLICATION_HANDLES_COMMAND_LINE. A plain GApplication, not GtkApplication:
// the check comes before GTK and the context exist, and the shell keeps its own main loop, on whose
// context the primary's "command-line" handler then runs. The name only decides among starts on
// one bus; the instance lock in the data folder decides among all of them, so a start with the
// name still ends when a program without a bus, or on another bus, runs on the same folder.
class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string>, std::string)>;

  // True when this start goes on as the program; an error when it must not run at all.
  std::expected<bool, std::string> claim(const std::vector<std::string>& args, Callback callback) {
    callback_ = std::move(callback);
    // A program just updated is started by the old one while that one is still ending: handed
    // over to it, the update would leave no program running. It waits for the name instead.
    bool updated = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), kUpdatedArg) != args.end();
    bool registered = register_name(!updated);
    if (!registered && !updated) return claim_lock(false, false);
    auto waiting = [&] { return !registered || g_application_get_is_remote(app_); };
    bool said = updated && waiting();
    if (said) say_waiting();
    // The old program may leave the bus in the middle of a registration, which then fails: with
    // tries left, that is one more try rather than a start without the name.
    for (int tries = 0; updated && waiting() && tries < kUpdatedTries; ++tries) {
      g_clear_object(&app_);
      g_usleep(kUpdatedInterval);
      registered = register_name(tries + 1 == kUpdatedTries);
    }
    if (!registered) return claim_lock(updated, false, said);
    if (g_application_get_is_remote(app_)) {
      // GApplication sends the arguments, as bytes, and the working folder to the first instance
      // and waits until its handler has run; whatever that answers, this start is done.
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      g_application_run(app_, static_cast<int>(copy.size()), argv.data());
      g_clear_object(&app_);
      return false;
    }
    // Registered without a connection: GApplication found no session bus.
    bool on_bus = g_application_get_dbus_connection(app_) != nullptr;
    auto claimed = claim_lock(updated, on_bus, said);
    if (!claimed || !*claimed) return claimed;
    if (on_bus) g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
    return true;
  }

 private:
  static constexpr int kUpdatedTries = 80;
  static constexpr gulong kUpdatedInterval = 250'000;  // microseconds

  static void say_waiting() {
    std::fputs("qelvane: waiting for the previous version to end\n", stderr);
    std::fflush(stderr);
  }

  // The lock that every start on this data folder asks for. Where the program that holds it is not
  // on this start's bus, the arguments cannot be handed over: this start only must not run.
  std::expected<bool, std::string> claim_lock(bool updated, bool on_bus, bool said = false) {
    lock_ = InstanceLock::take();
    if (updated && !said && lock_.state() == InstanceLock::State::another) say_waiting();
    for (int tries = 0; updated && lock_.state() == InstanceLock::State::another && tries < kUpdatedTries; ++tries) {
      g_usleep(kUpdatedInterval);
      lock_ = InstanceLock::take();
    }
    switch (lock_.state()) {
      case InstanceLock::State::held:
        if (!on_bus) {
          std::fputs("qelvane: no session bus: a second start will end instead of handing its arguments over\n",
                     stderr);
        }
        return true;
      case InstanceLock::State::another:
        std::fputs(on_bus ? "qelvane: already running, but not on this session bus: this start's arguments cannot be "
                            "handed over\n"
                          : "qelvane: already running (no session bus to hand this start's arguments over)\n",
                   stderr);
        std::fflush(stderr);
        return false;
      case InstanceLock::State::failed:
        break;
    }
    // Nothing would keep a second copy from running on the same engine folder.
    return std::unexpected(std::string("not started: ") + (on_bus ? "" : "no session bus, and ") +
                           "no single-instance lock could be taken (" + lock_.error() + ")");
  }

  // False when the bus could not be asked.
  bool register_name(bool report) {
    app_ = G_APPLICATION(g_object_new(type(), "application-id", kAppIdentifier, "flags",
                                      G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
    GError* error = nullptr;
    if (g_application_register(app_, nullptr, &error)) return true;
    if (report) {
      std::fprintf(stderr, "qelvane: the single-instance check on the session bus failed: %s\n",
                   error ? error->message : "unknown error");
    }
    if (error) g_error_free(error);
    return false;
  }

  // The arguments reach g_application_run untouched: GLib's own option parsing (its
  // --gapplication-* options, "--") must not act on them.
  static gboolean keep_arguments(GApplication*, gchar***, int*) { return FALSE; }

  static GType type() {
    static GType type = g_type_register_static_simple(
        G_TYPE_APPLICATION, "QelvaneSingleInstance", sizeof(GApplicationClass),
        [](gpointer klass, gpointer) { G_APPLICATION_CLASS(klass)->local_command_line = keep_arguments; },
        sizeof(GApplication), nullptr, GTypeFlags(0));
    return type;
  }

  // Main loop. What another process sent is untrusted: decoded with limits before it goes on.
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    return guard_callback("second start", 1, [&] { return take_command_line(static_cast<SingleInstance*>(data), line); });
  }

  static int take_command_line(SingleInstance* self, GApplicationCommandLine* line) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> raw;
    for (int i = 0; argv && i < argc; ++i) raw.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    HandedOver handed = decode_handed_arguments(std::move(raw));
    if (handed.refused) {
      std::fprintf(stderr, "qelvane: %zu argument(s) of a second start refused (oversized or not UTF-8)\n",
                   handed.refused);
    }
    const gchar* cwd = g_application_command_line_get_cwd(line);
    std::string folder = cwd && std::strlen(cwd) <= 4096 && is_valid_utf8(cwd) ? cwd : "";
    if (self->callback_) self->callback_(std::move(handed.args), std::move(folder));
    return 0;
  }

  GApplication* app_ = nullptr;  // kept for the whole run: it holds the name on the bus
  InstanceLock lock_;            // likewise
  Callback callback_;
};

class DesktopBackend final : public ShellBackend {
 public:
  std::expected<bool, std::string> add_single_instance(const std::vector<std::string>& args,
                                                       SecondInstance callback) override {
    return single_instance_.claim(args, std::move(callback));
  }

  // Opener, notifications and autostart need no set-up here: the system commands reach GIO,
  // libnotify and the autostart entry directly, and the page's plugin objects are refused.
  void add_opener() override {}
  void add_notification() override {}
  void add_autostart(std::vector<std::string>) override {}

  std::expected<void, std::string> build_context() override {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* self) -> void* {
          // Left empty, the context reads as failed.
          guard_callback("application context", [self] {
            static_cast<DesktopBackend*>(self)->context_.emplace(qelvane::build_context(embedded_assets()));
          });
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!context_) return std::unexpected(std::string("the generated application context failed during its creation"));
    return {};
  }

  std::expected<Shell*, std::string> build() override {
    mark_main_thread();
    // The window's class (X11) or app id (Wayland) names the desktop entry, so docks and task
    // bars show the program's own icon and name for it.
    g_set_prgname(std::string(context_->identity.identifier).c_str());
    g_set_application_name(std::string(context_->identity.product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("failed to initialise GTK (no display?)"));
    shell_ = std::make_unique<GtkShell>(*context_);
    return shell_.get();
  }

  int run(App& app, std::function<std::expected<void, std::string>()> setup) override {
#ifdef QELVANE_TEST_HOOKS
    if (auto wired = apply_test_wiring(app); !wired) {
      std::fprintf(stderr, "%s\n", wired.error().c_str());
      return 1;
    }
#endif
    app_ = &app;
    setup_ = std::move(setup);
    tray_.attach(&app);
    loop_ = g_main_loop_new(nullptr, FALSE);
    shell_->set_loop(loop_);
    g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);
    // Ctrl+C in a terminal, a logout or `kill`: the normal exit, which stops the engine first.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_signal, shell_.get());
    g_main_loop_run(loop_);
    shell_->set_loop(nullptr);

    // The loop has ended: take the window and the tray off the screen, then the final exit
    // event stops the engine, which may take seconds.
    tray_host_.reset();
    if (window_ && window_->alive()) window_->hide();
    tray_.hide();
    gdk_display_flush(gdk_display_get_default());
    on_run_event(app, RunEvent::exit);
    int code = shell_->exit_code();
    shell_->detach();
    window_.reset();
    // Tasks still running hold the application: end the process here, as the loop's end does.
    std::cout.flush();
    std::fflush(nullptr);
    _exit(code);
  }

  TrayBuilder& tray() { return tray_; }

 private:
  static gboolean on_signal(gpointer data) {
    guard_callback("exit signal", [data] { static_cast<GtkShell*>(data)->request_exit(0); });
    return G_SOURCE_CONTINUE;
  }

  // What the first paint does not need waits until the page has loaded and the loop is idle.
  void after_first_paint() {
    if (late_setup_scheduled_) return;
    late_setup_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_LOW, on_late_setup, this, nullptr);
  }

  static gboolean on_late_setup_timeout(gpointer data) {
    guard_callback("late set-up", [data] { static_cast<DesktopBackend*>(data)->after_first_paint(); });
    return G_SOURCE_REMOVE;
  }

  static gboolean on_late_setup(gpointer data) {
    guard_callback("late set-up", [data] { late_setup(static_cast<DesktopBackend*>(data)); });
    return G_SOURCE_REMOVE;
  }

  static void late_setup(DesktopBackend* self) {
    if (self->shell_->exit_requested()) return;
    if (auto icon = IndicatorTray::write_icon()) self->app_->system.notifier = desktop_notifier(icon->string());
    if (auto shown = self->tray_.show_icon(); !shown) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", shown.error().c_str());
      std::fflush(stderr);
      self->shell_->request_exit(1);
    }
  }

  // Without its window the program cannot go on: a failure here ends it, as a failed set-up does.
  static gboolean on_ready(gpointer data) {
    try {
      ready(static_cast<DesktopBackend*>(data));
    } catch (...) {
      report_callback_exception("start-up");
      std::fflush(nullptr);
      _exit(1);
    }
    return G_SOURCE_REMOVE;
  }

  static void ready(DesktopBackend* self) {
    App& app = *self->app_;
    self->window_ = std::make_unique<MainWindow>(
        *self->context_,
        MainWindow::Hooks{
            .command = [&app](std::string_view name, Payload payload, Reply reply) {
              return dispatch_command(app, name, std::move(payload), std::move(reply));
            },
            .close_requested =
                [self, &app] {
                  bool kept = on_window_event(app, kMainWindow, WindowEvent::close_requested);
                  // Hidden in the tray, the tray must be there to bring it back.
                  if (kept) self->after_first_paint();
                  return kept;
                },
            .destroyed =
                [self, &app] {
                  on_window_event(app, kMainWindow, WindowEvent::destroyed);
                  // The only window is gone: the program ends.
                  self->shell_->request_exit(0);
                },
            .page_loaded = [self] { self->after_first_paint(); },
        });
    // Whether the window's close may hide it depends on a tray host showing the icon, which may
    // come or go while the program runs.
    self->tray_host_ = std::make_unique<TrayHostWatch>([self](bool present) {
      if (self->window_) self->window_->set_tray_shown(present);
#ifdef QELVANE_TEST_HOOKS
      std::printf("tray-host %s\n", present ? "present" : "absent");
      std::fflush(stdout);
#endif
    });
    // A page that never finishes loading still gets its tray.
    g_timeout_add_seconds(kLateSetupFallback, on_late_setup_timeout, self);
    self->shell_->attach(self->window_.get());
    if (auto done = self->setup_(); !done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      std::fflush(nullptr);
      _exit(1);
    }
    if (self->window_->alive()) self->window_->present_initially();
    // Started hidden: no paint to wait for, only the tray to show.
    if (!self->window_->alive() || !self->window_->wants_visible()) self->after_first_paint();
  }

  static constexpr guint kLateSetupFallback = 5;  // seconds

  SingleInstance single_instance_;
  bool late_setup_scheduled_ = false;
  std::optional<Context> context_;
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<TrayHostWatch> tray_host_;
  IndicatorTray tray_;
  App* app_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::function<std::expected<void, std::string>()> setup_;
};

// The page's script engine, in this process (the page's messages) and in the web process, which
// inherits the environment. Its defaults suit big pages: eight marking threads and a concurrent
// collector. Our page's heap is a few megabytes, collected after nearly every 3 s poll, and those
// threads woke the hidden program more often than the polls did. A value the user set stays.
void tune_script_engine() {
  for (auto [name, value] : {std::pair{"JSC_numberOfGCMarkers", "1"}, std::pair{"JSC_useConcurrentGC", "false"},
                             std::pair{"JSC_useParallelMarkingConstraintSolver", "false"}}) {
    ::setenv(name, value, 0);
  }
}

// The page is drawn without accelerated compositing, so WebKit's DMA-BUF renderer has nothing to
// carry; set up anyway, it made a GL context in this process before the page loaded: Mesa's
// software renderer started eight threads and mapped LLVM, about 5 MB and 17 threads at the first
// paint. The shared-memory path it falls back to is the one the page is drawn through. A value the
// user set stays.
void tune_webkit_renderer() { ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0); }

}  // namespace

int run_desktop(std::vector<std::string> args) {
  // Before any thread starts: setenv is not safe beside threads that read the environment.
  tune_script_engine();
  tune_webkit_renderer();
  DesktopBackend backend;
  return run_application(backend, backend.tray(), std::move(args));
}

}  // namespace qelvane
