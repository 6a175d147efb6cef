// Two starts of the real program: the second hands its arguments to the first over the session
// bus and ends, the first's page hears the link; a lock in the data folder lets only the first run
// whatever bus each start has; the URL handler's files after a start. Each case runs in its own
// session bus (the test's executor) and its own home, so parallel cases never meet.
#include <gtest/gtest.h>

#include "platform/desktop_entry.hpp"
#include "desktop_probe.hpp"
#include "fakes/fake_tray_host/tray_watcher.hpp"
#include "program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

extern char** environ;

using namespace qelvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qelvane::testing::Program;
using qelvane::testing::slurp;

namespace {

constexpr const char* kAppId = "com.brinvale.qelvane";

// The processes whose parent is `pid`, right now.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.insert(std::stoi(name));
    }
  }
  return out;
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    ASSERT_TRUE(x11_) << "cannot open the X display";
    ASSERT_TRUE(bus_) << bus_.error();
    char pattern[] = "/tmp/qelvane-single-XXXXXX";
    home_ = mkdtemp(pattern);
  }
  void TearDown() override {
    qelvane::testing::remove_home(home_);
  }

  bool name_owned() { return bus_.name_has_owner(kAppId); }

  bool wait_for_window(Program& program) {
    return probe::wait_for(
               [&] { return !x11_.mapped_windows_of(program.pid()).empty() || !program.running(); }, 60s) &&
           x11_.mapped_windows_of(program.pid()).size() == 1;
  }

  // A second start: it must end with 0 by itself, having mapped no window, exported no tray and
  // started no process.
  void start_second(const std::string& name, std::vector<std::string> args, const fs::path& binary = QELVANE_BINARY) {
    Program second(home_, name, std::move(args), {}, binary);
    bool window = false, tray = false, child = false;
    probe::wait_for(
        [&] {
          window = window || !x11_.windows_of(second.pid()).empty();
          tray = tray || bus_.items(second.pid()).has_value();
          child = child || !children_of(second.pid()).empty();
          return !second.running();
        },
        60s);
    EXPECT_EQ(second.exit_code(1s), std::optional(0)) << second.log();
    EXPECT_FALSE(window);
    EXPECT_FALSE(tray);
    EXPECT_FALSE(child);
    EXPECT_EQ(second.log(), "");
  }

  // A copy of the program in the home, so that its update files are this case's own.
  fs::path copy_program() {
    fs::path program = home_ / "app" / "qelvane";
    fs::create_directories(program.parent_path());
    fs::copy_file(QELVANE_BINARY, program);
    fs::permissions(program, fs::perms(0755));
    return program;
  }

  // What an update in progress has beside the program: the download and the previous file.
  static std::vector<fs::path> update_files(const fs::path& program) {
    return {program.string() + ".exe.new", program.string() + ".exe.old"};
  }

  probe::X11 x11_;
  probe::Tray bus_;
  fs::path home_;
};

// Starts without a session bus: either the variable is missing and no bus can be found (no
// runtime folder socket, and no dbus-launch on PATH to start one for the display), or it names a
// bus that is not there, or the bus disabled.
class WithoutABus : public SingleInstance {
 protected:
  struct Kind {
    const char* why;
    bool unset;
    const char* address;  // under the home when it names a path
  };
  static constexpr Kind kKinds[] = {{"no bus variable", true, nullptr}, {"a dead bus address", false, "no-bus"}};
  static constexpr Kind kDisabled{"the bus disabled", false, "disabled:"};

