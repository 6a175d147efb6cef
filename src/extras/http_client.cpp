/*
 * Runs each request on a fresh libcurl easy handle: get, post_json and get_stream fill a Transfer
 * that says where the body goes, and perform configures the handle, runs it and turns the outcome
 * into a status or an HttpError with a stage. Three C callbacks share that Transfer through
 * libcurl's user pointer: the header callback tracks whether a final answer arrived, the body
 * callback enforces max_body and appends or streams, and the progress callback polls the cancel
 * flag. Clients come from http_client, which checks the limit and TLS support first.
 */
#include "extras/http_client.hpp"

#include "core/c_callback.hpp"
#include "core/curl_global.hpp"
#include "core/curl_https.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace qelvane {
namespace {

// These deleters let unique_ptr release the easy handle and the header list on every return path
// of perform.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An empty value counts as unset, so an empty lower-case variable lets the upper-case one apply.
const char* env_either(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return nullptr;
}

// The proxy for this address from the environment alone. libcurl on its own ignores the upper-case
// HTTP_PROXY; the program honours both spellings of every variable.
std::string proxy_for(const std::string& url) {
  const char* chosen = nullptr;
  if (url.starts_with("https://")) chosen = env_either("https_proxy", "HTTPS_PROXY");
  else if (url.starts_with("http://")) chosen = env_either("http_proxy", "HTTP_PROXY");
  if (!chosen) chosen = env_either("all_proxy", "ALL_PROXY");
  // An empty result still goes to CURLOPT_PROXY, where libcurl takes the empty string as no proxy
  // at all, so its own environment lookup never applies.
  return chosen ? chosen : "";
}

// Per-request state shared by perform and the three callbacks; exactly one of body and sink is
// set, which picks whole-body or streamed delivery.
struct Transfer {
  const HttpSettings* settings = nullptr;
  const std::function<bool(const HttpChunk&)>* sink = nullptr;
  std::string* body = nullptr;
  std::uint64_t done = 0;
  bool answered = false;      // a final header block arrived
  bool location_seen = false; // in the current header block
  bool too_large = false;
  bool aborted = false;
  // What a callback threw (out of memory, most likely): the transfer stops with its text.
  std::exception_ptr failure;
  CURL* curl = nullptr;
};

// libcurl takes a count other than the one it passed as an error, which ends the transfer.
template <class F>
size_t guarded(Transfer& t, F&& f) noexcept {
  // noexcept plus the catch keeps any exception from unwinding through libcurl's C frames; perform
  // later turns `failure` into the error text.
  try {
    return f();
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t header_line(Transfer& t, char* data, size_t size, size_t count) {
  std::string_view line(data, size * count);
  // A status line starts a new header block, as after a redirect or an interim 1xx answer, so the
  // Location flag is reset for each block.
  if (line.starts_with("HTTP/")) {
    t.location_seen = false;
  } else if (line.size() >= 9 && std::equal(line.begin(), line.begin() + 9, "location:", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
             })) {
    t.location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a block: a code of 200 or more that is not a 3xx with Location marks a
    // final answer, while 1xx blocks and followed redirects leave answered false.
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    bool redirect = code >= 300 && code < 400 && t.location_seen;
    if (code >= 200 && !redirect) t.answered = true;
  }
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, [&] { return header_line(t, data, size, count); });
}

size_t body_piece(Transfer& t, char* data, size_t size, size_t count) {
  size_t n = size * count;
  // Written as room left rather than done + n so nothing can overflow: with max_body 100 and done
  // 90, a piece of 11 bytes exceeds the 10 left and stops the transfer.
  if (n > t.settings->max_body - std::min<std::uint64_t>(t.done, t.settings->max_body)) {
    t.too_large = true;
    return 0;
  }
  t.done += n;
  if (t.body) {
    t.body->append(data, n);
    return n;
  }
  // Streamed chunks carry the running total and the announced length; libcurl reports -1 when no
  // Content-Length is known, which leaves total empty.
  HttpChunk chunk{.data = std::string_view(data, n), .done = t.done, .total = std::nullopt};
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    chunk.total = static_cast<std::uint64_t>(length);
  if (!(*t.sink)(chunk)) {
    t.aborted = true;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, [&] { return body_piece(t, data, size, count); });
}

// Nothing here can throw.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort the transfer; perform clears NOPROGRESS so that this is
  // called at all.
  return t.settings->cancel && t.settings->cancel->load() ? 1 : 0;
}

