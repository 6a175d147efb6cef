// The relay to the engine's IPC: kept handles and connections (ipc_handles.hpp), a total time limit
// per request, no proxy, no user agent.
#include "engine/detail.hpp"

#include "core/curl_global.hpp"
#include "engine/ipc_handles.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qelvane {
namespace engine_detail {

void curl_once() { curl_global_once(); }

}  // namespace engine_detail

namespace {

// tchar of RFC 9110: the method must be one non-empty token.
bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': ok = true; break;
        default: break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

// The answer as it arrives, bounded: an exception must not cross libcurl's C frames.
struct Body {
  std::string text;
  bool too_large = false;
  bool out_of_memory = false;
};

size_t append_body(char* data, size_t size, size_t count, void* out) noexcept {
  auto* body = static_cast<Body*>(out);
  size_t bytes = size * count;
  if (bytes > kEngineAnswerMaxBytes - body->text.size()) {
    body->too_large = true;
    return 0;
  }
  try {
    body->text.append(data, bytes);
  } catch (...) {
    body->out_of_memory = true;
    return 0;
  }
  return bytes;
}

// Aborts the transfer once the exit has begun; libcurl calls this about once a second even
// while nothing arrives.
int on_progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const CancelFlag*>(cancel)->load() ? 1 : 0;
}

// libcurl has a connection (a new one or a kept one) and is about to send the request on it. Its own
// retry of a request on a fresh connection comes here again.
int on_prereq(void* sent, char*, char*, int, int) noexcept {
  *static_cast<bool*>(sent) = true;
  return CURL_PREREQFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

EngineResult asf_call(std::string_view method, std::string_view path, const std::optional<json>& body,
                      std::uint16_t port, const std::string& password, std::chrono::milliseconds timeout,
                      const CancelFlag* cancel, CallReport* report) {
  CallReport ignored;
  if (!report) report = &ignored;
  *report = {};
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  url.append(path);

  char error[CURL_ERROR_SIZE] = {0};
  Body answer;
  std::string method_text(method);
  std::string payload;
  std::unique_ptr<curl_slist, SlistDeleter> headers;

  engine_detail::curl_once();
  // Declared after what its options point to: the handle is reset as the lease ends, before those go.
  auto curl = engine_detail::ipc_handles().take(port, password);
  if (!curl) return std::unexpected(std::string("failed to create the HTTP client"));
  if (!is_http_token(method)) return std::unexpected(std::string("invalid HTTP method"));

  CURL* c = curl.get();
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  std::string auth = "Authentication: " + password;
  bool headers_ok = add_header(auth);

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // No proxy of any kind: an empty proxy wins over the environment's.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  if (method_text == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (body) {
    payload = to_compact(*body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    headers_ok = headers_ok && add_header("Content-Type: application/json") && add_header("Expect:");
  } else if (method_text != "GET" && method_text != "HEAD") {
    // Say plainly that nothing follows: some servers otherwise wait for a body until they time out.
    headers_ok = headers_ok && add_header("Content-Length: 0");
  }
  if (!headers_ok) return std::unexpected(std::string("out of memory"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  // An announced length over the cap fails before the body comes.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kEngineAnswerMaxBytes));
  if (cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, cancel);
  }

  // Whether the engine may have received the request cannot be told from the error: a request sent
  // on a kept connection that the engine then closed unanswered is sent again on a fresh one, and
  // that retry fails to connect once the engine is gone.
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &report->sent);

  CURLcode result = curl_easy_perform(c);
  if (result == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(kCancelledByExit));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  report->status = status;
  if (answer.too_large || result == CURLE_FILESIZE_EXCEEDED) return std::unexpected(std::string(kEngineAnswerTooLarge));
  if (answer.out_of_memory) return std::unexpected(std::string("out of memory"));
  if (result != CURLE_OK && status == 0) {
    return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(result)));
  }
  if (result == CURLE_OK) {
    if (auto parsed = parse_strict(answer.text)) return std::move(*parsed);
  }
  return std::unexpected("http_" + std::to_string(status));
}

namespace {

EngineResult cancelled() { return std::unexpected(std::string(kCancelledByExit)); }

// Five wrong passwords from any local page or program ban this machine's address for up to an
// hour, and every account would show as stopped with no reason; a new engine process has no ban.
// The first relay that meets the ban restarts the engine, once per run; the others wait for it.
// Answers the copies of the engine to repeat the request at, or the relay's error.
std::expected<RunInfo, std::string> past_the_ban(Engine& engine, const EngineWiring& wiring, const RunInfo& banned,
                                                 const CancelFlag* cancel) {
  for (;;) {
    if (!engine.wait_for_ban_restart(cancel)) return std::unexpected(std::string(kCancelledByExit));
    auto now = engine_run_info(engine);
    if (!now) return now;
    // Replaced meanwhile, by the restart or by the page: only the request is repeated.
    if (*now != banned) return now;
    if (engine.begin_ban_restart(banned)) break;
    // A restart that began just now is waited for; one that is over left this engine banned.
    if (engine.ban_restart() != Engine::BanRestart::running) return std::unexpected(std::string(kEngineBanned));
  }
  std::fprintf(stderr, "qelvane: the engine refuses every request from this machine (403); restarting it once\n");
  std::fflush(stderr);
  auto restarted = engine_detail::restart_engine(engine, wiring);
  engine.end_ban_restart();
  if (!restarted) return std::unexpected(restarted.error());
  return engine_run_info(engine);
}

}  // namespace

EngineResult asf_request(Engine& engine, const EngineWiring& wiring, std::string_view method, std::string_view path,
                         const std::optional<json>& body, const CancelFlag* cancel) {
  if (!is_engine_api_path(path)) return std::unexpected(std::string("bad_path"));
  // A relay that comes while the ban restart runs goes to the new engine.
  const auto before = engine.ban_restart();
  if (!engine.wait_for_ban_restart(cancel)) return cancelled();
  auto info = engine_run_info(engine);
  if (!info && info.error() == kEngineNotRunning && engine.ban_restart() != before) {
    // The restart took the old engine out just now.
    if (!engine.wait_for_ban_restart(cancel)) return cancelled();
    info = engine_run_info(engine);
  }
  if (!info) return std::unexpected(info.error());
  const auto timeout = wiring.timings.ipc_timeout;
  CallReport report;
  auto answer = asf_call(method, path, body, info->port, info->password, timeout, cancel, &report);

  std::expected<RunInfo, std::string> next = std::unexpected(std::string());
  if (report.status == 403) {
    // Refused, so not carried out: it may go to the new engine.
    next = past_the_ban(engine, wiring, *info, cancel);
  } else if (report.status == 0 && !answer && answer.error() != kCancelledByExit &&
             engine.ban_restart_replaces(*info)) {
    // The ban restart ended the engine before it answered.
    if (!engine.wait_for_ban_restart(cancel)) return cancelled();
    next = engine_run_info(engine);
    if (next && *next == *info) return answer;
    // The engine acts while a request runs (a command may have reached Steam already): sent again,
    // a claim could be made twice. Only a GET, or a request that never left this process, goes to
    // the new engine.
    if (next && report.sent && method != "GET") return std::unexpected(std::string(kEngineRestarted));
  } else {
    return answer;
  }
  if (!next) return std::unexpected(next.error());
  answer = asf_call(method, path, body, next->port, next->password, timeout, cancel, &report);
  if (report.status == 403) return std::unexpected(std::string(kEngineBanned));
  return answer;
}

}  // namespace qelvane
