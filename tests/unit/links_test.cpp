// The URL handler's files (desktop entry and mimeapps.list), the desktop-entry helpers, the
// decoding of what a second start hands over and the instance lock that keeps one program per data folder.
#include "links/instance_lock.hpp"
#include "links/links.hpp"
#include "platform/desktop_entry.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qelvane;
using qelvane::testing::TempHome;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What GLib, as the desktop's reader, makes of an entry's Exec= line: the value unescaped by the
// key-file rules, then the argument vector by the Exec quoting rules ("%%" is a literal '%').
std::vector<std::string> exec_argv(const std::string& file_text) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(file, file_text.data(), file_text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    std::string value = exec ? exec : "";
    g_free(exec);
    std::string expanded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 1 < value.size()) {
        ++i;
        if (value[i] == '%') expanded += '%';
        else if (value[i] == 'u') expanded += "URL";
        continue;
      }
      expanded += value[i];
    }
    gint argc = 0;
    gchar** argv = nullptr;
    if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
      for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
      g_strfreev(argv);
    }
  }
  g_key_file_free(file);
  return out;
}

TEST(DesktopEntry, ExecArgumentsSurviveTheDesktopsReader) {
  const char* paths[] = {
      "/opt/qelvane/qelvane",
      "/opt/Q-1.0/q~x(y)",
      "/home/a b/My Apps/qelvane",
      "/tmp/q\"uote/$HOME/`id`/qelvane",
      "/tmp/back\\slash\\n/qelvane",
      "/tmp/100%/%u/qelvane",
      "/tmp/semi;colon&amp|pipe'single'/qelvane",
      "/tmp/ünï/кириллица/qelvane",
      " /leading blank",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto text = format_desktop_entry({{"Type", "Application"}, {"Exec", quote_exec_arg(path) + " %u"}});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(exec_argv(*text), (std::vector<std::string>{path, "URL"})) << *text;
  }
}

