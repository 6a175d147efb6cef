/*
 * Builds the program's single WebKit window and carries traffic between the page and the program.
 * The constructor sets up a web context that serves the page's own scheme through
 * on_scheme_request, injects the bridge script and connects the Impl callbacks with this as their
 * data. Each page call arrives in on_message and is wrapped in a PendingReply, so it gets exactly
 * one answer on the main thread. handle then routes it to the command hook or to
 * run_shell_command. Events flow the other way through emit; they are queued until the page
 * reports its bridge ready. The visibility flags decide whether hide hides the window, minimises
 * it or sends it to the tray.
 */
#include "shell/main_window.hpp"

#include "core/c_callback.hpp"
#include "core/paths.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

namespace qelvane {
namespace {

// Width in pixels of the band along each edge where a primary press resizes. kResizeCorner sets
// how far along the neighbouring edge a press still counts as a corner.
constexpr int kResizeBorder = 5;
constexpr int kResizeCorner = 12;
// Limit on the events queued before the page is ready. Beyond it, emit drops the oldest event.
constexpr std::size_t kMaxWaitingEvents = 1024;
// Seconds between the web process's memory pressure polls, passed to WebKit in the constructor.
constexpr double kMemoryCheckSeconds = 300;

std::string page_origin() {
  std::string origin(kPageScheme);
  origin.append("://").append(kPageHost);
  return origin;
}

// One page call waiting for its answer. The answer goes back on the main thread, once; a call
// that is dropped without an answer is answered with an error rather than left hanging.
class PendingReply {
 public:
  // Takes its own references to the reply and the context, so both outlive the signal that
  // delivered them. They are dropped later on the main thread by send or release.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~PendingReply() {
    // Out of memory, the reply is left unanswered rather than the process ended.
    guard_callback("page call", [this] {
      // Whichever of answer() and this destructor runs first wins the exchange. If answer()
      // already ran, reply_ is null here, so release returns at once. Only a call that was never
      // answered sends the error, and that send releases the references itself.
      if (!answered_.exchange(true)) {
        send(reply_, context_, to_compact(json{{"error", "internal error: the call was not answered"}}));
      } else {
        release(reply_, context_);
      }
    });
  }

  void answer(const Answer& answer) {
    // The first answer wins. Later calls, from any thread, return without sending.
    if (answered_.exchange(true)) return;
    // Encodes the result as {"ok": value} or {"error": text}.
    std::string text = to_compact(answer ? json{{"ok", *answer}} : json{{"error", answer.error()}});
    send(reply_, context_, std::move(text));
    // Nulling the fields hands the references over to the queued send, so the destructor has
    // nothing left to release.
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  // The lambda captures the raw pointers. The references taken in the constructor keep them alive
  // until the main thread returns the value and releases them.
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
    run_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      release(reply, context);
    });
  }

  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    // A null reply means answer() already passed the references to send, and send releases them
    // itself.
    if (!reply) return;
    run_on_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  // Set by the first of answer() and the destructor, so the page is answered exactly once even
  // across threads.
  std::atomic<bool> answered_{false};
};

