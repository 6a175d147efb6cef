// qelvane-harness: the real command layer behind loopback HTTP, for browser and process tests.
//   POST /invoke {"cmd": name, "args": object}  -> {"ok": value} | {"error": text}
//        ("args" given as a string stands for a raw-bytes payload)
//   GET  /events[?from=N]                        -> server-sent events, from the N-th event on
//   GET  /state                                  -> what the shell was asked
//   GET  /system                                 -> what the opener and the notifier were asked:
//                                                   {"opened": [...], "notifications": [{title, body}]}
//   POST /tray {"id"}, /tray-icon {"event"}, /window {"event"}  -> drive the handlers
//   POST /second-instance {"args": [text...], "cwd"}  -> a second start's hand-over, decoded as
//                                                   the desktop shell decodes it
//   POST /emit {"event": name, "payload": value}  -> the event, as a native module would emit it
//   POST /shutdown                               -> final exit event, then the process ends
//   GET  anything else                           -> the page from the asset table, with the harness's
//                                                   global object (window.__QELVANE__) over /invoke and /events
// Options: --port N (0 picks one), --home DIR (every per-user folder, the autostart and URL-protocol
// desktop entries and mimeapps.list under DIR: HOME is DIR, the XDG variables are dropped), --arg TEXT
// (a process argument for the set-up step; repeatable), --engine-url URL and --engine-sha512 HEX
// (the engine archive to install), --engine-ready-ms N, --engine-ready-attempts N,
// --engine-stop-ms N, --engine-stop-checks N, --engine-ipc-timeout-ms N (the engine's timings),
// --engine-max-archive-bytes N, --engine-max-unpacked-bytes N (the install's bounds),
// --service-origin URL, --market-origin URL, --telegram-origin URL (the online services; each one
// not given is a closed loopback port),
// --ca-file FILE (the roots their HTTPS is checked against), --market-pause-ms N (between pages),
// --update-key HEX (the update publisher's public key), --update-program FILE (the program file an
// update replaces and starts; without it an update fails before the download, so that no test
// replaces the harness itself),
// --achievements-program PATH (the program started with "--achievements" for ach_load and
// ach_apply, normally the real qelvane binary; the Steam folder it and the jobs see comes from
// --home).
// Prints "listening on PORT" when ready. SIGTERM, SIGINT and SIGHUP take the exit path of
// /shutdown: the engine is stopped before the process ends.
#include "harness_shell.hpp"
#include "harness_page.hpp"
#include "harness_system.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/settings.hpp"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace qelvane;

