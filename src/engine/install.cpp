// engine_install: streamed download with the digest on the fly, checksum, safe extraction into
// the staging folder, the old "config" carried over, the swap, the version marker last.
#include "engine/detail.hpp"
#include "engine/unzip.hpp"
#include "core/c_callback.hpp"
#include "core/curl_https.hpp"
#include "core/fs_util.hpp"
#include "core/shell.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include <sys/stat.h>

namespace qelvane {
namespace {

namespace fs = std::filesystem;

struct Download {
  Shell& shell;
  std::uint64_t step;
  std::uint64_t limit;
  const CancelFlag* cancel;
  CURL* curl;
  EVP_MD_CTX* digest;
  std::string body;
  std::uint64_t total = 0;
  std::uint64_t last = 0;
  bool started = false;
  bool digest_failed = false;
  bool too_large = false;
  // What the chunk handler threw (out of memory, most likely): the download stops with its text.
  std::exception_ptr failure;
};

size_t take_chunk(Download& d, char* data, size_t n) {
  if (!d.started) {
    d.started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(d.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      d.total = static_cast<std::uint64_t>(length);
      if (d.total > d.limit) {
        d.too_large = true;
        return 0;
      }
      d.body.reserve(d.total);
    }
  }
  // The digest only speaks at the end, so an endless body is stopped by its size alone.
  if (n > d.limit - d.body.size()) {
    d.too_large = true;
    return 0;
  }
  if (EVP_DigestUpdate(d.digest, data, n) != 1) {
    d.digest_failed = true;
    return 0;
  }
  d.body.append(data, n);
  std::uint64_t done = d.body.size();
  if (done - d.last > d.step || done == d.total) {
    d.last = done;
    d.shell.emit(kEngineProgressEvent, progress_json({done, d.total}));
  }
  return n;
}

size_t on_chunk(char* data, size_t size, size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  try {
    return take_chunk(d, data, size * count);
  } catch (...) {
    d.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// Gives up once the exit has begun; libcurl calls this about once a second even on a silent
// connection.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& d = *static_cast<Download*>(user);
  return d.cancel && d.cancel->load() ? 1 : 0;
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The archive's bytes, or the command's error text.
std::expected<std::string, std::string> download_archive(Shell& shell, const EngineWiring& wiring,
                                                         const CancelFlag* cancel) {
  engine_detail::curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("failed to create the HTTP client"));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha512(), nullptr) != 1) {
    return std::unexpected(std::string("failed to set up the SHA-512 digest"));
  }

  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  Download d{shell, wiring.timings.progress_step, wiring.max_archive_bytes, cancel, c, digest.get(), {}};
  std::string user_agent(kDownloadUserAgent);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, wiring.archive_url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  restrict_schemes(c, wiring.archive_url);
  use_ca_file(c, wiring.ca_file);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // No overall limit: only a connection that stays silent this long is given up.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(wiring.timings.download_stall.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_chunk);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);

  CURLcode result = curl_easy_perform(c);
  if (d.failure) return std::unexpected("download_failed: " + exception_text(d.failure));
  if (auto refused = refused_redirect(c, result, wiring.archive_url)) return std::unexpected("download_failed: " + *refused);
  if (d.digest_failed) return std::unexpected(std::string("download_failed: SHA-512 digest failed"));
  if (d.too_large) {
    return std::unexpected("download_failed: the archive is larger than " + std::to_string(d.limit) + " bytes");
  }
  if (result == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("download_failed: " + std::string(kCancelledByExit));
  if (result != CURLE_OK) {
    return std::unexpected("download_failed: " + (error[0] ? std::string(error) : std::string(curl_easy_strerror(result))));
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(digest.get(), md, &length) != 1) {
    return std::unexpected(std::string("download_failed: SHA-512 digest failed"));
  }
  if (hex(md, length) != wiring.sha512) return std::unexpected(std::string("checksum_mismatch"));
  return std::move(d.body);
}

std::string os_error(const std::error_code& ec) { return errno_text(ec.value()); }

int injected(const EngineWiring& wiring, std::string_view step) { return wiring.fault ? wiring.fault(step) : 0; }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The user's engine configuration sits in the staging folder after a failed swap: put it back
// into the engine folder so that the next install carries it over again.
std::expected<void, std::string> rescue_config(const fs::path& staging, const fs::path& dir, const EngineWiring& wiring) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error(ec));
  if (int e = injected(wiring, "restore")) return std::unexpected(errno_text(e));
  fs::rename(staging / "config", dir / "config", ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

// Entries without Unix permissions (an archive packed elsewhere) arrive as 0644; the engine
// program must run whatever the archive says.
std::expected<void, std::string> make_program_executable(const fs::path& staging) {
  fs::path program = staging / kEngineProgram;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(program, ec))) return {};
  if (::chmod(program.c_str(), 0755) != 0) return std::unexpected(std::string(kEngineProgram) + ": " + errno_text(errno));
  return {};
}

}  // namespace

