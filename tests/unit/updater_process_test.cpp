// Whole processes: a copy of a program sharing the updater updates itself from the fake web over
// HTTPS, or refuses to, in a temporary folder.
#include "support/fake_web_process.hpp"
#include "support/harness_process.hpp"
#include "support/processes.hpp"
#include "support/test_tls.hpp"
#include "support/update_web.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace qelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class UpdateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qelvane-selfupdate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "tls");
    fs::create_directories(root_ / "web");
    fs::create_directories(root_ / "app");
    tls_ = testing::make_test_tls(root_ / "tls");
    web_ = std::make_unique<testing::FakeWebProcess>(
        testing::FakeWebTls{tls_.server_cert, tls_.server_key, tls_.ca_cert},
        std::vector<std::string>{"--root", (root_ / "web").string()});

    program_ = root_ / "app" / "qelvane";
    fs::copy_file(UPDATE_PROBE, program_);
    fs::permissions(program_, fs::perms(0755));
    original_ = *read(program_);
    // The newer build: the same program with bytes of its own after it, so that its digest differs.
    newer_ = original_ + "\nnewer build\n";
    std::ofstream(root_ / "web" / "qelvane-new", std::ios::binary) << newer_;
    std::ofstream(root_ / "web" / "qelvane-cut", std::ios::binary) << newer_.substr(0, newer_.size() / 2);
  }

  void TearDown() override {
    // The started program ends by itself; whatever of ours still runs from the folder ends here.
    for (const char* name : {"qelvane", "qelvane.exe.old", "qelvane.exe.new"}) {
      for (pid_t pid : testing::processes_of(root_ / "app" / name)) ::kill(pid, SIGKILL);
    }
    web_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void serve(const json& manifest) {
    web_->scenario({{"latest", {{"status", 200}, {"json", manifest}}}});
    web_->forget_requests();
  }

  // Runs the copy's install; gives its exit code and its answer line. The programs it starts get
  // the same environment: a data folder of the test's own, and `page` besides.
  // As root, `as_nobody` runs it as the unprivileged user, whom folder permissions do stop.
  std::pair<std::optional<int>, std::string> install(const std::string& key, bool as_nobody = false,
                                                     std::vector<std::pair<std::string, std::string>> page = {}) {
    std::string program = program_.string();
    std::vector<std::string> args{"install", web_->origin(), tls_.ca_cert.string(), key};
    if (as_nobody) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program});
      program = "/usr/bin/setpriv";
    }
    page.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    page.emplace_back("XDG_DATA_HOME", (root_ / "data").string());
    fakes_test::Child child(program, args, (root_ / "app").string(), page, true);
    auto line = child.read_line(120s);
    auto code = child.wait_for(60s);
    return {code, line.value_or("")};
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> out;
    for (const auto& r : web_->requests()) out.push_back(r["path"]);
    return out;
  }

  fs::path sibling(const char* ext) const { return root_ / "app" / (std::string("qelvane.") + ext); }

  // Waits until no copy of the program runs any more, under any of its names, for a while.
  bool all_ended() const {
    int quiet = 0;
    for (int i = 0; i < 1200 && quiet < 10; ++i) {
      bool running = false;
      for (const char* name : {"qelvane", "qelvane.exe.old", "qelvane.exe.new"}) {
        for (pid_t pid : testing::processes_of(root_ / "app" / name)) running = running || !testing::ended(pid);
      }
      quiet = running ? 0 : quiet + 1;
      std::this_thread::sleep_for(50ms);
    }
    return quiet >= 10;
  }

  fs::path root_;
  testing::TlsFiles tls_;
  std::unique_ptr<testing::FakeWebProcess> web_;
  testing::PublisherKey key_;
  fs::path program_;
  std::string original_;
  std::string newer_;
};

TEST_F(UpdateProcess, UpdatesItselfAndTheNewFileCleansUp) {
  serve(key_.manifest("0.4.0", web_->origin() + "/files/qelvane-new", newer_));
  auto [code, answer] = install(key_.public_hex());
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read(program_), newer_);

  // The new file runs on its own, with "--updated", and deletes what the old one left.
  std::optional<std::string> started;
  for (int i = 0; i < 600 && !started; ++i) {
    started = read(program_.string() + ".started");
    if (!started || started->find('\n') == std::string::npos || started->back() != '\n') started.reset();
    if (!started) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(started) << "the new program never started";
  EXPECT_EQ(*started, "--updated\nexe.old gone\n");
  EXPECT_FALSE(fs::exists(sibling("exe.old")));
  EXPECT_FALSE(fs::exists(sibling("exe.new")));
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"/api/qelvane/latest", "/files/qelvane-new"}));

  // It ends by itself once it has written its record.
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = true;
    for (pid_t pid : testing::processes_of(program_)) gone = gone && testing::ended(pid);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