namespace {

struct Options {
  int port = 0;
  std::string home;
  std::vector<std::string> args{"qelvane"};
  // As the program's own wiring: the settings' accounts decide which engine bots are ours.
  EngineWiring engine{.fault = {}, .our_bots = settings_bots};
  ExtrasWiring extras;
  AchievementsWiring achievements;
  UpdaterWiring updater;
  std::string update_program;
  bool service_origin_given = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  bool market_origin_given = false, telegram_origin_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") o.port = std::stoi(next());
    else if (a == "--home") o.home = next();
    else if (a == "--arg") o.args.push_back(next());
    else if (a == "--engine-url") o.engine.archive_url = next();
    else if (a == "--engine-sha512") {
      o.engine.sha512 = next();
      for (auto& c : o.engine.sha512) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    else if (a == "--engine-ready-ms") o.engine.timings.ready_interval = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--engine-ready-attempts") o.engine.timings.ready_attempts = std::stoi(next());
    else if (a == "--engine-stop-ms") o.engine.timings.stop_interval = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--engine-stop-checks") o.engine.timings.stop_checks = std::stoi(next());
    else if (a == "--engine-max-archive-bytes") o.engine.max_archive_bytes = std::stoull(next());
    else if (a == "--engine-max-unpacked-bytes") o.engine.max_unpacked_bytes = std::stoull(next());
    else if (a == "--service-origin") {
      o.extras.service_origin = next();
      o.service_origin_given = true;
    }
    else if (a == "--market-origin") {
      o.extras.market_origin = next();
      market_origin_given = true;
    }
    else if (a == "--telegram-origin") {
      o.extras.telegram_origin = next();
      telegram_origin_given = true;
    }
    else if (a == "--ca-file") o.extras.ca_file = next();
    else if (a == "--update-key") o.updater.public_key = next();
    else if (a == "--update-program") o.update_program = next();
    else if (a == "--market-pause-ms") o.extras.timings.market_pause = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--engine-ipc-timeout-ms") o.engine.timings.ipc_timeout = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--achievements-program") o.achievements.program = next();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  // Every online service a test does not name is a loopback port where nothing listens, so that
  // no harness run reaches outside the machine. The update reads the same service as the others.
  constexpr const char* nowhere = "https://127.0.0.1:9";
  if (!o.service_origin_given) o.extras.service_origin = nowhere;
  if (!market_origin_given) o.extras.market_origin = nowhere;
  if (!telegram_origin_given) o.extras.telegram_origin = nowhere;
  o.updater.service_origin = o.extras.service_origin;
  o.updater.ca_file = o.extras.ca_file;
  o.updater.program_path = [program = o.update_program]() -> std::expected<std::filesystem::path, std::string> {
    if (program.empty()) return std::unexpected(std::string("no program file to update (--update-program)"));
    return std::filesystem::path(program);
  };
  return o;
}

void reply_json(httplib::Response& res, const json& value, int status = 200) {
  res.status = status;
  res.set_content(to_compact(value), "application/json");
}

std::optional<json> body_json(const httplib::Request& req, httplib::Response& res) {
  auto value = parse_json(req.body);
  if (!value) {
    reply_json(res, {{"error", value.error()}}, 400);
    return std::nullopt;
  }
  if (!value->is_object()) {
    reply_json(res, {{"error", "body must be a JSON object"}}, 400);
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread exists, so only the waiter below ever takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // As in the program: a file size limit fails a write with "File too large" instead of killing us.
  std::signal(SIGXFSZ, SIG_IGN);

  Options options = parse_options(argc, argv);
  if (!options.home.empty()) {
    // Every per-user folder under DIR, whatever the caller's environment says.
    setenv("HOME", options.home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
  }

  HarnessShell shell;
  Runtime runtime;
  SystemRecorder system;
  App app{.shell = shell, .runtime = runtime, .args = options.args, .engine = {}, .pending = {},
          .engine_wiring = options.engine, .system = system.wiring(),
          .extras = options.extras, .achievements = options.achievements, .updater = options.updater};
  NullTray tray;
  const Context context = build_context(embedded_assets());
  bool maximized = false;  // the harness's window model has no real frame to maximise
  shell.post_to_ui([&] {
    if (auto done = setup_application(app, tray); !done) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", done.error().c_str());
      std::exit(1);
    }
  });

  httplib::Server server;
  // Stalled commands each hold a connection thread; keep plenty so others still get through.
  server.new_task_queue = [] { return new httplib::ThreadPool(256); };

  server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_json(req, res);
    if (!body) return;
    auto cmd = body->find("cmd");
    if (cmd == body->end() || !cmd->is_string()) return reply_json(res, {{"error", "cmd must be a string"}}, 400);
    Payload payload = json::object();
    if (auto args = body->find("args"); args != body->end()) {
      payload = args->is_string() ? Payload(Bytes{args->get<std::string>()}) : Payload(*args);
    }
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    std::string name = cmd->get<std::string>();
    shell.post_to_ui([&app, &shell, &context, &maximized, name, payload = std::move(payload), answer]() mutable {
      if (name.find(':') != std::string::npos) {
        answer->set_value(harness_shell_command(context, shell, app, name, maximized));
        return;
      }
      bool handled = dispatch_command(app, name, std::move(payload), [answer](Answer a) { answer->set_value(std::move(a)); });
      if (!handled) answer->set_value(std::unexpected(command_not_found_text(name)));
    });
    Answer a = future.get();
    // The program delivers an answer after the events emitted before it, through one channel; here
    // they travel apart, so the page is told how many events to read before it takes the answer.
    res.set_header("X-Qelvane-Events", std::to_string(shell.event_count()));
    reply_json(res, a ? json{{"ok", *a}} : json{{"error", a.error()}});
  });

