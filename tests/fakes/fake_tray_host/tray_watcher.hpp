#pragma once
// Stands in for a desktop's tray: owns org.kde.StatusNotifierWatcher on the session bus, takes the
// items that register with it and says whether a host (the panel that would draw them) is
// registered. A host that comes or goes is announced the way KDE's watcher does it: a signal, with
// no PropertiesChanged.
#include "support/bus_service.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace qelvane::fakes {

class FakeTrayWatcher {
 public:
  explicit FakeTrayWatcher(bool host) : host_(host) {}

  // Whether it owns the name (another watcher may own it already).
  bool ready() { return service_.ready(); }

  // A host registers or leaves; returns once that is announced.
  void set_host(bool host) {
    service_.run([this, host](GDBusConnection* bus) {
      host_ = host;
      g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface,
                                    host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                    nullptr);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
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

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeTrayWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item may name only its object path: it is then the sender's.
      std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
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
    std::vector<std::string> copy = self->items();
    std::vector<const gchar*> items;
    for (const auto& i : copy) items.push_back(i.c_str());
    return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
  }

  static constexpr GDBusInterfaceVTable kVtable{&FakeTrayWatcher::on_call, &FakeTrayWatcher::on_get, nullptr, {}};

  std::atomic<bool> host_;
  std::mutex mutex_;
  std::vector<std::string> items_;
  // Last: it serves until it is destroyed, first, while the rest is still there.
  testing::BusService service_{"org.kde.StatusNotifierWatcher", kPath, kIntrospection, &kVtable, this};
};

}  // namespace qelvane::fakes
