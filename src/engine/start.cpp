// engine_start: a new port and password for every start, the configuration files, the child, and
// the readiness loop.
#include "engine/detail.hpp"
#include "core/fs_util.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qelvane {

namespace fs = std::filesystem;

std::expected<std::uint16_t, std::string> free_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::expected<std::string, std::string> new_ipc_password() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return std::unexpected(std::string(text));
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

namespace {

// The password file is for the engine alone: owner-only before the password goes in, so the
// replacing write keeps that mode.
std::expected<void, std::string> make_private(const fs::path& path) {
  // Not blocking: opened for writing, a FIFO without a reader would wait for one for good. Such a
  // FIFO holds nothing, and the write that follows takes its place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENXIO) return {};
  if (fd < 0) return std::unexpected(errno_text(errno));
  int rc = ::fchmod(fd, 0600);
  int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errno_text(e));
  return {};
}

std::string start_failed_error(const std::string& os_text) { return "start_failed: " + os_text; }

// The engine counts its starts in config/ASF.crash and deletes it only on a clean exit; after five
// starts within five minutes it refuses to start for good. We supervise it ourselves, and end it
// uncleanly on some roads (a killed program, a start that timed out), so a start never meets it.
std::expected<void, std::string> remove_crash_count(const fs::path& config) {
  if (::unlink((config / "ASF.crash").c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errno_text(errno));
}

// Variables the engine's web host reads into its configuration: any "ASPNETCORE_" one (the
// prefix compared without case) may add a listener ("Kestrel:Endpoints:..."), move the server's
// addresses ("URLS" with "PREFERHOSTINGURLS"), its folders ("CONTENTROOT", "WEBROOT") or load
// code ("HOSTINGSTARTUPASSEMBLIES"). Nothing needs one for .NET to run.
std::vector<std::string> web_host_variables() {
  constexpr std::string_view prefix = "ASPNETCORE_";
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.size() < prefix.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < prefix.size() && match; ++i) {
      char c = name[i];
      match = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == prefix[i];
    }
    if (match) out.emplace_back(name);
  }
  return out;
}

enum class StartKind {
  requested,  // the page's: leaves a running engine of the same mode alone
  restart,    // a new process in the running engine's mode; none when no engine runs
};

}  // namespace

std::expected<void, std::string> write_engine_config(const fs::path& dir, std::uint16_t port,
                                                     const std::string& password, bool headless) {
  fs::path config = dir / "config";
  // The engine rewrites ASF.json with the default mode at its start: only the folder keeps the
  // password from other users.
  if (auto made = create_private_folder(config); !made) return made;
  json asf = {
      {"AutoRestart", false}, {"FilterBadBots", false}, {"Headless", headless}, {"IPC", true},
      {"IPCPassword", password}, {"SteamOwnerID", 0}, {"UpdateChannel", 0}, {"UpdatePeriod", 0},
  };
  if (auto made = make_private(config / "ASF.json"); !made) return made;
  std::string text = to_pretty(asf);
  auto written = write_file_atomic(config / "ASF.json", text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) return written;
  json ipc = {{"Kestrel", {{"Endpoints", {{"HTTP", {{"Url", "http://127.0.0.1:" + std::to_string(port)}}}}}}}};
  return write_file_atomic(config / "IPC.config", to_pretty(ipc));
}

