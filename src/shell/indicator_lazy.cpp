// The Ayatana indicator through core/lazy_library.hpp: loaded when the tray icon goes up, after
// the first paint, not at start-up.
#include <libayatana-appindicator/app-indicator.h>

#include "core/lazy_library.hpp"

namespace {
constinit qelvane::LazyLibrary library{QELVANE_INDICATOR_SONAME};
}  // namespace

extern "C" {

AppIndicator* app_indicator_new(const gchar* id, const gchar* icon_name, AppIndicatorCategory category) {
  QELVANE_LAZY_REAL(library, app_indicator_new);
  return real(id, icon_name, category);
}

void app_indicator_set_status(AppIndicator* self, AppIndicatorStatus status) {
  QELVANE_LAZY_REAL(library, app_indicator_set_status);
  real(self, status);
}

void app_indicator_set_menu(AppIndicator* self, GtkMenu* menu) {
  QELVANE_LAZY_REAL(library, app_indicator_set_menu);
  real(self, menu);
}

void app_indicator_set_title(AppIndicator* self, const gchar* title) {
  QELVANE_LAZY_REAL(library, app_indicator_set_title);
  real(self, title);
}

}  // extern "C"
