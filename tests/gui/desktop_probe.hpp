#pragma once
// Looking at the program from outside, as a desktop would: its X11 windows (found by the process
// id GTK puts on them), the delete request a window manager sends, and the tray menu that the
// AppIndicator exports on the session bus.
// Include after gtest: Xlib defines macros such as None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qelvane::probe {

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                     const std::function<void()>& between = {}) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class X11 {
 public:
  // Xvfb resets itself when its last client leaves and refuses connections meanwhile: retry.
  X11() {
    if (!std::getenv("DISPLAY")) return;
    wait_for([&] { return (display_ = XOpenDisplay(nullptr)) != nullptr; }, std::chrono::seconds(10));
    // Windows of other processes come and go while the tree is walked; a vanished one is no error.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~X11() {
    if (display_) XCloseDisplay(display_);
  }
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;

  explicit operator bool() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // Every window carrying _NET_WM_PID == pid, anywhere in the tree (a window manager reparents).
  std::vector<::Window> windows_of(long pid) {
    std::vector<::Window> out;
    XSync(display_, False);
    walk(DefaultRootWindow(display_), pid, out);
    return out;
  }

  std::vector<::Window> mapped_windows_of(long pid) {
    std::vector<::Window> out;
    for (auto w : windows_of(pid)) {
      if (viewable(w)) out.push_back(w);
    }
    return out;
  }

  bool viewable(::Window w) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, w, &attributes)) return false;
    return attributes.map_state == IsViewable;
  }

  std::pair<int, int> size(::Window w) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, w, &attributes);
    return {attributes.width, attributes.height};
  }

  std::pair<int, int> position(::Window w) {
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  std::string title(::Window w) {
    auto value = property(w, "_NET_WM_NAME", XInternAtom(display_, "UTF8_STRING", False));
    return std::string(value.begin(), value.end());
  }

  // The decorations field of _MOTIF_WM_HINTS, when the window sets one.
  std::optional<long> motif_decorations(::Window w) {
    auto fields = longs(w, "_MOTIF_WM_HINTS", AnyPropertyType, 5);
    if (fields.size() >= 3 && (fields[0] & 2)) return fields[2];
    return std::nullopt;
  }

  std::optional<std::pair<int, int>> min_size(::Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::pair(hints.min_width, hints.min_height);
  }

  // The ICCCM state the window manager keeps on a client window (1 normal, 3 iconic), or none
  // once the client withdrew it.
  std::optional<long> wm_state(::Window w) {
    auto fields = longs(w, "WM_STATE", XInternAtom(display_, "WM_STATE", False), 2);
    if (fields.empty()) return std::nullopt;
    return fields[0];
  }

  // What a window manager sends when the user closes a window.
  void send_delete(::Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  // The first `most` fields of a property of 32-bit fields (which Xlib hands over as longs).
  std::vector<long> longs(::Window w, const char* name, Atom type_wanted, long most) {
    Atom atom = XInternAtom(display_, name, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display_, w, atom, 0, most, False, type_wanted, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
      auto* fields = reinterpret_cast<long*>(data);
      out.assign(fields, fields + count);
    }
    if (data) XFree(data);
    return out;
  }

  std::vector<unsigned char> property(::Window w, const char* name, Atom type_wanted) {
    Atom atom = XInternAtom(display_, name, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(display_, w, atom, 0, 1024, False, type_wanted, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      out.assign(data, data + count * static_cast<unsigned long>(format / 8));
    }
    if (data) XFree(data);
    return out;
  }

  void walk(::Window w, long pid, std::vector<::Window>& out) {
    Atom atom = XInternAtom(display_, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && *reinterpret_cast<long*>(data) == pid) {
      out.push_back(w);
    }
    if (data) XFree(data);
    ::Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) walk(children[i], pid, out);
    if (children) XFree(children);
  }

  Display* display_ = nullptr;
};

// The bus names that have sent something after their Hello. GLib finishes a connection's set-up
// before it sends anything else, and a call that reaches a connection still in its set-up is
// answered by GLib with a critical warning in that process's output: only these names are asked.
class BusWatch {
 public:
  BusWatch() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      monitor_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (monitor_) {
      self_ = g_dbus_connection_get_unique_name(monitor_);
      filter_ = g_dbus_connection_add_filter(monitor_, on_message, this, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
          "BecomeMonitor", g_variant_new("(@asu)", g_variant_new_strv(nullptr, 0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
          &error);
      if (reply) g_variant_unref(reply);
    }
    if (error) {
      error_ = std::string("watching the bus: ") + error->message;
      g_error_free(error);
    }
  }
  ~BusWatch() {
    if (!monitor_) return;
    g_dbus_connection_remove_filter(monitor_, filter_);
    g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
    g_object_unref(monitor_);
  }
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  const std::string& error() const { return error_; }
  bool set_up(const std::string& name) {
    std::lock_guard lock(mutex_);
    return active_.contains(name);
  }

 private:
  // The bus's worker thread. The monitor's own replies go on; every watched message is dropped
  // here, so that GLib never answers one (a monitor that sends anything is cut off).
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<BusWatch*>(data);
    if (!incoming) return message;
    const char* destination = g_dbus_message_get_destination(message);
    if (destination && self->self_ == destination) return message;
    const char* sender = g_dbus_message_get_sender(message);
    const char* member = g_dbus_message_get_member(message);
    if (sender && sender[0] == ':' && !(member && std::strcmp(member, "Hello") == 0)) {
      std::lock_guard lock(self->mutex_);
      self->active_.insert(sender);
    }
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* monitor_ = nullptr;
  guint filter_ = 0;
  std::string self_;
  std::string error_;
  std::mutex mutex_;
  std::set<std::string> active_;
};

// The tray menu of a process, through the dbusmenu object its AppIndicator exports.
class Tray {
 public:
  Tray() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) {
      error_ = error->message;
      g_error_free(error);
    } else if (!watch_.error().empty()) {
      error_ = watch_.error();
      g_clear_object(&bus_);
    }
  }
  const std::string& error() const { return error_; }
  ~Tray() {
    if (bus_) g_object_unref(bus_);
  }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  explicit operator bool() const { return bus_ != nullptr; }

  // Whether some connection owns the well-known name right now.
  bool name_has_owner(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name.c_str()));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // The item labels, in menu order, once the process has exported its menu.
  std::optional<std::vector<std::pair<int, std::string>>> items(long pid) {
    for (const auto& name : names_of(pid)) {
      GVariant* reply = call(name, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      if (!reply) continue;
      std::vector<std::pair<int, std::string>> out;
      GVariant* layout = g_variant_get_child_value(reply, 1);
      GVariant* children = g_variant_get_child_value(layout, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(item, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(item, 1);
        const char* label = nullptr;
        std::string text;
        if (g_variant_lookup(props, "label", "&s", &label) && label) text = label;
        out.emplace_back(id, text);
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(layout);
      g_variant_unref(reply);
      owner_ = name;
      return out;
    }
    return std::nullopt;
  }

  // Clicks the menu item with this label, as a tray host does.
  bool click(long pid, const std::string& label) {
    auto list = items(pid);
    if (!list) return false;
    for (const auto& [id, text] : *list) {
      if (text != label) continue;
      // "Quit" may end the process before it answers, so the click is sent without waiting.
      g_dbus_connection_call(bus_, owner_.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      return g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }
    return false;
  }

 private:
  static constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/main/Menu";

  GVariant* call(const std::string& name, const char* path, const char* iface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, name.c_str(), path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (error) {
      error_ = std::string(method) + ": " + error->message;
      g_error_free(error);
    }
    return reply;
  }

  std::vector<std::string> names_of(long pid) {
    std::vector<std::string> out;
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr);
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name));
      if (!owner) continue;
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (static_cast<long>(owner_pid) == pid && watch_.set_up(name)) out.emplace_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  BusWatch watch_;
  GDBusConnection* bus_ = nullptr;
  std::string error_;
  std::string owner_;
};

}  // namespace qelvane::probe
