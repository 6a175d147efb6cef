// The system commands with recording facilities: licences, links, notifications, autostart and
// the removal from the PC in a throw-away home.
#include "core/memory_shell.hpp"
#include "engine/engine.hpp"
#include "links/links.hpp"
#include "platform/desktop_entry.hpp"
#include "support/temp_home.hpp"
#include "system/license_texts.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using namespace qelvane;
using qelvane::testing::TempHome;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode so CRLF pairs come back byte for byte; a missing file reads as an empty
// string, because the failed stream yields no characters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folders first, then truncates, so a shorter text fully replaces a longer one;
// the tests also use it to put a plain file where a folder is expected.
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Records what was asked; answers `error` instead when one is set.
struct Recorder {
  // Holds a reference to its Recorder, so the Recorder must outlive every copy of the wiring. The
  // target is recorded before the error check, so a failing open still appears in `opened`.
  struct RecOpener final : Opener {
    Recorder& r;
    explicit RecOpener(Recorder& r) : r(r) {}
    std::expected<void, std::string> open(const std::string& target) override {
      r.opened.push_back(target);
      if (!r.error.empty()) return std::unexpected(r.error);
      return {};
    }
  };
  // Same order as RecOpener: the title and body pair is recorded even when the call then returns
  // the error.
  struct RecNotifier final : Notifier {
    Recorder& r;
    explicit RecNotifier(Recorder& r) : r(r) {}
    std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
      r.shown.emplace_back(title, body);
      if (!r.error.empty()) return std::unexpected(r.error);
      return {};
    }
  };
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> shown;
  // Empty means success; any other text becomes the error of both open and show.
  std::string error;
  std::optional<fs::path> program = fs::path("/opt/QELVANE/qelvane");
  // The lambda captures `this` and both facilities refer to `*this`, so a Recorder must stay where
  // it was built: a copy's wiring would still read and record into the original.
  SystemWiring wiring{.opener = std::make_shared<RecOpener>(*this),
                      .notifier = std::make_shared<RecNotifier>(*this),
                      .program_path = [this] { return program; }};
};

// Waits for a condition that a process outside the test makes true, within a generous limit.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The deadline is fixed once. The condition is checked before any sleep, so one that is already
  // true returns at once; after that it polls every 100 ms.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Puts a CR before every LF, so "a\nb\n" becomes "a\r\nb\r\n". An LF that already follows a CR
// gets a second CR, so the input is expected to use LF only.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The table is checked by name for order first. Then each text must be non-empty, end in CRLF,
// hold only bytes below 0x80, and pair every LF with a preceding CR and every CR with a following
// LF.
TEST(Licences, SixAsciiTextsWithCrLfInTableOrder) {
  auto table = license_texts();
  std::vector<std::string_view> names;
  for (const auto& l : table) names.push_back(l.file);
  EXPECT_EQ(names, (std::vector<std::string_view>{"QELVANE-LICENSE.txt", "NOTICE.txt", "ArchiSteamFarm-LICENSE.txt",
                                                  "Montserrat-OFL.txt", "qrcode-generator-MIT.txt",
                                                  "SteamAchievementManager-zlib.txt"}));
  for (const auto& l : table) {
    ASSERT_FALSE(l.text.empty()) << l.file;
    EXPECT_TRUE(l.text.ends_with("\r\n")) << l.file;
    // ASSERT ends the test at the first bad byte, so one broken text reports one failure rather
    // than one per byte.
    for (size_t i = 0; i < l.text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(l.text[i]);
      ASSERT_LT(c, 0x80) << l.file << " byte " << i;
      if (c == '\n') ASSERT_TRUE(i > 0 && l.text[i - 1] == '\r') << l.file << " lone LF at " << i;
      if (c == '\r') ASSERT_TRUE(i + 1 < l.text.size() && l.text[i + 1] == '\n') << l.file << " lone CR at " << i;
    }
  }
  // The standard texts, byte for byte.
  std::string apache = crlf(slurp("/usr/share/common-licenses/Apache-2.0"));
  // The system's Apache text, after LF becomes CRLF, must be 11560 bytes. Entries 0 and 2 must
  // both equal it exactly.
  EXPECT_EQ(apache.size(), 11560u);
  EXPECT_EQ(table[0].text, apache);
  EXPECT_EQ(table[2].text, apache);
  // Entry 3 is the Montserrat file, going by the order checked above.
  EXPECT_EQ(table[3].text.size(), 4602u);
  EXPECT_TRUE(table[3].text.find("SIL OPEN FONT LICENSE Version 1.1") != std::string_view::npos);
  // The NOTICE text, entry 1, must name every other licence file and contain both phrases.
  for (std::string_view part : {"qrcode-generator-MIT.txt", "Montserrat-OFL.txt", "SteamAchievementManager-zlib.txt",
                                "ArchiSteamFarm-LICENSE.txt", "not affiliated", "altered"}) {
    EXPECT_NE(table[1].text.find(part), std::string_view::npos) << part;
  }
  // Entry 4, the qrcode-generator text, must contain each of these strings.
  for (std::string_view part : {"1.5.2", "ui/vendor/qrcode.js", "Kazuhiko Arase", "MIT"}) {
    EXPECT_NE(table[4].text.find(part), std::string_view::npos) << part;
  }
}

