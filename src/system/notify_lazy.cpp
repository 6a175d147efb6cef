// libnotify through core/lazy_library.hpp: loaded at the first notification, not at start-up.
#include <libnotify/notify.h>

#include "core/lazy_library.hpp"

namespace {
// constinit makes the library object constant-initialised, so it exists before any static
// constructor could call a wrapper.
constinit qelvane::LazyLibrary library{QELVANE_NOTIFY_SONAME};
}  // namespace

extern "C" {

// Each wrapper below keeps libnotify's own name and signature, so callers link against it
// unchanged. QELVANE_LAZY_REAL supplies `real`, and arguments and results pass through untouched.
gboolean notify_init(const char* app_name) {
  QELVANE_LAZY_REAL(library, notify_init);
  return real(app_name);
}

gboolean notify_is_initted(void) {
  QELVANE_LAZY_REAL(library, notify_is_initted);
  return real();
}

GList* notify_get_server_caps(void) {
  QELVANE_LAZY_REAL(library, notify_get_server_caps);
  return real();
}

NotifyNotification* notify_notification_new(const char* summary, const char* body, const char* icon) {
  QELVANE_LAZY_REAL(library, notify_notification_new);
  return real(summary, body, icon);
}

void notify_notification_set_app_name(NotifyNotification* notification, const char* app_name) {
  QELVANE_LAZY_REAL(library, notify_notification_set_app_name);
  real(notification, app_name);
}

gboolean notify_notification_show(NotifyNotification* notification, GError** error) {
  QELVANE_LAZY_REAL(library, notify_notification_show);
  return real(notification, error);
}

}  // extern "C"