// The page's arguments as JSON, or why they cannot be read: a call must never run with other
// arguments than the page gave (a lone surrogate would otherwise start the engine headless).
std::expected<Payload, std::string> payload_of(JSCValue* args) {
  // A call without args is read as an empty object.
  if (jsc_value_is_undefined(args) || jsc_value_is_null(args)) return json::object();
  char* text = jsc_value_to_json(args, 0);
  if (!text) {
    JSCException* exception = jsc_context_get_exception(jsc_value_get_context(args));
    std::string reason = exception ? jsc_exception_get_message(exception) : "the value has no JSON form";
    // The pending exception is cleared, so it does not stay on the context for later calls.
    jsc_context_clear_exception(jsc_value_get_context(args));
    return std::unexpected(short_prefix(reason));
  }
  // The JSON text is parsed again by parse_json. A value the engine can serialise but parse_json
  // rejects therefore fails the call instead of running with altered arguments.
  auto value = parse_json(text);
  g_free(text);
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

// Returns an empty string when the property is missing or is not a string. A message with no cmd
// is therefore handled under the empty name.
std::string text_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

// The page draws its own frame, so the pointer near the window's edge resizes it, as a system
// frame would.
GdkWindowEdge edge_at(GtkWidget* widget, double x, double y, bool* found) {
  // Example on an 800x600 view: (3, 10) lies within 5 of the left edge and within 12 of the top,
  // so it is NORTH_WEST. (3, 100) is only WEST. (400, 300) matches nothing and sets *found to
  // false.
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  bool near_left = x < kResizeCorner, near_right = x >= w - kResizeCorner;
  bool near_top = y < kResizeCorner, near_bottom = y >= h - kResizeCorner;
  *found = true;
  // Corners are tested first. One coordinate inside the 5-pixel band and the other inside the
  // 12-pixel band gives a larger diagonal grab area than the border alone.
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  *found = false;
  // Callers check *found and ignore the edge returned here.
  return GDK_WINDOW_EDGE_NORTH;
}

// Maps each edge to a named cursor; the default case stands for EAST.
const char* cursor_for(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

#ifdef QELVANE_TEST_HOOKS
// Test builds only: reports the page's first paint, for the start-up benchmark.
constexpr const char* kFirstPaintScript = R"js((() => {
  let sent = false;
  const send = () => {
    if (sent) return;
    sent = true;
    window.webkit.messageHandlers.qelvane.postMessage({ cmd: 'test:first_paint', args: {} });
  };
  try {
    new PerformanceObserver((list) => {
      if (list.getEntries().some((e) => e.name === 'first-contentful-paint' || e.name === 'first-paint')) send();
    }).observe({ type: 'paint', buffered: true });
  } catch (e) {}
  document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => requestAnimationFrame(send)));
})();)js";

// Test builds only (QELVANE_PROBE_PAGE=1): reports each "qelvane-link" the page hears, then takes
// the waiting link twice, so a test of the real program sees what the page got.
constexpr const char* kLinkProbeScript = R"js((() => {
  const shell = window.__QELVANE__;
  if (!shell) return;
  const report = (args) => window.webkit.messageHandlers.qelvane.postMessage({ cmd: 'test:probe', args });
  shell.listen('qelvane-link', async (e) => {
    const takes = [];
    for (let i = 0; i < 2; i++) takes.push(await shell.invoke('link_take', {}).catch((x) => ({ error: String(x) })));
    report({ event: 'qelvane-link', payload: e.payload, takes });
  });
})();)js";

// Reads the environment on every call, and handle calls it for each page command.
bool probing_page() {
  const char* probe = std::getenv("QELVANE_PROBE_PAGE");
  return probe && std::string_view(probe) == "1";
}

// Test builds only (QELVANE_AUTOMATION=1, set by the real-window suite): WebKit's WebDriver may
// drive the main view. The view must be made for it, so the choice is taken before it exists.
bool automation_asked() {
  const char* asked = std::getenv("QELVANE_AUTOMATION");
  return asked && std::string_view(asked) == "1";
}
#endif

}  // namespace

// Static callbacks for GTK and WebKit signals. Each receives its MainWindow through the data
// pointer given when it was connected. The destructor disconnects them by that data, so none of
// them runs after the window object is gone.
struct MainWindow::Impl {
#ifdef QELVANE_TEST_HOOKS
  // The driver's session asks for a browsing context: it gets the one window the program has.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    // Hands over the existing view without taking a new reference.
    return static_cast<MainWindow*>(data)->view_;
  }

  // Gives the automation session a name and a version, then answers its create-web-view requests
  // with the program's existing view.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "qelvane");
    webkit_application_info_set_version(info, QELVANE_VERSION_MAJOR, QELVANE_VERSION_MINOR, QELVANE_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  }
