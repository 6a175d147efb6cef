// The real program in a real X server: its one frameless window, "--minimized", the tray menu, the
// two ways the window's close can go, and how its engine ends with it. Each case starts its own
// qelvane process.
#include <gtest/gtest.h>

#include "desktop_probe.hpp"
#include "fakes/fake_tray_host/tray_watcher.hpp"
#include "program.hpp"
#include "support/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>

extern char** environ;

using namespace qelvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qelvane::testing::Program;
namespace fakes = qelvane::fakes;

namespace {

constexpr const char* kQuit = "Quit / Выход";


class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(x11_) << "cannot open the X display " << std::getenv("DISPLAY");
    char pattern[] = "/tmp/qelvane-desktop-XXXXXX";
    home_ = mkdtemp(pattern);
  }
  void TearDown() override {
    qelvane::testing::remove_home(home_);
  }

  void store_settings(const std::string& text) {
    fs::path dir = home_ / ".config/com.brinvale.qelvane";
    fs::create_directories(dir);
    std::ofstream(dir / "settings.json") << text;
  }

  ::Window wait_for_window(Program& program) {
    std::vector<::Window> mapped;
    probe::wait_for(
        [&] {
          mapped = x11_.mapped_windows_of(program.pid());
          return !mapped.empty() || !program.running();
        },
        60s);
    EXPECT_EQ(mapped.size(), 1u) << program.log();
    return mapped.empty() ? 0 : mapped.front();
  }

  std::optional<std::vector<std::pair<int, std::string>>> wait_for_tray(Program& program) {
    std::optional<std::vector<std::pair<int, std::string>>> items;
    probe::wait_for(
        [&] {
          items = tray_.items(program.pid());
          return items.has_value() || !program.running();
        },
        60s);
    return items;
  }

  void need_session_bus() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus for the tray";
    ASSERT_TRUE(tray_) << tray_.error();
  }

  // How often the program has said what it knows of the tray host ("present" or "absent").
  static std::size_t told(Program& program, const std::string& what) {
    std::string log = program.log(), line = "tray-host " + what + "\n";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // Waits until the program has said it `times` times.
  static bool tells(Program& program, const std::string& what, std::size_t times = 1) {
    return probe::wait_for([&] { return told(program, what) >= times || !program.running(); }, 60s) &&
           told(program, what) >= times;
  }
  // The program's window on screen, once the program has said whether a tray host is `there`.
  ::Window window_knowing_the_tray(Program& program, bool there) {
    ::Window window = wait_for_window(program);
    EXPECT_TRUE(tells(program, there ? "present" : "absent")) << program.log();
    return window;
  }

  probe::X11 x11_;
  probe::Tray tray_;
  fs::path home_;
};

TEST_F(Desktop, OpensOneFramelessCentredWindow) {
  Program program(home_, "program", {});
  ::Window window = wait_for_window(program);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(x11_.size(window), std::pair(1180, 760));
  EXPECT_EQ(x11_.min_size(window), std::optional(std::pair(980, 660)));
  EXPECT_EQ(x11_.motif_decorations(window), std::optional(0L));
  EXPECT_EQ(x11_.title(window), "QELVANE");
  int screen_w = DisplayWidth(x11_.display(), DefaultScreen(x11_.display()));
  int screen_h = DisplayHeight(x11_.display(), DefaultScreen(x11_.display()));
  EXPECT_EQ(x11_.position(window), std::pair((screen_w - 1180) / 2, (screen_h - 760) / 2));
}

