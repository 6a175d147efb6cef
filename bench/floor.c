// The floor for bench/startup.sh: the least a GTK3 + WebKitGTK 4.1 program does to show a page,
// with WebKit's default settings. It serves one tiny page from its own scheme and prints
// "first-paint <CLOCK_MONOTONIC ns>" when the page reports its first paint, as the program's test
// hook does; the benchmark times the pixels on the screen instead (bench/paintwatch.c), and keeps
// that page-side signal only to show how far ahead of the pixels it fires.
// With --same it sets up WebKit as the program does (src/shell/main_window.cpp and desktop.cpp):
// accelerated compositing off and so no DMA-BUF renderer, the document-browser cache model, the
// memory check every 300 s, no back/forward gestures, no windows opened by script, and the script
// engine's lean collector; the floor that shows what those settings alone are worth.
// With --tray (for bench/idle.mjs) it is the floor of a page hidden in the tray that still polls:
// the window hides after the first paint, and every 3 s the page sends a message that the native
// side answers with a small JSON document, the least one poll of the dashboard costs. With
// --engine PORT as well, each poll is the dashboard's request to the engine on 127.0.0.1:PORT
// (GET /Api/Bot/main, --path another; the password from FLOOR_ENGINE_PASSWORD, never on the
// command line) and the page gets the engine's answer: the least a poll that reaches the engine
// costs. The client is the cheapest sound one: libsoup, which WebKitGTK loads anyway, on the main
// loop with no thread of its own, one kept-alive connection, no proxy, no user agent.
// Built with FLOOR_OWN_PAGE and bench/floor_page.cpp (the page_floor target), it shows the program's
// own page instead: the files of its asset table as the program serves them (content types and the
// document's Content-Security-Policy), from the same secure, CORS-enabled scheme. No bridge object
// is injected, so the page runs its in-memory demo backend: with --same this floor has everything
// of the program but its native shell, which is what the benchmark's goals measure.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifndef FLOOR_OWN_PAGE
static const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body><h1>Hello</h1><p>A tiny page.</p></body></html>";
#endif

// On a fixed 3 s grid as the program's dashboard polls: a hidden page's timers fire late, and a
// plain setInterval would add that lateness to every period (a poll every 4 s).
static const char kPollScript[] =
    "(() => {\n"
    "  window.__answer = (a) => { window.__seen = (window.__seen || 0) + Object.keys(a.Result || {}).length; };\n"
    "  let due = performance.now() + 3000;\n"
    "  const tick = () => {\n"
    "    const now = performance.now();\n"
    "    due = now - due >= 3000 ? now + 3000 : due + 3000;\n"
    "    setTimeout(tick, Math.max(0, due - performance.now()));\n"
    "    window.webkit.messageHandlers.poll.postMessage({ cmd: 'asf_request' });\n"
    "  };\n"
    "  setTimeout(tick, 3000);\n"
    "})();";

static GtkWidget* g_window;
static GtkWidget* g_view;
static SoupSession* g_engine;
static char* g_engine_url;
static const char* g_engine_password;

// The same reporter as the program's test hook.
static const char kFirstPaintScript[] =
    "(() => {\n"
    "  let sent = false;\n"
    "  const send = () => {\n"
    "    if (sent) return;\n"
    "    sent = true;\n"
    "    window.webkit.messageHandlers.floor.postMessage({ cmd: 'test:first_paint', args: {} });\n"
    "  };\n"
    "  try {\n"
    "    new PerformanceObserver((list) => {\n"
    "      if (list.getEntries().some((e) => e.name === 'first-contentful-paint' || e.name === 'first-paint')) "
    "send();\n"
    "    }).observe({ type: 'paint', buffered: true });\n"
    "  } catch (e) {}\n"
    "  document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => "
    "requestAnimationFrame(send)));\n"
    "})();";

#ifdef FLOOR_OWN_PAGE
// bench/floor_page.cpp: the program's answer for a path of its scheme.
GBytes* floor_page_answer(const char* path, int* status, char** content_type, char** policy);

static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), NULL);
  int status = 200;
  char* type = NULL;
  char* policy = NULL;
  GBytes* body = floor_page_answer(path ? path : "/", &status, &type, &policy);
  g_free(path);
  gsize size = g_bytes_get_size(body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, (guint)status, NULL);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  soup_message_headers_set_content_length(headers, (goffset)size);
  if (policy) soup_message_headers_replace(headers, "Content-Security-Policy", policy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_free(type);
  g_free(policy);
}
#else
static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}
#endif

