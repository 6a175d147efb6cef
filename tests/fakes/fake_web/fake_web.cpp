// fake_web: a loopback stand-in for the outside web (downloads, the maker's service, the market
// search and the Bot API), over HTTP or, with --cert and --key, HTTPS.
//
//   fake_web [--port N] [--root DIR] [--cert FILE --key FILE] [--scenario FILE]   (--port 0: any free port)
// prints "listening on PORT" on stdout once it accepts connections. Routes (REL is a path under
// --root; ".." is refused):
//   GET /files/REL                    the file, with Content-Length
//   GET /chunked/REL                  the file, chunked, without Content-Length
//   GET /truncated/REL?bytes=N        announces the file's length, sends N bytes (default half), closes
//   GET /slow/REL?delay_ms=D&chunk=C  the file in C-byte pieces (default 1024) D ms apart (default 100)
//   GET /endless?chunk=C&delay_ms=D   a chunked body that never ends: C-byte pieces (default 65536)
//                                     D ms apart (default 0), until the client goes away
//   GET /status/CODE[/anything]       answers CODE with a short text body
//   GET /redirect?to=PATH|URL         302 to PATH on this server, or to a whole http(s) URL
//   GET /_stats                       {"<path>": request count, ...}
//   GET /_requests                    every request but those of /_ routes, in order:
//                                     [{"method","path","query" (raw, as sent),"body","user_agent"}, ...]
//   DELETE /_requests                 forgets them
//   PUT /_scenario                    replaces the scenario (a JSON body) until the next PUT
//
// The scenario (the PUT one, else --scenario FILE re-read on each request, else {}) drives:
//   GET /api/qelvane/feed|free|latest     scenario."feed"|"free"|"latest" (a REPLY), else 404
//   GET /market/search/render/            scenario."market": {"items": [{"hash_name","sell_price","type"}],
//                                         "total_count": N (default: the number of items),
//                                         "pages": {"<start>": ANSWER}} gives the page for "start" and
//                                         "count" (the ANSWER under "pages" wins when there is one);
//                                         with "apps": {"<appid>": MARKET} each app (the query's
//                                         "tag_app_<appid>") has a market of its own, other apps get 500
//   POST /bot<TOKEN>/<METHOD>             scenario."telegram": {"token": T (other tokens get 401),
//                                         "<METHOD>": REPLY}; without one {"ok":true,"result":[]}
// A REPLY is an ANSWER, or a list of ANSWERs that answers the route's requests in turn (each Bot API
// method counts on its own), its last one every later request; the count starts again with each PUT.
// An ANSWER is {"status": 200, "json": VALUE | "raw": TEXT, "type": CONTENT-TYPE, "delay_ms": 0,
// "headers": {"<name>": "<value>"}} (a redirect: status 302 and a "Location" header).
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
  std::fprintf(stderr, "usage: fake_web [--port N] [--root DIR] [--cert FILE --key FILE] [--scenario FILE]\n");
  return 2;
}

using nlohmann::json;

void send_answer(const json &answer, httplib::Response &res) {
  if (!answer.is_object()) {
    res.status = 500;
    res.set_content("scenario answer is not an object", "text/plain");
    return;
  }
  if (auto d = answer.find("delay_ms"); d != answer.end() && d->is_number_unsigned())
    std::this_thread::sleep_for(std::chrono::milliseconds(d->get<unsigned>()));
  res.status = answer.value("status", 200);
  if (auto h = answer.find("headers"); h != answer.end() && h->is_object())
    for (const auto &[name, value] : h->items())
      if (value.is_string()) res.set_header(name, value.get<std::string>());
  if (auto raw = answer.find("raw"); raw != answer.end() && raw->is_string())
    res.set_content(raw->get<std::string>(), answer.value("type", std::string("text/html")));
  else if (auto j = answer.find("json"); j != answer.end())
    res.set_content(j->dump(), answer.value("type", std::string("application/json")));
}