TEST_F(Desktop, CloseEndsTheProgramUnlessMinimizeToTrayIsTrue) {
  struct Case {
    const char* settings;  // null: no settings file at all
  } cases[] = {{nullptr}, {R"({"minimizeToTray": false})"}, {R"({"minimizeToTray": "true"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "no settings file");
    if (c.settings) store_settings(c.settings);
    Program program(home_, "program", {});
    ::Window window = wait_for_window(program);
    ASSERT_NE(window, 0u);
    x11_.send_delete(window);
    EXPECT_EQ(program.exit_code(60s), std::optional(0)) << program.log();
  }
}

TEST_F(Desktop, CloseHidesToTheTrayAndTheTrayBringsItBackOrQuits) {
  need_session_bus();
  fakes::FakeTrayWatcher desktop_tray(true);
  ASSERT_TRUE(desktop_tray.ready()) << "another tray watcher owns the name on this bus";
  store_settings(R"({"minimizeToTray": true})");
  Program program(home_, "program", {});
  ::Window window = window_knowing_the_tray(program, true);
  ASSERT_NE(window, 0u);
  x11_.send_delete(window);
  EXPECT_TRUE(probe::wait_for([&] { return x11_.mapped_windows_of(program.pid()).empty(); }, 30s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(program.running()) << program.log();

  // The tray may go up only now, as the window leaves for it.
  ASSERT_TRUE(wait_for_tray(program)) << program.log();
  ASSERT_TRUE(tray_.click(program.pid(), "QELVANE")) << tray_.error();
  EXPECT_TRUE(probe::wait_for([&] { return x11_.mapped_windows_of(program.pid()).size() == 1; }, 30s));
  ASSERT_TRUE(tray_.click(program.pid(), kQuit)) << tray_.error();
  EXPECT_EQ(program.exit_code(60s), std::optional(0)) << program.log();
}

// The page draws without accelerated compositing: WebKit makes no GL context in the program for
// it (here, Mesa's software renderer would start its llvmpipe threads), unless the user asked for
// WebKit's DMA-BUF renderer themselves.
TEST_F(Desktop, TheWindowDrawsWithoutAGlContextUnlessTheUserAsks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool gl;
  } cases[] = {{"default", {}, false}, {"asked for by the user", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(home_, "program", {}, c.env);
    ASSERT_NE(wait_for_window(program), 0u);
    auto gl_threads = [&] {
      int found = 0;
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program.pid()) + "/task", ec)) {
        if (qelvane::testing::slurp(task.path() / "comm").starts_with("llvmpipe")) ++found;
      }
      return found;
    };
    // The context, when there is one, is made before the page loads, so before the window shows.
    probe::wait_for([&] { return gl_threads() > 0; }, 2s);
    EXPECT_EQ(gl_threads() > 0, c.gl) << program.log();
    program.kill();
  }
}

// The tray goes up after the page rather than before it, but it does go up while the window
// stays on screen.
TEST_F(Desktop, AShownWindowGetsItsTrayToo) {
  need_session_bus();
  Program program(home_, "program", {});
  ::Window window = wait_for_window(program);
  ASSERT_NE(window, 0u);
  auto items = wait_for_tray(program);
  ASSERT_TRUE(items) << program.log();
  EXPECT_EQ(items->size(), 2u);
  EXPECT_EQ(x11_.mapped_windows_of(program.pid()), std::vector<::Window>{window});
  ASSERT_TRUE(tray_.click(program.pid(), kQuit)) << tray_.error();
  EXPECT_EQ(program.exit_code(60s), std::optional(0)) << program.log();
}

// The tray's icon file is written at start-up on the main thread: whatever stands in its place,
// the tray comes up and the file is the icon afterwards.
TEST_F(Desktop, TheTrayComesUpWhateverStandsInItsIconsPlace) {
  need_session_bus();
  struct Case {
    const char* why;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  fs::path icon = home_ / ".cache/com.brinvale.qelvane/icons/qelvane-tray.png";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(icon.parent_path());
    fs::create_directories(icon.parent_path());
    c.make(icon);
    Program program(home_, "program", {});
    auto items = wait_for_tray(program);
    ASSERT_TRUE(items) << program.log();
    EXPECT_EQ(items->size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(icon)));
    EXPECT_EQ(qelvane::testing::slurp(icon).substr(0, 4), "\x89PNG");
    ASSERT_TRUE(tray_.click(program.pid(), kQuit)) << tray_.error();
    EXPECT_EQ(program.exit_code(60s), std::optional(0)) << program.log();
  }
}