#endif

  // A close whose setting cannot be read goes ahead, as with the setting missing.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    return guard_callback("window close", FALSE, [self]() -> gboolean {
      // With no close hook, the default handler runs and destroys the window. closing_ is true
      // only while the hook runs, so a hide() called from the hook is treated as a close. The
      // Reset guard clears the flag even if the hook throws. TRUE from the hook keeps the window
      // alive.
      if (!self->hooks_.close_requested) return FALSE;
      self->closing_ = true;
      struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
      } reset{self->closing_};
      return self->hooks_.close_requested() ? TRUE : FALSE;
    });
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // GTK is tearing these widgets down. Nulling the pointers makes later calls see no window and
    // makes emit drop events. It also lets the destructor skip its own destroy.
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->page_ready_ = false;
    self->waiting_events_.clear();
    guard_callback("window destroyed", [self] {
      if (self->hooks_.destroyed) self->hooks_.destroyed();
    });
  }

  static void notify_resized(MainWindow* self) {
    if (!self->window_) return;
    GtkWindow* window = GTK_WINDOW(self->window_);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    bool maximized = gtk_window_is_maximized(window);
    // configure-event also fires on moves, so only a real change in size or maximised state emits.
    // Sizes are sent in device pixels: a 400x300 window at scale 2 reports 800x600.
    if (width == self->last_width_ && height == self->last_height_ && maximized == self->last_maximized_) return;
    self->last_width_ = width;
    self->last_height_ = height;
    self->last_maximized_ = maximized;
    int scale = gtk_widget_get_scale_factor(self->window_);
    self->emit(kResizedEvent, {{"width", width * scale}, {"height", height * scale}});
  }

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    guard_callback("window resized", [data] { notify_resized(static_cast<MainWindow*>(data)); });
    // FALSE lets GTK's default handling of the event continue.
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    guard_callback("window state", [data] { notify_resized(static_cast<MainWindow*>(data)); });
    return FALSE;
  }

  static bool can_resize(MainWindow* self) {
    // Edge resizing is off when the config forbids it, before the widget has a GdkWindow, and
    // while the window is maximised, fullscreen or tiled.
    if (!self->window_ || !self->context_.window.resizable) return false;
    GdkWindow* gdk = gtk_widget_get_window(self->window_);
    if (!gdk) return false;
    auto state = gdk_window_get_state(gdk);
    return !(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED));
  }

  static gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // Double and triple clicks arrive as other event types and pass straight to the page.
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    if (event->button == GDK_BUTTON_PRIMARY && can_resize(self)) {
      bool found = false;
      GdkWindowEdge edge = edge_at(widget, event->x, event->y, &found);
      if (found) {
        gtk_window_begin_resize_drag(GTK_WINDOW(self->window_), edge, static_cast<int>(event->button),
                                     static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time);
        // TRUE keeps this press away from the page.
        return TRUE;
      }
    }
    // Any other press is recorded for start_dragging, which needs the button, root position and
    // time of the press that begins the drag. FALSE still passes the press on to the page.
    self->press_ = {.down = true,
                    .button = event->button,
                    .x_root = static_cast<int>(event->x_root),
                    .y_root = static_cast<int>(event->y_root),
                    .time = event->time};
    return FALSE;
  }

  static gboolean on_release(GtkWidget*, GdkEventButton*, gpointer data) {
    // Clears the recorded press, so a start_dragging after the button is released reports that no
    // press is down.
    static_cast<MainWindow*>(data)->press_.down = false;
    return FALSE;
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    bool found = false;
    GdkWindowEdge edge = edge_at(widget, event->x, event->y, &found);
    // While button 1 is held the cursor is left unchanged, so a drag that crosses the border does
    // not flip it.
    found = found && can_resize(self) && !(event->state & GDK_BUTTON1_MASK);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (found) {
      GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_for(edge));
      gdk_window_set_cursor(gdk, cursor);
      if (cursor) g_object_unref(cursor);
      self->on_edge_ = true;
      // TRUE keeps motion in the resize band away from the page.
      return TRUE;
    }
    // on_edge_ makes the default cursor come back once, on leaving the band, rather than on every
    // motion.
    if (self->on_edge_) {
      gdk_window_set_cursor(gdk, nullptr);
      self->on_edge_ = false;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // A new load marks the page as not ready, so emit queues events until the new page's bridge
    // reports in.
    if (event == WEBKIT_LOAD_STARTED) self->page_ready_ = false;
    // page_loaded fires its hook only for the first finished load.
    if (event == WEBKIT_LOAD_FINISHED) guard_callback("page loaded", [self] { self->page_loaded(); });
  }

  // Only the page itself may be shown: a dropped file or a stray link must not replace it.
  // A decision that cannot be taken refuses the navigation.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    try {
      return decide_policy(view, decision, type, data);
    } catch (...) {
      report_callback_exception("navigation");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }

  // FALSE: WebKit decides; TRUE: decided here. Nothing after webkit_policy_decision_ignore throws.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    // Requests for new windows are always refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Other decision types, such as responses, are left to WebKit.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string_view address = uri ? uri : "";
    // Navigation is allowed only within the page's own origin, or to about:blank and about:srcdoc.
    // A null URI becomes empty and is refused.
    if (origin_of(address) == Origin::local || address == "about:blank" || address == "about:srcdoc") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // The path is percent-decoded before lookup, so %20 reaches serve_asset as a space. A missing
    // path counts as the root.
    char* path = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
    std::optional<Served> found;
    try {
      // An exception leaves found empty, which sends the request down the error path below.
      found = serve_asset(*self->context_.assets, self->context_.policy, path ? path : "/");
    } catch (...) {
      report_callback_exception("page file");
    }
    g_free(path);
    // A request must be finished either way, or the page waits for it for ever.
    if (!found) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page file could not be served");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const Served& served = *found;

    gsize size = served.body.size();
    // g_bytes_new copies the body, so the stream does not depend on served after this function
    // returns.
    GBytes* bytes = g_bytes_new(served.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
    // With headers set, the content type must be among them too, or WebKit drops it.
    webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", served.content_type.c_str());
    soup_message_headers_set_content_length(headers, static_cast<goffset>(size));
    // served.headers are applied after Content-Type and Content-Length, and replace any header of
    // the same name.
    for (const auto& [name, value] : served.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    // Returning TRUE tells WebKit that the reply will come later, through the PendingReply.
    std::shared_ptr<PendingReply> pending;
    try {
      pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    } catch (...) {
      report_callback_exception("page call");
      // Without a PendingReply the call is answered here directly, so the page's promise still
      // settles.
      webkit_script_message_reply_return_error_message(reply, "out of memory");
      return TRUE;
    }
    // Once `pending` exists the call is answered whatever happens: by the command, or with an
    // error when the last copy of `pending` goes.
    guard_callback("page call", [&] { take_message(static_cast<MainWindow*>(data), message, pending); });
    return TRUE;
  }

  static void take_message(MainWindow* self, JSCValue* message, const std::shared_ptr<PendingReply>& pending) {
    // Each copy of this lambda holds a reference to pending. A command hook that keeps the reply
    // keeps the call open until it answers or drops its copy.
    auto answer = [pending](Answer a) { pending->answer(a); };
    // A message that arrives after the window is destroyed, or one that is not an object, is
    // answered with an error.
    if (!self->view_ || !jsc_value_is_object(message)) {
      answer(std::unexpected(std::string("invalid message")));
      return;
    }
    std::string name = text_property(message, "cmd");
    Payload payload = json::object();
    // A bytes property holds base64 text. It takes precedence over args and reaches the command as
    // raw Bytes rather than as JSON.
    if (jsc_value_object_has_property(message, "bytes")) {
      std::string encoded = text_property(message, "bytes");
      gsize length = 0;
      std::unique_ptr<guchar, decltype(&g_free)> decoded(g_base64_decode(encoded.c_str(), &length), g_free);
      payload = Bytes{std::string(reinterpret_cast<const char*>(decoded.get()), length)};
    } else if (JSCValue* args = jsc_value_object_get_property(message, "args")) {
      auto decoded = payload_of(args);
      g_object_unref(args);
      if (!decoded) {
        answer(std::unexpected(unreadable_payload_text(name, decoded.error())));
        return;
      }
      payload = std::move(*decoded);
    }
    // The origin comes from the view's URI at the moment of the call, so a page that has navigated
    // away is treated as remote.
    const char* uri = webkit_web_view_get_uri(self->view_);
    self->handle(name, std::move(payload), origin_of(uri ? uri : ""), answer);
  }
};