  std::unique_ptr<Program> start(const Kind& kind, const std::string& name, std::vector<std::string> args,
                                 const fs::path& binary, const std::string& runtime_name = "run") {
    fs::path runtime = home_ / runtime_name, empty = home_ / "empty-path";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(empty);
    std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.string()}, {"PATH", empty.string()}};
    if (!kind.unset) {
      std::string address = kind.address;
      env["DBUS_SESSION_BUS_ADDRESS"] = address.ends_with(':') ? address : "unix:path=" + (home_ / address).string();
      return std::make_unique<Program>(home_, name, std::move(args), env, binary);
    }
    // env(1) takes the variable away and then becomes the program, under the same process id.
    args.insert(args.begin(), {"-u", "DBUS_SESSION_BUS_ADDRESS", binary.string()});
    return std::make_unique<Program>(home_, name, std::move(args), env, "/usr/bin/env");
  }

  // Waits up to 30 s for a start to end by itself; true when it mapped a window meanwhile.
  bool showed_a_window_before_ending(Program& program) {
    bool window = false;
    probe::wait_for(
        [&] {
          window = window || !x11_.windows_of(program.pid()).empty();
          return !program.running();
        },
        30s);
    return window;
  }

  // A start that must end at once by itself, with `code` and `line` on standard error, having
  // shown no window. Prints how long it took.
  void expect_ends(Program& program, int code, const std::string& line) {
    auto began = std::chrono::steady_clock::now();
    bool window = showed_a_window_before_ending(program);
    std::printf("the start ended after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
    EXPECT_EQ(program.exit_code(1s), std::optional(code)) << program.log();
    EXPECT_NE(program.log().find(line + "\n"), std::string::npos) << program.log();
    EXPECT_FALSE(window);
  }
};

constexpr const char* kFirstWithoutBus =
    "qelvane: no session bus: a second start will end instead of handing its arguments over";
constexpr const char* kAlreadyRunning = "qelvane: already running (no session bus to hand this start's arguments over)";
constexpr const char* kAlreadyRunningElsewhere =
    "qelvane: already running, but not on this session bus: this start's arguments cannot be handed over";

