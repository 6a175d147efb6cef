// The product's opener (GIO) and notifier (libnotify). Neither runs a shell.
#include "system/system.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>

namespace qelvane {
namespace {

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    std::string uri = target;
    if (target.starts_with('/')) {
      GError* error = nullptr;
      gchar* converted = g_filename_to_uri(target.c_str(), nullptr, &error);
      if (!converted) return std::unexpected(take_error(error, "cannot turn the path into a URI"));
      uri = converted;
      g_free(converted);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return std::unexpected(take_error(error, "no application opens this link"));
    }
    return {};
  }
};

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string icon) : icon_(std::move(icon)) {}

  std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
    {
      static std::mutex init_mutex;
      std::lock_guard lock(init_mutex);
      if (!notify_is_initted() && !notify_init("QELVANE")) {
        return std::unexpected(std::string("the notification service could not be reached"));
      }
    }
    NotifyNotification* note =
        notify_notification_new(title.c_str(), body.c_str(), icon_.empty() ? nullptr : icon_.c_str());
    if (!note) return std::unexpected(std::string("the notification could not be created"));
    notify_notification_set_app_name(note, "QELVANE");
    GError* error = nullptr;
    bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) return std::unexpected(take_error(error, "the notification could not be shown"));
    return {};
  }

 private:
  std::string icon_;
};

}  // namespace

std::shared_ptr<Opener> desktop_opener() { return std::make_shared<GioOpener>(); }

std::shared_ptr<Notifier> desktop_notifier(std::string icon) {
  return std::make_shared<LibnotifyNotifier>(std::move(icon));
}

std::optional<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace qelvane
