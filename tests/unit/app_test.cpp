/*
 * Unit tests for the desktop start-up code: argument parsing (child mode, `--minimized`, deep
 * links), the tray, window and second-instance handlers, and the order in which `run_application`
 * drives a shell backend. `Handlers` gives each test an App that holds references to a
 * fixture-owned `MemoryShell` and `Runtime`, so window calls and emitted events can be read back
 * after each handler. `RecordingTray` and `RecordingBackend` stand in for the platform: they log
 * what they are asked and can be set to fail. `RecordingBackend::run` replays a second start, a
 * Quit click and the exit event, so one `run_application` call covers the whole life of the
 * program.
 */
#include "app/app.hpp"
#include "core/memory_shell.hpp"
#include "app/settings.hpp"
#include "core/fs_util.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

using namespace qelvane;
using qelvane::testing::TempHome;

namespace {

// Tray builder that keeps the menu items and tooltip it was given, so tests can inspect the menu
// that setup built.
class RecordingTray final : public TrayBuilder {
 public:
  std::expected<void, std::string> build_tray(const std::vector<Item>& built, const std::string& tip) override {
    // With `fail` set, nothing is recorded and the error text is returned; later tests expect to
    // find this exact text inside the setup error.
    if (fail) return std::unexpected(std::string("tray icon could not be created"));
    items = built;
    tooltip = tip;
    return {};
  }
  bool fail = false;
  std::vector<Item> items;
  std::string tooltip;
};

// Fixture holding a temporary home plus the shell and runtime that each App it builds refers to.
class Handlers : public ::testing::Test {
 protected:
  App& make_app(std::vector<std::string> args) {
    // Each call replaces the previous App, so an `App&` from an earlier call must not be used
    // after the next one.
    app.reset(new App{.shell = shell, .runtime = runtime, .args = std::move(args), .engine = {}, .pending = {}});
    return *app;
  }
  void store(const std::string& text) {
    // The directory is created each time because the close test removes the whole config folder
    // between cases.
    std::filesystem::create_directories(home.config());
    std::ofstream(home.config() / "settings.json") << text;
  }