// Order matters here. The scheme handler and the message handler are registered before the view
// exists. The load starts before the window is built, so the web processes start up meanwhile.
// realize at the end creates the GdkWindow without showing it; present_initially shows it.
MainWindow::MainWindow(const Context& context, Hooks hooks)
    : context_(context), hooks_(std::move(hooks)), wanted_visible_(context.window.visible) {
  const WindowConfig& config = context.window;

  // The page's own scheme, secure (so the page is a secure context) and CORS-enabled (module
  // scripts are fetched in CORS mode).
  WebKitWebsiteDataManager* data_manager = nullptr;
  // With a local data folder, storage and cache persist there. Otherwise the session keeps nothing
  // on disk.
  if (auto local = local_data_dir()) {
    std::string dir = local->string();
    data_manager = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                                   dir.c_str(), nullptr);
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  // The web process measures its own memory at each poll of its pressure check, by reading all
  // of /proc/self/smaps: at WebKit's 30 s that walk was the largest single cost of the page sitting
  // hidden in the tray. One page of our own does not grow fast enough to need it that often.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
  auto* web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                      "memory-pressure-settings", memory, nullptr));
  // The context has taken what it needs from these, so the local copy and reference are released.
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data_manager);
  // The document-viewer model turns the memory cache off, and with it every reuse inside the page:
  // the logo was fetched once per use, and the preloaded font a second time when the first layout
  // asked for it, which then waited on fontconfig choosing fallbacks for the header (about 50 ms
  // before the first paint). The document-browser model keeps a small memory cache; Steam's
  // images also get WebKit's disk cache, in our cache folder.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  std::string scheme(kPageScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), Impl::on_scheme_request, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge script is injected only into top frames under the page's origin, so a foreign
  // document in the view does not get the bridge.
  std::string allow = page_origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string source(bridge_script());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
