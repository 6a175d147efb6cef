// The manifest request, the check, and the install: download beside the program, verify, swap,
// start the new file and exit.
#include "updater/updater.hpp"

#include "core/fs_util.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "extras/http_client.hpp"
#include "extras/services.hpp"
#include "platform/process.hpp"
#include "updater/last_update.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <future>
#include <mutex>

namespace qelvane {

namespace {

std::string status_text(long status) { return "The requested URL returned error: " + std::to_string(status); }

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

int injected(const UpdaterWiring& wiring, std::string_view step) { return wiring.fault ? wiring.fault(step) : 0; }

int rename_file(const UpdaterWiring& wiring, std::string_view step, const fs::path& from, const fs::path& to) {
  if (int e = injected(wiring, step)) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int link_file(const UpdaterWiring& wiring, std::string_view step, const fs::path& from, const fs::path& to) {
  if (int e = injected(wiring, step)) return e;
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// One download into "exe.new": the client has checked the status before the first chunk; the
// file is created then, and each chunk is hashed, written and announced in turn.
struct Download {
  Shell& shell;
  const UpdaterWiring& wiring;
  const fs::path& target;
  EVP_MD_CTX* digest;
  int fd = -1;
  bool started = false;
  bool created = false;  // the file is ours: a failure removes it
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;  // the command's answer when we stopped the transfer

  ~Download() {
    if (fd >= 0) ::close(fd);
  }

  bool start(std::uint64_t announced) {
    started = true;
    total = announced;
    // A file of our own, made afresh: a stale "exe.new" may be a link to some other file, or still
    // be open in another process that could write into what we are about to verify and run.
    if (!injected(wiring, "create")) {
      (void)::unlink(target.c_str());
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    }
    if (fd < 0) {
      error = "folder_not_writable";
      return false;
    }
    created = true;
    // The umask may have taken bits away; the program must be runnable.
    if (::fchmod(fd, 0755) != 0) {
      error = errno_text(errno);
      return false;
    }
    return true;
  }

  bool chunk(const HttpChunk& piece) {
    if (!started && !start(piece.total.value_or(0))) return false;
    if (EVP_DigestUpdate(digest, piece.data.data(), piece.data.size()) != 1) {
      error = "SHA-256 digest failed";
      return false;
    }
    if (int e = injected(wiring, "write")) {
      error = errno_text(e);
      return false;
    }
    for (std::size_t off = 0; off < piece.data.size();) {
      ssize_t w = ::write(fd, piece.data.data() + off, piece.data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno_text(errno);
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
    done += piece.data.size();
    shell.emit(kUpdateProgressEvent, json{{"done", done}, {"total", total}});
    return true;
  }
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::expected<std::string, std::string> download_into(Download& d, const HttpClient& client, const std::string& url,
                                                      EVP_MD_CTX* digest) {
  auto result = client.get_stream(url, [&d](const HttpChunk& piece) { return d.chunk(piece); });
  if (d.error) return std::unexpected(*d.error);
  if (!result) return std::unexpected(result.error().text);
  // An empty body never reached the chunk handler: the file is still made.
  if (!d.started && !d.start(0)) return std::unexpected(*d.error);
  // Before the rename makes this file the program: its bytes must be on the disk.
  if (::fsync(d.fd) != 0) return std::unexpected(errno_text(errno));
  int fd = std::exchange(d.fd, -1);
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(digest, md, &length) != 1) return std::unexpected(std::string("SHA-256 digest failed"));
  return hex(md, length);
}

// Downloads `url` into `target`; gives the body's SHA-256 as lower-case hex. A failure leaves no
// file: an endless body or a full disk would otherwise leave up to the size limit behind.
std::expected<std::string, std::string> download(Shell& shell, const UpdaterWiring& wiring, const std::string& url,
                                                 const fs::path& target, const std::atomic<bool>* cancel) {
  auto client = http_client(wiring.timings.download_timeout,
                            {.ca_file = wiring.ca_file, .max_body = wiring.max_download, .cancel = cancel});
  if (!client) return std::unexpected(client.error());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 digest failed"));
  }
  Download d{.shell = shell, .wiring = wiring, .target = target, .digest = digest.get(), .fd = -1,
             .started = false, .created = false, .done = 0, .total = 0, .error = std::nullopt};
  // Whatever ends the download early, an exception included, the file goes.
  struct Discard {
    Download& d;
    bool keep = false;
    ~Discard() {
      if (!keep && d.created) (void)::unlink(d.target.c_str());
    }
  } discard{d};
  auto sha = download_into(d, *client, url, digest.get());
  discard.keep = sha.has_value();
  return sha;
}

}  // namespace

std::expected<Manifest, std::string> fetch_latest_manifest(const UpdaterWiring& wiring) {
  auto client = http_client(wiring.timings.manifest_timeout, {.ca_file = wiring.ca_file});
  if (!client) return std::unexpected(client.error());
  auto answer = client->get(wiring.service_origin + std::string(kServiceBasePath) + "/latest");
  if (!answer) return std::unexpected(answer.error().text);
  if (answer->status >= 400) return std::unexpected(status_text(answer->status));
  return decode_manifest_text(answer->body);
}

json update_check(const UpdaterWiring& wiring) {
  json answer{{"current", kProgramVersion}};
  auto manifest = fetch_latest_manifest(wiring);
  if (!manifest) {
    answer["available"] = false;
    answer["error"] = manifest.error();
    return answer;
  }
  bool available = newer_version(manifest->version, kProgramVersion);
  // A version that was installed and did not take is offered once more, so that the page's
  // install says why; after that it is not offered again.
  if (auto path = wiring.record_path(); available && path) {
    if (auto last = last_update::read(*path); last && last_update::same_version(last->version, manifest->version)) {
      available = last->state == last_update::State::failed;
    }
  }
  answer["latest"] = manifest->version;
  answer["available"] = available;
  answer["notes"] = manifest->notes ? json(*manifest->notes) : json(nullptr);
  return answer;
}

namespace {

std::expected<json, std::string> install_once(Shell& shell, const UpdaterWiring& wiring,
                                              const std::atomic<bool>* cancel) {
  auto manifest = fetch_latest_manifest(wiring);
  if (!manifest) return std::unexpected(manifest.error());
  if (!newer_version(manifest->version, kProgramVersion)) return std::unexpected(std::string("no_update"));
  if (!manifest->url.starts_with("https://")) return std::unexpected(std::string("bad_url"));
  if (auto signed_ok = verify_update_signature(*manifest, wiring.public_key); !signed_ok) {
    return std::unexpected(signed_ok.error());
  }
  // A file that still starts as an older version would be installed at every start, for ever.
  auto record = wiring.record_path();
  if (!record) return std::unexpected(record.error());
  auto last = last_update::read(*record);
  if (last && last_update::same_version(last->version, manifest->version)) {
    if (last->state == last_update::State::failed) {
      (void)last_update::write(*record, {last->version, last_update::State::reported});
    }
    return std::unexpected(std::string(kUpdateNotApplied));
  }
  auto program = wiring.program_path();
  if (!program) return std::unexpected(program.error());
  fs::path new_file = sibling_exe_path(*program, "exe.new");
  fs::path old_file = sibling_exe_path(*program, "exe.old");

  auto digest = download(shell, wiring, manifest->url, new_file, cancel);
  if (!digest) return std::unexpected(digest.error());
  // From here every failure removes the download, wherever the renames left it.
  auto fail = [&new_file](std::string text) -> std::expected<json, std::string> {
    (void)::unlink(new_file.c_str());
    return std::unexpected(std::move(text));
  };
  if (*digest != ascii_lower(manifest->sha256)) return fail("checksum");

  // The program path never goes missing: the old file gets its second name first, and the new one
  // then replaces the program in a single rename. A start in between finds one or the other.
  (void)::unlink(old_file.c_str());
  int kept = link_file(wiring, "keep_old", *program, old_file);
  // A file system without hard links (FAT, some network shares): the old file moves instead.
  bool moved = false;
  if (kept == EPERM || kept == EOPNOTSUPP || kept == EMLINK) {
    kept = rename_file(wiring, "move_old", *program, old_file);
    moved = kept == 0;
  }
  if (kept) return fail("folder_not_writable");
  if (int e = rename_file(wiring, "place_new", new_file, *program)) {
    if (moved) {
      (void)::rename(old_file.c_str(), program->c_str());
    } else {
      (void)::unlink(old_file.c_str());
    }
    return fail(errno_text(e));
  }
  // Whether moved or linked, "exe.old" is the old program: back in its place, it replaces the new.
  auto put_back = [&] { (void)::rename(old_file.c_str(), program->c_str()); };

  // Remembered before the new program starts, which may look at once.
  int unrecorded = injected(wiring, "record");
  auto recorded = unrecorded ? std::expected<void, std::string>(std::unexpected(errno_text(unrecorded)))
                             : last_update::write(*record, {manifest->version, last_update::State::installed});
  if (!recorded) {
    put_back();
    return std::unexpected(recorded.error());
  }
  // Its own session and no tie to this process: it must outlive the exit that follows.
  auto started = injected(wiring, "start")
                     ? std::expected<ChildProcess, std::string>(std::unexpected(errno_text(injected(wiring, "start"))))
                     : spawn_process({.program = *program, .args = {kUpdatedArg}, .working_dir = {}, .end_with_parent = false,
                                      .new_session = true});
  if (!started) {
    put_back();
    if (last) {
      (void)last_update::write(*record, *last);
    } else {
      (void)::unlink(record->c_str());
    }
    return std::unexpected(started.error());
  }
  shell.request_exit(0);
  return json(nullptr);
}

}  // namespace

// Two installs at once would write the same "exe.new" and could swap in a mix of both downloads:
// a call made while one runs waits for it and answers its result.
std::expected<json, std::string> update_install(Shell& shell, const UpdaterWiring& wiring,
                                                const std::atomic<bool>* cancel) {
  using Result = std::expected<json, std::string>;
  static std::mutex mutex;
  static std::shared_future<Result> running;
  std::promise<Result> mine;
  std::shared_future<Result> theirs;
  {
    std::lock_guard lock(mutex);
    if (running.valid()) {
      theirs = running;
    } else {
      running = mine.get_future().share();
    }
  }
  if (theirs.valid()) return theirs.get();
  auto finish = [&](auto set) {
    std::lock_guard lock(mutex);
    running = {};
    set();
  };
  try {
    Result result = install_once(shell, wiring, cancel);
    finish([&] { mine.set_value(result); });
    return result;
  } catch (...) {
    finish([&] { mine.set_exception(std::current_exception()); });
    throw;
  }
}

}  // namespace qelvane