// The folder lies under the temp home's data folder. Each call hands the opener that folder's path
// as a string.
TEST(OpenLicenses, WritesTheSixFilesByteForByteThenOpensTheFolderAndOverwritesOnASecondCall) {
  TempHome home;
  Recorder rec;
  fs::path folder = home.data() / "licenses";
  EXPECT_EQ(open_licenses(rec.wiring), json(nullptr));
  EXPECT_EQ(rec.opened, std::vector<std::string>{folder.string()});
  // Compares every file on disk with its table text, confirms there are exactly six, and checks
  // both Apache copies by size.
  auto check = [&] {
    size_t count = 0;
    for (const auto& l : license_texts()) {
      std::string on_disk = slurp(folder / l.file);
      EXPECT_EQ(on_disk.size(), l.text.size()) << l.file;
      EXPECT_TRUE(on_disk == l.text) << l.file;
      ++count;
    }
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(fs::file_size(folder / "QELVANE-LICENSE.txt"), 11560u);
    EXPECT_EQ(fs::file_size(folder / "ArchiSteamFarm-LICENSE.txt"), 11560u);
  };
  check();
  // A longer and a shorter stale copy are both replaced whole.
  spit(folder / "NOTICE.txt", std::string(20000, 'x'));
  spit(folder / "Montserrat-OFL.txt", "old");
  EXPECT_EQ(open_licenses(rec.wiring), json(nullptr));
  check();
  // The second call opens the folder again, so two paths are recorded.
  EXPECT_EQ(rec.opened.size(), 2u);
}

TEST(OpenLicenses, StopsAtTheFirstFailureWithItsText) {
  {
    TempHome home;
    ::unsetenv("HOME");
    Recorder rec;
    EXPECT_EQ(open_licenses(rec.wiring), std::unexpected(std::string("unknown path")));
    EXPECT_TRUE(rec.opened.empty());
  }
  {
    TempHome home;
    // A plain file at the data path makes creating the licenses folder fail, and the error is the
    // ENOTDIR message text.
    spit(home.data(), "a file where the folder should be");
    Recorder rec;
    auto answer = open_licenses(rec.wiring);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::strerror(ENOTDIR));
    EXPECT_TRUE(rec.opened.empty());
  }
  {
    TempHome home;
    // The third file cannot be written: the first two stay, the rest are not written.
    fs::create_directories(home.data() / "licenses/ArchiSteamFarm-LICENSE.txt/inside");
    Recorder rec;
    auto answer = open_licenses(rec.wiring);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_regular_file(home.data() / "licenses/NOTICE.txt"));
    EXPECT_FALSE(fs::exists(home.data() / "licenses/Montserrat-OFL.txt"));
    EXPECT_TRUE(rec.opened.empty());
  }
  {
    TempHome home;
    Recorder rec;
    // Here every file is written and the opener is called once; its error text comes back
    // unchanged.
    rec.error = "Operation not supported";
    EXPECT_EQ(open_licenses(rec.wiring), std::unexpected(std::string("Operation not supported")));
    EXPECT_EQ(rec.opened.size(), 1u);
  }
}

