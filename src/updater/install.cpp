// The manifest request, the check, and the install: download beside the program, verify, swap,
// start the new file and exit.
#include "updater/updater.hpp"

#include "core/fs_util.hpp"
#include "core/shell.hpp"
#include "platform/process.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

namespace qelvane {

namespace {

constexpr std::string_view kUserAgent = "QELVANE/0.3.0";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

std::expected<Curl, std::string> http_client(const UpdaterWiring& wiring, std::chrono::seconds limit,
                                             const char* protocols) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("failed to build the HTTP client"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(limit).count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!wiring.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, wiring.ca_file.c_str());
  return curl;
}

std::string transport_error(CURLcode code, const char* buffer) {
  return buffer[0] ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

std::string status_error(long status) { return "http_" + std::to_string(status); }

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int injected(const UpdaterWiring& wiring, std::string_view step) { return wiring.fault ? wiring.fault(step) : 0; }

int rename_file(const UpdaterWiring& wiring, std::string_view step, const fs::path& from, const fs::path& to) {
  if (int e = injected(wiring, step)) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// One download into "exe.new": the status is checked and the file created before the first byte
// is written, each chunk is hashed, written and announced in turn.
struct Download {
  Shell& shell;
  const UpdaterWiring& wiring;
  const fs::path& target;
  CURL* curl;
  EVP_MD_CTX* digest;
  int fd = -1;
  bool started = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;  // the command's answer when the transfer was stopped by us

  ~Download() {
    if (fd >= 0) ::close(fd);
  }

  bool start() {
    started = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      error = status_error(status);
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    if (!injected(wiring, "create")) {
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    }
    if (fd < 0) {
      error = "folder_not_writable";
      return false;
    }
    // An earlier "exe.new" keeps its mode through the truncation; the program must be runnable.
    if (::fchmod(fd, 0755) != 0) {
      error = errno_text(errno);
      return false;
    }
    return true;
  }

  bool chunk(const char* data, std::size_t n) {
    if (!started && !start()) return false;
    if (EVP_DigestUpdate(digest, data, n) != 1) {
      error = "SHA-256 digest failed";
      return false;
    }
    for (std::size_t off = 0; off < n;) {
      ssize_t w = ::write(fd, data + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno_text(errno);
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
    done += n;
    shell.emit(kUpdateProgressEvent, json{{"done", done}, {"total", total}});
    return true;
  }

  static std::size_t on_chunk(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Download*>(user)->chunk(data, size * count) ? size * count : 0;
  }
};

// libcurl calls this about once a second even on a silent connection.
int on_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Downloads `url` into `target`; gives the body's SHA-256 as lower-case hex.
std::expected<std::string, std::string> download(Shell& shell, const UpdaterWiring& wiring, const std::string& url,
                                                 const fs::path& target, const std::atomic<bool>* cancel) {
  auto curl = http_client(wiring, wiring.timings.download_timeout, "https");
  if (!curl) return std::unexpected(curl.error());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 digest failed"));
  }
  CURL* c = curl->get();
  char error[CURL_ERROR_SIZE] = {0};
  Download d{.shell = shell, .wiring = wiring, .target = target, .curl = c, .digest = digest.get(), .fd = -1,
             .started = false, .done = 0, .total = 0, .error = std::nullopt};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Download::on_chunk);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  if (cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  }
  CURLcode result = curl_easy_perform(c);
  if (result == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("cancelled: the program is exiting"));
  if (d.error) return std::unexpected(*d.error);
  if (result != CURLE_OK) return std::unexpected(transport_error(result, error));
  // An empty body never reached the chunk handler: the status and the file still apply.
  if (!d.started && !d.start()) return std::unexpected(*d.error);
  // Before the rename makes this file the program: its bytes must be on the disk.
  if (::fsync(d.fd) != 0) return std::unexpected(errno_text(errno));
  int fd = std::exchange(d.fd, -1);
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(digest.get(), md, &length) != 1) return std::unexpected(std::string("SHA-256 digest failed"));
  return hex(md, length);
}

}  // namespace

std::expected<Manifest, std::string> fetch_latest_manifest(const UpdaterWiring& wiring) {
  auto curl = http_client(wiring, wiring.timings.manifest_timeout, "http,https");
  if (!curl) return std::unexpected(curl.error());
  CURL* c = curl->get();
  std::string url = wiring.service_origin + std::string(kServiceApiPath) + "/latest";
  std::string body;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) return std::unexpected(transport_error(result, error));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return std::unexpected(status_error(status));
  return decode_manifest_text(body);
}

json update_check(const UpdaterWiring& wiring) {
  json answer{{"current", kProgramVersion}};
  auto manifest = fetch_latest_manifest(wiring);
  if (!manifest) {
    answer["available"] = false;
    answer["error"] = manifest.error();
    return answer;
  }
  answer["latest"] = manifest->version;
  answer["available"] = newer_version(manifest->version, kProgramVersion);
  answer["notes"] = manifest->notes ? json(*manifest->notes) : json(nullptr);
  return answer;
}

std::expected<json, std::string> update_install(Shell& shell, const UpdaterWiring& wiring,
                                                const std::atomic<bool>* cancel) {
  auto manifest = fetch_latest_manifest(wiring);
  if (!manifest) return std::unexpected(manifest.error());
  if (!newer_version(manifest->version, kProgramVersion)) return std::unexpected(std::string("no_update"));
  if (!manifest->url.starts_with("https://")) return std::unexpected(std::string("bad_url"));
  if (auto signed_ok = verify_update_signature(*manifest, wiring.public_key); !signed_ok) {
    return std::unexpected(signed_ok.error());
  }
  auto program = wiring.program_path();
  if (!program) return std::unexpected(program.error());
  fs::path new_file = sibling_exe_path(*program, "exe.new");
  fs::path old_file = sibling_exe_path(*program, "exe.old");

  auto digest = download(shell, wiring, manifest->url, new_file, cancel);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != lower(manifest->sha256)) {
    (void)::unlink(new_file.c_str());
    return std::unexpected(std::string("checksum"));
  }

  (void)::unlink(old_file.c_str());
  if (rename_file(wiring, "keep_old", *program, old_file)) return std::unexpected(std::string("folder_not_writable"));
  if (int e = rename_file(wiring, "place_new", new_file, *program)) {
    (void)::rename(old_file.c_str(), program->c_str());
    return std::unexpected(errno_text(e));
  }
  // Its own session and no tie to this process: it must outlive the exit that follows.
  auto started = injected(wiring, "start")
                     ? std::expected<ChildProcess, std::string>(std::unexpected(errno_text(injected(wiring, "start"))))
                     : spawn_process({.program = *program, .args = {kUpdatedArg}, .working_dir = {}, .end_with_parent = false,
                                      .new_session = true});
  if (!started) {
    (void)::rename(program->c_str(), new_file.c_str());
    (void)::rename(old_file.c_str(), program->c_str());
    return std::unexpected(started.error());
  }
  shell.request_exit(0);
  return json(nullptr);
}

}  // namespace qelvane