#ifdef QELVANE_TEST_HOOKS
  if (const char* mark = std::getenv("QELVANE_MARK_FIRST_PAINT"); mark && std::string_view(mark) == "1") {
    WebKitUserScript* paint = webkit_user_script_new(kFirstPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, paint);
    webkit_user_script_unref(paint);
  }
  // Test builds only: a script that walks the page through its screens for screenshots.
  if (const char* file = std::getenv("QELVANE_PAGE_SCRIPT"); file && *file) {
    gchar* text = nullptr;
    if (g_file_get_contents(file, &text, nullptr, nullptr)) {
      WebKitUserScript* walk = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr);
      webkit_user_content_manager_add_script(content, walk);
      webkit_user_script_unref(walk);
      g_free(text);
    }
  }
  if (probing_page()) {
    WebKitUserScript* probe = webkit_user_script_new(kLinkProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }
#endif
  // The detailed signal means on_message hears only messages sent to this one handler. It replies
  // through the message's reply object.
  g_signal_connect(content, "script-message-with-reply-received::qelvane", G_CALLBACK(Impl::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);

  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
#ifdef QELVANE_TEST_HOOKS
  if (const char* console = std::getenv("QELVANE_PAGE_CONSOLE"); console && std::string_view(console) == "1") {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
#endif
  // Compositing the whole page in layers costs the web process about twice its memory on a
  // software GL renderer; the page's few animations draw as fast without it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Swipe navigation and script-opened windows are turned off, in line with decide_policy.
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  gboolean automated = FALSE;
#ifdef QELVANE_TEST_HOOKS
  if (automation_asked()) {
    automated = TRUE;
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(Impl::on_automation_started), this);
  }
#endif
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation", automated,
                                       nullptr));
  // The view holds its own references, so these are dropped at once.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(Impl::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Impl::on_load_changed), this);
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(Impl::on_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(Impl::on_release), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(Impl::on_motion), this);
  // The page's load starts the web and network processes: they start up while the window is made.
  std::string url = page_origin() + "/" + std::string(config.url);
  webkit_web_view_load_uri(view_, url.c_str());

  std::string title(config.title);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  // The minimum-size hint stops the user from shrinking the window below the configured size.
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  // These requests are made before the window is first mapped, so they apply when it first
  // appears.
  if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);

  GList* icons = nullptr;
  // Icons come from embedded blobs, and an empty or undecodable blob is skipped. Each decoded
  // pixbuf is referenced before the loader that owns it is freed.
  for (auto name : config.icons) {
    auto bytes = embedded_blob(name);
    if (bytes.empty()) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (icons) {
    gtk_window_set_icon_list(window, icons);
    // The same list also becomes the default icon for later windows that set none of their own.
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Impl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Impl::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(Impl::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Impl::on_window_state), this);
  // Only the view is shown here. The window stays hidden until present_initially, and realize
  // creates its GdkWindow without mapping it.
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
}

