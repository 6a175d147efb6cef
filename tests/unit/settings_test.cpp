#include "app/dispatcher.hpp"
#include "core/fs_util.hpp"
#include "core/memory_shell.hpp"
#include "app/settings.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace qelvane;
using qelvane::testing::TempHome;

namespace {

// The file's bytes, however large.
std::string whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SettingsStore : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.config() / "settings.json"; }
  void write_raw(const std::string& text) {
    std::filesystem::create_directories(home.config());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_raw() const { return whole(file()); }

  TempHome home;
};

TEST_F(SettingsStore, NoFileReadsEmptyAndFirstChangeCreatesFolderAndFile) {
  EXPECT_EQ(load_settings(), json::object());
  EXPECT_FALSE(std::filesystem::exists(home.config()));
  auto merged = settings_set({{"lang", "ru"}});
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, json({{"lang", "ru"}}));
  EXPECT_EQ(read_raw(), "{\n  \"lang\": \"ru\"\n}");
}

TEST_F(SettingsStore, UnreadableContentReadsEmptyAndIsReplacedByThePatch) {
  const char* broken[] = {
      "[1, 2]",
      "not json",
      "{\"a\": 1} trailing",
      "\xEF\xBB\xBF{\"a\": 1}",  // a byte-order mark is no white space to the reader
      "{\"a\": \"\xC3\x28\"}",   // not UTF-8
      "\"text\"",
      "null",
      "",
  };
  for (const char* text : broken) {
    write_raw(text);
    EXPECT_EQ(load_settings(), json::object()) << text;
    auto merged = settings_set({{"b", true}});
    ASSERT_TRUE(merged);
    EXPECT_EQ(read_raw(), "{\n  \"b\": true\n}") << text;
  }
}

TEST_F(SettingsStore, FileFormIsSortedIndentedUtf8WithoutFinalLineEnd) {
  ASSERT_TRUE(settings_set({{"lang", "uk"}, {"Zeta", 1}, {"nested", {{"b", {1, 2}}, {"a", json::object()}}},
                            {"name", "Привіт"}, {"empty", json::array()}, {"ratio", 0.5}}));
  EXPECT_EQ(read_raw(),
            "{\n"
            "  \"Zeta\": 1,\n"
            "  \"empty\": [],\n"
            "  \"lang\": \"uk\",\n"
            "  \"name\": \"Привіт\",\n"
            "  \"nested\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"ratio\": 0.5\n"
            "}");
}

TEST_F(SettingsStore, PatchReplacesWholeValuesAndKeepsNull) {
  ASSERT_TRUE(settings_set({{"accounts", {{{"bot", "main"}}, {{"bot", "acc2"}}}}, {"telegram", {{"token", "t"}}}}));
  auto merged = settings_set({{"accounts", {{{"bot", "acc3"}}}}, {"telegram", nullptr}});
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["accounts"], json::parse(R"([{"bot": "acc3"}])"));
  ASSERT_TRUE(merged->contains("telegram"));
  EXPECT_TRUE((*merged)["telegram"].is_null());
  EXPECT_EQ(load_settings(), *merged);
}

TEST_F(SettingsStore, EmptyPatchRewritesInTheFixedForm) {
  write_raw("{\"b\":1,\"a\":[ ]}");
  auto merged = settings_set(json::object());
  ASSERT_TRUE(merged);
  EXPECT_EQ(read_raw(), "{\n  \"a\": [],\n  \"b\": 1\n}");
}

TEST_F(SettingsStore, KeysNamingAPasswordAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* key;
    bool refused;
  } cases[] = {
      {"password", true},       {"steamPASSWORD", true}, {"Password1", true}, {"myPassWordHint", true},
      {"pass_word", false},     {"passwords", true},     {"passwordx", true}, {"passworb", false},
      {"PASSWOR", false},       {"lang", false},
  };
  for (const auto& c : cases) {
    write_raw("{\"keep\": 1}");
    auto merged = settings_set({{"alpha", 1}, {c.key, "x"}});
    if (c.refused) {
      ASSERT_FALSE(merged) << c.key;
      EXPECT_EQ(merged.error(), "refusing to store a password");
      EXPECT_EQ(read_raw(), "{\"keep\": 1}") << c.key;
    } else {
      ASSERT_TRUE(merged) << c.key;
      EXPECT_EQ((*merged)[c.key], "x");
    }
  }
  // Only the patch's own keys count: a nested member of that name is stored.
  auto nested = settings_set({{"accounts", {{{"password", "kept as given"}}}}});
  ASSERT_TRUE(nested);
  EXPECT_EQ(load_settings()["accounts"][0]["password"], "kept as given");
}