  // Open event streams, so that the exit can wait for them to send their last events.
  std::mutex streams_mutex;
  std::condition_variable streams_changed;
  int open_streams = 0;
  server.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    std::size_t from = req.has_param("from") ? std::stoul(req.get_param_value("from")) : 0;
    auto cursor = std::make_shared<std::size_t>(from);
    res.set_header("Cache-Control", "no-store");
    {
      std::lock_guard lock(streams_mutex);
      ++open_streams;
    }
    res.set_chunked_content_provider("text/event-stream", [&shell, cursor](std::size_t, httplib::DataSink& sink) {
      auto batch = shell.wait_events(*cursor, std::chrono::milliseconds(500));
      // An open page must not keep the harness from ending once an exit was requested.
      if (batch.empty() && shell.exit_code()) return false;
      for (const auto& e : batch) {
        std::string frame = "event: " + e.name + "\ndata: " + to_compact(e.payload) + "\n\n";
        if (!sink.write(frame.data(), frame.size())) return false;
      }
      *cursor += batch.size();
      if (batch.empty()) {
        static constexpr char ping[] = ": ping\n\n";
        if (!sink.write(ping, sizeof ping - 1)) return false;
      }
      return true;
    }, [&](bool) {
      std::lock_guard lock(streams_mutex);
      --open_streams;
      streams_changed.notify_all();
    });
  });

  server.Get("/state", [&](const httplib::Request&, httplib::Response& res) { reply_json(res, shell.state()); });
  server.Get("/system", [&](const httplib::Request&, httplib::Response& res) { reply_json(res, system.calls()); });

  auto on_ui = [&](std::function<void()> fn) {
    std::promise<void> done;
    shell.post_to_ui([&] {
      fn();
      done.set_value();
    });
    done.get_future().get();
  };

  server.Post("/tray", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_json(req, res);
    if (!body) return;
    std::string id = body->value("id", "");
    on_ui([&] { on_tray_menu_event(app, id); });
    reply_json(res, shell.state());
  });

  server.Post("/tray-icon", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_json(req, res);
    if (!body) return;
    static const std::map<std::string, TrayIconEvent> names{
        {"left_up", TrayIconEvent::left_up},     {"left_down", TrayIconEvent::left_down},
        {"right_up", TrayIconEvent::right_up},   {"right_down", TrayIconEvent::right_down},
        {"middle_up", TrayIconEvent::middle_up}, {"double_click", TrayIconEvent::double_click},
        {"enter", TrayIconEvent::enter},         {"move", TrayIconEvent::move},
        {"leave", TrayIconEvent::leave}};
    auto it = names.find(body->value("event", ""));
    if (it == names.end()) return reply_json(res, {{"error", "unknown tray icon event"}}, 400);
    on_ui([&] { on_tray_icon_event(app, it->second); });
    reply_json(res, shell.state());
  });

  server.Post("/window", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_json(req, res);
    if (!body) return;
    std::string event = body->value("event", "");
    if (event == "close") {
      on_ui([&] {
        // The only window closes when nothing prevents it, and the loop then ends with 0.
        if (!on_window_event(app, kMainWindow, WindowEvent::close_requested)) shell.close_main_window();
      });
    } else if (event == "minimize") {
      on_ui([&] { shell.minimize_main_window(); });
    } else {
      return reply_json(res, {{"error", "unknown window event"}}, 400);
    }
    reply_json(res, shell.state());
  });

  server.Post("/second-instance", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_json(req, res);
    if (!body) return;
    auto args = body->find("args");
    if (args == body->end() || !args->is_array()) return reply_json(res, {{"error", "args must be an array"}}, 400);
    std::vector<std::string> raw;
    for (const auto& a : *args) {
      if (!a.is_string()) return reply_json(res, {{"error", "args must be texts"}}, 400);
      raw.push_back(a.get<std::string>());
    }
    std::string cwd = body->value("cwd", "/");
    HandedOver handed = decode_handed_arguments(std::move(raw));
    on_ui([&] { on_second_instance(app, handed.args, cwd); });
    json state = shell.state();
    state["refused"] = handed.refused;
    reply_json(res, state);
  });

  server.Post("/emit", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_json(req, res);
    if (!body) return;
    auto event = body->find("event");
    if (event == body->end() || !event->is_string()) return reply_json(res, {{"error", "event must be a string"}}, 400);
    auto payload = body->find("payload");
    shell.emit(event->get<std::string>(), payload == body->end() ? json(nullptr) : *payload);
    reply_json(res, {{"ok", nullptr}});
  });

  server.Post("/shutdown", [&](const httplib::Request&, httplib::Response& res) {
    reply_json(res, json::object());
    shell.request_exit(0);
    shell.post_to_ui([&] { server.stop(); });
  });

  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    Served page = serve_harness_page(context, req.path);
    res.status = page.status;
    for (const auto& [name, value] : page.headers) res.set_header(name, value);
    res.set_content(page.body, page.content_type);
  });

  // The library listens with a backlog of 5; a page and many test clients connecting at once would
  // see connections reset before the command layer ever got their calls.
  int listening_socket = -1;
  server.set_socket_options([&listening_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_socket = sock;
  });
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  if (listening_socket >= 0) ::listen(listening_socket, SOMAXCONN);
  std::thread http([&] { server.listen_after_bind(); });
  std::atomic<bool> ended{false};
  std::thread signals([&] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) != 0 || ended) return;
    shell.request_exit(0);
    shell.post_to_ui([&] { server.stop(); });
  });
  std::printf("listening on %d\n", port);
  std::fflush(stdout);

  // The main thread plays the event loop: inline commands and handlers run here, one at a time.
  shell.run_loop([&] { on_run_event(app, RunEvent::exit); });
  ended = true;
  // The last events (an update's final progress, say) reach an open page before the server closes
  // its streams: each stream ends by itself once it has sent everything.
  {
    std::unique_lock lock(streams_mutex);
    streams_changed.wait_for(lock, std::chrono::seconds(5), [&] { return open_streams == 0; });
  }
  pthread_kill(signals.native_handle(), SIGTERM);  // wakes the waiter, which now does nothing
  signals.join();
  server.stop();
  http.join();
  runtime.shutdown();
  return shell.exit_code().value_or(0);
}