TEST_F(SingleInstance, ASecondStartHandsItsLinkToTheFirstsPage) {
  std::map<std::string, std::string> probe{{"QELVANE_PROBE_PAGE", "1"}};
  Program first(home_, "first", {"QELVANE://Letters?w=First"}, probe);
  ASSERT_TRUE(wait_for_window(first)) << first.log();
  // The page's own take at boot gets the start's link, capitals kept; after that none waits.
  ASSERT_TRUE(first.logged(R"(page-call link_take {"ok":"QELVANE://Letters?w=First"})", 60s)) << first.log();

  std::string too_long = "qelvane://" + std::string(4087, 'a');
  ASSERT_EQ(too_long.size(), 4097u);
  start_second("second", {too_long, "QELVANE://Second?w=Two", "qelvane://third"});
  EXPECT_TRUE(first.logged(
      R"(page-probe {"event":"qelvane-link","payload":"QELVANE://Second?w=Two","takes":["QELVANE://Second?w=Two",null]})",
      60s))
      << first.log();
  EXPECT_EQ(x11_.mapped_windows_of(first.pid()).size(), 1u);

  // Hostile arguments: 100 KB and invalid UTF-8 are refused, the rest still counts.
  start_second("hostile", {std::string(100 * 1024, 'x'), "qelvane://\xff\xfe", "qelvane://after?x=1"});
  EXPECT_TRUE(first.logged(
      R"(page-probe {"event":"qelvane-link","payload":"qelvane://after?x=1","takes":["qelvane://after?x=1",null]})",
      60s))
      << first.log();
  EXPECT_TRUE(first.logged("qelvane: 2 argument(s) of a second start refused (oversized or not UTF-8)", 10s));

  // A second start without a link only brings the window up: the page hears nothing.
  std::size_t probes_before = 0;
  for (std::size_t at = 0; (at = first.log().find("page-probe", at)) != std::string::npos; ++at) ++probes_before;
  start_second("plain", {"--minimized"});
  EXPECT_EQ(x11_.mapped_windows_of(first.pid()).size(), 1u);
  // The first still answers: one more link arrives after the others.
  start_second("last", {"qelvane://last"});
  EXPECT_TRUE(first.logged(R"(page-probe {"event":"qelvane-link","payload":"qelvane://last","takes":["qelvane://last",null]})",
                           60s))
      << first.log();
  std::size_t probes_after = 0;
  for (std::size_t at = 0; (at = first.log().find("page-probe", at)) != std::string::npos; ++at) ++probes_after;
  EXPECT_EQ(probes_after, probes_before + 1);
  EXPECT_TRUE(first.running()) << first.log();
}

TEST_F(SingleInstance, ASecondStartShowsAHiddenFirstWindow) {
  // Hidden in a tray that is there; without one the hidden start would come up minimised.
  fakes::FakeTrayWatcher desktop_tray(true);
  ASSERT_TRUE(desktop_tray.ready());
  Program first(home_, "first", {"--minimized"});
  ASSERT_TRUE(probe::wait_for([&] { return bus_.items(first.pid()).has_value() || !first.running(); }, 60s))
      << first.log();
  EXPECT_TRUE(x11_.mapped_windows_of(first.pid()).empty());
  start_second("second", {});
  EXPECT_TRUE(probe::wait_for([&] { return x11_.mapped_windows_of(first.pid()).size() == 1; }, 30s)) << first.log();
}

TEST_F(SingleInstance, AKilledFirstInstanceLeavesTheNextStartFirst) {
  {
    Program first(home_, "first", {});
    ASSERT_TRUE(wait_for_window(first)) << first.log();
    ASSERT_TRUE(name_owned());
    first.kill();
  }
  // The bus drops the name with the dead connection; the next start claims it anew.
  ASSERT_TRUE(probe::wait_for([&] { return !name_owned(); }, 30s));
  Program next(home_, "next", {"qelvane://x"});
  EXPECT_TRUE(wait_for_window(next)) << next.log();
  EXPECT_TRUE(next.running());
  EXPECT_TRUE(name_owned());
}

// The program an update starts comes up while the old one is still ending: handed over to it, the
// update would leave no program running. It waits for the name and then runs as the first.
TEST_F(SingleInstance, AnUpdatedStartWaitsForTheOldInstanceInsteadOfHandingOver) {
  Program old_version(home_, "old", {});
  ASSERT_TRUE(wait_for_window(old_version)) << old_version.log();
  Program updated(home_, "updated", {"--updated"});
  ASSERT_TRUE(updated.logged("qelvane: waiting for the previous version to end", 60s)) << updated.log();
  EXPECT_TRUE(updated.running());
  ::kill(old_version.pid(), SIGTERM);
  EXPECT_EQ(old_version.exit_code(60s), std::optional(0)) << old_version.log();
  EXPECT_TRUE(wait_for_window(updated)) << updated.log();
  EXPECT_TRUE(updated.running());
  // The bus is asked again: one answer can be late on a loaded machine.
  EXPECT_TRUE(probe::wait_for([&] { return name_owned(); }, 30s)) << bus_.error() << "\n" << updated.log();
}

// The running program may be downloading an update beside its file: a second start must neither
// run a second engine on the same folders nor delete that download.
TEST_F(SingleInstance, ASecondStartLeavesTheFirstsUpdateFilesAlone) {
  fs::path program = copy_program();
  Program first(home_, "first", {}, {}, program);
  ASSERT_TRUE(wait_for_window(first)) << first.log();
  for (const auto& file : update_files(program)) std::ofstream(file) << "in use";
  start_second("second", {"qelvane://x"}, program);
  for (const auto& file : update_files(program)) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(first.running()) << first.log();
}

TEST_F(WithoutABus, ASecondStartSaysTheProgramRunsAndEnds) {
  fs::path program = copy_program();
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.why);
    auto first = start(kind, std::string("first-") + (kind.unset ? "unset" : "dead"), {}, program);
    ASSERT_TRUE(wait_for_window(*first)) << first->log();
    EXPECT_TRUE(first->logged(kFirstWithoutBus, 10s)) << first->log();
    for (const auto& file : update_files(program)) std::ofstream(file) << "in use";

    // No look at its children: without the variable GLib itself tries dbus-launch for a bus.
    auto second = start(kind, std::string("second-") + (kind.unset ? "unset" : "dead"), {"qelvane://x"}, program);
    bool window = showed_a_window_before_ending(*second);
    EXPECT_EQ(second->exit_code(1s), std::optional(0)) << second->log();
    EXPECT_NE(second->log().find(std::string(kAlreadyRunning) + "\n"), std::string::npos) << second->log();
    EXPECT_FALSE(window);
    for (const auto& file : update_files(program)) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(first->running()) << first->log();

    // Once the first has ended, the next start is the program.
    first->kill();
    auto next = start(kind, std::string("next-") + (kind.unset ? "unset" : "dead"), {}, program);
    EXPECT_TRUE(wait_for_window(*next)) << next->log();
    EXPECT_TRUE(next->logged(kFirstWithoutBus, 10s)) << next->log();
  }
}