TEST_F(SettingsStore, FlagIsTrueOnlyForTheBooleanTrue) {
  struct Case {
    const char* file;
    bool expected;
  } cases[] = {
      {"{\"minimizeToTray\": true}", true},    {"{\"minimizeToTray\": false}", false},
      {"{\"minimizeToTray\": \"true\"}", false}, {"{\"minimizeToTray\": 1}", false},
      {"{\"minimizeToTray\": null}", false},   {"{}", false},
      {"{\"MinimizeToTray\": true}", false},   {"garbage", false},
  };
  for (const auto& c : cases) {
    write_raw(c.file);
    EXPECT_EQ(setting_flag("minimizeToTray"), c.expected) << c.file;
  }
}

TEST_F(SettingsStore, UnknownFolderReadsEmptyAndRefusesChanges) {
  ::unsetenv("HOME");
  EXPECT_EQ(settings_path().error(), "unknown path");
  EXPECT_EQ(load_settings(), json::object());
  EXPECT_FALSE(setting_flag("minimizeToTray"));
  auto merged = settings_set({{"lang", "en"}});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "unknown path");
}

TEST_F(SettingsStore, FailedWriteKeepsTheOldFile) {
  write_raw("{\n  \"lang\": \"de\"\n}");
  // A file size limit makes the write fail part-way, as a full disk would.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto merged = settings_set({{"accounts", json::array({{{"bot", "main"}, {"name", "a long enough value"}}})}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "File too large");
  EXPECT_EQ(read_raw(), "{\n  \"lang\": \"de\"\n}");
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home.config())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(SettingsStore, WhatCannotBeReadBackIsNeverWritten) {
  write_raw("{\n  \"lang\": \"de\"\n}");
  // The read limit would make such a file read as {}, and the next change would lose everything.
  auto merged = settings_set({{"blob", std::string(kMaxReadFile, 'x')}});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "File too large");
  EXPECT_EQ(read_raw(), "{\n  \"lang\": \"de\"\n}");
  // Just under the limit is fine.
  ASSERT_TRUE(settings_set({{"blob", std::string(kMaxReadFile - 100, 'x')}}));
  EXPECT_EQ(load_settings()["lang"], "de");
}

TEST_F(SettingsStore, FilesThatAreNoPlainFilesReadAsEmptyAtOnce) {
  std::filesystem::create_directories(home.config());
  std::string deep(5000, '[');
  deep = "{\"a\": " + deep + std::string(5000, ']') + "}";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      // Opening a FIFO for reading would wait for a writer for good.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      // Reading it whole would grow without end.
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file()); }},
      // An empty one is replaced by the next save.
      {"empty folder", [&] { std::filesystem::create_directory(file()); }},
      {"too large", [&] { write_raw("{\"a\": \"" + std::string(kMaxReadFile, 'x') + "\"}"); }},
      // Copying or writing out such a value would overflow the stack.
      {"nested 5,000 deep", [&] { write_raw(deep); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(file());
    c.make();
    EXPECT_EQ(load_settings(), json::object()) << c.what;
    EXPECT_FALSE(setting_flag("a")) << c.what;
    auto merged = settings_set({{"lang", "en"}});
    ASSERT_TRUE(merged) << c.what << ": " << merged.error();
    EXPECT_EQ(read_raw(), "{\n  \"lang\": \"en\"\n}") << c.what;
  }
}