TEST(DesktopEntry, QuotingAndEscapingByTheRules) {
  struct Case {
    const char* arg;
    const char* quoted;
  } quoting[] = {
      // Quoted only where a reserved character requires it.
      {"/usr/bin/q", "/usr/bin/q"},
      {"/opt/Q-1.0_x+y=z,@:ü/q", "/opt/Q-1.0_x+y=z,@:ü/q"},
      {"50%", "50%%"},
      {"", R"("")"},
      {"a\"b`c$d\\e", R"("a\"b\`c\$d\\e")"},
      {"/a b", R"("/a b")"},
      {"/a\tb", "\"/a\tb\""},
      {"/a\nb", "\"/a\nb\""},
      {"/a'b", R"("/a'b")"},
      {"/a>b", R"("/a>b")"},
      {"/a<b", R"("/a<b")"},
      {"~/q", R"("~/q")"},
      {"/a|b", R"("/a|b")"},
      {"/a&b", R"("/a&b")"},
      {"/a;b", R"("/a;b")"},
      {"/a*b", R"("/a*b")"},
      {"/a?b", R"("/a?b")"},
      {"/a#b", R"("/a#b")"},
      {"/a(b)", R"x("/a(b)")x"},
      {"/100% sure", R"("/100%% sure")"},
  };
  for (const auto& c : quoting) EXPECT_EQ(quote_exec_arg(c.arg), c.quoted) << c.arg;
  // A literal backslash in a quoted argument takes four in the file.
  EXPECT_EQ(escape_entry_value(quote_exec_arg("\\")), R"("\\\\")");
  EXPECT_EQ(escape_entry_value("a\nb\tc\rd"), R"(a\nb\tc\rd)");
  EXPECT_EQ(escape_entry_value(" x y"), R"(\sx y)");
}

TEST(DesktopEntry, WritesWholeFilesOrNothing) {
  TempHome home;
  fs::path dir = home.root() / "applications";
  fs::create_directories(dir);
  fs::path entry = dir / "x.desktop";
  ASSERT_TRUE(write_desktop_entry(entry, {{"Type", "Application"}, {"Name", "One"}}));
  EXPECT_EQ(slurp(entry), "[Desktop Entry]\nType=Application\nName=One\n");
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0044, 0044u) << "other programs of the desktop read it";
  ASSERT_TRUE(write_desktop_entry(entry, {{"Name", "Two"}}));
  EXPECT_EQ(slurp(entry), "[Desktop Entry]\nName=Two\n");

  struct Bad {
    const char* why;
    DesktopEntryKeys keys;
    fs::path path;
  } bad[] = {
      {"key with '='", {{"Na=me", "x"}}, entry},
      {"key with a blank", {{"Name ", "x"}}, entry},
      {"empty key", {{"", "x"}}, entry},
      {"value not UTF-8", {{"Name", "bad\xff"}}, entry},
      {"value with NUL", {{"Name", std::string("a\0b", 3)}}, entry},
      {"folder missing", {{"Name", "x"}}, dir / "missing" / "x.desktop"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.why);
    EXPECT_FALSE(write_desktop_entry(b.path, b.keys));
    EXPECT_EQ(slurp(entry), "[Desktop Entry]\nName=Two\n");
  }
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(MimeApps, SettingTheHandlerKeepsEveryOtherLine) {
  const std::string ours = "x-scheme-handler/qelvane=com.brinvale.qelvane.desktop";
  struct Case {
    const char* why;
    std::string before;
    std::string after;
  } cases[] = {
      {"no file yet", "", "[Default Applications]\n" + ours + "\n"},
      {"other groups only", "[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      {"no final line end", "[Added Associations]\ntext/plain=ed.desktop;",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      {"group exists", "# mine\n[Default Applications]\ntext/html=firefox.desktop\n[Removed Associations]\nx=y\n",
       "# mine\n[Default Applications]\n" + ours + "\ntext/html=firefox.desktop\n[Removed Associations]\nx=y\n"},
      {"another handler, and a duplicate line: both kept after ours",
       "[Default Applications]\nx-scheme-handler/qelvane = other.desktop\ntext/html=f.desktop\n"
       "x-scheme-handler/qelvane=again.desktop\n",
       "[Default Applications]\n" + ours + ";other.desktop;again.desktop;\ntext/html=f.desktop\n"},
      {"ours after another", "[Default Applications]\nx-scheme-handler/qelvane=other.desktop;com.brinvale.qelvane.desktop;\n",
       "[Default Applications]\n" + ours + ";other.desktop;\n"},
      {"ours already first of two",
       "[Default Applications]\n" + ours + ";other.desktop;\n[Added Associations]\na=b.desktop;\n",
       "[Default Applications]\n" + ours + ";other.desktop;\n[Added Associations]\na=b.desktop;\n"},
      {"repeated names and blanks",
       "[Default Applications]\nx-scheme-handler/qelvane= a.desktop ;;b.desktop; a.desktop;com.brinvale.qelvane.desktop;"
       "com.brinvale.qelvane.desktop\n",
       "[Default Applications]\n" + ours + ";a.desktop;b.desktop;\n"},
      {"an empty value", "[Default Applications]\nx-scheme-handler/qelvane=\n", "[Default Applications]\n" + ours + "\n"},
      {"already set", "[Default Applications]\n" + ours + "\n", "[Default Applications]\n" + ours + "\n"},
      {"same key in another group stays",
       "[Added Associations]\nx-scheme-handler/qelvane=other.desktop;\n[Default Applications]\n",
       "[Added Associations]\nx-scheme-handler/qelvane=other.desktop;\n[Default Applications]\n" + ours + "\n"},
      {"a key that merely begins the same", "[Default Applications]\nx-scheme-handler/qelvanex=a.desktop\n",
       "[Default Applications]\n" + ours + "\nx-scheme-handler/qelvanex=a.desktop\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_default_handler(c.before, kUrlSchemeType, kUrlHandlerEntry), c.after) << c.why;
  }
}

TEST(MimeApps, RemovingTheHandlerTakesOnlyThisProgram) {
  struct Case {
    const char* why;
    std::string before;
    std::string after;
  } cases[] = {
      {"ours alone", "[Default Applications]\ntext/html=f.desktop\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop\n",
       "[Default Applications]\ntext/html=f.desktop\n"},
      {"ours first of two", "[Default Applications]\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop;b.desktop\n",
       "[Default Applications]\nx-scheme-handler/qelvane=b.desktop;\n"},
      {"another program's", "[Default Applications]\nx-scheme-handler/qelvane=other.desktop\n",
       "[Default Applications]\nx-scheme-handler/qelvane=other.desktop\n"},
      {"outside the group", "[Added Associations]\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop;\n",
       "[Added Associations]\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop;\n"},
      {"nothing there", "", ""},
      {"no final line end", "[Default Applications]\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop\na=b",
       "[Default Applications]\na=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_default_handler(c.before, kUrlSchemeType, kUrlHandlerEntry), c.after) << c.why;
  }
}

class UrlProtocol : public ::testing::Test {
 protected:
  fs::path entry() const { return home.root() / ".local/share/applications/com.brinvale.qelvane.desktop"; }
  fs::path mimeapps() const { return home.root() / ".config/mimeapps.list"; }
  std::string registered_stderr() {
    ::testing::internal::CaptureStderr();
    register_url_protocol();
    return ::testing::internal::GetCapturedStderr();
  }
  TempHome home;
};

TEST_F(UrlProtocol, RegistersTheEntryAndTheDefaultHandler) {
  put(mimeapps(), "[Default Applications]\ntext/html=f.desktop\n");
  EXPECT_EQ(registered_stderr(), "");
  std::string text = slurp(entry());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(exec_argv(text), (std::vector<std::string>{self, "URL"})) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/qelvane;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_EQ(slurp(mimeapps()),
            "[Default Applications]\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop\ntext/html=f.desktop\n");

  // Every start writes the same again.
  EXPECT_EQ(registered_stderr(), "");
  EXPECT_EQ(slurp(entry()), text);

  unregister_url_protocol();
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(slurp(mimeapps()), "[Default Applications]\ntext/html=f.desktop\n");
  // Twice, or with nothing registered: nothing to do, nothing created.
  unregister_url_protocol();
  fs::remove(mimeapps());
  unregister_url_protocol();
  EXPECT_FALSE(fs::exists(mimeapps()));
}

TEST_F(UrlProtocol, ALinkedMimeappsListStaysALink) {
  fs::path real = home.root() / "dotfiles/mimeapps.list";
  put(real, "[Default Applications]\n");
  fs::create_directories(mimeapps().parent_path());
  fs::create_symlink(real, mimeapps());
  EXPECT_EQ(registered_stderr(), "");
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_EQ(slurp(real), "[Default Applications]\nx-scheme-handler/qelvane=com.brinvale.qelvane.desktop\n");
  unregister_url_protocol();
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_EQ(slurp(real), "[Default Applications]\n");
}

// mimeapps.list is the user's and other programs': a rewrite keeps the mode it had, whatever our
// umask; a new one is readable as the umask allows.
TEST_F(UrlProtocol, MimeappsListKeepsItsMode) {
  struct Umask {
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
  };
  struct Case {
    std::optional<mode_t> old_mode;  // none: no file yet
    mode_t umask;
    mode_t mode;
  } cases[] = {
      {0644, 077, 0644}, {0664, 077, 0664}, {0600, 022, 0600}, {0640, 002, 0640},
      {std::nullopt, 077, 0600}, {std::nullopt, 022, 0644},
  };
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "mode " << c.old_mode.value_or(0) << " umask " << c.umask);
    fs::remove(mimeapps());
    if (c.old_mode) {
      put(mimeapps(), "[Default Applications]\ntext/html=f.desktop\n");
      ASSERT_EQ(::chmod(mimeapps().c_str(), *c.old_mode), 0);
    }
    Umask mask(c.umask);
    EXPECT_EQ(registered_stderr(), "");
    EXPECT_NE(slurp(mimeapps()).find("x-scheme-handler/qelvane="), std::string::npos);
    EXPECT_EQ(mode_of(mimeapps()), c.mode);
    unregister_url_protocol();
    EXPECT_EQ(slurp(mimeapps()).find("x-scheme-handler/qelvane="), std::string::npos);
    EXPECT_EQ(mode_of(mimeapps()), c.mode) << "after the removal";
  }
}

TEST_F(UrlProtocol, AMimeappsListThatIsNoPlainFileFailsAtOnce) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a FIFO with no writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::create_directories(mimeapps().parent_path());
    c.make(mimeapps());
    auto step = [&](auto&& run) {
      auto done = std::async(std::launch::async, run);
      if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
      // Free a reader stuck on the FIFO, so the test can end and report it.
      int fd = ::open(mimeapps().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      done.wait();
      return false;
    };
    EXPECT_TRUE(step([&] { EXPECT_EQ(registered_stderr(), "qelvane:// could not be registered\n"); }))
        << "registration blocked";
    EXPECT_TRUE(fs::is_regular_file(entry())) << "the steps before it are done";
    EXPECT_TRUE(step([] { unregister_url_protocol(); })) << "removal blocked";
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(fs::is_regular_file(mimeapps())) << "nothing was written in its place";
    fs::remove(mimeapps());
  }
}

TEST_F(UrlProtocol, TheFirstFailingStepStopsTheRestWithOneLine) {
  const std::string line = "qelvane:// could not be registered\n";
  {
    SCOPED_TRACE("the applications folder is a file");
    put(entry().parent_path(), "in the way");
    EXPECT_EQ(registered_stderr(), line);
    EXPECT_FALSE(fs::exists(mimeapps())) << "later steps are skipped";
    fs::remove(entry().parent_path());
  }
  {
    SCOPED_TRACE("the entry's name is taken by a folder");
    fs::create_directories(entry());
    EXPECT_EQ(registered_stderr(), line);
    EXPECT_FALSE(fs::exists(mimeapps()));
    fs::remove(entry());
  }
  {
    SCOPED_TRACE("mimeapps.list is a folder: the entry stays written");
    fs::create_directories(mimeapps());
    EXPECT_EQ(registered_stderr(), line);
    EXPECT_TRUE(fs::is_regular_file(entry()));
    fs::remove(mimeapps());
  }
  {
    SCOPED_TRACE("no home at all");
    fs::remove_all(home.root() / ".local");
    ::unsetenv("HOME");
    EXPECT_EQ(registered_stderr(), line);
  }
}

TEST_F(UrlProtocol, XdgMimeNamesTheEntry) {
  if (::access("/usr/bin/xdg-mime", X_OK) != 0) GTEST_SKIP() << "xdg-mime is not installed";
  EXPECT_EQ(registered_stderr(), "");
  // Only this home counts: the desktop's other settings are left out of the query.
  std::string command = "env -i PATH=/usr/bin:/bin HOME='" + home.root().string() +
                        "' XDG_CONFIG_DIRS=/nonexistent XDG_DATA_DIRS=/nonexistent xdg-mime query default "
                        "x-scheme-handler/qelvane 2>&1";
  auto query = [&] {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
    return out;
  };
  EXPECT_EQ(query(), "com.brinvale.qelvane.desktop\n");
  unregister_url_protocol();
  EXPECT_EQ(query(), "");
}

// Chromium on i3, sway or openbox hands links to xdg-open, which on a desktop it does not know
// splits Exec= at blanks itself and undoes no quoting: wherever the program is installed, the
// entry must name it so that this still starts it with the link.
TEST(UrlProtocolOnAnyDesktop, XdgOpenWithoutAKnownDesktopStartsTheProgramWithTheLink) {
  if (::access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "xdg-open is not installed";
  const std::string link = "qelvane://open/440?from=browser&x=1";
  // For sh, between single quotes.
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  for (const char* folder : {"Apps", "my apps", "it's mine", "$HOME", "a;b&c", "100%", "back\\slash"}) {
    SCOPED_TRACE(folder);
    TempHome home;
    fs::path program = home.root() / folder / "qelvane";
    fs::create_directories(program.parent_path());
    fs::copy_file(URL_STANDIN, program);
    // No desktop xdg-open recognises: no desktop variables, no session bus to ask, no X server to
    // look at (the display variable only tells it that links may open programs).
    auto run = [&](const std::string& command) {
      std::string env = "timeout 60 env -i PATH=/usr/bin:/bin HOME=" + quoted(home.root().string()) +
                        " XDG_CONFIG_DIRS=/nonexistent XDG_DATA_DIRS=/nonexistent DISPLAY=:9999 "
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent ";
      return std::system((env + command + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(run(quoted(program.string()) + " --register"), 0);
    std::string entry = slurp(home.root() / ".local/share/applications/com.brinvale.qelvane.desktop");
    std::vector<std::string> argv = exec_argv(entry);
    ASSERT_EQ(argv.size(), 2u) << entry;
    // The desktop's own reader finds the program too.
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(argv[0], program, ec)) << entry;
    EXPECT_EQ(run("xdg-open " + quoted(link)), 0) << entry;
    EXPECT_EQ(slurp(home.root() / "received"), link + "\n") << entry;
  }
}

// The link the entries name follows the program: each start points it at where the program is now.
TEST(UrlProtocolOnAnyDesktop, TheProgramsLinkFollowsItAndTheEntryNamesItPlainly) {
  TempHome home;
  fs::path data = home.root() / ".local/share/com.brinvale.qelvane";
  fs::path link = data / "qelvane";
  EXPECT_EQ(exec_program_path("/opt/qelvane/qelvane"), fs::path("/opt/qelvane/qelvane")) << "a plain path needs no link";
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  for (const char* program : {"/opt/my apps/qelvane", "/opt/moved here/qelvane", "/opt/$x;y&z/100%/qelvane"}) {
    EXPECT_EQ(exec_program_path(program), link) << program;
    EXPECT_EQ(fs::read_symlink(link), fs::path(program));
    EXPECT_EQ(quote_exec_arg(link.string()), link.string());
  }
  // No temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
  // Something that is no link in its place is replaced; a folder there leaves the program's own path.
  fs::remove(link);
  put(link, "stray");
  EXPECT_EQ(exec_program_path("/opt/my apps/qelvane"), link);
  EXPECT_EQ(fs::read_symlink(link), fs::path("/opt/my apps/qelvane"));
  fs::remove(link);
  fs::create_directories(link / "inside");
  EXPECT_EQ(exec_program_path("/opt/my apps/qelvane"), fs::path("/opt/my apps/qelvane"));
  EXPECT_TRUE(fs::exists(link / "inside"));
}

TEST(HandOver, UntrustedArgumentsAreDecodedWithLimits) {
  using Args = std::vector<std::string>;
  HandOverLimits small{.max_args = 4, .max_arg_bytes = 16, .max_total_bytes = 24};
  struct Case {
    const char* why;
    Args raw;
    Args kept;
    std::size_t refused;
  } cases[] = {
      {"plain", {"qelvane", "QELVANE://X"}, {"qelvane", "QELVANE://X"}, 0},
      {"not UTF-8", {"qelvane", "qelvane://\xff\xfe", "qelvane://ok"}, {"qelvane", "qelvane://ok"}, 1},
      {"overlong and surrogate forms", {"\xc0\xaf", "\xed\xa0\x80", "ok"}, {"ok"}, 2},
      {"oversized one dropped, not cut", {std::string(17, 'a'), "b"}, {"b"}, 1},
      {"too many", {"1", "2", "3", "4", "5", "6"}, {"1", "2", "3", "4"}, 2},
      {"total bytes", {std::string(16, 'a'), std::string(8, 'b'), "c"}, {std::string(16, 'a'), std::string(8, 'b')}, 1},
      {"nothing", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    HandedOver out = decode_handed_arguments(c.raw, small);
    EXPECT_EQ(out.args, c.kept);
    EXPECT_EQ(out.refused, c.refused);
  }
  // The defaults take a link of any length the link rule accepts, and refuse a 100 KB argument.
  std::string link = "qelvane://" + std::string(4086, 'a');
  HandedOver real = decode_handed_arguments({"qelvane", std::string(100 * 1024, 'x'), link});
  EXPECT_EQ(real.args, (Args{"qelvane", link}));
  EXPECT_EQ(find_deep_link(real.args), link);
}

// XDG_RUNTIME_DIR set for one case and put back afterwards (TempHome leaves it alone).
struct RuntimeDir {
  explicit RuntimeDir(const char* value) { env.set("XDG_RUNTIME_DIR", value); }
  qelvane::testing::EnvGuard env;
};

// The lock follows the data folder, where the engine lives, and nothing else: a start's runtime
// folder or configuration folder does not move it.
TEST(InstanceLock, LivesInTheDataFolderWhateverTheRuntimeFolder) {
  TempHome home;
  qelvane::testing::EnvGuard env;
  fs::path lock = home.data() / kInstanceLockFile;
  for (const char* runtime : {"/run/user/1000", "", "run/user/1000", static_cast<const char*>(nullptr)}) {
    RuntimeDir set(runtime);
    env.set("XDG_CONFIG_HOME", (home.root() / "elsewhere").c_str());
    EXPECT_EQ(instance_lock_path(), lock) << (runtime ? runtime : "unset");
  }
  env.set("XDG_DATA_HOME", (home.root() / "data").c_str());
  EXPECT_EQ(instance_lock_path(), home.root() / "data/com.brinvale.qelvane" / kInstanceLockFile);
  env.set("XDG_DATA_HOME", nullptr);
  ::unsetenv("HOME");
  EXPECT_EQ(instance_lock_path().error(), "unknown path");
}

TEST(InstanceLock, OneHolderAtATimeAndTheNextOnceItIsGone) {
  TempHome home;
  // The data folder does not exist yet: it is made owner-only, as the program's other uses make it.
  auto first = std::make_optional(InstanceLock::take());
  ASSERT_EQ(first->state(), InstanceLock::State::held) << first->error();
  EXPECT_EQ(fs::status(home.data()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(*instance_lock_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(InstanceLock::take().state(), InstanceLock::State::another);
  EXPECT_EQ(InstanceLock::take().state(), InstanceLock::State::another);
  first.reset();
  EXPECT_EQ(InstanceLock::take().state(), InstanceLock::State::held);

  // What cannot hold the lock fails, saying where and why.
  fs::create_directories(home.root() / "folder" / "com.brinvale.qelvane.lock");
  put(home.root() / "file", "");
  for (auto [at, error] : {std::pair{home.root() / "folder/com.brinvale.qelvane.lock", "Is a directory"},
                           std::pair{home.root() / "file/com.brinvale.qelvane.lock", "Not a directory"}}) {
    auto lock = InstanceLock::take(at);
    EXPECT_EQ(lock.state(), InstanceLock::State::failed);
    EXPECT_EQ(lock.error(), at.string() + ": " + error);
  }
}

// Two starts on one data folder meet at its lock whatever else their environments say: another
// runtime folder or none, another configuration folder, or the data folder named through a link.
TEST(InstanceLock, EveryStartOnTheSameDataFolderMeetsTheProgram) {
  TempHome home;
  qelvane::testing::EnvGuard env;
  fs::create_directories(home.root() / "run-a");
  fs::create_directories(home.root() / "share");
  fs::create_directory_symlink(home.root() / "share", home.root() / "share-link");
  struct Start {
    const char* runtime;
    const char* config;  // under the home
    const char* data;    // under the home; none: the default
  };
  struct Case {
    const char* why;
    Start first, second;
  } cases[] = {
      {"another runtime folder", {"run-a", nullptr, nullptr}, {"run-b", nullptr, nullptr}},
      {"no runtime folder after one", {"run-a", nullptr, nullptr}, {nullptr, nullptr, nullptr}},
      {"a runtime folder after none", {nullptr, nullptr, nullptr}, {"run-a", nullptr, nullptr}},
      {"another configuration folder", {"run-a", nullptr, nullptr}, {"run-a", "other-config", nullptr}},
      {"the data folder through a link", {nullptr, nullptr, "share"}, {"run-b", nullptr, "share-link"}},
  };
  auto enter = [&](const Start& start) {
    auto under = [&](const char* name) { return name ? (home.root() / name).string() : std::string(); };
    env.set("XDG_RUNTIME_DIR", start.runtime ? under(start.runtime).c_str() : nullptr);
    env.set("XDG_CONFIG_HOME", start.config ? under(start.config).c_str() : nullptr);
    env.set("XDG_DATA_HOME", start.data ? under(start.data).c_str() : nullptr);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    enter(c.first);
    auto first = InstanceLock::take();
    ASSERT_EQ(first.state(), InstanceLock::State::held) << first.error();
    enter(c.second);
    EXPECT_EQ(InstanceLock::take().state(), InstanceLock::State::another);
  }
  // Another data folder is another program's.
  enter({"run-a", nullptr, nullptr});
  auto first = InstanceLock::take();
  ASSERT_EQ(first.state(), InstanceLock::State::held) << first.error();
  enter({"run-a", nullptr, "share"});
  EXPECT_EQ(InstanceLock::take().state(), InstanceLock::State::held);
}

// `check` in a child process of user and group 65534, which owns `home`: for root, whose opens
// mode bits do not stop. Gives what `check` gave, or why it could not run.
std::string as_another_user(const fs::path& home, const std::function<std::string()>& check) {
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return "chown failed";
  }
  if (::chown(home.c_str(), 65534, 65534) != 0) return "chown failed";
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    std::string out = check();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child could not become another user";
  return out;
}

// What spoils the lock fails every start, never only some: a start that runs without it could meet
// a second copy on the same engine folder. A link at the lock path is never followed, so nothing is
// created or locked where it points.
TEST(InstanceLock, WhatSpoilsTheLockFailsEveryStartSayingWhy) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& lock, const fs::path& home)> make;
    const char* error;
    bool mode_bits = false;  // root's opens ignore them: the case runs as another user there
  } cases[] = {
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "inside"); },
       "Is a directory"},
      {"a lock file of mode 000",
       [](const fs::path& lock, const fs::path&) {
         put(lock, "");
         fs::permissions(lock, fs::perms::none);
       },
       "Permission denied", true},
      {"a data folder the user cannot write",
       [](const fs::path& lock, const fs::path&) {
         fs::permissions(lock.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       "Permission denied", true},
      {"a dangling link",
       [](const fs::path& lock, const fs::path& home) {
         fs::create_directories(home / "elsewhere");
         fs::create_symlink(home / "elsewhere/target", lock);
       },
       "Too many levels of symbolic links"},
      {"a link to a real file",
       [](const fs::path& lock, const fs::path& home) {
         put(home / "real", "kept");
         fs::permissions(home / "real", fs::perms(0644));
         fs::create_symlink(home / "real", lock);
       },
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempHome home;
    fs::create_directories(home.data());
    fs::permissions(home.data(), fs::perms::owner_all);
    fs::path lock = home.data() / kInstanceLockFile;
    c.make(lock, home.root());
    auto check = [&]() -> std::string {
      for (int start = 0; start < 2; ++start) {
        auto taken = InstanceLock::take();
        if (taken.state() != InstanceLock::State::failed) return "a start got past a spoilt lock";
        if (taken.error() != lock.string() + ": " + c.error) return "the error says " + taken.error();
      }
      return "";
    };
    EXPECT_EQ(c.mode_bits && ::geteuid() == 0 ? as_another_user(home.root(), check) : check(), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.root() / "elsewhere/target"))) << "created through the link";
    if (fs::exists(home.root() / "real")) {
      EXPECT_EQ(slurp(home.root() / "real"), "kept");
      EXPECT_EQ(fs::status(home.root() / "real").permissions(), fs::perms(0644));
    }
    fs::permissions(home.data(), fs::perms::owner_all);
  }
}

// The engine and the other children are started while the program holds the lock: none may keep
// it after the program has ended.
TEST(InstanceLock, AChildDoesNotKeepTheProgramsClaim) {
  TempHome home;
  auto program = std::make_optional(InstanceLock::take());
  ASSERT_EQ(program->state(), InstanceLock::State::held) << program->error();
  struct Child {
    pid_t pid = -1;
    ~Child() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } child;
  char sleep_path[] = "/bin/sleep", seconds[] = "60";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child.pid, argv[0], nullptr, nullptr, argv, environ), 0);
  // posix_spawn returns once the child's exec has begun, before the kernel has closed its
  // close-on-exec descriptors: until then the child still shares the lock. Past that point a
  // descriptor still open in the child was inherited for good, and the take below fails.
  fs::path lock = *instance_lock_path();
  auto shares_the_lock = [&] {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec) == lock) return true;
    }
    return false;
  };
  auto exec_done = [&] {
    return slurp("/proc/" + std::to_string(child.pid) + "/comm") == "sleep\n";
  };
  for (int i = 0; i < 1000 && !(exec_done() && !shares_the_lock()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  program.reset();
  EXPECT_EQ(InstanceLock::take().state(), InstanceLock::State::held);
  EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), 0) << "the child still runs";
}

}  // namespace
