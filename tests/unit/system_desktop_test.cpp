// The product's notifier and opener against stand-ins on this machine: a notification service on
// the test's own session bus, and a desktop entry that handles https links by writing them down.
#include "support/bus_service.hpp"
#include "support/temp_home.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace qelvane;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Owns org.freedesktop.Notifications on the session bus and keeps what Notify received.
class NotificationService {
 public:
  struct Note {
    std::string app_name, icon, summary, body;
  };

  // `caps`: what the service says it can do (GetCapabilities).
  explicit NotificationService(std::vector<std::string> caps = {"body"}) : caps_(std::move(caps)) {}
  bool ready() { return service_.ready(); }
  std::vector<Note> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    std::string m = method;
    if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, nullptr);
      {
        std::lock_guard lock(self->mutex_);
        self->notes_.push_back({app, icon, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (m == "GetCapabilities") {
      std::vector<const gchar*> caps;
      for (const auto& c : self->caps_) caps.push_back(c.c_str());
      caps.push_back(nullptr);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps.data()));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "qelvane", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static constexpr GDBusInterfaceVTable kVtable{&NotificationService::on_call, nullptr, nullptr, {}};

  std::vector<std::string> caps_;
  std::mutex mutex_;
  std::vector<Note> notes_;
  // Last: it serves until it is destroyed, first, while the rest is still there.
  qelvane::testing::BusService service_{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        kIntrospection, &kVtable, this};
};

TEST(DesktopNotifier, ReachesTheNotificationServiceWithTheProgramsNameAndIcon) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  NotificationService service;
  if (!service.ready()) GTEST_SKIP() << "another notification service owns the name on this bus";
  auto notifier = desktop_notifier("/tmp/qelvane-icon.png");
  ASSERT_TRUE(notifier->show("Farming finished", "Fake User: all available cards are collected."));
  auto notes = service.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].app_name, "QELVANE");
  EXPECT_EQ(notes[0].icon, "/tmp/qelvane-icon.png");
  EXPECT_EQ(notes[0].summary, "Farming finished");
  EXPECT_EQ(notes[0].body, "Fake User: all available cards are collected.");
}

// Game and account names come from outside and may hold '&', '<' or quotes. A server that reads
// the body as markup gets it escaped, so it shows the text as written; the title is plain text to
// every server, and a server without markup shows the body as it is, so neither is escaped there.
TEST(DesktopNotifier, OutsideTextIsEscapedWhereTheServerReadsMarkup) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  const std::string title = "Tom & Jerry <Deluxe>";
  const std::string body = "Готово: Tom & Jerry <Game> \"GOTY\" </b>";
  struct Case {
    const char* what;
    std::vector<std::string> caps;
    std::string body;
  } cases[] = {
      {"a server that reads markup", {"actions", "body", "body-markup"},
       "Готово: Tom &amp; Jerry &lt;Game&gt; &quot;GOTY&quot; &lt;/b&gt;"},
      {"a server without markup", {"body"}, body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NotificationService service(c.caps);
    if (!service.ready()) GTEST_SKIP() << "another notification service owns the name on this bus";
    ASSERT_TRUE(desktop_notifier()->show(title, body));
    auto notes = service.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].summary, title);
    EXPECT_EQ(notes[0].body, c.body);
  }
}

TEST(DesktopNotifier, WithoutANotificationServiceTheErrorTextIsPassedThrough) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  auto answer = notify_toast(SystemWiring{.opener = desktop_opener(), .notifier = desktop_notifier()}, "t", "b");
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
}

// A handler for https links that writes its arguments to a file, registered in a home of its own.
TEST(DesktopOpener, HandsTheLinkToTheDefaultHandlerAsOneArgument) {
  qelvane::testing::TempHome home;
  fs::path out = home.root() / "opened.txt";
  fs::path handler = home.root() / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << out.string() << ".tmp\"\nmv \""
                         << out.string() << ".tmp\" \"" << out.string() << "\"\n";
  fs::permissions(handler, fs::perms::owner_all);
  fs::path apps = home.root() / ".local/share/applications";
  fs::create_directories(apps);
  std::ofstream(apps / "fake-browser.desktop") << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec="
                                               << handler.string() << " %u\nMimeType=x-scheme-handler/https;\n";
  fs::create_directories(home.root() / ".config");
  std::ofstream(home.root() / ".config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";
  ::setenv("XDG_DATA_DIRS", (home.root() / "none").c_str(), 1);

  const std::string link = "https://store.steampowered.com/app/620/?a=1&b=$(touch x) 'q'";
  auto opened = desktop_opener()->open(link);
  ASSERT_TRUE(opened) << opened.error();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "1\n" + link + "\n");
  EXPECT_FALSE(fs::exists(home.root() / "x"));
}

}  // namespace