namespace engine_detail {
namespace {

EngineResult start_engine(Engine& engine, const EngineWiring& wiring, std::optional<EngineMode> wanted, StartKind kind) {
  const EngineTimings& timings = wiring.timings;
  auto one_at_a_time = engine.serialize_start();
  if (engine.lock().closing()) return std::unexpected(std::string(kAppExiting));

  // The bots of an engine that is replaced were registered by it already: its config folder stays
  // as it is (a sign-in in progress may have saved a bot that is no account yet).
  bool replaces = false;
  if (auto mode = engine_mode(engine)) {
    if (kind == StartKind::restart) wanted = *mode;
    else if (*mode == *wanted) return json(nullptr);
    (void)stop_engine(engine, timings);
    replaces = true;
  } else if (kind == StartKind::restart) {
    return std::unexpected(std::string(kEngineNotRunning));
  }

  auto dir = engine_dir();
  if (!dir) return std::unexpected(dir.error());
  if (!installed_engine_version(*dir)) return std::unexpected(std::string("engine_not_installed"));

  if (auto tightened = create_private_folder(dir->parent_path()); !tightened) return std::unexpected(tightened.error());

  auto port = free_local_port();
  if (!port) return std::unexpected(port.error());
  auto password = new_ipc_password();
  if (!password) return std::unexpected(password.error());
  if (auto written = write_engine_config(*dir, *port, *password, wanted->headless); !written) {
    return std::unexpected(written.error());
  }
  if (auto removed = remove_crash_count(*dir / "config"); !removed) return std::unexpected(removed.error());
  // Never on doubt: without a sure list of our bots nothing is deleted.
  if (!replaces && wiring.our_bots) {
    if (auto ours = wiring.our_bots()) {
      if (auto pruned = prune_bot_files(*dir / "config", *ours); !pruned) return std::unexpected(pruned.error());
    }
  }

  // The engine reads these as its folder, extra arguments and crypt key: a user's own engine
  // set-up must not move ours elsewhere or change its flags.
  SpawnOptions options{.program = *dir / kEngineProgram,
                       .args = {"--no-restart"},
                       .working_dir = *dir,
                       .end_with_parent = true,
                       .unset_environment = {"ASF_PATH", "ASF_ARGS", "ASF_CRYPTKEY", "ASF_CRYPTKEY_FILE",
                                             "ASF_NETWORK_GROUP"}};
  for (auto& name : web_host_variables()) options.unset_environment.push_back(std::move(name));
  if (wanted->keep_awake) options.args.push_back("--system-required");
  auto child = spawn_process(options);
  if (!child) return std::unexpected(start_failed_error(child.error()));

  RunningEngine started;
  started.child = std::move(*child);
  started.password = *password;
  started.port = *port;
  started.headless = wanted->headless;
  started.keep_awake = wanted->keep_awake;

  // Starts are serialised and a running engine was stopped above, so nothing live is replaced.
  std::optional<std::string> refused;
  {
    auto guard = engine.lock();
    if (guard.poisoned()) refused = kEngineLockPoisoned;
    else if (guard.closing()) refused = kAppExiting;
    else guard.slot() = std::move(started);
  }
  if (refused) {
    // Nobody could ever stop an engine that is not in the slot.
    started.child.kill();
    started.child.wait();
    return std::unexpected(std::move(*refused));
  }
  engine.set_stop_timings(timings);

  for (int attempt = 0; attempt < timings.ready_attempts; ++attempt) {
    std::this_thread::sleep_for(timings.ready_interval);
    auto info = engine_run_info(engine);
    // A stop may have taken our engine out meanwhile; it is gone for this start either way.
    if (!info || info->port != *port || info->password != *password) {
      if (engine.lock().closing()) return std::unexpected(std::string(kAppExiting));
      return std::unexpected(std::string("engine_exited"));
    }
    // A refusal (401, 403) comes as JSON too, but from an engine that did not take our password:
    // every later request would be refused the same way.
    CallReport report;
    auto answer = asf_call("GET", "/Api/ASF", std::nullopt, *port, *password, timings.ipc_timeout, nullptr, &report);
    if (answer && report.status >= 200 && report.status < 300) return json(nullptr);
  }
  (void)stop_engine(engine, timings);
  return std::unexpected(std::string("engine_timeout"));
}

}  // namespace

EngineResult restart_engine(Engine& engine, const EngineWiring& wiring) {
  return start_engine(engine, wiring, std::nullopt, StartKind::restart);
}

}  // namespace engine_detail

EngineResult engine_start(Engine& engine, const EngineWiring& wiring, std::optional<bool> keep_awake_arg,
                          std::optional<bool> interactive_arg) {
  EngineMode wanted{.headless = interactive_arg != true, .keep_awake = keep_awake_arg == true};
  return engine_detail::start_engine(engine, wiring, wanted, StartKind::requested);
}

}  // namespace qelvane