TEST(OpenExternal, OnlyTheExactHttpsPrefixReachesTheOpener) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://", true},
      {"https://store.steampowered.com/app/620/", true},
      {"https://t.me/bot?start=a b", true},
      {"http://example.com", false},
      {"HTTPS://example.com", false},
      {"Https://example.com", false},
      {"https:/example.com", false},
      {"https:", false},
      {"", false},
      {" https://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"qelvane://letters", false},
      {std::string("https\0//x", 9), false},
  };
  for (const auto& c : cases) {
    // A fresh Recorder for each case, so `opened` holds at most this case's URL.
    Recorder rec;
    auto answer = open_external(rec.wiring, c.url);
    if (c.opened) {
      EXPECT_EQ(answer, json(nullptr)) << c.url;
      EXPECT_EQ(rec.opened, std::vector<std::string>{c.url});
    } else {
      EXPECT_EQ(answer, std::unexpected(std::string("only https links"))) << c.url;
      EXPECT_TRUE(rec.opened.empty()) << c.url;
    }
  }
  // An accepted link whose opener fails returns the opener's text as it is.
  Recorder rec;
  rec.error = "No application is registered as handling this file";
  EXPECT_EQ(open_external(rec.wiring, "https://x"), std::unexpected(rec.error));
}

TEST(NotifyToast, HandsTitleAndBodyOverUnchangedAndPassesErrorsThrough) {
  Recorder rec;
  // Empty, markup-like, non-ASCII and very long texts must all reach the notifier without any
  // change.
  const std::pair<std::string, std::string> notes[] = {
      {"Farming finished", "Fake User: all available cards are collected."},
      {"", ""},
      {"<b>bold</b> & co", "Готово ✓"},
      {std::string(5000, 't'), std::string(100000, 'b')},
  };
  for (const auto& [title, body] : notes) EXPECT_EQ(notify_toast(rec.wiring, title, body), json(nullptr));
  using Notes = std::vector<std::pair<std::string, std::string>>;
  // Shown in call order, one entry per call.
  EXPECT_EQ(rec.shown, Notes(std::begin(notes), std::end(notes)));
  rec.error = "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no notification service";
  EXPECT_EQ(notify_toast(rec.wiring, "t", "b"), std::unexpected(rec.error));
}

// What a launcher does with an Exec value: undo the string escapes (GKeyFile), split the arguments
// by the shell-like rules (as GLib's desktop app info does) and turn "%%" back into "%".
std::vector<std::string> launcher_argv(const std::string& entry) {
  // Any failure (data that does not load, no Exec key, a parse error) yields an empty vector,
  // which the autostart test's size check of 2 then catches.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
      for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // Removes one '%' of each pair and steps past the one kept. "100%%/%%u" finds a match at 3
        // and becomes "100%/%%u", then a match at 5, giving "100%/%u".
        for (size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at) arg.erase(at, 1);
        out.push_back(arg);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}

