// The command layer as the browser tests see it: through qelvane-harness on loopback.
#include "support/harness_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <optional>
#include <sys/resource.h>

using namespace qelvane;
using qelvane::testing::HarnessProcess;

namespace {

// Every engine download fails when it tries to connect. The engine_install check below expects
// that failure as its error.
constexpr const char* kNoEngineArchive = "http://127.0.0.1:9/ASF-linux-x64.zip";
// The online services on loopback too.
#define NO_SERVICES "--service-origin", "http://127.0.0.1:9", "--market-origin", "http://127.0.0.1:9", \
                    "--telegram-origin", "http://127.0.0.1:9"

// mkdtemp fills in the trailing X's in place and creates the folder for the owner alone. Without a
// home no test can run, so failure aborts the binary.
std::filesystem::path make_home() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qelvane-harness-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

class Harness : public ::testing::Test {
 protected:
  ~Harness() override { std::filesystem::remove_all(home); }
  std::filesystem::path settings_file() const { return home / ".config/com.brinvale.qelvane/settings.json"; }
  // Reads the whole file as bytes. A missing file yields an empty string.
  std::string read(const std::filesystem::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are initialised in declaration order, so home exists before the harness is started
  // with it.
  std::filesystem::path home = make_home();
  // The engine archive on loopback, where nothing listens: no test reaches outside the machine.
  HarnessProcess harness{{"--home", home.string(), "--engine-url", kNoEngineArchive, NO_SERVICES}};
};

TEST_F(Harness, EveryNameIsRoutedAndOthersAreNotFound) {
  // These commands take no required arguments, so the extra key is ignored. Any answer other than
  // the "Command … not found" text shows that the name was routed.
  for (const char* name : {"engine_info", "engine_stop", "engine_log_tail", "settings_get", "link_take", "ach_steam",
                           "free_get", "feed_get", "update_check"}) {
    json answer = harness.invoke(name, {{"unused", true}});
    EXPECT_TRUE(answer.contains("ok") || answer.contains("error")) << name;
    if (answer.contains("error")) {
      EXPECT_FALSE(answer["error"].get<std::string>().starts_with("Command ")) << name;
    }
  }
  // Commands with required arguments are routed to their decoding.
  for (const char* name : {"engine_start", "asf_request", "settings_set", "set_autostart", "open_external",
                           "remove_from_pc", "notify_toast", "telegram_link", "telegram_send", "card_set",
                           "ach_games", "ach_load", "ach_apply", "engine_install", "update_install",
                           "open_licenses"}) {
    // A bytes payload where named arguments are needed reaches each command's decoding.
    // engine_install gets as far as its download, which fails on loopback.
    json answer = harness.invoke(name, "bytes");
    if (std::string_view(name) == "engine_install") {
      EXPECT_TRUE(answer.value("error", "").starts_with("download_failed: ")) << answer.dump();
    }
    ASSERT_TRUE(answer.contains("error") || answer.contains("ok")) << name;
    if (answer.contains("error")) {
      EXPECT_FALSE(answer["error"].get<std::string>().starts_with("Command ")) << name;
    }
  }
  // Near misses and other letter cases are not found, so names are matched exactly.
  for (const char* name : {"feed_ge", "engine_inf", "settingsget", "engine_log_tails", "ENGINE_INFO", "Link_Take"}) {
    EXPECT_EQ(harness.invoke(name), json({{"error", std::string("Command ") + name + " not found"}}));
  }
}

TEST_F(Harness, ArgumentErrorsTravelAsTheirTexts) {
  // The text names the key and the command, followed by the decoder's detail: a missing key, a
  // wrong type, or a bytes payload where a value was expected.
  EXPECT_EQ(harness.invoke("set_autostart", json::object()),
            json({{"error", "invalid args `enabled` for command `set_autostart`: command set_autostart missing "
                            "required key enabled"}}));
  EXPECT_EQ(harness.invoke("engine_start", {{"keepAwake", "on"}}),
            json({{"error", "invalid args `keepAwake` for command `engine_start`: invalid type: string \"on\", "
                            "expected a boolean"}}));
  EXPECT_EQ(harness.invoke("ach_load", "raw"),
            json({{"error", "invalid args `appid` for command `ach_load`: command ach_load expected a value for key "
                            "appid but the IPC call used a bytes payload"}}));
}

TEST_F(Harness, SettingsRoundTripInTheFileForm) {
  EXPECT_EQ(harness.invoke("settings_get"), json({{"ok", json::object()}}));
  json answer = harness.invoke("settings_set", {{"patch", {{"lang", "ru"}, {"Brand", "Выход"}, {"n", {{"b", 1}}}}}});
  EXPECT_EQ(answer["ok"], json({{"Brand", "Выход"}, {"lang", "ru"}, {"n", {{"b", 1}}}}));
  // The file has keys sorted, a two-space indent, non-ASCII text kept as raw UTF-8 rather than
  // escaped, and no final newline.
  EXPECT_EQ(read(settings_file()), "{\n  \"Brand\": \"Выход\",\n  \"lang\": \"ru\",\n  \"n\": {\n    \"b\": 1\n  }\n}");
  EXPECT_EQ(harness.invoke("settings_get")["ok"], answer["ok"]);
  // A patch with the steamPassword key is refused as a whole.
  EXPECT_EQ(harness.invoke("settings_set", {{"patch", {{"steamPassword", "x"}}}}),
            json({{"error", "refusing to store a password"}}));

  // A file with three extra bytes before the JSON reads as empty settings, not as lang de.
  std::ofstream(settings_file(), std::ios::binary) << "\xEF\xBB\xBF{\"lang\": \"de\"}";
  EXPECT_EQ(harness.invoke("settings_get"), json({{"ok", json::object()}}));
}

TEST_F(Harness, DeepNestingIsAnErrorAndTheProcessLives) {
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Sent as text: the payload never exists as a value on either side.
  auto res = harness.client().Post("/invoke", R"({"cmd": "settings_set", "args": {"patch": {"a": )" + deep + "}}}",
                                   "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json({{"error", "recursion limit exceeded at line 1 column 174"}}));
  // The refused request writes nothing.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(harness.invoke("settings_get"), json({{"ok", json::object()}}));

  // Such a file already on disk reads as empty, every time, and the next change replaces it.
  std::filesystem::create_directories(settings_file().parent_path());
  std::ofstream(settings_file(), std::ios::binary) << "{\"a\": " << deep << "}";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(harness.invoke("settings_get"), json({{"ok", json::object()}}));
  // The next change starts from empty settings and overwrites the unreadable file.
  EXPECT_EQ(harness.invoke("settings_set", {{"patch", {{"lang", "en"}}}}), json({{"ok", {{"lang", "en"}}}}));
  EXPECT_EQ(read(settings_file()), "{\n  \"lang\": \"en\"\n}");
}

TEST_F(Harness, CloseEndsTheProgramUnlessMinimizeToTray) {
  // With minimizeToTray on, close only hides the window. A right click on the tray icon leaves the
  // window hidden, and a left click shows it again.
  harness.invoke("settings_set", {{"patch", {{"minimizeToTray", true}}}});
  json state = harness.post("/window", {{"event", "close"}});
  EXPECT_EQ(state["window"]["visible"], false);
  EXPECT_EQ(state["exitRequested"], false);
  harness.post("/tray-icon", {{"event", "right_up"}});
  EXPECT_EQ(harness.state()["window"]["visible"], false);
  state = harness.post("/tray-icon", {{"event", "left_up"}});
  EXPECT_EQ(state["window"]["visible"], true);

  // The string "true" is not a boolean, so close now ends the program, and the process really
  // exits with code 0.
  harness.invoke("settings_set", {{"patch", {{"minimizeToTray", "true"}}}});
  state = harness.post("/window", {{"event", "close"}});
  EXPECT_EQ(state["exitRequested"], true);
  EXPECT_EQ(state["exitCode"], 0);
  EXPECT_EQ(harness.wait_exit(), 0);
}

TEST_F(Harness, TrayQuitEndsWithCodeZeroEvenWhenHidden) {
  harness.invoke("settings_set", {{"patch", {{"minimizeToTray", true}}}});
  harness.post("/window", {{"event", "close"}});
  // The tray menu's quit ends the program even while the window is hidden.
  json state = harness.post("/tray", {{"id", "quit"}});
  EXPECT_EQ(state["exitCode"], 0);
  EXPECT_EQ(harness.wait_exit(), 0);
}

TEST(HarnessStart, StartLinkWaitsForThePage) {
  auto home = make_home();
  {
    // --minimized and a link are passed as start arguments.
    HarnessProcess harness({"--home", home.string(), "--engine-url", kNoEngineArchive, NO_SERVICES, "--arg", "--minimized", "--arg",
                            "QELVANE://letters?w=1"});
    // The link is taken once, with its letter case kept. A second take gets null.
    EXPECT_EQ(harness.invoke("link_take"), json({{"ok", "QELVANE://letters?w=1"}}));
    EXPECT_EQ(harness.invoke("link_take"), json({{"ok", nullptr}}));
    // Read after a command: /state does not wait for the set-up step queued on the loop, commands do.
    EXPECT_EQ(harness.state()["window"]["visible"], false);
  }
  // The inner scope ends the harness before its home is removed.
  std::filesystem::remove_all(home);
}

TEST(HarnessStart, AFileSizeLimitFailsTheWriteInsteadOfKillingTheProcess) {
  auto home = make_home();
  auto file = home / ".config/com.brinvale.qelvane/settings.json";
  {
    // The limit is inherited by the harness; the test process writes nothing while it is set.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // The small settings written first fit in 64 bytes. A 200-character name does not.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::optional<HarnessProcess> harness;
    try {
      // A failed start is swallowed so the old limit is restored before the ASSERT can leave the
      // scope.
      harness.emplace(std::vector<std::string>{"--home", home.string()});
    } catch (...) {
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(harness);

    EXPECT_EQ(harness->invoke("settings_set", {{"patch", {{"lang", "en"}}}}), json({{"ok", {{"lang", "en"}}}}));
    EXPECT_EQ(harness->invoke("settings_set", {{"patch", {{"name", std::string(200, 'n')}}}}),
              json({{"error", "File too large"}}));
    // The failed write leaves the earlier settings in place.
    EXPECT_EQ(harness->invoke("settings_get"), json({{"ok", {{"lang", "en"}}}}));
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) ++files;
    // The only entry allowed is settings.json itself.
    EXPECT_EQ(files, 1) << "a temporary file was left beside the settings";
  }
  std::filesystem::remove_all(home);
}

TEST_F(Harness, TheUrlHandlerIsRegisteredInsideTheHome) {
  // A call runs on the harness's loop after the set-up step.
  harness.invoke("link_take");
  std::string entry = read(home / ".local/share/applications/com.brinvale.qelvane.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/qelvane;\n"), std::string::npos) << entry;
  // The handler is made the default through mimeapps.list under the home, not the caller's real
  // configuration.
  EXPECT_EQ(read(home / ".config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop\n");
}

TEST_F(Harness, ASecondStartShowsTheWindowAndHandsTheLinkOver) {
  harness.post("/window", {{"event", "minimize"}});
  // The 100 KiB argument is refused and counted. The link after it is still handed over, and the
  // minimized window is restored.
  json state = harness.post("/second-instance", {{"args", {"qelvane", std::string(100 * 1024, 'x'), "QELVANE://A"}}});
  EXPECT_EQ(state["refused"], 1);
  EXPECT_EQ(state["window"]["minimized"], false);
  EXPECT_EQ(state["events"], 1);
  EXPECT_EQ(harness.invoke("link_take"), json({{"ok", "QELVANE://A"}}));
  EXPECT_EQ(harness.invoke("link_take"), json({{"ok", nullptr}}));
}

TEST_F(Harness, EventsStreamAsServerSentEvents) {
  // Nothing emits yet without the engine; the stream still opens with the right type and pings.
  auto client = harness.client();
  // Fifteen seconds gives time for a ping even though no event is emitted.
  client.set_read_timeout(15, 0);
  std::string received;
  std::string content_type;
  client.Get("/events", [&](const httplib::Response& res) {
    content_type = res.get_header_value("Content-Type");
    return true;
  }, [&](const char* data, size_t size) {
    received.append(data, size);
    // Returning false after eight bytes ends the otherwise endless stream.
    return received.size() < 8;
  });
  EXPECT_EQ(content_type, "text/event-stream");
  // The first bytes are either a ping comment line or an event.
  EXPECT_TRUE(received.starts_with(": ping") || received.starts_with("event: ")) << received;
}

}  // namespace

namespace {

json get_json(const HarnessProcess& harness, const std::string& path) {
  auto res = harness.client().Get(path);
  // With no response, the test fails with the path named instead of dereferencing an empty result.
  if (!res) throw std::runtime_error("harness did not answer " + path);
  return json::parse(res->body);
}

TEST_F(Harness, TheOpenerAndTheNotifierAreRecordedInsteadOfCarriedOut) {
  EXPECT_EQ(get_json(harness, "/system"), json({{"opened", json::array()}, {"notifications", json::array()}}));
  // Only https links are opened. The http link is refused.
  EXPECT_EQ(harness.invoke("open_external", {{"url", "https://store.steampowered.com/"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(harness.invoke("open_external", {{"url", "http://store.steampowered.com/"}}),
            json({{"error", "only https links"}}));
  EXPECT_EQ(harness.invoke("notify_toast", {{"title", "Farming finished"}, {"body", "Готово"}}), json({{"ok", nullptr}}));
  // The licenses folder in the home's data directory is recorded as opened. It must hold the
  // engine's license file at its exact size.
  EXPECT_EQ(harness.invoke("open_licenses"), json({{"ok", nullptr}}));
  std::filesystem::path licenses = home / ".local/share/com.brinvale.qelvane/licenses";
  EXPECT_EQ(get_json(harness, "/system"),
            json({{"opened", {"https://store.steampowered.com/", licenses.string()}},
                  {"notifications", {{{"title", "Farming finished"}, {"body", "Готово"}}}}}));
  EXPECT_EQ(std::filesystem::file_size(licenses / "ArchiSteamFarm-LICENSE.txt"), 11560u);
}

// --home holds the autostart entry too, whatever XDG_CONFIG_HOME the caller has.
TEST(HarnessHome, IsolatesTheAutostartEntry) {
  std::filesystem::path home = make_home(), outside = make_home();
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may overwrite the string getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", outside.c_str(), 1);
  {
    // The harness is ended by the inner scope before the variable is restored and the folders are
    // removed.
    HarnessProcess harness{{"--home", home.string()}};
    EXPECT_EQ(harness.invoke("set_autostart", {{"enabled", true}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(home / ".config/autostart/com.brinvale.qelvane.desktop"));
    // Nothing may land under the XDG_CONFIG_HOME given to the caller.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_EQ(harness.invoke("set_autostart", {{"enabled", false}}), json({{"ok", nullptr}}));
    EXPECT_FALSE(std::filesystem::exists(home / ".config/autostart/com.brinvale.qelvane.desktop"));
  }
  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(home);
  std::filesystem::remove_all(outside);
}

}  // namespace
