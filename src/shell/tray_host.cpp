/*
 * Reports whether a tray host is registered with the StatusNotifier watcher. GLib's name watch
 * announces each new owner of the watcher's name. For that owner, the class subscribes to its
 * signals and sends a Get of the host property. Any later signal from it sends a fresh Get. Each
 * reply reaches set(), which passes only changes to `changed`. When the name has no owner,
 * forget() drops the subscriptions and cancels the pending question before false is reported. A
 * cancelled question is always dropped, so a stale reply never reaches set().
 */
#include "shell/tray_host.hpp"

#include <gio/gio.h>

#include <string_view>

namespace qelvane {
namespace {

// The watcher is found by this bus name, then questioned at this object path and interface for the
// boolean property below.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
// A watcher slower than ten seconds yields a timeout error, which answer() counts as no host.
constexpr int kAnswerTimeoutMs = 10'000;

}  // namespace

// GLib's callbacks, on the main loop.
struct TrayHostCallbacks {
  // `owner` is the watcher's unique name; subscriptions and questions go to it, not to the shared
  // well-known name.
  static void appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    static_cast<TrayHostWatch*>(data)->appeared(bus, owner);
  }

  // Also the first report when no watcher owns the name. forget() comes first so a question still
  // under way is cancelled and cannot report true after this false.
  static void vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayHostWatch*>(data);
    self->forget();
    self->set(false);
  }

  // The signal's contents are never read: any host signal or property change just triggers a new
  // Get, so the answer always comes from the property itself.
  static void signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                     gpointer data) {
    std::string_view name = member ? member : "";
    // Items come and go far more often than hosts: those signals change nothing here.
    if (name.starts_with("StatusNotifierItem")) return;
    static_cast<TrayHostWatch*>(data)->ask();
  }

  // An error or a value that is not a boolean counts as no host; only a boolean true reports
  // present.
  static void answer(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A cancelled question belongs to a watch that moved on, or is gone: `data` may be too.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    bool present = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    static_cast<TrayHostWatch*>(data)->set(present);
  }
};

// With no session bus, GLib reports the name as vanished, so the first answer is false.
TrayHostWatch::TrayHostWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
  watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                            TrayHostCallbacks::appeared, TrayHostCallbacks::vanished, this, nullptr);
}

// The name watch ends first, so no appeared() can resubscribe. forget() then cancels the pending
// question, so answer() never reaches a destroyed object.
TrayHostWatch::~TrayHostWatch() {
  g_bus_unwatch_name(watch_);
  forget();
}

// A new owner replaces the previous one. Its subscriptions and pending question are dropped first,
// so only the new owner's answers count.
void TrayHostWatch::appeared(GDBusConnection* bus, const char* owner) {
  forget();
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  owner_ = owner;
  // A host that comes or goes is announced by a signal of the watcher (KDE's sends no
  // PropertiesChanged for it); other watchers announce it as a property change.
  host_signals_ = g_dbus_connection_signal_subscribe(bus, owner, kWatcherInterface, nullptr, kWatcherPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, TrayHostCallbacks::signal, this, nullptr);
  property_signals_ = g_dbus_connection_signal_subscribe(bus, owner, "org.freedesktop.DBus.Properties",
                                                         "PropertiesChanged", kWatcherPath, kWatcherInterface,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, TrayHostCallbacks::signal, this,
                                                         nullptr);
  ask();
}

void TrayHostWatch::ask() {
  if (!bus_) return;
  // A newer question replaces an older one. The older reply comes back cancelled and is ignored,
  // so set() sees replies in the order they were asked.
  if (asking_) {
    g_cancellable_cancel(asking_);
    g_object_unref(asking_);
  }
  asking_ = g_cancellable_new();
  // NO_AUTO_START: a watcher that is not running is not started by D-Bus activation just to
  // answer.
  g_dbus_connection_call(bus_, owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, kHostProperty), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerTimeoutMs, asking_, TrayHostCallbacks::answer, this);
}

void TrayHostWatch::forget() {
  if (asking_) {
    g_cancellable_cancel(asking_);
    g_clear_object(&asking_);
  }
  if (bus_) {
    if (host_signals_) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
    if (property_signals_) g_dbus_connection_signal_unsubscribe(bus_, property_signals_);
    g_clear_object(&bus_);
  }
  // Zeroed even without a bus, so a second forget() (from vanished and then the destructor) does
  // nothing.
  host_signals_ = property_signals_ = 0;
  owner_.clear();
}

void TrayHostWatch::set(bool present) {
  // The first answer always passes, because known_ starts false. For example, false, false, true
  // calls `changed` twice: false, then true.
  if (known_ && present == present_) return;
  known_ = true;
  present_ = present;
  if (changed_) changed_(present);
}

}  // namespace qelvane
