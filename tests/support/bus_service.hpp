#pragma once
// A service of a test's own on the session bus: owns a well-known name and serves one interface at
// one object path, on a thread with a main context of its own. What it answers is its vtable's
// business; `user_data` reaches the vtable's callbacks, on that thread.
#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qelvane::testing {

class BusService {
 public:
  // `vtable` must outlive the service.
  BusService(std::string name, std::string path, const char* introspection, const GDBusInterfaceVTable* vtable,
             void* user_data)
      : name_(std::move(name)), path_(std::move(path)), introspection_(introspection), vtable_(vtable),
        user_data_(user_data) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::starting; });
  }
  // The name is released before this returns, so a service made next can take it at once.
  ~BusService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Whether it owns the name (something else on the bus may own it already).
  bool ready() {
    std::lock_guard lock(mutex_);
    return state_ == State::owned;
  }

  // Runs `fn` with the service's connection on its thread, and waits for it.
  void run(std::function<void(GDBusConnection*)> fn) {
    struct Call {
      BusService* self;
      std::function<void(GDBusConnection*)> fn;
      bool done = false;
    } call{this, std::move(fn)};
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->fn(c->self->bus_);
          std::lock_guard lock(c->self->mutex_);
          c->done = true;
          c->self->changed_.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return call.done; });
  }

 private:
  enum class State { starting, owned, failed };

  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection_, nullptr);
    guint object = 0, name = 0;
    if (bus_ && info) {
      object = g_dbus_connection_register_object(bus_, path_.c_str(), info->interfaces[0], vtable_, user_data_,
                                                 nullptr, nullptr);
      name = g_bus_own_name_on_connection(
          bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<BusService*>(self)->set(State::owned); },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<BusService*>(self)->set(State::failed); },
          this, nullptr);
    } else {
      set(State::failed);
    }
    g_main_loop_run(loop_);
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

  std::string name_, path_;
  const char* introspection_;
  const GDBusInterfaceVTable* vtable_;
  void* user_data_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  std::thread thread_;
};

}  // namespace qelvane::testing