EngineResult engine_install(Shell& shell, Engine& engine, const EngineWiring& wiring, const CancelFlag* cancel) {
  auto one_at_a_time = engine.serialize_install();
  if (engine_run_info(engine)) return std::unexpected(std::string("engine_running"));
  auto dir = engine_dir();
  if (!dir) return std::unexpected(dir.error());

  auto archive = download_archive(shell, wiring, cancel);
  if (!archive) return std::unexpected(archive.error());

  // A start may have come during the download. From here no start can spawn an engine until the
  // folders are in place again, and one that came before is seen: its engine's working folder
  // must never be swapped away under it.
  auto no_start = engine.serialize_start();
  if (engine_run_info(engine)) return std::unexpected(std::string("engine_running"));
  if (auto made = create_private_folder(dir->parent_path()); !made) return std::unexpected(made.error());

  fs::path staging = *dir;
  staging += ".new";
  std::error_code ec;
  if (present(staging)) {
    // A leftover from a failed swap may hold the user's only configuration.
    if (is_folder(staging / "config") && !is_folder(*dir / "config")) {
      if (auto kept = rescue_config(staging, *dir, wiring); !kept) return std::unexpected(kept.error());
    }
    fs::remove_all(staging, ec);
    if (ec) return std::unexpected(os_error(ec));
  }

  // From here a failure removes the staging folder, unless it holds the user's configuration
  // that could not be put back (the next install rescues it from there).
  bool config_in_staging = false;
  auto fail = [&](std::string text) -> EngineResult {
    if (!config_in_staging) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
    }
    return std::unexpected(std::move(text));
  };

  auto unpacked = extract_zip(*archive, staging, wiring.max_unpacked_bytes);
  if (unpacked) unpacked = make_program_executable(staging);
  if (!unpacked) return fail("unpack_failed: " + unpacked.error());
  archive->clear();
  archive->shrink_to_fit();

  if (present(*dir)) {
    if (is_folder(*dir / "config")) {
      if (present(staging / "config")) {
        fs::remove_all(staging / "config", ec);
        if (ec) return fail(os_error(ec));
      }
      fs::rename(*dir / "config", staging / "config", ec);
      if (ec) return fail(os_error(ec));
      config_in_staging = true;
    }
    int e = injected(wiring, "remove_old");
    if (!e) {
      fs::remove_all(*dir, ec);
      e = ec.value();
    }
    if (e) {
      if (config_in_staging && rescue_config(staging, *dir, wiring)) config_in_staging = false;
      return fail(errno_text(e));
    }
  }

  int e = injected(wiring, "swap");
  if (!e) {
    fs::rename(staging, *dir, ec);
    e = ec.value();
  }
  if (e) {
    if (config_in_staging && rescue_config(staging, *dir, wiring)) config_in_staging = false;
    return fail(errno_text(e));
  }

  // The carried-over configuration holds the IPC password and the bots' sign-in data.
  if (is_folder(*dir / "config")) {
    if (auto kept = create_private_folder(*dir / "config"); !kept) return std::unexpected(kept.error());
  }

  if (auto marked = write_file_atomic(*dir / kEngineMarker, wiring.version); !marked) {
    return std::unexpected(marked.error());
  }
  return json(nullptr);
}

}  // namespace qelvane
