/*
 * Runs two httplib servers inside the test process, one HTTPS with certificates from make_test_tls
 * and one plain HTTP. Both serve the same routes from shared state: the manifest text, the update
 * file, and a log of request paths. Each server listens on its own thread from construction until
 * destruction. A test sets the manifest and the file, points the client at origin() or
 * plain_origin() with ca_file(), then inspects requests() or downloads(). PublisherKey makes an
 * Ed25519 key pair and signs manifests. One mutex guards the shared state, and the file is swapped
 * as a shared_ptr, so a download already under way keeps the bytes it started with.
 */
#pragma once
// The maker's service and an update download on loopback, in the test's own process, over HTTPS
// with certificates made at test time (and a plain-HTTP twin), plus a publisher key pair made at
// test time.
#include "support/test_tls.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qelvane::testing {

// Lower-case, high nibble first: the byte 0xAB gives "ab", so n bytes give 2n characters.
inline std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // For SHA-256, n becomes 32, so the result has 64 hex characters.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return to_hex(md, n);
}

// An Ed25519 key pair standing in for the update publisher's.
class PublisherKey {
 public:
  PublisherKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // A failure to create the context or to generate the key throws, so key_ is never null after
    // construction.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
      throw std::runtime_error("Ed25519 key generation failed");
    }
    key_.reset(raw);
    // Ed25519 public keys are 32 bytes. n is set to the length actually written before it is
    // hex-encoded.
    unsigned char pub[32];
    std::size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(raw, pub, &n);
    public_hex_ = to_hex(pub, n);
  }
  const std::string& public_hex() const { return public_hex_; }

  std::string sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signatures are 64 bytes. The null digest in EVP_DigestSignInit is what Ed25519's
    // one-shot signing requires.
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    return to_hex(sig, n);
  }

  // A manifest for `body` served at `url`, signed over the version and the digest as given.
  nlohmann::json manifest(const std::string& version, const std::string& url, std::string_view body,
                          const nlohmann::json& notes = nullptr) const {
    // The signed text is "QELVANE " + version + " " + hex digest; version "1.2.0" gives "QELVANE
    // 1.2.0 <64 hex>". url and notes are outside the signature.
    std::string sha = sha256_hex(body);
    return {{"version", version}, {"url", url}, {"sha256", sha},
            {"signature", sign_hex("QELVANE " + version + " " + sha)}, {"notes", notes}};
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string public_hex_;
};

// Routes, on both servers:
//   /api/qelvane/latest   the manifest text set by the test (404 while it is empty)
//   /new                  the update file with its Content-Length
//   /nolength             the update file, chunked, without Content-Length
//   /short                the first half of the file, complete as a response
//   /dropped              announces the whole file, sends half and drops the connection
//   /endless              a chunked body that never ends
//   /redirect?to=URL      302 to URL
class UpdateWeb {
 public:
  explicit UpdateWeb(const std::filesystem::path& dir)
      : files_(make_test_tls(dir)), tls_(files_.server_cert.c_str(), files_.server_key.c_str()) {
    if (!tls_.is_valid()) throw std::runtime_error("TLS server set-up failed");
    route(tls_);
    route(plain_);
    // Binding before the threads start makes both ports known when the constructor returns. The
    // loop after thread start then waits until both servers report that they are running.
    tls_port_ = tls_.bind_to_any_port("127.0.0.1");
    plain_port_ = plain_.bind_to_any_port("127.0.0.1");
    if (tls_port_ <= 0 || plain_port_ <= 0) throw std::runtime_error("cannot listen on loopback");
    tls_thread_ = std::thread([this] { tls_.listen_after_bind(); });
    plain_thread_ = std::thread([this] { plain_.listen_after_bind(); });
    while (!tls_.is_running() || !plain_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~UpdateWeb() {
    // Both servers must stop before the joins, because listen_after_bind returns only after
    // stop().
    tls_.stop();
    plain_.stop();
    tls_thread_.join();
    plain_thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(tls_port_); }
  std::string plain_origin() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }
  const std::filesystem::path& ca_file() const { return files_.ca_cert; }

  void set_manifest(std::string text) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(text);
  }
  void set_file(std::string bytes) {
    std::lock_guard lock(mutex_);
    // Replacing the pointer rather than the string leaves earlier handlers holding valid data.
    file_ = std::make_shared<const std::string>(std::move(bytes));
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Requests for anything but the manifest.
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    // requests() returns a copy taken under the lock, so this filter runs without holding it.
    for (auto& r : requests()) {
      if (r != "/api/qelvane/latest") out.push_back(r);
    }
    return out;
  }