static long long monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void on_engine_answer(GObject* source, GAsyncResult* result, gpointer data) {
  SoupMessage* message = data;
  GError* error = NULL;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  if (body && soup_message_get_status(message) == SOUP_STATUS_OK) {
    gsize size = 0;
    const char* text = g_bytes_get_data(body, &size);
    GString* script = g_string_new("window.__answer(");
    g_string_append_len(script, text, (gssize)size);
    g_string_append_c(script, ')');
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(g_view), script->str, (gssize)script->len, NULL, NULL, NULL,
                                        NULL, NULL);
    g_string_free(script, TRUE);
    // The benchmark counts the answers, so a floor whose requests failed cannot pass for cheap.
    printf("answer %lld\n", monotonic_ns());
    fflush(stdout);
  } else {
    fprintf(stderr, "engine request failed: %s (status %u)\n", error ? error->message : "no body",
            soup_message_get_status(message));
  }
  if (body) g_bytes_unref(body);
  g_clear_error(&error);
  g_object_unref(message);
}

static void on_poll(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager, (void)result, (void)data;
  // The benchmark counts the polls over its window, to show their cadence.
  printf("poll %lld\n", monotonic_ns());
  fflush(stdout);
  if (g_engine) {
    SoupMessage* message = soup_message_new(SOUP_METHOD_GET, g_engine_url);
    soup_message_headers_replace(soup_message_get_request_headers(message), "Authentication", g_engine_password);
    soup_session_send_and_read_async(g_engine, message, G_PRIORITY_DEFAULT, NULL, on_engine_answer, message);
    return;
  }
  static const char kAnswer[] =
      "window.__answer({ Success: true, Message: 'OK', Result: { main: { BotName: 'main', IsConnectedAndLoggedOn: "
      "true, CardsFarmer: { CurrentGamesFarming: [{ AppID: 440, GameName: 'Game', CardsRemaining: 3 }], "
      "GamesToFarm: [] } } } })";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(g_view), kAnswer, -1, NULL, NULL, NULL, NULL, NULL);
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager, (void)result;
  printf("first-paint %lld\n", monotonic_ns());
  fflush(stdout);
  if (data) gtk_widget_hide(g_window);
}

int main(int argc, char** argv) {
  gboolean tray = FALSE, same = FALSE;
  const char* engine_port = NULL;
  const char* engine_path = "/Api/Bot/main";
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--tray") == 0) tray = TRUE;
    else if (strcmp(argv[i], "--same") == 0) same = TRUE;
    else if (strcmp(argv[i], "--engine") == 0 && i + 1 < argc) engine_port = argv[++i];
    else if (strcmp(argv[i], "--path") == 0 && i + 1 < argc) engine_path = argv[++i];
  }
  if (engine_port) {
    g_engine_password = getenv("FLOOR_ENGINE_PASSWORD");
    if (!g_engine_password) {
      fprintf(stderr, "--engine needs FLOOR_ENGINE_PASSWORD\n");
      return 2;
    }
    g_engine_url = g_strdup_printf("http://127.0.0.1:%s%s", engine_port, engine_path);
    // libsoup keeps the connection alive between requests; no proxy resolver (its lookups run on
    // threads of their own) and no user agent, as the program's relay.
    g_engine = soup_session_new_with_options("timeout", 60, NULL);
    soup_session_set_proxy_resolver(g_engine, NULL);
    soup_session_set_user_agent(g_engine, NULL);
    // Nor an Accept-Encoding header: the program's client asks for the answer as it is.
    soup_session_remove_feature_by_type(g_engine, SOUP_TYPE_CONTENT_DECODER);
  }
  if (same) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("JSC_numberOfGCMarkers", "1", 0);
    setenv("JSC_useConcurrentGC", "false", 0);
    setenv("JSC_useParallelMarkingConstraintSolver", "false", 0);
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (same) {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, 300);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, NULL));
    webkit_memory_pressure_settings_free(memory);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  }
  webkit_web_context_register_uri_scheme(context, "app", on_scheme_request, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");
#ifdef FLOOR_OWN_PAGE
  // Its module scripts are fetched in CORS mode.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), "app");
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kFirstPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), tray ? &tray : NULL);
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  if (tray) {
    WebKitUserScript* poll = webkit_user_script_new(kPollScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, poll);
    webkit_user_script_unref(poll);
    g_signal_connect(content, "script-message-received::poll", G_CALLBACK(on_poll), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "poll");
  }

  WebKitSettings* settings = webkit_settings_new();
  if (same) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, NULL));
  g_object_unref(settings);
  g_view = view;
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_window = window;
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