TEST_F(SettingsStore, ALinkToAFileStaysALinkAndTheFileItNamesIsWritten) {
  namespace fs = std::filesystem;
  fs::create_directories(home.config());
  fs::path dotfiles = home.root() / "dotfiles";
  fs::create_directories(dotfiles);
  struct Case {
    const char* what;
    fs::path link_to;
    fs::path written;  // the file that ends up holding the settings
  } cases[] = {
      {"absolute link", dotfiles / "settings.json", dotfiles / "settings.json"},
      {"relative link", fs::relative(dotfiles / "settings.json", home.config()), dotfiles / "settings.json"},
      {"link to a link", dotfiles / "hop.json", dotfiles / "settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file());
    fs::remove(dotfiles / "hop.json");
    fs::create_symlink(dotfiles / "settings.json", dotfiles / "hop.json");
    std::ofstream(dotfiles / "settings.json", std::ios::binary) << "{\"lang\": \"ru\"}";
    fs::create_symlink(c.link_to, file());
    EXPECT_EQ(load_settings(), json({{"lang", "ru"}}));
    auto merged = settings_set({{"theme", "dark"}});
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(fs::read_symlink(file()), c.link_to);
    EXPECT_EQ(whole(c.written), "{\n  \"lang\": \"ru\",\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(load_settings(), json({{"lang", "ru"}, {"theme", "dark"}}));
  }
  // A link to nothing is no file to keep: the save puts a file in its place.
  fs::remove(file());
  fs::create_symlink(dotfiles / "missing.json", file());
  ASSERT_TRUE(settings_set({{"lang", "en"}}));
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(read_raw(), "{\n  \"lang\": \"en\"\n}");
  EXPECT_FALSE(fs::exists(dotfiles / "missing.json"));
}

TEST_F(SettingsStore, TheFileIsTheOwnersAlone) {
  ASSERT_TRUE(settings_set({{"lang", "en"}}));
  EXPECT_EQ(std::filesystem::status(file()).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A file that had lost every permission is written readable again, and reads back.
  std::filesystem::permissions(file(), std::filesystem::perms::none);
  ASSERT_TRUE(settings_set({{"theme", "dark"}}));
  EXPECT_EQ(std::filesystem::status(file()).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(load_settings(), json({{"lang", "en"}, {"theme", "dark"}}));
}

// Reads and saves leave temporaries alone: one may be another process's save under way. Those
// of killed writes go at the start of the program that runs, once they are stale.
TEST_F(SettingsStore, OnlyTheStartUpCleanUpRemovesTemporariesAndOnlyStaleOnes) {
  using namespace std::chrono_literals;
  auto temp = [&](const char* name) { return home.config() / name; };
  auto age = [&](const char* name, std::chrono::seconds by) {
    std::ofstream(temp(name)) << "{\"la";
    std::filesystem::last_write_time(temp(name), std::filesystem::file_time_type::clock::now() - by);
  };
  write_raw("{\"lang\": \"en\"}");
  age(".settings.json.tmp-Qz81kP", kStaleTemporaryAge + 1min);
  age(".settings.json.tmp-Wr1t3r", 1s);
  EXPECT_EQ(load_settings(), json({{"lang", "en"}}));
  ASSERT_TRUE(settings_set({{"theme", "dark"}}));
  EXPECT_TRUE(std::filesystem::exists(temp(".settings.json.tmp-Qz81kP")));
  EXPECT_TRUE(std::filesystem::exists(temp(".settings.json.tmp-Wr1t3r")));

  clean_settings_temporaries();
  EXPECT_FALSE(std::filesystem::exists(temp(".settings.json.tmp-Qz81kP")));
  EXPECT_TRUE(std::filesystem::exists(temp(".settings.json.tmp-Wr1t3r")));
  EXPECT_EQ(load_settings(), json({{"lang", "en"}, {"theme", "dark"}}));
}

// Two programs saving at once (a second start before the single instance decided, or any other
// writer): neither may take the other's temporary for a leftover.
TEST_F(SettingsStore, TwoWritersSavingAtOnceAllSucceed) {
  ASSERT_TRUE(settings_set({{"start", true}}));
  constexpr int kSaves = 300;
  struct Writers {
    std::vector<pid_t> pids;
    // Each ends by itself within seconds; a failed assertion must not leave one behind.
    ~Writers() {
      for (pid_t pid : pids) {
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } writers;
  for (const char* key : {"a", "b"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kSaves; ++i) failed += settings_set({{key, i}}) ? 0 : 1;
      ::_exit(std::min(failed, 255));
    }
    writers.pids.push_back(pid);
  }
  for (pid_t& pid : writers.pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that failed";
  }
  writers.pids.clear();
  json stored = load_settings();
  EXPECT_EQ(stored["start"], true);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home.config())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(SettingsStore, CommandsRoundTrip) {
  MemoryShell shell;
  Runtime runtime;
  App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
  auto call = [&](const char* name, json payload) {
    Answer out = std::unexpected(std::string("no answer"));
    EXPECT_TRUE(dispatch_command(app, name, payload, [&](Answer a) { out = std::move(a); }));
    return out;
  };
  EXPECT_EQ(*call("settings_get", json::object()), json::object());
  EXPECT_EQ(*call("settings_set", json{{"patch", {{"b", 1}, {"A", 2}}}}), json({{"A", 2}, {"b", 1}}));
  auto got = call("settings_get", json::object());
  EXPECT_EQ(got->dump(), R"({"A":2,"b":1})");
  // A patch that is no object is refused before the file is read or written.
  std::filesystem::remove(file());
  for (json bad : {json::array(), json(nullptr), json("x")}) {
    auto answer = call("settings_set", json{{"patch", bad}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("invalid args `patch` for command `settings_set`: ")) << answer.error();
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace

namespace {

std::filesystem::path engine_config(const TempHome& home) { return home.data() / "asf/config"; }

void put(const std::filesystem::path& path, const std::string& text = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// A removed account's engine bot must not sign in again at the next start, also when the engine
// was down at the removal: its files go before the settings are written.
TEST_F(SettingsStore, RemovingAnAccountDeletesItsBotsEngineFiles) {
  const json two_accounts = {{"accounts", {{{"bot", "main"}, {"login", "one"}}, {{"bot", "acc2"}, {"login", "two"}}}}};
  const json flat = {{"login", "one"}, {"wizardDone", false}};
  struct Case {
    const char* name;
    json stored, patch;
    std::set<std::string> gone;
  } cases[] = {
      {"an account removed", two_accounts, {{"accounts", {{{"bot", "main"}, {"login", "one"}}}}}, {"acc2"}},
      {"all accounts removed", two_accounts, {{"accounts", json::array()}}, {"main", "acc2"}},
      {"accounts changed", two_accounts, {{"accounts", {{{"bot", "acc2"}}, {{"bot", "main"}, {"name", "Nick"}}}}}, {}},
      {"another key", two_accounts, {{"lang", "ru"}}, {}},
      {"accounts that are no list", two_accounts, {{"accounts", nullptr}}, {}},
      // The page moves an older flat file's account to "main", kept only when set-up was done.
      {"older file moved, set-up not done", flat, {{"accounts", json::array()}, {"login", nullptr}}, {"main"}},
      {"older file moved, set-up done", flat, {{"accounts", {{{"bot", "main"}}}}, {"login", nullptr}}, {}},
  };
  for (const auto& c : cases) {
    write_raw(c.stored.dump());
    for (const char* bot : {"main", "acc2"}) {
      for (const char* ext : {".json", ".db", ".maFile"}) put(engine_config(home) / (std::string(bot) + ext));
    }
    put(engine_config(home) / "ASF.json");
    auto merged = settings_set(c.patch);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    for (const char* bot : {"main", "acc2"}) {
      for (const char* ext : {".json", ".db", ".maFile"}) {
        EXPECT_EQ(std::filesystem::exists(engine_config(home) / (std::string(bot) + ext)), !c.gone.contains(bot))
            << c.name << ": " << bot << ext;
      }
    }
    EXPECT_TRUE(std::filesystem::exists(engine_config(home) / "ASF.json")) << c.name;
  }
}

// While the bot's files cannot be deleted the account stays: the file keeps it, and the page is told.
TEST_F(SettingsStore, AnAccountWhoseFilesCannotGoStays) {
  write_raw(R"({"accounts": [{"bot": "main"}, {"bot": "acc2"}]})");
  put(engine_config(home), "a file where the engine's config folder belongs");
  auto merged = settings_set({{"accounts", {{{"bot", "main"}}}}});
  EXPECT_EQ(merged ? std::string("<ok>") : merged.error(), "Not a directory");
  EXPECT_EQ(read_raw(), R"({"accounts": [{"bot": "main"}, {"bot": "acc2"}]})");

  // Nothing to delete, nothing to fail.
  EXPECT_TRUE(settings_set({{"lang", "ru"}}));
}