enum class Method { get, post_json, stream };

std::expected<long, HttpError> perform(const HttpClient& client, Method method, const std::string& url,
                                       std::string_view payload, Transfer& t) {
  curl_global_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{HttpError::Stage::send, "failed to create the HTTP client"});
  CURL* c = curl.get();
  // The callbacks read t.curl and t.settings, so both are set before the transfer starts.
  t.curl = c;
  t.settings = &client.settings();

  char error[CURL_ERROR_SIZE] = {};
  std::string user_agent(kProductUserAgent);
  std::string proxy = proxy_for(url);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.limit().count()));
  restrict_schemes(c, url);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (const char* no_proxy = env_either("no_proxy", "NO_PROXY")) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  use_ca_file(c, client.settings().ca_file);
  // libcurl can refuse an announced Content-Length above the limit up front; body_piece enforces
  // the limit when the length is unknown.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(client.settings().max_body));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (method == Method::post_json) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!list) return std::unexpected(HttpError{HttpError::Stage::send, "out of memory"});
    headers.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // POSTFIELDS does not copy, so payload must stay alive through curl_easy_perform; the explicit
    // size means it need not end in a NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  // Only streams fail on a status of 400 or above, so no error body reaches the caller's sink; get
  // and post_json return such statuses as answers.
  if (method == Method::stream) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

  CURLcode result = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_OK) return status;

  // The order matters: a thrown callback, a refused redirect, an oversized body and a caller's
  // stop each explain a failure better than libcurl's generic code, which is used last.
  if (t.failure) {
    return std::unexpected(HttpError{t.answered ? HttpError::Stage::body : HttpError::Stage::send, exception_text(t.failure)});
  }
  if (auto refused = refused_redirect(c, result, url)) return std::unexpected(HttpError{HttpError::Stage::redirect, *refused});
  std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(HttpError{HttpError::Stage::body, "response body too large (more than " +
                                                                 std::to_string(client.settings().max_body) + " bytes)"});
  if (t.aborted) return std::unexpected(HttpError{HttpError::Stage::aborted, "the transfer was stopped"});
  if (result == CURLE_HTTP_RETURNED_ERROR) return std::unexpected(HttpError{HttpError::Stage::status, text});
  // Otherwise the stage depends on whether a final header block had arrived: before it, the
  // failure counts as sending.
  return std::unexpected(HttpError{t.answered ? HttpError::Stage::body : HttpError::Stage::send, text});
}

}  // namespace

std::expected<HttpClient, std::string> http_client(std::chrono::milliseconds limit, HttpSettings settings) {
  curl_global_once();
  // A zero or negative limit is refused, since a CURLOPT_TIMEOUT_MS of 0 would mean no limit at
  // all.
  if (limit.count() <= 0) return std::unexpected(std::string("the time limit must be positive"));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Without TLS every https request would fail, so such a library is refused when the client is
  // created.
  if (!info || !(info->features & CURL_VERSION_SSL)) return std::unexpected(std::string("the HTTP library has no TLS support"));
  return HttpClient(limit, std::move(settings));
}

std::expected<HttpResponse, HttpError> HttpClient::get(const std::string& url) const {
  HttpResponse response;
  Transfer t;
  t.body = &response.body;
  auto status = perform(*this, Method::get, url, {}, t);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  return response;
}

std::expected<HttpResponse, HttpError> HttpClient::post_json(const std::string& url, std::string_view body) const {
  HttpResponse response;
  Transfer t;
  t.body = &response.body;
  auto status = perform(*this, Method::post_json, url, body, t);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  return response;
}

std::expected<long, HttpError> HttpClient::get_stream(const std::string& url,
                                                      const std::function<bool(const HttpChunk&)>& on_chunk) const {
  Transfer t;
  t.sink = &on_chunk;
  return perform(*this, Method::stream, url, {}, t);
}

}  // namespace qelvane