// Each path carries something a launcher could misread: blanks, quotes, shell characters,
// backslashes, percent codes, a newline and tab, or non-ASCII letters.
TEST(Autostart, TheEntryStartsTheProgramMinimizedWhateverItsPath) {
  const char* paths[] = {
      "/opt/qelvane/qelvane",
      "/home/me/My Programs/qelvane",
      "/tmp/a\"b'c/$HOME/`id`/qel;vane&|<>~*?#()",
      "/tmp/back\\slash\\\\twice/qelvane",
      "/tmp/100%/%u %f/qelvane",
      "/tmp/new\nline\ttab/qelvane",
      "/tmp/Сканы/qelvane",
  };
  for (const char* path : paths) {
    TempHome home;
    Recorder rec;
    rec.program = fs::path(path);
    // Each path gets its own TempHome, so no entry carries over between cases.
    ASSERT_EQ(set_autostart(rec.wiring, true), json(nullptr)) << path;
    fs::path entry = home.root() / ".config/autostart/com.brinvale.qelvane.desktop";
    EXPECT_EQ(autostart_entry_path(), entry);
    std::string text = slurp(entry);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_EQ(text.find("\nExec=") != std::string::npos, true);
    // A path that any launcher reads as it stands: the program's own, or a link to it.
    auto argv = launcher_argv(text);
    ASSERT_EQ(argv.size(), 2u) << text;
    EXPECT_EQ(argv[1], "--minimized");
    std::error_code ec;
    // The first argument must be the path itself or a link that points to it.
    EXPECT_EQ(fs::is_symlink(argv[0], ec) ? fs::read_symlink(argv[0]) : fs::path(argv[0]), fs::path(path)) << text;
    EXPECT_TRUE(plain_exec_arg(argv[0])) << text;
    // Turning autostart off deletes the entry file.
    EXPECT_EQ(set_autostart(rec.wiring, false), json(nullptr));
    EXPECT_FALSE(fs::exists(entry));
    // Off again while already off is no failure.
    EXPECT_EQ(set_autostart(rec.wiring, false), json(nullptr));
  }
}

TEST(Autostart, FollowsXdgConfigHomeAndReportsFailures) {
  {
    TempHome home;
    fs::path elsewhere = home.root() / "cfg";
    ::setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
    Recorder rec;
    EXPECT_EQ(set_autostart(rec.wiring, true), json(nullptr));
    EXPECT_TRUE(fs::is_regular_file(elsewhere / "autostart/com.brinvale.qelvane.desktop"));
    EXPECT_FALSE(fs::exists(home.root() / ".config/autostart"));
  }
  {
    TempHome home;
    ::unsetenv("HOME");
    Recorder rec;
    // Both turning on and turning off need the path, so both fail with "unknown path".
    EXPECT_EQ(set_autostart(rec.wiring, true), std::unexpected(std::string("unknown path")));
    EXPECT_EQ(set_autostart(rec.wiring, false), std::unexpected(std::string("unknown path")));
  }
  {
    TempHome home;
    // A plain file where the autostart folder belongs makes the write fail with the ENOTDIR text.
    spit(home.root() / ".config/autostart", "not a folder");
    Recorder rec;
    EXPECT_EQ(set_autostart(rec.wiring, true), std::unexpected(std::string(std::strerror(ENOTDIR))));
  }
  {
    TempHome home;
    Recorder rec;
    // With no program path the command must fail and write no entry; the error text is not
    // checked.
    rec.program.reset();
    EXPECT_FALSE(set_autostart(rec.wiring, true));
    EXPECT_FALSE(fs::exists(home.root() / ".config/autostart/com.brinvale.qelvane.desktop"));
  }
}

