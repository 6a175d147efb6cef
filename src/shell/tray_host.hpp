#pragma once
// Whether the desktop shows tray icons at all: a StatusNotifier host (a panel, or GNOME's
// extension) registered with the watcher org.kde.StatusNotifierWatcher on the session bus. GNOME
// without that extension and many window managers have none, and a window hidden to the tray
// could then never be brought back.
#include <functional>
#include <string>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;

namespace qelvane {

class TrayHostWatch {
 public:
  // Main thread. Follows the watcher and its hosts for as long as it lives; `changed` runs on the
  // main loop with each new answer, the first one included. No watcher, no session bus or a
  // watcher that does not answer all count as no host.
  explicit TrayHostWatch(std::function<void(bool present)> changed);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

 private:
  friend struct TrayHostCallbacks;

  void appeared(GDBusConnection* bus, const char* owner);
  void ask();
  void forget();
  void set(bool present);

  std::function<void(bool)> changed_;
  unsigned watch_ = 0;
  GDBusConnection* bus_ = nullptr;
  std::string owner_;
  unsigned host_signals_ = 0;
  unsigned property_signals_ = 0;
  GCancellable* asking_ = nullptr;
  bool known_ = false;
  bool present_ = false;
};

}  // namespace qelvane