// One page of the market search made from the scenario's items.
json market_page(const json &market, std::size_t start, std::size_t count) {
  json items = market.value("items", json::array());
  json results = json::array();
  for (std::size_t i = start; i < items.size() && i < start + count; ++i) {
    const json &item = items[i];
    json r = {{"hash_name", item.value("hash_name", "")}, {"sell_price", item.value("sell_price", json(0))}};
    if (item.contains("type")) r["asset_description"] = {{"type", item["type"]}};
    results.push_back(std::move(r));
  }
  json total = market.contains("total_count") ? market["total_count"] : json(items.size());
  return {{"success", true}, {"start", start}, {"pagesize", count}, {"total_count", total}, {"results", results}};
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  fs::path root = ".";
  std::string cert, key, scenario_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (a == "--root" && i + 1 < argc)
      root = argv[++i];
    else if (a == "--cert" && i + 1 < argc)
      cert = argv[++i];
    else if (a == "--key" && i + 1 < argc)
      key = argv[++i];
    else if (a == "--scenario" && i + 1 < argc)
      scenario_file = argv[++i];
    else
      return usage();
  }
  if (cert.empty() != key.empty()) return usage();

  std::unique_ptr<httplib::Server> server_holder;
  if (!cert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) {
      std::fprintf(stderr, "fake_web: cannot load %s and %s\n", cert.c_str(), key.c_str());
      return 1;
    }
    server_holder = std::move(tls);
  } else {
    server_holder = std::make_unique<httplib::Server>();
  }
  httplib::Server &server = *server_holder;

  std::mutex stats_mutex;
  std::map<std::string, int> stats;
  json requests = json::array();
  // The pre-routing handler runs before the body is read; handlers that take a body fill it in.
  std::map<const httplib::Request *, std::size_t> pending_bodies;
  auto record_body = [&](const httplib::Request &req) {
    std::lock_guard lock(stats_mutex);
    if (auto it = pending_bodies.find(&req); it != pending_bodies.end()) {
      if (it->second < requests.size()) requests[it->second]["body"] = req.body;
      pending_bodies.erase(it);
    }
  };
  std::optional<json> put_scenario;
  std::map<std::string, std::size_t> replies_sent;  // per route that a list answers, since the last PUT
  auto scenario = [&]() -> json {
    {
      std::lock_guard lock(stats_mutex);
      if (put_scenario) return *put_scenario;
    }
    if (scenario_file.empty()) return json::object();
    std::ifstream in(scenario_file, std::ios::binary);
    json value = json::parse(in, nullptr, false);
    return value.is_object() ? value : json::object();
  };

  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_pre_routing_handler([&](const httplib::Request &req, httplib::Response &) {
    std::lock_guard lock(stats_mutex);
    ++stats[req.path];
    if (!req.path.starts_with("/_")) {
      auto q = req.target.find('?');
      if (req.method == "POST" || req.method == "PUT") pending_bodies[&req] = requests.size();
      requests.push_back({{"method", req.method},
                          {"path", req.path},
                          {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
                          {"body", req.body},
                          {"user_agent", req.get_header_value("User-Agent")}});
    }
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
    bool elsewhere = to.starts_with("http://") || to.starts_with("https://");
    if (to.empty() || (to[0] != '/' && !elsewhere)) {
      res.status = 400;
      return;
    }
    res.set_redirect(to, 302);
  });
  server.Get("/_stats", [&](const httplib::Request &, httplib::Response &res) {
    std::lock_guard lock(stats_mutex);
    res.set_content(nlohmann::json(stats).dump(), "application/json");
  });
  server.Get("/_requests", [&](const httplib::Request &, httplib::Response &res) {
    std::lock_guard lock(stats_mutex);
    res.set_content(requests.dump(), "application/json");
  });
  server.Delete("/_requests", [&](const httplib::Request &, httplib::Response &res) {
    std::lock_guard lock(stats_mutex);
    requests = json::array();
    pending_bodies.clear();
    res.status = 204;
  });
  server.Put("/_scenario", [&](const httplib::Request &req, httplib::Response &res) {
    json value = json::parse(req.body, nullptr, false);
    if (!value.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(stats_mutex);
    put_scenario = std::move(value);
    replies_sent.clear();
    res.status = 204;
  });

  auto send_reply = [&](const json &reply, const std::string &route, httplib::Response &res) {
    if (!reply.is_array()) return send_answer(reply, res);
    std::size_t nth = 0;
    {
      std::lock_guard lock(stats_mutex);
      nth = replies_sent[route]++;
    }
    if (reply.empty()) return send_answer(json(nullptr), res);
    send_answer(reply[std::min(nth, reply.size() - 1)], res);
  };

  server.Get("/api/qelvane/(feed|free|latest)", [&](const httplib::Request &req, httplib::Response &res) {
    json s = scenario();
    std::string which = req.matches[1];
    if (!s.contains(which)) {
      res.status = 404;
      res.set_content("no " + which, "text/plain");
      return;
    }
    send_reply(s[which], which, res);
  });
  server.Get("/market/search/render/", [&](const httplib::Request &req, httplib::Response &res) {
    json market = scenario().value("market", json::object());
    if (auto apps = market.find("apps"); apps != market.end() && apps->is_object()) {
      std::string game = req.get_param_value("category_753_Game[]");
      std::string app = game.starts_with("tag_app_") ? game.substr(8) : "";
      if (!apps->contains(app))
        return send_answer({{"status", 500}, {"raw", "no market for " + game}, {"type", "text/plain"}}, res);
      market = (*apps)[app];
    }
    std::string start = req.has_param("start") ? req.get_param_value("start") : "0";
    if (auto pages = market.find("pages"); pages != market.end() && pages->is_object() && pages->contains(start))
      return send_answer((*pages)[start], res);
    send_answer({{"json", market_page(market, param(req, "start", 0), param(req, "count", 10))}}, res);
  });
  server.Post(R"(/bot([^/]*)/([A-Za-z]+))", [&](const httplib::Request &req, httplib::Response &res) {
    record_body(req);
    json telegram = scenario().value("telegram", json::object());
    std::string token = req.matches[1], method = req.matches[2];
    if (auto t = telegram.find("token"); t != telegram.end() && t->is_string() && *t != token)
      return send_answer({{"status", 401}, {"json", {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}}}, res);
    if (auto a = telegram.find(method); a != telegram.end()) return send_reply(*a, "bot/" + method, res);
    send_answer({{"json", {{"ok", true}, {"result", json::array()}}}}, res);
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