  TempHome home;
  MemoryShell shell;
  Runtime runtime;
  std::unique_ptr<App> app;
};

// Child mode starts only when argv[1] is exactly `--achievements`. The rest of argv is returned,
// which is empty when nothing follows. Any other position, case, dash count or `=value` form gives
// nullopt, and so does an empty argv.
TEST(Modes, ChildModeOnlyForAnExactFirstArgument) {
  using Args = std::vector<std::string>;
  struct Case {
    Args argv;
    std::optional<Args> child;
  } cases[] = {
      {{"qelvane", "--achievements", "440", "read"}, Args{"440", "read"}},
      {{"qelvane", "--achievements"}, Args{}},
      {{"qelvane", "--minimized", "--achievements", "440", "read"}, std::nullopt},
      {{"qelvane", "--Achievements", "440", "read"}, std::nullopt},
      {{"qelvane", "-achievements", "440"}, std::nullopt},
      {{"qelvane", "--achievements=440"}, std::nullopt},
      {{"qelvane"}, std::nullopt},
      {{}, std::nullopt},
  };
  // The argv size is printed so that a failure shows which case it came from.
  for (const auto& c : cases) EXPECT_EQ(child_mode_args(c.argv), c.child) << c.argv.size();
}

TEST_F(Handlers, ShowMainWindowShowsUnminimisesAndFocusesInOrder) {
  App& a = make_app({"qelvane"});
  shell.main_window.visible = false;
  shell.main_window.minimized = true;
  show_main_window(a);
  // Order matters: the window is shown before it is unminimised, and only then focused.
  EXPECT_EQ(shell.main_window.calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  // Failures of each step are ignored; a missing window is no error.
  shell.main_window.fail = true;
  show_main_window(a);
  // Six calls means the failing second run still issued all three steps, with none skipped after
  // the first error.
  EXPECT_EQ(shell.main_window.calls.size(), 6u);
  shell.has_main_window = false;
  show_main_window(a);
}

TEST_F(Handlers, TrayMenuAndIcon) {
  App& a = make_app({"qelvane"});
  // Menu ids are matched case-sensitively, so `QUIT` and unknown ids do nothing and leave the exit
  // code unset.
  on_tray_menu_event(a, "other");
  on_tray_menu_event(a, "QUIT");
  EXPECT_TRUE(shell.main_window.calls.empty());
  EXPECT_FALSE(shell.exit_code());

  // Every icon event except a left-button release is ignored, including double clicks and right
  // clicks.
  for (auto event : {TrayIconEvent::left_down, TrayIconEvent::right_up, TrayIconEvent::right_down,
                     TrayIconEvent::middle_up, TrayIconEvent::double_click, TrayIconEvent::enter,
                     TrayIconEvent::move, TrayIconEvent::leave}) {
    on_tray_icon_event(a, event);
  }
  EXPECT_TRUE(shell.main_window.calls.empty());
  on_tray_icon_event(a, TrayIconEvent::left_up);
  EXPECT_EQ(shell.main_window.calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));

  shell.main_window.calls.clear();
  on_tray_menu_event(a, "show");
  EXPECT_EQ(shell.main_window.calls.size(), 3u);
  on_tray_menu_event(a, "quit");
  // The quit item ends the program with exit code 0.
  EXPECT_EQ(shell.exit_code(), 0);
}

// The window hides only when `minimizeToTray` is the JSON boolean true. A string, a number, null
// or a missing file all let the close go ahead.
TEST_F(Handlers, CloseHidesOnlyWhenMinimizeToTrayIsTrue) {
  App& a = make_app({"qelvane"});
  struct Case {
    const char* file;  // null: no settings file
    bool hides;
  } cases[] = {
      {nullptr, false},
      {"{\"minimizeToTray\": true}", true},
      {"{\"minimizeToTray\": false}", false},
      {"{\"minimizeToTray\": \"true\"}", false},
      {"{\"minimizeToTray\": 1}", false},
      {"{\"minimizeToTray\": null}", false},
  };
  for (const auto& c : cases) {
    // Each case starts with no settings file, and the null case depends on that.
    std::filesystem::remove_all(home.config());
    if (c.file) store(c.file);
    shell.main_window.visible = true;
    // The handler's result equals whether it hid the window.
    EXPECT_EQ(on_window_event(a, "main", WindowEvent::close_requested), c.hides) << (c.file ? c.file : "none");
    EXPECT_EQ(shell.main_window.visible, !c.hides);
  }
  store("{\"minimizeToTray\": true}");
  // With the setting on, events other than a close request still return false and never hide the
  // window.
  for (auto event : {WindowEvent::resized, WindowEvent::moved, WindowEvent::focused, WindowEvent::destroyed,
                     WindowEvent::file_drop}) {
    EXPECT_FALSE(on_window_event(a, "main", event));
  }
  EXPECT_TRUE(shell.main_window.visible);
}

TEST_F(Handlers, SetupStoresTheLinkBuildsTheTrayAndHidesWhenMinimized) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool hidden;
    std::optional<std::string> link;
  } cases[] = {
      {{"qelvane"}, false, std::nullopt},
      {{"qelvane", "--minimized"}, true, std::nullopt},
      {{"qelvane", "--minimized", "--minimized"}, true, std::nullopt},
      {{"qelvane", "--minimizedx"}, false, std::nullopt},
      {{"qelvane", "-minimized"}, false, std::nullopt},
      {{"qelvane", "--MINIMIZED"}, false, std::nullopt},
      {{"qelvane", "QELVANE://letters?w=2", "qelvane://second"}, false, "QELVANE://letters?w=2"},
      {{"qelvane", "--minimized", "qelvane://letters"}, true, "qelvane://letters"},
  };
  for (const auto& c : cases) {
    // A fresh window per case, so call logs and visibility do not carry over between cases.
    shell.main_window = MemoryWindow{};
    App& a = make_app(c.args);
    RecordingTray tray;
    ASSERT_TRUE(setup_application(a, tray));
    ASSERT_EQ(tray.items.size(), 2u);
    EXPECT_EQ(tray.items[0].id, "show");
    EXPECT_EQ(tray.items[0].text, "QELVANE");
    EXPECT_EQ(tray.items[1].id, "quit");
    EXPECT_EQ(tray.items[1].text, "Quit / Выход");
    // 17 bytes: "Quit / " is 7 and the five Cyrillic letters take 2 UTF-8 bytes each.
    EXPECT_EQ(tray.items[1].text.size(), 17u);
    EXPECT_EQ(tray.tooltip, "QELVANE");
    EXPECT_EQ(shell.main_window.visible, !c.hidden) << c.args.back();
    // Only the exact `--minimized` flag hides, and only once even if it is repeated.
    EXPECT_EQ(std::count(shell.main_window.calls.begin(), shell.main_window.calls.end(), "hide"), c.hidden ? 1 : 0);
    // Only the first deep link is kept, in its original case, even though the scheme match ignores
    // case.
    EXPECT_EQ(a.pending.take(), c.link);
    // Setup emits no link event; the page has to take the link from `pending`.
    EXPECT_TRUE(shell.events().empty());
  }
}