MainWindow::~MainWindow() {
  // Handlers are disconnected before destroy, so the callbacks never run against an object in its
  // destructor. If on_destroy already ran, window_ is null and there is nothing left to do.
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(view_), this);
    }
    gtk_widget_destroy(window_);
  }
}

GtkWindow* MainWindow::gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

// Only the exact prefix, or the prefix followed by '/', counts as local. The bare prefix and
// prefix + "/index.html" are local; prefix + ".other" or prefix + ":8080/" are remote.
Origin MainWindow::origin_of(std::string_view uri) {
  std::string prefix = page_origin();
  if (!uri.starts_with(prefix)) return Origin::remote;
  uri.remove_prefix(prefix.size());
  return uri.empty() || uri.starts_with('/') ? Origin::local : Origin::remote;
}

// Until this runs, show() only records the wish in wanted_visible_, and a hide() sends the window
// to the tray.
void MainWindow::present_initially() {
  presented_ = true;
  if (window_ && wanted_visible_) {
    gtk_widget_show(window_);
    if (context_.window.focused) gtk_window_present(GTK_WINDOW(window_));
  }
}

// Also clears closed_to_tray_, so losing the tray later does not reopen the window minimised.
// Returns false only when the window is gone.
bool MainWindow::show() {
  wanted_visible_ = true;
  closed_to_tray_ = false;
  if (!window_) return false;
  if (presented_) gtk_widget_show(window_);
  return true;
}

bool MainWindow::hide() {
  // During a close with no tray icon up, the window is minimised instead of hidden, and
  // wanted_visible_ is left as it is.
  if (closing_ && !tray_shown_ && window_) {
    // Minimised, it stays in the task bar or the window list, and the program that goes on
    // farming stays in sight.
    gtk_window_iconify(GTK_WINDOW(window_));
    return true;
  }
  wanted_visible_ = false;
  if (!window_) return false;
  // A start that hides the window before it was ever shown hides it in the tray as a close does.
  closed_to_tray_ = closing_ || !presented_;
  gtk_widget_hide(window_);
  return true;
}

void MainWindow::set_tray_shown(bool shown) {
  tray_shown_ = shown;
  // Only the loss of the tray, for a window that was hidden to it, does anything.
  if (shown || !closed_to_tray_ || !window_) return;
  closed_to_tray_ = false;
  wanted_visible_ = true;
  // Minimised before it is mapped, so it is mapped minimised.
  gtk_window_iconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
}

bool MainWindow::unminimize() {
  if (!window_) return false;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return true;
}

bool MainWindow::set_focus() {
  if (!window_) return false;
  // Before present_initially, or while the window is hidden on purpose, it is not raised, so
  // asking for focus cannot show it early.
  if (presented_ && wanted_visible_) gtk_window_present(GTK_WINDOW(window_));
  return true;
}

void MainWindow::emit(std::string_view event, const json& payload) {
  if (!view_) return;
  // Event and payload are JSON-encoded into a call to the bridge's dispatcher, and the guard makes
  // the call do nothing on a page without the bridge. Example: event "x" with {"a":1} becomes
  // window.__QELVANE__&&window.__QELVANE__.__dispatch("x",{"a":1});
  std::string script = "window.__QELVANE__&&window.__QELVANE__.__dispatch(" + to_compact(json(std::string(event))) +
                       "," + to_compact(payload) + ");";
  if (!page_ready_) {
    // With 1024 events queued, the oldest is dropped for each new one, so the most recent events
    // are kept.
    if (waiting_events_.size() >= kMaxWaitingEvents) waiting_events_.pop_front();
    waiting_events_.push_back(std::move(script));
    return;
  }
  deliver(script);
}

