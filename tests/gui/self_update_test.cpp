// The real program updates itself: a copy of the test build in a temporary folder, wired to the fake
// web over HTTPS (certificate and publisher key made here), finds a newer signed version at start,
// downloads it, swaps its own file and starts the new one, which cleans up and runs on.
#include <gtest/gtest.h>

// httplib before Xlib, whose macros (Success, None) would break it.
#include "support/fake_web_process.hpp"
#include "support/processes.hpp"
#include "support/test_tls.hpp"
#include "support/update_web.hpp"

#include "desktop_probe.hpp"
#include "program.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace qelvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qelvane::testing::Program;

namespace {

std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string cmdline(pid_t pid) {
  std::string raw = qelvane::testing::slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    char pattern[] = "/tmp/qelvane-selfupdate-gui-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"tls", "web", "app", "home/.config/com.brinvale.qelvane"}) fs::create_directories(root_ / dir);
    // The start-up update is allowed (it is by default; said here so the case does not hang on it).
    std::ofstream(root_ / "home/.config/com.brinvale.qelvane/settings.json") << R"({"autoUpdate":true})";

    tls_ = qelvane::testing::make_test_tls(root_ / "tls");
    web_ = std::make_unique<qelvane::testing::FakeWebProcess>(
        qelvane::testing::FakeWebTls{tls_.server_cert, tls_.server_key, tls_.ca_cert},
        std::vector<std::string>{"--root", (root_ / "web").string()});

    program_ = root_ / "app" / "qelvane";
    fs::copy_file(QELVANE_BINARY, program_);
    fs::permissions(program_, fs::perms(0755));
    original_ = *read(program_);
    // The newer build: the same program with bytes of its own after it, so that its digest differs.
    newer_ = original_ + "\nnewer build\n";
    std::ofstream(root_ / "web" / "qelvane-new", std::ios::binary) << newer_;
    std::ofstream(root_ / "web" / "qelvane-cut", std::ios::binary) << newer_.substr(0, newer_.size() / 2);

    std::string origin = web_->origin();
    json wiring = {
        {"engine", {{"archive_url", origin + "/status/404/ASF-linux-x64.zip"}}},
        {"extras", {{"service_origin", origin}, {"market_origin", origin}, {"telegram_origin", origin},
                    {"ca_file", tls_.ca_cert.string()}}},
        {"updater", {{"service_origin", origin}, {"ca_file", tls_.ca_cert.string()}, {"public_key", key_.public_hex()}}},
    };
    wiring_ = root_ / "wiring.json";
    std::ofstream(wiring_) << wiring.dump();
  }