// The publisher's file for 0.4.0 still starts as 0.3.0. It is installed once; its start then
// shows the page the install's error instead of installing it again, and again.
TEST_F(UpdateProcess, AFileThatStartsAsAnOlderVersionIsInstalledOnce) {
  serve(key_.manifest("0.4.0", web_->origin() + "/files/qelvane-new", newer_));
  auto [code, answer] = install(key_.public_hex(), false,
                                {{"QELVANE_PROBE_SERVICE", web_->origin()},
                                 {"QELVANE_PROBE_CA", tls_.ca_cert.string()},
                                 {"QELVANE_PROBE_KEY", key_.public_hex()}});
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_ended());
  EXPECT_EQ(read(program_.string() + ".started"),
            "--updated\nexe.old gone\ncheck: available\ninstall: update_not_applied\n");
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"/api/qelvane/latest", "/files/qelvane-new",
                                                         "/api/qelvane/latest", "/api/qelvane/latest"}));
  EXPECT_EQ(read(root_ / "data" / "com.brinvale.qelvane" / "update.json"),
            R"({"state":"reported","version":"0.4.0"})");
  EXPECT_FALSE(fs::exists(sibling("exe.old")));
  EXPECT_FALSE(fs::exists(sibling("exe.new")));
}

TEST_F(UpdateProcess, RefusalsLeaveTheProgramUntouched) {
  testing::PublisherKey stranger;
  struct Case {
    const char* name;
    json manifest;
    const char* answer;
    std::vector<std::string> requested;
  } cases[] = {
      {"body cut short", key_.manifest("0.4.0", web_->origin() + "/files/qelvane-cut", newer_), "checksum",
       {"/api/qelvane/latest", "/files/qelvane-cut"}},
      {"plain http address",
       key_.manifest("0.4.0", "http://127.0.0.1:" + std::to_string(web_->port()) + "/files/qelvane-new", newer_),
       "bad_url", {"/api/qelvane/latest"}},
      {"signed by another key", stranger.manifest("0.4.0", web_->origin() + "/files/qelvane-new", newer_),
       "bad_signature", {"/api/qelvane/latest"}},
      {"not newer", key_.manifest("0.3.0", web_->origin() + "/files/qelvane-new", newer_), "no_update",
       {"/api/qelvane/latest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.manifest);
    auto [code, answer] = install(key_.public_hex());
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(requested_paths(), c.requested);
    EXPECT_EQ(read(program_), original_);
    EXPECT_FALSE(fs::exists(sibling("exe.old")));
    EXPECT_FALSE(fs::exists(sibling("exe.new")));
    EXPECT_FALSE(fs::exists(program_.string() + ".started"));
  }
}

TEST_F(UpdateProcess, ReadOnlyFolder) {
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "folder permissions do not stop root, and setpriv is missing";
    // The unprivileged user must reach the program and the CA file.
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(root_ / "tls", fs::perms(0755));
    fs::permissions(tls_.ca_cert, fs::perms(0644));
  }
  serve(key_.manifest("0.4.0", web_->origin() + "/files/qelvane-new", newer_));
  fs::permissions(root_ / "app", fs::perms(0555));
  auto [code, answer] = install(key_.public_hex(), as_root);
  fs::permissions(root_ / "app", fs::perms(0755));
  EXPECT_EQ(answer, "folder_not_writable");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(read(program_), original_);
}

// The two commands through the real command layer of the harness, with the update's key, service
// and program file given as its options.
TEST(UpdateCommands, CheckThenInstallThroughTheHarness) {
  std::string tmpl = (fs::temp_directory_path() / "qelvane-harness-update-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  fs::create_directories(root / "web");
  fs::create_directories(root / "app");
  fs::create_directories(root / "home");
  const std::string new_build = "#!/bin/sh\nprintf '%s' \"$*\" > \"$0.started\"\n";
  fs::path program = root / "app" / "qelvane";
  std::ofstream(program) << "old build";
  {
    testing::UpdateWeb web(root / "web");
    testing::PublisherKey key;
    web.set_file(new_build);
    web.set_manifest(key.manifest("0.3.1", web.origin() + "/nolength", new_build, "notes").dump());
    testing::HarnessProcess harness({"--home", (root / "home").string(), "--service-origin", web.origin(), "--ca-file",
                                     web.ca_file().string(), "--update-key", key.public_hex(), "--update-program",
                                     program.string()});
    EXPECT_EQ(harness.invoke("update_check"),
              json({{"ok", {{"current", "0.3.0"}, {"latest", "0.3.1"}, {"available", true}, {"notes", "notes"}}}}));
    try {
      json answer = harness.invoke("update_install");
      EXPECT_EQ(answer, json({{"ok", nullptr}}));
    } catch (const std::runtime_error&) {
      // The exit may come before the answer.
    }
    EXPECT_EQ(harness.wait_exit(), 0);
    EXPECT_EQ(read(program), new_build);
    std::optional<std::string> started;
    for (int i = 0; i < 400 && !started; ++i) {
      started = read(program.string() + ".started");
      if (started && started->empty()) started.reset();  // created, not yet written
      if (!started) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(started, "--updated");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace qelvane