void MainWindow::page_loaded() {
  if (loaded_once_) return;
  loaded_once_ = true;
  if (hooks_.page_loaded) hooks_.page_loaded();
}

void MainWindow::deliver(const std::string& script) {
  // No callback is given, so the script's result and any error it throws are ignored.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void MainWindow::handle(const std::string& name, Payload payload, Origin origin, const Reply& reply) {
  std::string_view label = context_.window.label;
  if (name == kBridgeReady) {
    // Queued events are flushed in arrival order only when the ready message comes from the page's
    // own origin. A remote page still gets a null answer, but no events.
    if (origin == Origin::local) {
      page_ready_ = true;
      while (!waiting_events_.empty() && view_) {
        deliver(waiting_events_.front());
        waiting_events_.pop_front();
      }
    }
    reply(json(nullptr));
    return;
  }
#ifdef QELVANE_TEST_HOOKS
  if (name == "test:first_paint") {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("first-paint %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    std::fflush(stdout);
    reply(json(nullptr));
    return;
  }
  if (name == "test:probe") {
    const json* args = std::get_if<json>(&payload);
    std::printf("page-probe %s\n", args ? to_compact(*args).c_str() : "null");
    std::fflush(stdout);
    reply(json(nullptr));
    return;
  }
  // In probe builds each program command takes this traced path instead of the one below, with the
  // same origin and hook checks.
  if (probing_page() && name.find(':') == std::string::npos) {
    // Every program command the page sends, with its answer, on one line each.
    Reply inner = reply;
    Reply traced = [name, inner](Answer a) {
      json line = a ? json{{"ok", *a}} : json{{"error", a.error()}};
      std::printf("page-call %s %s\n", name.c_str(), to_compact(line).c_str());
      std::fflush(stdout);
      inner(std::move(a));
    };
    if (origin != Origin::local || !hooks_.command || !hooks_.command(name, std::move(payload), traced)) {
      traced(std::unexpected(origin != Origin::local ? not_allowed_text(name, label) : command_not_found_text(name)));
    }
    return;
  }
#endif
  // A name without ':' is a program command. Any other name goes through the shell command table
  // and the window's grants.
  if (name.find(':') == std::string::npos) {
    // The program's commands need no grant, but only the page itself may call them.
    if (origin != Origin::local) {
      reply(std::unexpected(not_allowed_text(name, label)));
      return;
    }
    if (!hooks_.command || !hooks_.command(name, std::move(payload), reply)) {
      reply(std::unexpected(command_not_found_text(name)));
    }
    return;
  }
  // An unknown shell command is reported as not found before any grant is checked.
  if (!is_shell_command(context_, name)) {
    reply(std::unexpected(command_not_found_text(name)));
    return;
  }
  if (!command_allowed(context_, label, origin, name)) {
    reply(std::unexpected(not_allowed_text(name, label)));
    return;
  }
  reply(run_shell_command(name, payload));
}

Answer MainWindow::run_shell_command(std::string_view name, const Payload&) {
  namespace cmd = shell_command;
  // These three answer without a window, so they still work after it is destroyed.
  if (name == cmd::app_version) return json(std::string(context_.identity.version));
  if (name == cmd::listen || name == cmd::unlisten) return json(nullptr);
  if (!window_) return std::unexpected(std::string("window not found"));
  GtkWindow* window = GTK_WINDOW(window_);
  if (name == cmd::minimize) {
    gtk_window_iconify(window);
    return json(nullptr);
  }
  if (name == cmd::toggle_maximize) {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return json(nullptr);
  }
  if (name == cmd::is_maximized) return json(static_cast<bool>(gtk_window_is_maximized(window)));
  if (name == cmd::close) {
    gtk_window_close(window);
    return json(nullptr);
  }
  if (name == cmd::start_dragging) {
    // The press recorded by on_press can be used once only. A second start_dragging without a new
    // press fails.
    if (!press_.down) return std::unexpected(std::string("no mouse button is pressed"));
    press_.down = false;
    gtk_window_begin_move_drag(window, static_cast<int>(press_.button), press_.x_root, press_.y_root, press_.time);
    return json(nullptr);
  }
  return std::unexpected(command_not_found_text(name));
}

}  // namespace qelvane