 private:
  std::shared_ptr<const std::string> file() const {
    std::lock_guard lock(mutex_);
    return file_;
  }

  void route(httplib::Server& s) {
    // Logs the path of every request, including unknown routes and the manifest route, then
    // returns Unhandled so normal routing goes on. Only req.path is logged, so /redirect?to=X
    // appears as "/redirect".
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/api/qelvane/latest", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Empty manifest text means 404, so a test can leave the manifest "not published".
      if (manifest_.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(manifest_, "application/json");
    });
    s.Get("/new", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(*file(), "application/octet-stream");
    });
    s.Get("/short", [this](const httplib::Request&, httplib::Response& res) {
      auto data = file();
      // Half rounds down, so a 9-byte file gives 4 bytes, with a matching Content-Length that
      // makes the response look complete.
      res.set_content(data->substr(0, data->size() / 2), "application/octet-stream");
    });
    s.Get("/nolength", [this](const httplib::Request&, httplib::Response& res) {
      auto data = file();
      res.set_chunked_content_provider("application/octet-stream", [data](std::size_t offset, httplib::DataSink& sink) {
        // Each call writes up to 4096 bytes, and httplib advances offset by that amount, so a
        // 10000-byte file goes out as 4096, 4096 and 1808 before done() ends the body.
        if (offset < data->size()) return sink.write(data->data() + offset, std::min<std::size_t>(4096, data->size() - offset));
        sink.done();
        return true;
      });
    });
    // The file in small pieces with pauses, so that a download takes a while.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      auto data = file();
      res.set_chunked_content_provider("application/octet-stream", [data](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= data->size()) {
          sink.done();
          return true;
        }
        // Sends 16 bytes per 20 ms, so a 1600-byte file takes about two seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write(data->data() + offset, std::min<std::size_t>(16, data->size() - offset));
      });
    });
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        // The provider writes and never calls done(), so only the client can end the transfer.
        static const std::string piece(16384, 'e');
        return sink.write(piece.data(), piece.size());
      });
    });
    s.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"), 302);
    });
    s.Get("/dropped", [this](const httplib::Request&, httplib::Response& res) {
      auto data = file();
      // Announces the full size as Content-Length. The provider writes at most the first half and
      // returns false, which makes httplib drop the connection: a 10-byte file announces 10 bytes
      // and sends 5.
      res.set_content_provider(data->size(), "application/octet-stream",
                               [data](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::size_t half = data->size() / 2;
                                 if (offset < half) sink.write(data->data() + offset, half - offset);
                                 return false;
                               });
    });
  }

  TlsFiles files_;
  httplib::SSLServer tls_;
  httplib::Server plain_;
  // Stays -1 until bind_to_any_port succeeds; a result of 0 or below makes the constructor throw.
  int tls_port_ = -1;
  int plain_port_ = -1;
  std::thread tls_thread_;
  std::thread plain_thread_;
  mutable std::mutex mutex_;
  std::string manifest_;
  // Starts as an empty string rather than null, so the file routes serve an empty body before
  // set_file is called.
  std::shared_ptr<const std::string> file_ = std::make_shared<const std::string>();
  std::vector<std::string> requests_;
};

}  // namespace qelvane::testing
