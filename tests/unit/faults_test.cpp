// The program under faults from outside, through the real command layer in qelvane-harness: an
// engine that hangs every request, online services that are down or answer garbage, a full or
// read-only disk, a corrupted settings file, and many clients at once. Each case names what it
// checked was kept.
#include "engine_support.hpp"

#include "app/dispatcher.hpp"
#include "app/settings.hpp"
#include "core/json_util.hpp"
#include "fakes/test/child_process.hpp"
#include "support/fake_web_process.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

using namespace engine_test;
using qelvane::json;
using qelvane::testing::FakeWebProcess;
using qelvane::testing::processes_of;

namespace {

constexpr const char* kToken = "4242:abcdefghijklmnopqrstuvwxyz";

// Reads the file in binary mode in one pass; a file that cannot be opened yields an empty string,
// because the stream fails and both iterators are at the end.
std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file under `dir` with its bytes; no size limit, for program files too.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  // Keys are paths relative to `dir`, so two trees under different roots compare equal with map
  // `==` when they hold the same names and bytes.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable `dir` from throwing; such a folder gives
  // an empty map.
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = whole_file(e.path());
  }
  return out;
}

// A loopback port where nothing listens (bound once, then released).
int closed_port() {
  // Binding to port 0 lets the kernel choose a free loopback port, getsockname reads back which
  // one, and closing the socket frees it again, so a connect to that port finds no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The harness as a child, optionally wrapped (e.g. in a namespace of its own); killed when dropped.
class Harness {
 public:
  // Argument order is setpriv, then the wrapper, then the harness with `--port 0`, so the harness
  // picks its own port and reports it on its first line of output.
  Harness(const fs::path& home, std::vector<std::string> options, std::vector<std::string> wrapper = {}) {
    // Killed with this test process too, even when it ends by a crash or a runner's time-out; the
    // harness's engine follows it.
    std::vector<std::string> argv{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.insert(argv.end(), {QELVANE_HARNESS, "--port", "0", "--home", home.string()});
    argv.insert(argv.end(), options.begin(), options.end());
    // The program is taken out of `argv` because the child is given its program and its arguments
    // separately.
    std::string program = argv.front();
    argv.erase(argv.begin());
    process_ = std::make_unique<fakes_test::Child>(program, argv, "/", std::vector<std::pair<std::string, std::string>>{}, true);
    // Waits up to 60 seconds for the first line; anything but the expected line throws, so a
    // harness that fails at start fails the test instead of leaving it waiting.
    auto line = process_->read_line(std::chrono::seconds(60));
    if (!line || !line->starts_with("listening on ")) throw std::runtime_error("the harness did not start");
    // "listening on " is 13 characters, so for the line "listening on 40123" the port parsed is
    // 40123.
    port_ = std::stoi(line->substr(13));
  }

  // {"ok": value} or {"error": text}
  json invoke(const std::string& cmd, const json& args = json::object()) const {
    // Each call opens its own client, so concurrent callers share no connection. The 120-second
    // read limit is far above the relay limits set in these tests, so a hung request ends with the
    // harness's own error text, not a client time-out.
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    auto res = client.Post("/invoke", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    // No HTTP answer at all throws; a body that is not JSON makes `json::parse` throw too.
    if (!res) throw std::runtime_error("the harness did not answer " + cmd);
    return json::parse(res->body);
  }

  // The exit code once the exit path (engine stop included) has run, or -1.
  int shutdown() {
    // The answer to the shutdown post is not checked; the exit code read below is what shows
    // whether the exit path ran.
    httplib::Client client("127.0.0.1", port_);
    client.Post("/shutdown", "{}", "application/json");
    // Waits up to 120 seconds; a child still running then gives -1, which fails any
    // `EXPECT_EQ(..., 0)`.
    return process_->wait_for(std::chrono::seconds(120)).value_or(-1);
  }

  int port() const { return port_; }
  bool running() { return process_->running(); }

 private:
  std::unique_ptr<fakes_test::Child> process_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Online services down or answering garbage

struct WebFault {
  const char* name;
  // Scenario shape per service: an answer with optional status, headers, raw body or JSON, as
  // built by `answer_of` and `everywhere`.
  json scenario;        // the fake web's; ignored when `down`
  std::string engine;   // path of the engine archive on the fake web
  bool down = false;    // every service is a closed port
  // Expected answers: exact texts, or a prefix ending in "…" for texts that carry a library's words.
  std::string card_set, telegram, engine_install;
};

// Only a string under "error" can match; an "ok" answer never matches, whatever is expected.
bool matches(const json& answer, const std::string& expected) {
  if (!answer.contains("error") || !answer["error"].is_string()) return false;
  std::string text = answer["error"];
  // The ellipsis is several bytes in UTF-8, so its byte length is cut off, not one character:
  // "download_failed: …" becomes the prefix "download_failed: ". A bare "…" becomes the empty
  // prefix and matches any error text.
  if (expected.ends_with("…")) return text.starts_with(expected.substr(0, expected.size() - std::string("…").size()));
  return text == expected;
}

// Content type defaults to HTML, the usual shape of a server's error page.
json answer_of(int status, std::string raw, std::string type = "text/html") {
  return {{"status", status}, {"raw", std::move(raw)}, {"type", std::move(type)}};
}

// Every service the same ANSWER.
json everywhere(const json& answer) {
  // The market gets the answer as its page 0, and the messaging entry carries the token next to
  // both of its methods.
  return {{"feed", answer},
          {"free", answer},
          {"latest", answer},
          {"market", {{"pages", {{"0", answer}}}}},
          {"telegram", {{"token", kToken}, {"getUpdates", answer}, {"sendMessage", answer}}}};
}

TEST(OnlineFaults, EachServiceDownOrGarbledAnswersItsFallBackAndCachesNothing) {
  TempHome scratch;
  fs::path web_root = scratch.root / "web";
  // The real engine archive and a junk file are both served, so a case can point the engine URL at
  // either.
  std::string archive = whole_file(FAKE_ENGINE_ZIP);
  const std::string junk = "this is no zip archive at all";
  put_file(web_root / "engine.zip", archive);
  put_file(web_root / "junk.zip", junk);
  FakeWebProcess web(std::nullopt, {"--root", web_root.string()});

  const std::string truncated_json = R"({"v": 1, "sales": [{"name": "Sum)";
  const json feed_shape_wrong = {{"v", 2}, {"sales", json::array()}, {"sets", json::object()}};
  const json valid_feed = {{"v", 1}, {"sales", json::array()}, {"sets", {{"620", 9}}}};

  // Field order per row: name, scenario, engine path, down, then the expected errors for card_set,
  // the two messaging commands and engine_install. The "endless bodies" row expects "…" for
  // messaging, which accepts any error text.
  WebFault faults[] = {
      {"down (closed port)", json::object(), "", true, "offline", "offline", "download_failed: …"},
      {"status 500 with an HTML page", everywhere(answer_of(500, "<html><body>Internal error</body></html>")),
       "/status/500", false, "steam", "error decoding response body: …", "download_failed: …"},
      {"HTML with status 200", everywhere(answer_of(200, "<!doctype html><p>maintenance</p>")), "/files/junk.zip",
       false, "steam", "error decoding response body: …", "checksum_mismatch"},
      {"JSON of the wrong shapes",
       {{"feed", {{"json", feed_shape_wrong}}},
        {"free", {{"json", {{"v", "1"}, {"steam", 5}}}}},
        {"latest", {{"json", {{"version", 7}, {"url", json::array()}}}}},
        {"market", {{"pages", {{"0", {{"json", {{"success", true}, {"results", "none"}, {"total_count", 3}}}}}}}}},
        {"telegram", {{"token", kToken}, {"getUpdates", {{"json", json::array({1, 2})}}}, {"sendMessage", {{"json", "ok"}}}}}},
       "/files/junk.zip", false, "steam", "telegram_error", "unpack_failed: …"},
      {"truncated bodies", everywhere(answer_of(200, truncated_json, "application/json")), "/truncated/engine.zip",
       false, "steam", "error decoding response body: …", "download_failed: …"},
      {"endless bodies", everywhere({{"status", 302}, {"headers", {{"Location", "/endless"}}}}), "/endless", false, "steam", "…",
       "download_failed: …"},
      {"a valid body with an error status",
       {{"feed", {{"status", 404}, {"json", valid_feed}}},
        {"free", {{"status", 503}, {"json", {{"v", 1}, {"steam", json::array()}, {"keys", json::array()}}}}},
        {"latest", {{"status", 410}, {"json", json::array({"9.9.9", "https://x/y", std::string(64, 'a'), std::string(128, 'b')})}}},
        {"market", {{"pages", {{"0", {{"status", 429}, {"json", {{"success", true}, {"results", json::array()}, {"total_count", 0}}}}}}}}},
        {"telegram", {{"token", kToken},
                      {"getUpdates", {{"status", 404}, {"json", {{"ok", false}, {"error_code", 404}, {"description", "Not Found"}}}}},
                      {"sendMessage", {{"status", 404}, {"json", {{"ok", false}, {"error_code", 404}, {"description", "Not Found"}}}}}}}},
       "/status/404", false, "rate", "bad_token", "download_failed: …"},
  };

  // What the disk holds before every case: a stale valid feed (the fall-back) and another app's set.
  const std::string old_feed = R"({"sales":[],"sets":{"10":8},"v":1})";
  // The cached card set belongs to app 440 while the test asks for 620, so the cache cannot answer
  // the request and must stay untouched by it.
  const std::string old_sets = R"({"440":{"at":1,"cards":9,"cents":81,"name":"Team Fortress 2"}})";

  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    fs::path home = scratch.root / "home";
    // Each case starts from an empty home, so files from an earlier case cannot hide a write from
    // this one.
    fs::remove_all(home);
    fs::path data = home / ".local/share/com.brinvale.qelvane";
    put_file(data / "feed.json", old_feed);
    fs::last_write_time(data / "feed.json", fs::file_time_type::clock::now() - std::chrono::hours(72));
    put_file(data / "card_sets.json", old_sets);
    auto before = files_under(data);

    // With `down`, all three origins point at one closed port, so every connection is refused.
    std::string origin = f.down ? "http://127.0.0.1:" + std::to_string(closed_port()) : web.origin();
    if (!f.down) web.scenario(f.scenario);
    // The digest is chosen per case: cases expecting "unpack…" get the junk file's digest, so the
    // checksum passes and unpacking fails; the junk.zip path otherwise gets a digest of other
    // bytes, so the checksum fails; the rest get the real archive's digest, so only the download
    // can fail.
    Harness harness(home, {"--service-origin", origin, "--market-origin", origin, "--telegram-origin", origin,
                           "--market-pause-ms", "1", "--engine-url", origin + f.engine, "--engine-sha512",
                           sha512_hex(f.engine_install.starts_with("unpack") ? junk : f.engine == "/files/junk.zip" ? "other bytes" : archive),
                           "--engine-max-archive-bytes", std::to_string(std::max<std::size_t>(archive.size(), 1u << 20)),
                           "--update-program", (scratch.root / "program").string()});

    // The stale cache is returned whole even though the refresh failed.
    EXPECT_EQ(harness.invoke("feed_get"), json({{"ok", json::parse(old_feed)}})) << "the stale cache is the fall-back";
    EXPECT_EQ(harness.invoke("free_get"), json({{"ok", nullptr}}));
    json set = harness.invoke("card_set", {{"appid", 620}});
    EXPECT_TRUE(matches(set, f.card_set)) << set.dump();
    for (const char* cmd : {"telegram_link", "telegram_send"}) {
      json sent = harness.invoke(cmd, {{"token", kToken}, {"chatId", 31}, {"text", "done"}});
      EXPECT_TRUE(matches(sent, f.telegram)) << cmd << ": " << sent.dump();
      // Only the part of the token from the sixth character on is searched for, so any echo of
      // that part in an answer fails the case.
      EXPECT_EQ(sent.dump().find(std::string(kToken).substr(5)), std::string::npos) << "the token stays secret";
    }
    json check = harness.invoke("update_check");
    // The update check answers "ok" even when the service fails, with `available` false and the
    // reason in an `error` member.
    ASSERT_TRUE(check.contains("ok")) << check.dump();
    EXPECT_EQ(check["ok"]["available"], false) << check.dump();
    EXPECT_EQ(check["ok"]["current"], "0.3.0");
    EXPECT_TRUE(check["ok"].contains("error")) << check.dump();
    json install = harness.invoke("update_install");
    EXPECT_TRUE(install.contains("error") && !install["error"].get<std::string>().empty()) << install.dump();
    json engine = harness.invoke("engine_install");
    EXPECT_TRUE(matches(engine, f.engine_install)) << engine.dump();

    // Nothing of the garbage reached the disk, and the harness still answers.
    EXPECT_EQ(files_under(data), before) << "the caches are kept byte for byte and no engine was laid down";
    EXPECT_FALSE(fs::exists(data / "asf")) << "no engine folder from a failed download";
    // `--update-program` names `program` under the scratch root; a failed install must leave no
    // `program.exe.new` beside it.
    EXPECT_FALSE(fs::exists(scratch.root / "program.exe.new"));
    EXPECT_EQ(harness.invoke("engine_info")["ok"]["installed"], false);
    // A clean exit with code 0 after every fault shows that the harness stayed in working order.
    EXPECT_EQ(harness.shutdown(), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// An engine that hangs every request

TEST(EngineFaults, AHangingEngineLeavesOtherCommandsAnsweringAndTheExitKillsIt) {
  TempHome scratch;
  fs::path home = scratch.root / "home";
  // The engine is laid out as an installed one: the binary plus the marker file with its version
  // text.
  fs::path engine = home / ".local/share/com.brinvale.qelvane/asf";
  fs::create_directories(engine);
  fs::copy_file(FAKE_ENGINE, engine / "ArchiSteamFarm");
  put_file(engine / ".qelvane-engine", "6.3.11.7");
  ::unsetenv("FAKE_ENGINE_SCENARIO");

  // The relay's 20-second IPC limit ends each hung request well inside `invoke`'s 120-second read
  // limit; the 50 ms stop limit keeps the exit's wait on the engine short.
  Harness harness(home, {"--engine-ready-ms", "50", "--engine-stop-ms", "50", "--engine-ipc-timeout-ms", "20000"});
  ASSERT_EQ(harness.invoke("engine_start"), json({{"ok", nullptr}}));
  // Exactly one engine process must be running; its pid is kept to check at the end that it was
  // killed.
  auto engines = processes_of(engine / "ArchiSteamFarm");
  ASSERT_EQ(engines.size(), 1u);
  // The IPC URL and password are read from the config files the harness wrote before starting the
  // engine.
  json ipc = json::parse(whole_file(engine / "config/IPC.config"));
  std::string url = ipc["Kestrel"]["Endpoints"]["HTTP"]["Url"];
  std::string password = json::parse(whole_file(engine / "config/ASF.json"))["IPCPassword"];
  {
    httplib::Client control(url);
    // Tells the fake engine through its control route to hold every later request unanswered.
    auto set = control.Post("/Fake/Config", R"({"never_answer": true})", "application/json");
    ASSERT_TRUE(set && set->status == 200);
  }

  // Far more hung requests than the task pool has threads to begin with.
  constexpr int kHung = 40;
  std::atomic<int> answered{0};
  std::vector<std::future<json>> hung;
  for (int i = 0; i < kHung; ++i) {
    // `std::launch::async` gives each request its own thread, so all 40 are sent at once, not one
    // after another.
    hung.push_back(std::async(std::launch::async, [&, i] {
      json a = harness.invoke("asf_request", {{"method", "GET"}, {"path", "/Api/Bot/b" + std::to_string(i)}});
      ++answered;
      return a;
    }));
  }
  // Wait until the engine has seen them all, so that they really are in flight.
  httplib::Client control(url);
  // Polls the fake engine's state up to 400 times, 50 ms apart (about 20 seconds), counting
  // requests whose path starts with "/Api/Bot/b", until all 40 have arrived.
  for (int i = 0; i < 400; ++i) {
    auto r = control.Get("/Fake/State");
    std::size_t seen = 0;
    if (r && r->status == 200) {
      json state = json::parse(r->body);
      for (const auto& q : state["requests"]) seen += q.value("path", "").starts_with("/Api/Bot/b");
    }
    if (seen >= static_cast<std::size_t>(kHung)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Meanwhile every other kind of command answers: inline ones, task ones and a task that waits on
  // the network.
  EXPECT_EQ(harness.invoke("settings_set", {{"patch", {{"lang", "de"}}}}), json({{"ok", {{"lang", "de"}}}}));
  EXPECT_EQ(harness.invoke("settings_get"), json({{"ok", {{"lang", "de"}}}}));
  EXPECT_EQ(harness.invoke("engine_info")["ok"]["running"], true);
  EXPECT_TRUE(harness.invoke("engine_log_tail", {{"lines", 5}})["ok"].is_array());
  EXPECT_EQ(harness.invoke("card_set", {{"appid", 620}}), json({{"error", "offline"}}));
  EXPECT_EQ(harness.invoke("feed_get"), json({{"ok", nullptr}}));
  EXPECT_EQ(harness.invoke("asf_request", {{"method", "GET"}, {"path", "/nope"}}), json({{"error", "bad_path"}}));
  // A count still at 0 shows these answers came while every hung request was still waiting.
  EXPECT_EQ(answered.load(), 0) << "the other commands answered while the engine still held every request";

  // The hung requests end with the relay's time limit, without the password in their text.
  for (auto& h : hung) {
    // `get` blocks until each request ends by the relay's time limit; every one must be an error
    // without the IPC password in its text.
    json a = h.get();
    ASSERT_TRUE(a.contains("error")) << a.dump();
    EXPECT_EQ(a["error"].get<std::string>().find(password), std::string::npos);
  }

  // The exit's polite request hangs as well: the engine is killed and the exit completes.
  EXPECT_EQ(harness.shutdown(), 0) << "the exit completed";
  bool gone = false;
  // Polls for the engine's end up to 500 times, 20 ms apart (about 10 seconds).
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = qelvane::testing::ended(engines[0]);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the hanging engine was killed";
  // A leftover engine is killed so it does not outlive the test, even after a failed expectation.
  if (!gone) ::kill(engines[0], SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// A corrupted settings file

TEST(SettingsFaults, ACorruptedFileStartsEmptyAndTheNextSaveRepairsIt) {
  // Each case writes some bad content at the settings path and states what settings_get must
  // answer at start.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    json read;  // what settings_get answers at start
  } cases[] = {
      {"garbage bytes", [](const fs::path& f) { put_file(f, std::string("\x00\xff\xfe garbage \x01", 13)); }, json::object()},
      {"truncated", [](const fs::path& f) { put_file(f, "{\n  \"accounts\": [\n    {\"bot\": \"ma"); }, json::object()},
      {"an array", [](const fs::path& f) { put_file(f, "[\"lang\", \"de\"]"); }, json::object()},
      {"a number", [](const fs::path& f) { put_file(f, "42"); }, json::object()},
      {"members of the wrong types",
       [](const fs::path& f) { put_file(f, R"({"accounts": 5, "lang": 7, "minimizeToTray": "yes", "telegram": []})"); },
       {{"accounts", 5}, {"lang", 7}, {"minimizeToTray", "yes"}, {"telegram", json::array()}}},
      {"an empty folder", [](const fs::path& f) { fs::create_directories(f); }, json::object()},
  };
  // Each case gets its own scratch home, so no case sees the repaired file of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome scratch;
    fs::path file = scratch.root / "home/.config/com.brinvale.qelvane/settings.json";
    fs::create_directories(file.parent_path());
    c.make(file);
    Harness harness(scratch.root / "home", {});
    EXPECT_EQ(harness.invoke("settings_get"), json({{"ok", c.read}})) << "the program started and read what it could";
    // A save through the patch command is what must replace the damaged content.
    json saved = harness.invoke("settings_set", {{"patch", {{"lang", "en"}, {"accounts", json::array()}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    // The file must hold what was read at start plus the patch: for "a number" that is {} plus
    // "lang" and "accounts"; for the wrong-typed members those members are kept beside the new
    // ones.
    json expected = c.read;
    expected["lang"] = "en";
    expected["accounts"] = json::array();
    // Compared with `to_pretty` of the expected object, so the file on disk must be exactly that
    // formatting.
    EXPECT_EQ(whole_file(file), qelvane::to_pretty(expected)) << "the next save repaired the file";
    EXPECT_EQ(harness.invoke("settings_get"), json({{"ok", expected}}));
    EXPECT_EQ(harness.shutdown(), 0);
  }
}

// Unlike the empty folder in the test above, a folder with content in it is not replaced: the save
// fails and the user's file inside stays.
TEST(SettingsFaults, AFolderWithContentInTheFilesPlaceIsAnErrorAndKept) {
  TempHome scratch;
  fs::path file = scratch.root / "home/.config/com.brinvale.qelvane/settings.json";
  put_file(file / "notes.txt", "the user's own");
  Harness harness(scratch.root / "home", {});
  // Start still works and reads an empty object.
  EXPECT_EQ(harness.invoke("settings_get"), json({{"ok", json::object()}}));
  json saved = harness.invoke("settings_set", {{"patch", {{"lang", "en"}}}});
  EXPECT_TRUE(saved.contains("error")) << saved.dump();
  EXPECT_EQ(whole_file(file / "notes.txt"), "the user's own") << "nothing in the folder was removed";
  EXPECT_EQ(harness.shutdown(), 0);
}

// ---------------------------------------------------------------------------------------------
// A full or read-only disk under the per-user folders

// The harness runs in a user and mount namespace of its own, with HOME on a small tmpfs filled to
// the last byte, or bound read-only; the home's files are copied out once it has ended.
const char* kDiskScript = R"(set -e
mode=$1; seed=$2; home=$3; out=$4; shift 4
if [ "$mode" = full ]; then
  mount -t tmpfs -o size=$(( $(du -sk "$seed" | cut -f1) + 1024 ))k tmpfs "$home"
  cp -a "$seed/." "$home/"
  dd if=/dev/zero of="$home/filler" bs=4096 2>/dev/null || true
  dd if=/dev/zero of="$home/filler2" bs=1 2>/dev/null || true
else
  cp -a "$seed/." "$home/"
  mount --bind "$home" "$home"
  mount -o remount,bind,ro "$home"
fi
set +e
"$@"
rc=$?
cp -a "$home/." "$out/"
rm -f "$out/filler" "$out/filler2"
exit $rc
)";

// Runs `unshare` with the namespace flags the disk test needs and reports whether it exited 0
// within 20 seconds; a time-out or any other code means the test is skipped.
bool namespaces_available() {
  fakes_test::Child probe("/usr/bin/unshare", {"-rm", "--pid", "--fork", "--mount-proc", "true"}, "/");
  return probe.wait_for(std::chrono::seconds(20)) == 0;
}

TEST(DiskFaults, AFullOrReadOnlyDiskGivesClearErrorsAndKeepsEveryFile) {
  if (!fs::exists("/usr/bin/unshare") || !namespaces_available()) {
    GTEST_SKIP() << "unprivileged user and mount namespaces are not available here (unshare -rm --pid --mount-proc failed)";
  }
  // The error text is compared exactly for the settings save and as a substring for the engine
  // commands, where it is embedded in longer text.
  struct Case {
    const char* mode;
    const char* error;  // the system's text for the fault
  } cases[] = {{"full", "No space left on device"}, {"ro", "Read-only file system"}};

  TempHome scratch;
  fs::path web_root = scratch.root / "web";
  std::string archive = whole_file(FAKE_ENGINE_ZIP);
  put_file(web_root / "engine.zip", archive);
  FakeWebProcess web(std::nullopt, {"--root", web_root.string()});
  json items = json::array();
  // Three market items for set 620, so a successful fetch answers a set with 3 cards, unlike the
  // cached "Old" set with 9.
  for (int i = 0; i < 3; ++i) items.push_back({{"hash_name", "620-C" + std::to_string(i)}, {"sell_price", 5}, {"type", "Portal 2 Trading Card"}});
  // Differs from the seeded stale feed, so an answer equal to it proves a fresh fetch, not the
  // cache.
  const json new_feed = {{"v", 1}, {"sales", json::array()}, {"sets", {{"620", 3}}}};
  web.scenario({{"feed", {{"json", new_feed}}}, {"market", {{"items", items}}}});

  // An installed engine with its configuration, the settings and both caches.
  fs::path seed = scratch.root / "seed";
  // The seed home holds settings, a stale feed, a card set cache and an installed engine with its
  // configuration; the script copies it into the faulty home.
  fs::path data = seed / ".local/share/com.brinvale.qelvane";
  put_file(seed / ".config/com.brinvale.qelvane/settings.json", "{\n  \"lang\": \"de\"\n}");
  put_file(data / "feed.json", R"({"sales":[],"sets":{"10":8},"v":1})");
  fs::last_write_time(data / "feed.json", fs::file_time_type::clock::now() - std::chrono::hours(72));
  put_file(data / "card_sets.json", R"({"620":{"at":1,"cards":9,"cents":81,"name":"Old"}})");
  fs::create_directories(data / "asf/config");
  fs::copy_file(FAKE_ENGINE, data / "asf/ArchiSteamFarm");
  put_file(data / "asf/.qelvane-engine", "6.3.11.7");
  put_file(data / "asf/config/ASF.json", "{\n  \"Headless\": true\n}");
  put_file(data / "asf/config/IPC.config", "{}");
  put_file(data / "asf/config/main.json", "{\n  \"SteamLogin\": \"user\"\n}");
  // Snapshot of the seed; after each case every one of these files must come back unchanged.
  auto before = files_under(seed);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each mode has its own home, where the script mounts or binds, and its own out folder, where
    // the script copies the home once the harness has ended.
    fs::path home = scratch.root / (std::string("home-") + c.mode), out = scratch.root / (std::string("out-") + c.mode);
    fs::create_directories(home);
    fs::create_directories(out);
    std::string results;
    {
      // With --pid the whole namespace, the harness and any engine included, ends with its first
      // process, which unshare kills when it is killed itself.
      Harness harness(home,
                      {"--service-origin", web.origin(), "--market-origin", web.origin(), "--market-pause-ms", "1",
                       "--engine-url", web.origin() + "/files/engine.zip", "--engine-sha512", sha512_hex(archive),
                       "--engine-ready-ms", "50", "--engine-stop-ms", "50", "--engine-ipc-timeout-ms", "5000"},
                      {"/usr/bin/unshare", "-rm", "--pid", "--fork", "--kill-child", "--mount-proc", "--", "/bin/sh", "-c", kDiskScript,
                       "sh", c.mode, seed.string(), home.string(), out.string()});

      // The settings save must fail with exactly the system's text for the fault.
      json set = harness.invoke("settings_set", {{"patch", {{"lang", "en"}}}});
      EXPECT_EQ(set, json({{"error", c.error}})) << "settings";
      EXPECT_EQ(harness.invoke("settings_get"), json({{"ok", {{"lang", "de"}}}})) << "the old settings still read";
      // A fetched feed and a card set are answered even when they cannot be kept.
      EXPECT_EQ(harness.invoke("feed_get"), json({{"ok", new_feed}})) << "feed";
      json cards = harness.invoke("card_set", {{"appid", 620}});
      // `value` falls back to an empty object and then -1, so a missing "ok" or "cards" fails the
      // comparison instead of throwing.
      EXPECT_EQ(cards.value("ok", json::object()).value("cards", -1), 3) << cards.dump();
      // Starting the engine must fail and mention the system's text, since the harness cannot
      // write the engine's configuration.
      json start = harness.invoke("engine_start");
      ASSERT_TRUE(start.contains("error")) << start.dump();
      EXPECT_NE(start["error"].get<std::string>().find(c.error), std::string::npos) << start.dump();
      json install = harness.invoke("engine_install");
      ASSERT_TRUE(install.contains("error")) << install.dump();
      EXPECT_NE(install["error"].get<std::string>().find(c.error), std::string::npos) << install.dump();
      // After both failures, no engine may be left running.
      EXPECT_EQ(harness.invoke("engine_info")["ok"]["running"], false);
      // The harness exits here, after which the script copies the home into `out`; the block's end
      // drops the harness before `out` is read.
      EXPECT_EQ(harness.shutdown(), 0);
    }
    // Read from `out` because the faulty home was a mount inside the namespace, which ends with
    // the harness.
    auto after = files_under(out);
    // Every seeded file must still exist with the same bytes.
    for (const auto& [name, bytes] : before) {
      auto it = after.find(name);
      ASSERT_NE(it, after.end()) << name << " was lost";
      EXPECT_TRUE(it->second == bytes) << name << " changed";
    }
    // A file that was not seeded may appear only under the engine staging folder `asf.new/`, under
    // `.local/share/applications/`, or as `.config/mimeapps.list`; anything else was left behind.
    for (const auto& [name, bytes] : after) {
      bool staging = name.starts_with(".local/share/com.brinvale.qelvane/asf.new/");
      EXPECT_TRUE(before.contains(name) || staging || name.starts_with(".local/share/applications/") ||
                  name.starts_with(".config/mimeapps.list"))
          << name << " was left behind";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Many clients at once

TEST(LoadFaults, TwoHundredClientsForAMinuteEachGetTheirOwnAnswers) {
  TempHome scratch;
  // The market origin is a closed port, so card_set answers "offline" at once instead of waiting
  // on the network.
  Harness harness(scratch.root / "home", {"--market-origin", "http://127.0.0.1:" + std::to_string(closed_port())});
  constexpr int kClients = 200;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<long> calls{0};
  // Each thread writes only its own slot in `failures` and `last`; the main thread reads them
  // after all joins.
  std::vector<std::string> failures(kClients);
  // The last value this client saw stored under its own key; -1 until its first set succeeds.
  std::vector<long> last(kClients, -1);

  auto client = [&](int id) {
    httplib::Client c("127.0.0.1", harness.port());
    c.set_read_timeout(120, 0);
    // Keep-alive sends each client's calls over one connection, so answers on a shared connection
    // must still match their requests.
    c.set_keep_alive(true);
    std::string key = "client" + std::to_string(id);
    auto call = [&](const std::string& cmd, const json& args) {
      auto res = c.Post("/invoke", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
      ++calls;
      // A missing HTTP answer becomes {"lost": cmd}, which never equals any expected answer and so
      // is recorded as a failure.
      return res ? json::parse(res->body) : json{{"lost", cmd}};
    };
    // Runs until the deadline or the first wrong answer; a failure stops this client so its
    // message is not overwritten.
    for (long n = 0; std::chrono::steady_clock::now() < until && failures[id].empty(); ++n) {
      json got, want;
      // Six calls in a fixed cycle; case 1 always follows case 0, so the read checks the value set
      // just before: at n = 6 the set stores 6 and at n = 7 the read expects 6.
      switch (n % 6) {
        case 0: {
          got = call("settings_set", {{"patch", {{key, n}}}});
          want = n;
          // Picks this client's own key out of the stored settings; an error answer is kept whole
          // so the failure message shows it.
          got = got.contains("ok") && got["ok"].is_object() ? got["ok"].value(key, json()) : got;
          if (got == want) last[id] = n;
          break;
        }
        case 1:
          got = call("settings_get", json::object());
          want = last[id];
          // A missing key reads as -1, matching the initial `last` value.
          got = got.contains("ok") && got["ok"].is_object() ? got["ok"].value(key, json(-1)) : got;
          break;
        case 2: {
          // The unknown command name is unique per client, and `n % 1000` keeps it short; the
          // expected text comes from the harness's own function.
          std::string name = "nope" + std::to_string(id) + "x" + std::to_string(n % 1000);
          got = call(name, json::object());
          want = {{"error", qelvane::command_not_found_text(name)}};
          break;
        }
        case 3:
          got = call("asf_request", {{"method", "GET"}, {"path", "/Api/Bot/" + key}});
          want = {{"error", "engine_not_running"}};
          break;
        case 4:
          got = call("card_set", {{"appid", id}});
          want = {{"error", "offline"}};
          break;
        case 5:
          // A key ending in "Password" must be refused with the harness's refusal text, and
          // nothing is stored.
          got = call("settings_set", {{"patch", {{key + "Password", n}}}});
          want = {{"error", qelvane::kRefusePassword}};
          break;
      }
      if (got != want) failures[id] = "call " + std::to_string(n) + ": got " + got.dump() + ", want " + want.dump();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(client, i);
  for (auto& t : threads) t.join();

  // Each client's failure string must be empty.
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i << " got an answer that was not its own";
  // Every client's last value is in the file: no write lost another's.
  json stored = harness.invoke("settings_get")["ok"];
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(stored.value("client" + std::to_string(i), json(-1)), last[i]) << "client " << i << "'s setting was lost";
  }
  // More than 1200 calls means the clients together completed more than one full cycle each on
  // average within the minute.
  EXPECT_GT(calls.load(), kClients * 6);
  EXPECT_EQ(harness.shutdown(), 0);
}

}  // namespace