// With a tray host to show the icon; without one, see DesktopWithWm.
TEST_F(Desktop, MinimizedStartMapsNoWindowAndTheTrayQuits) {
  need_session_bus();
  fakes::FakeTrayWatcher desktop_tray(true);
  ASSERT_TRUE(desktop_tray.ready()) << "another tray watcher owns the name on this bus";
  Program program(home_, "program", {"--minimized"});
  bool ever_mapped = false;
  std::optional<std::vector<std::pair<int, std::string>>> items;
  // The tray exists once the set-up step has run, and the set-up step hides the window.
  probe::wait_for(
      [&] {
        ever_mapped = ever_mapped || !x11_.mapped_windows_of(program.pid()).empty();
        items = tray_.items(program.pid());
        return items.has_value() || !program.running();
      },
      60s);
  ASSERT_TRUE(items) << program.log();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].second, "QELVANE");
  EXPECT_EQ((*items)[1].second, kQuit);
  probe::wait_for(
      [&] {
        ever_mapped = ever_mapped || !x11_.mapped_windows_of(program.pid()).empty();
        return false;
      },
      1500ms);
  EXPECT_FALSE(ever_mapped);
  EXPECT_TRUE(program.running());
  EXPECT_FALSE(x11_.windows_of(program.pid()).empty()) << "the window exists, hidden";

  ASSERT_TRUE(tray_.click(program.pid(), kQuit)) << tray_.error();
  EXPECT_EQ(program.exit_code(60s), std::optional(0)) << program.log();
}

// The close as a user meets it on a desktop with a window manager: what the window manager does
// with the window shows whether it can still be found. Run under with_wm.sh.
class DesktopWithWm : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("QELVANE_TEST_WM")) GTEST_SKIP() << "needs a window manager (run under with_wm.sh)";
    need_session_bus();
  }

  static constexpr long kIconic = 3;  // ICCCM's IconicState

  bool minimised(::Window window) {
    return probe::wait_for([&] { return x11_.wm_state(window) == kIconic && !x11_.viewable(window); }, 30s);
  }
  bool hidden(::Window window) {
    return probe::wait_for([&] { return !x11_.viewable(window) && x11_.wm_state(window) != kIconic; }, 30s);
  }
  bool shown_from_the_tray(Program& program, ::Window window) {
    return wait_for_tray(program) && tray_.click(program.pid(), "QELVANE") &&
           probe::wait_for([&] { return x11_.viewable(window) && x11_.wm_state(window) == 1; }, 30s);
  }
};

// With nothing to show the tray icon, a window hidden to the tray could never come back: the close
// minimises it instead. With a tray host it hides, as before.
TEST_F(DesktopWithWm, CloseMinimisesWithoutATrayHostAndHidesWithOne) {
  struct Case {
    const char* desktop;
    std::optional<bool> watcher;  // none: no watcher at all; else whether a host is registered
  } cases[] = {{"no tray watcher", std::nullopt}, {"a watcher without a host", false}, {"a tray host", true}};
  store_settings(R"({"minimizeToTray": true})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    std::optional<fakes::FakeTrayWatcher> desktop_tray;
    if (c.watcher) {
      desktop_tray.emplace(*c.watcher);
      ASSERT_TRUE(desktop_tray->ready()) << "another tray watcher owns the name on this bus";
    }
    bool host = c.watcher.value_or(false);
    Program program(home_, "program", {});
    ::Window window = window_knowing_the_tray(program, host);
    ASSERT_NE(window, 0u);
    x11_.send_delete(window);
    if (host) {
      EXPECT_TRUE(hidden(window));
    } else {
      EXPECT_TRUE(minimised(window)) << "state " << x11_.wm_state(window).value_or(-1);
    }
    EXPECT_TRUE(program.running()) << program.log();
    EXPECT_TRUE(shown_from_the_tray(program, window)) << tray_.error();
    ASSERT_TRUE(tray_.click(program.pid(), kQuit)) << tray_.error();
    EXPECT_EQ(program.exit_code(60s), std::optional(0)) << program.log();
  }
}