TEST_F(Handlers, SetupFailsWhenTheTrayCannotBeBuiltButKeepsTheLink) {
  App& a = make_app({"qelvane", "qelvane://x", "--minimized"});
  RecordingTray tray;
  tray.fail = true;
  auto done = setup_application(a, tray);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "tray icon could not be created");
  // The link is stored before the tray is built, so a tray failure does not lose it.
  EXPECT_EQ(a.pending.take(), "qelvane://x");
}

TEST_F(Handlers, SecondInstanceShowsTheWindowAndHandsTheLinkOver) {
  App& a = make_app({"qelvane"});
  shell.main_window.visible = false;
  // A second start always shows the window, even when it asked for `--minimized`.
  on_second_instance(a, {"qelvane", "--minimized"}, "/");
  EXPECT_TRUE(shell.main_window.visible);
  EXPECT_TRUE(shell.events().empty());
  on_second_instance(a, {"qelvane", "qelvane://one"}, "/");
  on_second_instance(a, {"qelvane", "qelvane://two"}, "/");
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "qelvane-link");
  // Each handed link becomes its own event; `pending` holds only the latest, and a take leaves it
  // empty.
  EXPECT_EQ(events[1].payload, json("qelvane://two"));
  EXPECT_EQ(a.pending.take(), "qelvane://two");
  EXPECT_EQ(a.pending.take(), std::nullopt);
}

TEST(DeepLinks, FirstLinkWithinTheLengthLimit) {
  // 10 prefix characters plus 4087 gives 4097, one past the limit; `longest` is 4096 and passes.
  std::string long_link = "qelvane://" + std::string(4087, 'a');
  ASSERT_EQ(long_link.size(), 4097u);
  std::string longest = "qelvane://" + std::string(4086, 'a');
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> link;
  } cases[] = {
      {{"qelvane://"}, "qelvane://"},
      {{"", "x", "QeLvAnE://Letters"}, "QeLvAnE://Letters"},
      {{long_link, "qelvane://next"}, "qelvane://next"},
      {{longest}, longest},
      {{"qelvane:/", "qelvane:", "http://qelvane://"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_deep_link(c.args), c.link);
}

// The start-up order, against a backend that records what it is asked.
class RecordingBackend final : public ShellBackend {
 public:
  // Returns true when this start should go on as the program. A claim error takes precedence over
  // `already_running`.
  std::expected<bool, std::string> add_single_instance(const std::vector<std::string>& args,
                                                       SecondInstance cb) override {
    log.push_back("single_instance");
    handed_args = args;
    second = std::move(cb);
    if (claim_error) return std::unexpected(*claim_error);
    return !already_running;
  }
  void add_opener() override { log.push_back("opener"); }
  void add_notification() override { log.push_back("notification"); }
  void add_autostart(std::vector<std::string> args) override { log.push_back("autostart"); autostart_args = args; }
  std::expected<void, std::string> build_context() override {
    log.push_back("context");
    if (context_fails) return std::unexpected(std::string("context failed"));
    return {};
  }
  std::expected<Shell*, std::string> build() override {
    log.push_back("build");
    if (build_fails) return std::unexpected(std::string("no display"));
    return &shell;
  }
  // Runs the setup hook; on failure it keeps the message and returns 1, as a host loop would.
  int run(App& app, std::function<std::expected<void, std::string>()> setup) override {
    log.push_back("run");
    auto done = setup();
    if (!done) {
      setup_error = done.error();
      return 1;
    }
    // After setup, it replays a second start, a Quit click and the exit event. The exit code is
    // read unchecked, which relies on Quit having set it.
    second({"qelvane", "qelvane://handed"}, "/tmp");
    on_tray_menu_event(app, "quit");
    on_run_event(app, RunEvent::exit);
    return *shell.exit_code();
  }

  std::vector<std::string> log;
  std::vector<std::string> autostart_args;
  std::vector<std::string> handed_args;
  bool already_running = false;
  std::optional<std::string> claim_error;  // neither the first nor a second start can be told
  SecondInstance second;
  MemoryShell shell;
  bool context_fails = false;
  bool build_fails = false;
  std::string setup_error;
};

TEST(RunApplication, RegistersFacilitiesInOrderThenBuildsAndRuns) {
  TempHome home;
  RecordingBackend backend;
  RecordingTray tray;
  // Single-instance comes first, so a second copy can stop before any other facility is
  // registered.
  EXPECT_EQ(run_application(backend, tray, {"qelvane"}), 0);
  EXPECT_EQ(backend.log, (std::vector<std::string>{"single_instance", "opener", "notification", "autostart",
                                                   "context", "build", "run"}));
  // Autostart relaunches the program hidden in the tray.
  EXPECT_EQ(backend.autostart_args, std::vector<std::string>{"--minimized"});
  ASSERT_EQ(backend.shell.events().size(), 1u);
  // The link handed over by the replayed second start reaches the page as an event.
  EXPECT_EQ(backend.shell.events()[0].payload, json("qelvane://handed"));
}

TEST(RunApplication, ASecondCopyHandsOverAndSetsNothingUp) {
  TempHome home;
  RecordingBackend backend;
  backend.already_running = true;
  RecordingTray tray;
  std::vector<std::string> args{"qelvane", "QELVANE://Letters"};
  EXPECT_EQ(run_application(backend, tray, args), 0);
  EXPECT_EQ(backend.log, std::vector<std::string>{"single_instance"});
  // The second copy passes its full argv, program name included, to the running instance.
  EXPECT_EQ(backend.handed_args, args);
  EXPECT_TRUE(tray.items.empty());
  EXPECT_FALSE(std::filesystem::exists(home.root() / ".local/share/applications")) << "no set-up step ran";
}

// A second copy may start while the running instance downloads an update beside the program or
// saves its settings: only the start that goes on as the program removes what they left.
TEST(RunApplication, OnlyAStartThatRunsCleansUpAfterAnUpdateAndKilledSaves) {
  TempHome home;
  RecordingTray tray;
  std::filesystem::path program = home.root() / "qelvane";
  std::ofstream(program) << "program";
  UpdaterWiring updater;
  updater.program_path = [program]() -> std::expected<std::filesystem::path, std::string> { return program; };
  std::filesystem::create_directories(home.config());
  const std::filesystem::path leftovers[] = {home.root() / "qelvane.exe.new", home.root() / "qelvane.exe.old",
                                             home.config() / ".settings.json.tmp-Kil1ed"};
  for (const auto& file : leftovers) std::ofstream(file) << "in use";
  // The temporary settings file is made twice the stale age old, so only the copy's refusal to run
  // can explain it surviving.
  std::filesystem::last_write_time(leftovers[2], std::filesystem::file_time_type::clock::now() - 2 * kStaleTemporaryAge);

  RecordingBackend second;
  second.already_running = true;
  EXPECT_EQ(run_application(second, tray, {"qelvane", "qelvane://x"}, updater), 0);
  // A second copy must not delete what the running instance may still be writing.
  for (const auto& file : leftovers) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  // A start that cannot tell whether another runs does not run at all.
  RecordingBackend unguarded;
  unguarded.claim_error = "no lock";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_application(unguarded, tray, {"qelvane", "--updated"}, updater), 1);
  ::testing::internal::GetCapturedStderr();
  for (const auto& file : leftovers) EXPECT_TRUE(std::filesystem::exists(file)) << file;

  RecordingBackend first;
  EXPECT_EQ(run_application(first, tray, {"qelvane"}, updater), 0);
  // Only the first start removes the update files and the stale temporary, while the program
  // itself stays.
  for (const auto& file : leftovers) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  EXPECT_TRUE(std::filesystem::exists(program));
}