// A start on the session bus and a start without one share the engine folder all the same: the
// data folder's lock lets only the first run, in either order, and wherever a start's runtime
// folder points.
TEST_F(WithoutABus, OneProgramPerDataFolderWhateverTheBus) {
  fs::path program = copy_program();
  struct Case {
    const char* why;
    const Kind* first;   // none: on the test's bus
    const Kind* second;  // likewise
  } cases[] = {
      {"the bus, then none", nullptr, &kDisabled},
      {"the bus, then no bus variable", nullptr, &kKinds[0]},
      {"none, then the bus", &kDisabled, nullptr},
      {"no bus variable, then the bus", &kKinds[0], nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto begin = [&](const Kind* kind, const std::string& name, std::vector<std::string> args) {
      return kind ? start(*kind, name, std::move(args), program, "run-" + name)
                  : std::make_unique<Program>(home_, name, std::move(args), std::map<std::string, std::string>{},
                                              program);
    };
    auto first = begin(c.first, "first", {});
    ASSERT_TRUE(wait_for_window(*first)) << first->log();
    for (const auto& file : update_files(program)) std::ofstream(file) << "in use";
    auto second = begin(c.second, "second", {"qelvane://x"});
    expect_ends(*second, 0, c.second ? kAlreadyRunning : kAlreadyRunningElsewhere);
    for (const auto& file : update_files(program)) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(first->running()) << first->log();
    if (!c.first) {
      EXPECT_TRUE(name_owned());
    } else {
      // The start that ended took the name on the bus with it: the next one there is not handed
      // over to a program that is gone.
      EXPECT_TRUE(probe::wait_for([&] { return !name_owned(); }, 30s));
    }
    first->kill();
    ASSERT_TRUE(probe::wait_for([&] { return !name_owned(); }, 30s));
  }
}

// A first start whose configuration folder cannot hold a lock, and a second start with another
// runtime folder or none: the second still ends.
TEST_F(WithoutABus, AnotherRuntimeFolderDoesNotMakeASecondProgram) {
  fs::path program = copy_program();
  fs::create_directories(home_ / ".config/com.brinvale.qelvane/com.brinvale.qelvane.lock/inside");
  auto first = start(kKinds[0], "first", {}, program, "run-first");
  ASSERT_TRUE(wait_for_window(*first)) << first->log();
  EXPECT_TRUE(first->logged(kFirstWithoutBus, 10s)) << first->log();
  auto second = start(kKinds[0], "second", {"qelvane://x"}, program, "run-second");
  expect_ends(*second, 0, kAlreadyRunning);
  // Without the variable at all.
  std::vector<std::string> args{"-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "XDG_RUNTIME_DIR", program.string()};
  Program third(home_, "third", args, {{"PATH", (home_ / "empty-path").string()}}, "/usr/bin/env");
  expect_ends(third, 0, kAlreadyRunning);
  EXPECT_TRUE(first->running()) << first->log();
}

// Where no lock can be had, no start runs unguarded, with a bus or without: it says which path
// failed and why, and ends with 1.
TEST_F(WithoutABus, ASpoiltLockLetsNoStartRun) {
  fs::path program = copy_program();
  fs::path lock = home_ / ".local/share/com.brinvale.qelvane/com.brinvale.qelvane.lock";
  fs::create_directories(lock / "inside");
  auto without = start(kKinds[0], "without", {}, program);
  expect_ends(*without, 1,
              "qelvane: not started: no session bus, and no single-instance lock could be taken (" + lock.string() +
                  ": Is a directory)");
  Program with(home_, "with", {}, {}, program);
  expect_ends(with, 1, "qelvane: not started: no single-instance lock could be taken (" + lock.string() +
                           ": Is a directory)");
  EXPECT_TRUE(probe::wait_for([&] { return !name_owned(); }, 30s));
}

// The program an update starts must not end as a second start while the old one is ending; it
// waits for the lock as it waits for the bus name, whichever bus each of the two has.
TEST_F(WithoutABus, AnUpdatedStartWaitsForTheOldInstance) {
  fs::path program = copy_program();
  struct Case {
    const char* why;
    const Kind* old_version;  // none: on the test's bus
    const Kind* updated;
  } cases[] = {
      {"without a bus", &kKinds[0], &kKinds[0]},
      {"the old one without a bus, the new one on it", &kKinds[0], nullptr},
      {"the old one on the bus, the new one without", nullptr, &kDisabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto begin = [&](const Kind* kind, const std::string& name, std::vector<std::string> args) {
      return kind ? start(*kind, name, std::move(args), program)
                  : std::make_unique<Program>(home_, name, std::move(args), std::map<std::string, std::string>{},
                                              program);
    };
    auto old_version = begin(c.old_version, "old", {});
    ASSERT_TRUE(wait_for_window(*old_version)) << old_version->log();
    auto updated = begin(c.updated, "updated", {"--updated"});
    ASSERT_TRUE(updated->logged("qelvane: waiting for the previous version to end", 60s)) << updated->log();
    EXPECT_TRUE(updated->running());
    ::kill(old_version->pid(), SIGTERM);
    EXPECT_EQ(old_version->exit_code(60s), std::optional(0)) << old_version->log();
    EXPECT_TRUE(wait_for_window(*updated)) << updated->log();
    EXPECT_TRUE(updated->running()) << updated->log();
    updated->kill();
    ASSERT_TRUE(probe::wait_for([&] { return !name_owned(); }, 30s));
  }
}

TEST_F(SingleInstance, AStartRegistersTheUrlHandler) {
  Program first(home_, "first", {});
  ASSERT_TRUE(wait_for_window(first)) << first.log();
  fs::path entry = home_ / ".local/share/applications/com.brinvale.qelvane.desktop";
  fs::path list = home_ / ".config/mimeapps.list";
  ASSERT_TRUE(probe::wait_for([&] { return fs::exists(list); }, 30s));
  std::string text = slurp(entry);
  EXPECT_NE(text.find("\nExec=" + escape_entry_value(quote_exec_arg(fs::canonical(QELVANE_BINARY).string())) + " %u\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/qelvane;\n"), std::string::npos) << text;
  EXPECT_EQ(slurp(list), "[Default Applications]\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop\n");
  if (::access("/usr/bin/xdg-mime", X_OK) == 0) {
    std::string command = "env -i PATH=/usr/bin:/bin HOME='" + home_.string() +
                          "' XDG_CONFIG_DIRS=/nonexistent XDG_DATA_DIRS=/nonexistent xdg-mime query default "
                          "x-scheme-handler/qelvane 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, pipe)) out += buf;
      ::pclose(pipe);
    }
    EXPECT_EQ(out, "com.brinvale.qelvane.desktop\n");
  }
  EXPECT_EQ(first.log().find("could not be registered"), std::string::npos) << first.log();
}

}  // namespace
