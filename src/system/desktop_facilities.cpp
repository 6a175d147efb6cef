// The product's opener (GIO) and notifier (libnotify). Neither runs a shell.
#include "system/system.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>
#include <string_view>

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
    // The title is plain text to every server. The body is markup to a server that says it reads
    // markup ("body-markup"), and names of games and accounts hold '&' and '<': escaped, they show
    // as written instead of garbling the body or having it refused. A server without markup shows
    // the body as it is, so it gets the text unescaped.
    std::string text = body;
    if (server_reads_body_markup()) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      text = escaped;
      g_free(escaped);
    }
    NotifyNotification* note =
        notify_notification_new(title.c_str(), text.c_str(), icon_.empty() ? nullptr : icon_.c_str());
    if (!note) return std::unexpected(std::string("the notification could not be created"));
    notify_notification_set_app_name(note, "QELVANE");
    GError* error = nullptr;
    bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) return std::unexpected(take_error(error, "the notification could not be shown"));
    return {};
  }

 private:
  // Asked at each notification: the notification service may be another one by now.
  static bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next) {
      if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
  }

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
