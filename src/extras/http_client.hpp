#pragma once
// The product's HTTP client for the maker's service, the market, the Bot API and the program
// update. One fresh client per piece of work; nothing is pooled between commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qelvane {

inline constexpr std::string_view kProductUserAgent = "QELVANE/0.3.0";

// The largest body a whole-body request keeps in memory unless the caller says otherwise.
inline constexpr std::uint64_t kDefaultMaxBody = 16ull << 20;

struct HttpSettings {
  // PEM file of the roots to trust instead of the system's; empty uses the system's roots.
  std::string ca_file{};
  // A body longer than this fails while reading (HttpError::Stage::body).
  std::uint64_t max_body = kDefaultMaxBody;
  // When set and true, the transfer stops at the next chance (about once a second at worst).
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpError {
  enum class Stage {
    send,    // no answer arrived: no connection, TLS, proxy, the time limit before the headers
    status,  // a streamed GET was answered with 400 or above; nothing was delivered
    body,    // the answer's headers arrived but its body could not be read whole
    aborted, // the caller's chunk callback asked to stop
    redirect,  // a redirect was refused: it would have left https
  };
  Stage stage;
  // libcurl's own text; it never holds the request's address.
  std::string text;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpChunk {
  std::string_view data;
  std::uint64_t done = 0;                // bytes delivered so far, this chunk included
  std::optional<std::uint64_t> total{};  // the announced length, when there is one
};

class HttpClient {
 public:
  // GET with the whole body. Any status is an answer.
  std::expected<HttpResponse, HttpError> get(const std::string& url) const;
  // POST of a JSON body (Content-Type: application/json). Any status is an answer.
  std::expected<HttpResponse, HttpError> post_json(const std::string& url, std::string_view body) const;
  // GET whose body goes to `on_chunk` piece by piece, in order, each before the next is read.
  // A status of 400 or above fails with Stage::status before any chunk. `on_chunk` returning
  // false stops the transfer with Stage::aborted; one that throws stops it with Stage::body and the
  // exception's text ("out of memory" for std::bad_alloc).
  std::expected<long, HttpError> get_stream(const std::string& url,
                                            const std::function<bool(const HttpChunk&)>& on_chunk) const;

  std::chrono::milliseconds limit() const { return limit_; }
  const HttpSettings& settings() const { return settings_; }

 private:
  friend std::expected<HttpClient, std::string> http_client(std::chrono::milliseconds, HttpSettings);
  HttpClient(std::chrono::milliseconds limit, HttpSettings settings) : limit_(limit), settings_(std::move(settings)) {}
  std::chrono::milliseconds limit_;
  HttpSettings settings_;
};

// A client with the product's user agent and `limit` for each request as a whole (connecting,
// sending and reading the whole body). Proxies come only from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and
// NO_PROXY (upper or lower case); certificates are always checked; redirects are followed (at most
// 10, http and https only, and https only from an https address). Fails with the library's error
// text when it cannot be set up.
std::expected<HttpClient, std::string> http_client(std::chrono::milliseconds limit, HttpSettings settings = {});

}  // namespace qelvane
