// fake_web: a loopback HTTP server for download tests.
//
//   fake_web [--port N] [--root DIR]     (--port 0: any free port)
// prints "listening on PORT" on stdout once it accepts connections. Routes (REL is a path under
// --root; ".." is refused):
//   GET /files/REL                    the file, with Content-Length
//   GET /chunked/REL                  the file, chunked, without Content-Length
//   GET /truncated/REL?bytes=N        announces the file's length, sends N bytes (default half), closes
//   GET /slow/REL?delay_ms=D&chunk=C  the file in C-byte pieces (default 1024) D ms apart (default 100)
//   GET /endless?chunk=C&delay_ms=D   a chunked body that never ends: C-byte pieces (default 65536)
//                                     D ms apart (default 0), until the client goes away
//   GET /status/CODE[/anything]       answers CODE with a short text body
//   GET /redirect?to=PATH             302 to PATH on this server
//   GET /_stats                       {"<path>": request count, ...}
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_under(const fs::path &root, const std::string &rel) {
  fs::path p(rel);
  if (rel.empty() || p.is_absolute()) return std::nullopt;
  for (const auto &part : p)
    if (part == "..") return std::nullopt;
  std::ifstream in(root / p, std::ios::binary);
  if (!in || fs::is_directory(root / p)) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::size_t param(const httplib::Request &req, const char *key, std::size_t fallback) {
  if (!req.has_param(key)) return fallback;
  return static_cast<std::size_t>(std::strtoull(req.get_param_value(key).c_str(), nullptr, 10));
}

int usage() {
  std::fprintf(stderr, "usage: fake_web [--port N] [--root DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  fs::path root = ".";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (a == "--root" && i + 1 < argc)
      root = argv[++i];
    else
      return usage();
  }

  std::mutex stats_mutex;
  std::map<std::string, int> stats;
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_pre_routing_handler([&](const httplib::Request &req, httplib::Response &) {
    std::lock_guard lock(stats_mutex);
    ++stats[req.path];
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto with_file = [&](auto serve) {
    return [&, serve](const httplib::Request &req, httplib::Response &res) {
      auto data = read_under(root, req.matches[1]);
      if (!data) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      serve(req, res, std::make_shared<std::string>(std::move(*data)));
    };
  };

  server.Get("/files/(.+)", with_file([](const httplib::Request &, httplib::Response &res, auto data) {
    res.set_content(*data, "application/octet-stream");
  }));
  server.Get("/chunked/(.+)", with_file([](const httplib::Request &, httplib::Response &res, auto data) {
    res.set_chunked_content_provider("application/octet-stream", [data](std::size_t offset, httplib::DataSink &sink) {
      if (offset < data->size()) {
        std::size_t n = std::min<std::size_t>(4096, data->size() - offset);
        return sink.write(data->data() + offset, n);
      }
      sink.done();
      return true;
    });
  }));
  server.Get("/truncated/(.+)", with_file([](const httplib::Request &req, httplib::Response &res, auto data) {
    std::size_t cut = std::min(param(req, "bytes", data->size() / 2), data->size());
    res.set_content_provider(data->size(), "application/octet-stream",
                             [data, cut](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                               if (offset < cut && !sink.write(data->data() + offset, cut - offset)) return false;
                               return false;  // the connection drops before the announced end
                             });
  }));
  server.Get("/slow/(.+)", with_file([](const httplib::Request &req, httplib::Response &res, auto data) {
    std::size_t chunk = std::max<std::size_t>(1, param(req, "chunk", 1024));
    auto delay = std::chrono::milliseconds(param(req, "delay_ms", 100));
    res.set_content_provider(data->size(), "application/octet-stream",
                             [data, chunk, delay](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                               std::this_thread::sleep_for(delay);
                               return sink.write(data->data() + offset, std::min(chunk, length));
                             });
  }));
  server.Get("/endless", [](const httplib::Request &req, httplib::Response &res) {
    auto piece = std::make_shared<std::string>(std::max<std::size_t>(1, param(req, "chunk", 65536)), 'e');
    auto delay = std::chrono::milliseconds(param(req, "delay_ms", 0));
    res.set_chunked_content_provider("application/octet-stream", [piece, delay](std::size_t, httplib::DataSink &sink) {
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return sink.write(piece->data(), piece->size());
    });
  });
  server.Get(R"(/status/(\d{3})(/.*)?)", [](const httplib::Request &req, httplib::Response &res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("status " + std::string(req.matches[1]), "text/plain");
  });
  server.Get("/redirect", [](const httplib::Request &req, httplib::Response &res) {
    std::string to = req.get_param_value("to");
    if (to.empty() || to[0] != '/') {
      res.status = 400;
      return;
    }
    res.set_redirect(to, 302);
  });
  server.Get("/_stats", [&](const httplib::Request &, httplib::Response &res) {
    std::lock_guard lock(stats_mutex);
    res.set_content(nlohmann::json(stats).dump(), "application/json");
  });

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "fake_web: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on %d\n", bound);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
