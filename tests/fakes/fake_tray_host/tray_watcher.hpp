#pragma once
// Stands in for a desktop's tray: owns org.kde.StatusNotifierWatcher on the session bus, on a
// thread of its own, takes the items that register with it and says whether a host (the panel
// that would draw them) is registered. A host that comes or goes is announced the way KDE's
// watcher does it: a signal, with no PropertiesChanged.
#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelvane::fakes {

class FakeTrayWatcher {
 public:
  explicit FakeTrayWatcher(bool host) : host_(host) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::starting; });
  }
  ~FakeTrayWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  FakeTrayWatcher(const FakeTrayWatcher&) = delete;
  FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

  // Whether it owns the name (another watcher may own it already).
  bool ready() {
    std::lock_guard lock(mutex_);
    return state_ == State::owned;
  }

  // A host registers or leaves; returns once that is announced.
  void set_host(bool host) {
    on_thread([this, host] {
      host_ = host;
      g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface,
                                    host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                    nullptr);
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    });
  }

  // The items registered so far, as they named themselves.
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  static constexpr const char* kPath = "/StatusNotifierWatcher";
  static constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

  enum class State { starting, owned, failed };

  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeTrayWatcher::on_call, &FakeTrayWatcher::on_get, nullptr, {}};
    guint object = 0, name = 0;
    if (bus_ && info) {
      object = g_dbus_connection_register_object(bus_, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
      name = g_bus_own_name_on_connection(
          bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeTrayWatcher*>(self)->set(State::owned); },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeTrayWatcher*>(self)->set(State::failed); },
          this, nullptr);
    } else {
      set(State::failed);
    }
    g_main_loop_run(loop_);
    // Released before the thread ends, so a watcher made next can take the name at once.
    if (name) g_bus_unown_name(name);
    if (object) g_dbus_connection_unregister_object(bus_, object);
    if (bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    if (info) g_dbus_node_info_unref(info);
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void set(State s) {
    std::lock_guard lock(mutex_);
    if (state_ == State::starting) state_ = s;
    changed_.notify_all();
  }

  // Runs `fn` on the watcher's thread and waits for it.
  void on_thread(std::function<void()> fn) {
    struct Call {
      std::function<void()> fn;
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    } call{std::move(fn), {}, {}, false};
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->fn();
          std::lock_guard lock(c->mutex);
          c->done = true;
          c->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mutex);
    call.cv.wait(lock, [&] { return call.done; });
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeTrayWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item may name only its object path: it is then the sender's.
      std::string item = service && service[0] == '/' ? std::string(sender) + service : std::string(service);
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(item);
      }
      g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<FakeTrayWatcher*>(data);
    std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    std::vector<const gchar*> items;
    std::vector<std::string> copy = self->items();
    for (const auto& i : copy) items.push_back(i.c_str());
    items.push_back(nullptr);
    return g_variant_new_strv(items.data(), -1);
  }

  bool host_;  // the watcher's thread only, once it runs
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  std::vector<std::string> items_;
};

}  // namespace qelvane::fakes