// A start from the autostart entry on a desktop with nothing to show the tray icon: the window
// comes up minimised rather than never.
TEST_F(DesktopWithWm, MinimizedStartWithoutATrayHostIsMinimised) {
  struct Case {
    const char* desktop;
    bool watcher;
  } cases[] = {{"no tray watcher", false}, {"a watcher without a host", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    std::optional<fakes::FakeTrayWatcher> desktop_tray;
    if (c.watcher) {
      desktop_tray.emplace(false);
      ASSERT_TRUE(desktop_tray->ready()) << "another tray watcher owns the name on this bus";
    }
    Program program(home_, "program", {"--minimized"});
    ASSERT_TRUE(tells(program, "absent")) << program.log();
    ::Window window = 0;
    ASSERT_TRUE(probe::wait_for(
        [&] {
          auto windows = x11_.windows_of(program.pid());
          for (::Window w : windows) {
            if (x11_.wm_state(w) == kIconic) window = w;
          }
          return window != 0 || !program.running();
        },
        30s) && window != 0)
        << program.log();
    EXPECT_TRUE(minimised(window)) << "state " << x11_.wm_state(window).value_or(-1);
    EXPECT_TRUE(shown_from_the_tray(program, window)) << tray_.error();
    ASSERT_TRUE(tray_.click(program.pid(), kQuit)) << tray_.error();
    EXPECT_EQ(program.exit_code(60s), std::optional(0)) << program.log();
  }
}

// The tray host may come or go while the program runs (a panel restarts, an extension is turned
// on or off): each close follows what is there then, and a window hidden in a tray that goes away
// comes back minimised.
TEST_F(DesktopWithWm, CloseFollowsTheTrayHostWhileTheProgramRuns) {
  fakes::FakeTrayWatcher desktop_tray(false);
  ASSERT_TRUE(desktop_tray.ready()) << "another tray watcher owns the name on this bus";
  store_settings(R"({"minimizeToTray": true})");
  Program program(home_, "program", {});
  ::Window window = window_knowing_the_tray(program, false);
  ASSERT_NE(window, 0u);
  x11_.send_delete(window);
  EXPECT_TRUE(minimised(window));
  ASSERT_TRUE(shown_from_the_tray(program, window)) << tray_.error();

  desktop_tray.set_host(true);
  ASSERT_TRUE(tells(program, "present")) << program.log();
  x11_.send_delete(window);
  EXPECT_TRUE(hidden(window));

  desktop_tray.set_host(false);
  ASSERT_TRUE(tells(program, "absent", 2)) << program.log();
  EXPECT_TRUE(minimised(window)) << "state " << x11_.wm_state(window).value_or(-1);
  EXPECT_TRUE(shown_from_the_tray(program, window)) << tray_.error();
  ASSERT_TRUE(tray_.click(program.pid(), kQuit)) << tray_.error();
  EXPECT_EQ(program.exit_code(60s), std::optional(0)) << program.log();
}

}  // namespace

#ifdef FAKE_ENGINE
using qelvane::testing::ended;
using qelvane::testing::processes_of;

// Ctrl+C, a logout or `kill` take the normal exit path, which stops the engine; a SIGKILL or a
// crash skips it, and the kernel then ends the engine. One program start per case, each its own
// test, so that a loaded machine runs them side by side.
struct EngineEndCase {
  int sig;
  std::optional<int> exit_code;  // none: killed
};

void PrintTo(const EngineEndCase& c, std::ostream* out) { *out << sigabbrev_np(c.sig); }

class EngineEnds : public Desktop, public ::testing::WithParamInterface<EngineEndCase> {};

TEST_P(EngineEnds, WithTheProgramHoweverItEnds) {
  const EngineEndCase& c = GetParam();
  fs::path engine = home_ / ".local/share/com.brinvale.qelvane/asf";
  fs::create_directories(engine);
  fs::copy_file(FAKE_ENGINE, engine / "ArchiSteamFarm");
  std::ofstream(engine / ".qelvane-engine") << "6.3.11.7";
  Program program(home_, "program", {});
  // The window first: the page's boot then starts the installed engine. Each step has its own
  // budget, so a slow start of the program takes nothing from the engine's.
  ASSERT_NE(wait_for_window(program), 0u);
  std::vector<pid_t> engines;
  bool ready = probe::wait_for(
      [&] {
        engines = processes_of(engine / "ArchiSteamFarm");
        std::ifstream in(engine / "log.txt");
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return (engines.size() == 1 && log.find("IPC server ready!") != std::string::npos) || !program.running();
      },
      90s);
  ASSERT_TRUE(ready && program.running()) << program.log();

  kill(program.pid(), c.sig);
  EXPECT_EQ(program.exit_code(60s), c.exit_code) << program.log();
  EXPECT_FALSE(program.running());
  bool gone = probe::wait_for([&] { return ended(engines[0]); }, 10s);
  EXPECT_TRUE(gone) << "the engine outlived the program";
  if (!gone) kill(engines[0], SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Signals, EngineEnds,
                         ::testing::Values(EngineEndCase{SIGINT, 0}, EngineEndCase{SIGTERM, 0},
                                           EngineEndCase{SIGHUP, 0}, EngineEndCase{SIGKILL, std::nullopt}),
                         [](const ::testing::TestParamInfo<EngineEndCase>& info) {
                           return std::string(sigabbrev_np(info.param.sig));
                         });
#endif