// A home as a user who ran the program has it: every folder, autostart on, the protocol registered.
struct LivedInHome {
  // Members initialise in declaration order, so `home` exists before the paths below use its root.
  TempHome home;
  Recorder rec;
  fs::path cache = home.root() / ".cache/com.brinvale.qelvane";
  fs::path protocol = home.root() / ".local/share/applications/com.brinvale.qelvane.desktop";
  fs::path mimeapps = home.root() / ".config/mimeapps.list";
  LivedInHome() {
    spit(home.data() / "asf/config/ASF.json", "{}");
    spit(home.data() / "feed.json", "{}");
    spit(home.config() / "settings.json", "{}");
    spit(cache / "WebKitCache/blob", "x");
    spit(protocol, "[Desktop Entry]\n");
    // Another application's line is kept in the file to show that only this program's scheme line
    // is dropped.
    spit(mimeapps, "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop\n");
    // Autostart is turned on through the command itself, so its entry is a real one for removal to
    // find.
    EXPECT_EQ(set_autostart(rec.wiring, true), json(nullptr));
  }
  // Lists what must already be gone when remove_from_pc returns. The cache is left out because it
  // goes later.
  void expect_removed_now() {
    EXPECT_FALSE(fs::exists(home.data()));
    EXPECT_FALSE(fs::exists(home.config()));
    EXPECT_FALSE(fs::exists(home.root() / ".config/autostart/com.brinvale.qelvane.desktop"));
    EXPECT_FALSE(fs::exists(protocol));
    EXPECT_EQ(slurp(mimeapps), "[Default Applications]\ntext/html=firefox.desktop\n");
  }
};

TEST(RemoveFromPc, RemovesEverythingThenExitsAndTheDelayedRemovalFollows) {
  // Runs once with the program file kept and once with it removed.
  for (bool delete_exe : {true, false}) {
    LivedInHome lived;
    // A program file at a path that would do harm if it ever became script text.
    fs::path bin = lived.home.root() / "bin $(touch PWNED) \"; rm -rf ~; '`x`";
    fs::path program = bin / "qelvane";
    spit(program, "ELF");
    lived.rec.program = program;
    MemoryShell shell;
    Engine engine;
    EXPECT_EQ(remove_from_pc(shell, engine, lived.rec.wiring, delete_exe), json(nullptr));
    // After removal the command must ask the shell to exit with code 0.
    EXPECT_EQ(shell.exit_code(), 0);
    lived.expect_removed_now();
    // The cache is removed only after the command returns, so the test polls for it.
    ASSERT_TRUE(eventually([&] { return !fs::exists(lived.cache); })) << "the delayed removal never ran";
    if (delete_exe) {
      EXPECT_TRUE(eventually([&] { return !fs::exists(program); }));
    } else {
      EXPECT_TRUE(fs::exists(program));
    }
    EXPECT_TRUE(fs::exists(bin)) << "only the program file goes";
    EXPECT_TRUE(fs::exists(lived.home.root() / ".cache")) << "only our folder inside the cache goes";
    // The marker file must appear neither in the home nor in the working directory: no part of the
    // program path ran as a command.
    EXPECT_FALSE(fs::exists(lived.home.root() / "PWNED"));
    EXPECT_FALSE(fs::exists("PWNED"));
  }
}

TEST(RemoveFromPc, StillExitsWhenNothingCanBeResolvedOrRemoved) {
  {
    // No HOME and no program path: nothing can be resolved, yet the answer is still null and the
    // exit code 0.
    TempHome home;
    ::unsetenv("HOME");
    Recorder rec;
    rec.program.reset();
    MemoryShell shell;
    Engine engine;
    EXPECT_EQ(remove_from_pc(shell, engine, rec.wiring, true), json(nullptr));
    EXPECT_EQ(shell.exit_code(), 0);
  }
  {
    // A folder that is already gone is skipped; the others still go.
    LivedInHome lived;
    // The data folder is removed before the command runs.
    fs::remove_all(lived.home.data());
    MemoryShell shell;
    Engine engine;
    EXPECT_EQ(remove_from_pc(shell, engine, lived.rec.wiring, false), json(nullptr));
    EXPECT_EQ(shell.exit_code(), 0);
    lived.expect_removed_now();
    EXPECT_TRUE(eventually([&] { return !fs::exists(lived.cache); }));
  }
}

// An empty list must still give a truthy result.
TEST(DelayedRemoval, NothingToRemoveStartsNothing) { EXPECT_TRUE(start_delayed_removal({})); }

}  // namespace