  void TearDown() override {
    // Whatever of ours still runs from the folder ends here, whoever its parent is now.
    for (const char* name : {"qelvane", "qelvane.exe.old", "qelvane.exe.new"}) {
      for (pid_t pid : qelvane::testing::processes_of(root_ / "app" / name)) ::kill(pid, SIGKILL);
    }
    web_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The maker's service answers "/latest" with these manifests in turn, the last one from then on.
  void serve(std::vector<json> manifests) {
    json answers = json::array();
    for (auto& m : manifests) answers.push_back({{"status", 200}, {"json", std::move(m)}});
    web_->scenario({{"latest", answers}});
    web_->forget_requests();
  }

  std::unique_ptr<Program> start(const std::string& name) {
    return std::make_unique<Program>(root_ / "home", name, std::vector<std::string>{},
                                     std::map<std::string, std::string>{{"QELVANE_TEST_WIRING", wiring_.string()},
                                                                        {"QELVANE_PROBE_PAGE", "1"},
                                                                        {"no_proxy", "127.0.0.1"},
                                                                        {"NO_PROXY", "127.0.0.1"}},
                                     program_);
  }

  // The update's own requests, in order (the page's feed and free list go to the same web).
  std::vector<std::string> update_requests() const {
    std::vector<std::string> out;
    for (const auto& r : web_->requests()) {
      std::string path = r["path"];
      if (path == "/api/qelvane/latest" || path.starts_with("/files/")) out.push_back(path);
    }
    return out;
  }

  fs::path sibling(const char* ext) const { return root_ / "app" / (std::string("qelvane.") + ext); }

  // Ends a program that is not our child with the signal a logout sends, then makes sure.
  static bool end_and_wait(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (probe::wait_for([&] { return qelvane::testing::ended(pid); }, 60s)) return true;
    ::kill(pid, SIGKILL);
    probe::wait_for([&] { return qelvane::testing::ended(pid); }, 10s);
    return false;
  }

  probe::X11 x11_;
  fs::path root_;
  qelvane::testing::TlsFiles tls_;
  std::unique_ptr<qelvane::testing::FakeWebProcess> web_;
  qelvane::testing::PublisherKey key_;
  fs::path program_, wiring_;
  std::string original_, newer_;
};

TEST_F(SelfUpdate, StartUpUpdateSwapsTheFileAndTheNewProgramRunsOn) {
  ASSERT_TRUE(x11_);
  json newer = key_.manifest("0.4.0", web_->origin() + "/files/qelvane-new", newer_);
  // The old program checks, then installs (two requests); the new one finds nothing newer.
  serve({newer, newer, key_.manifest("0.3.0", web_->origin() + "/files/qelvane-new", newer_)});

  auto old_program = start("old");
  ASSERT_EQ(old_program->exit_code(240s), 0) << old_program->log();
  EXPECT_TRUE(read(program_) == newer_) << "the program file is not the newer build";

  // The new file runs with "--updated", deletes "exe.old" and shows its window.
  pid_t updated = -1;
  bool up = probe::wait_for(
      [&] {
        for (pid_t pid : qelvane::testing::processes_of(program_)) {
          if (!qelvane::testing::ended(pid) && cmdline(pid) == program_.string() + " --updated ") updated = pid;
        }
        return updated > 0 && !x11_.mapped_windows_of(updated).empty() && !fs::exists(sibling("exe.old"));
      },
      120s);
  ASSERT_TRUE(up) << "the updated program did not come up (pid " << updated << ")\n" << old_program->log();
  EXPECT_FALSE(fs::exists(sibling("exe.new")));
  // It asked once more, found nothing newer and stays.
  std::vector<std::string> expected{"/api/qelvane/latest", "/api/qelvane/latest", "/files/qelvane-new",
                                    "/api/qelvane/latest"};
  EXPECT_TRUE(probe::wait_for([&] { return update_requests() == expected; }, 60s));
  EXPECT_EQ(update_requests(), expected);
  EXPECT_FALSE(qelvane::testing::ended(updated));
  EXPECT_TRUE(read(program_) == newer_);

  EXPECT_TRUE(end_and_wait(updated)) << "the updated program ignored the end request";
  EXPECT_TRUE(qelvane::testing::processes_of(program_).empty() ||
              qelvane::testing::ended(qelvane::testing::processes_of(program_).front()));
}

TEST_F(SelfUpdate, ABodyCutShortLeavesTheProgramUntouchedAndRunning) {
  ASSERT_TRUE(x11_);
  serve({key_.manifest("0.4.0", web_->origin() + "/files/qelvane-cut", newer_)});

  auto program = start("cut");
  ASSERT_TRUE(program->logged(R"(page-call update_install {"error":"checksum"})", 240s)) << program->log();
  EXPECT_TRUE(read(program_) == original_) << "the program file changed";
  EXPECT_FALSE(fs::exists(sibling("exe.new")));
  EXPECT_FALSE(fs::exists(sibling("exe.old")));
  EXPECT_EQ(update_requests(),
            (std::vector<std::string>{"/api/qelvane/latest", "/api/qelvane/latest", "/files/qelvane-cut"}));

  // Still the one program, with its window, and it ends normally when asked.
  EXPECT_TRUE(program->running());
  EXPECT_FALSE(x11_.mapped_windows_of(program->pid()).empty());
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->exit_code(60s), 0) << program->log();
}

}  // namespace