TEST(RunApplication, FailuresStopWithTheirMessages) {
  TempHome home;
  RecordingTray tray;
  {
    RecordingBackend backend;
    backend.context_fails = true;
    // A context failure ends with code 101 and stops right after the context step.
    EXPECT_EQ(run_application(backend, tray, {"qelvane"}), 101);
    EXPECT_EQ(backend.log.back(), "context");
  }
  {
    RecordingBackend backend;
    backend.build_fails = true;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(run_application(backend, tray, {"qelvane"}), 0);
    // A build failure is reported on stderr with the program's name and the backend's message.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error while building QELVANE: no display\n");
  }
  {
    RecordingBackend backend;
    backend.claim_error = "not started: no session bus, and no single-instance lock could be taken (/run/x: why)";
    ::testing::internal::CaptureStderr();
    // A claim error is printed with a `qelvane: ` prefix and ends the start with code 1.
    EXPECT_EQ(run_application(backend, tray, {"qelvane"}), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "qelvane: not started: no session bus, and no single-instance lock could be taken (/run/x: why)\n");
    EXPECT_EQ(backend.log, std::vector<std::string>{"single_instance"});
    EXPECT_FALSE(std::filesystem::exists(home.root() / ".local/share/applications")) << "no set-up step ran";
  }
  {
    RecordingBackend backend;
    RecordingTray failing;
    failing.fail = true;
    EXPECT_NE(run_application(backend, failing, {"qelvane"}), 0);
    // The tray error reaches the backend wrapped in two prefixes, one for setup and one for the
    // setup hook.
    EXPECT_EQ(backend.setup_error,
              "Failed to setup app: error encountered during setup hook: tray icon could not be created");
  }
}

}  // namespace
