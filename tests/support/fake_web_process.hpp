/*
 * Starts the FAKE_WEB program as a child process on port 0 and learns the port it picked from its
 * first line of output. Tests then drive it through its control routes: PUT /_scenario sets its
 * behaviour, GET /_requests reads its log, DELETE /_requests clears the log. Every control call
 * opens a fresh client that speaks HTTPS when TLS files were given and plain HTTP otherwise, the
 * same choice origin() makes. The child object is kept for as long as this object lives.
 */
#pragma once
// The fake web on a free loopback port, HTTP or HTTPS, with a scenario that tests change between
// calls and the log of what it was asked.
#include "core/json_util.hpp"
#include "fakes/test/child_process.hpp"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelvane::testing {

// Paths to PEM files; cert and key are passed to the child, and ca is used only by this side's
// control client.
struct FakeWebTls {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path ca;  // what a client must trust
};

class FakeWebProcess {
 public:
  explicit FakeWebProcess(std::optional<FakeWebTls> tls = std::nullopt, std::vector<std::string> extra = {})
      : tls_(std::move(tls)) {
    std::vector<std::string> args{"--port", "0"};
    if (tls_) args.insert(args.end(), {"--cert", tls_->cert.string(), "--key", tls_->key.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<fakes_test::Child>(FAKE_WEB, args, "/", std::vector<std::pair<std::string, std::string>>{}, true);
    // Waits at most ten seconds for the first line. No line, or any other text, throws, so a
    // constructed object always has a port.
    auto line = process_->read_line(std::chrono::seconds(10));
    if (!line || !line->starts_with("listening on ")) throw std::runtime_error("fake web did not start");
    // 13 is the length of "listening on ", so "listening on 40123" gives 40123. std::stoi throws
    // if no number follows.
    port_ = std::stoi(line->substr(13));
  }

  int port() const { return port_; }
  std::string origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

  void scenario(const json& value) const {
    auto r = control([&](auto& c) { return c.Put("/_scenario", to_compact(value), "application/json"); });
    // Only 204 counts as accepted. Any other status, or no answer at all, throws.
    if (!r || r->status != 204) throw std::runtime_error("fake web refused the scenario");
  }
  // Every request so far but the control routes': [{"method","path","query","body","user_agent"}].
  json requests() const {
    auto r = control([](auto& c) { return c.Get("/_requests"); });
    if (!r) throw std::runtime_error("fake web did not answer /_requests");
    return json::parse(r->body);
  }
  void forget_requests() const {
    control([](auto& c) { return c.Delete("/_requests"); });
  }

 private:
  template <class F>
  httplib::Result control(F&& f) const {
    if (tls_) {
      httplib::SSLClient c("127.0.0.1", port_);
      // The server certificate must chain to tls_->ca, or every control call fails verification
      // and returns an empty result.
      c.set_ca_cert_path(tls_->ca.c_str());
      c.enable_server_certificate_verification(true);
      c.set_read_timeout(10, 0);
      return f(c);
    }
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return f(c);
  }

  std::optional<FakeWebTls> tls_;
  std::unique_ptr<fakes_test::Child> process_;
  int port_ = 0;
};

}  // namespace qelvane::testing
