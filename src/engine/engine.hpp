#pragma once
// The farming engine manager: the one engine child, the IPC relay, install, start, stop and
// reports. Bodies of the engine commands answer a JSON value or one error text.
#include "engine/release.hpp"
#include "core/json_util.hpp"
#include "platform/process.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvane {

class Shell;

using EngineResult = std::expected<json, std::string>;

inline constexpr const char* kEngineProgressEvent = "engine-progress";
inline constexpr const char* kEngineLockPoisoned = "engine lock poisoned";
inline constexpr const char* kEngineNotRunning = "engine_not_running";
// engine_start once the program has begun to exit.
inline constexpr const char* kAppExiting = "app_exiting";
// What a transfer that gave up because the program exits answers.
inline constexpr const char* kCancelledByExit = "cancelled: the program is exiting";
// A relay still refused (403) after the one restart of the run: the engine has banned this machine.
inline constexpr const char* kEngineBanned = "engine_banned";
// A relay other than a GET that the ban restart cut off after it may have reached the old engine:
// the engine acts while a request runs, so it is not sent again and its outcome is not known.
inline constexpr const char* kEngineRestarted = "engine_restarted";
// The largest engine answer the relay takes in.
inline constexpr std::size_t kEngineAnswerMaxBytes = std::size_t{32} << 20;
inline constexpr const char* kEngineAnswerTooLarge = "the engine's answer is larger than 32 MiB";

// The fixed timings of the engine module; tests pass shorter ones.
struct EngineTimings {
  std::chrono::milliseconds ready_interval{500};  // wait before each readiness request
  int ready_attempts = 180;
  std::chrono::milliseconds stop_interval{200};   // pause after each exit check
  // After an answered exit request the engine waits a second, lets requests in flight finish (up to
  // 30 s), gives its bots (bots + 5) s to sign off and takes another second: 40 s lets an engine
  // with a few bots end cleanly, so its crash count is reset and Steam sees the sessions close.
  int stop_checks = 200;
  // The exit request got no answer at all: the engine may never have seen it.
  int stop_checks_unanswered = 40;
  // After those (at once when the engine refused the request) SIGTERM, which the engine takes as
  // its own clean exit: it deletes its crash count first, stops its web server, gives its bots
  // (bots + 5) s at most to sign off, all at once, and takes one more second when it has any.
  // 50 checks (10 s) cover that bound for four bots; then SIGKILL.
  int term_checks = 50;
  std::chrono::milliseconds ipc_timeout{60'000};  // whole IPC exchange
  std::uint64_t progress_step = 262'144;          // bytes between "engine-progress" events
  // The download has no overall limit; it only gives up when no byte arrives for this long.
  std::chrono::seconds download_stall{120};
};

using BotNames = std::set<std::string>;

// What the engine module is wired to: the release it installs, its timings, and which bots are ours.
struct EngineWiring {
  std::string version{kEngineVersion};
  std::string archive_url{kEngineArchiveUrl};
  std::string sha512{engine_archive_sha512()};
  std::string ca_file{};  // the download's trusted roots (PEM); empty: the system's
  std::uint64_t max_archive_bytes = kEngineArchiveMaxBytes;    // the download's body
  std::uint64_t max_unpacked_bytes = kEngineUnpackedMaxBytes;  // all entries together
  EngineTimings timings{};
  // Tests only: when set, the named folder step of the install fails with the errno it gives
  // (0 lets the step run). Steps: "remove_old", "swap", "restore".
  std::function<int(std::string_view step)> fault;
  // The engine bots of the program's accounts; nothing when that cannot be told for sure. Every
  // other bot's files are deleted before an engine starts (not when one replaces a running
  // engine, whose bots are registered already). No function: nothing is deleted.
  std::function<std::optional<BotNames>()> our_bots;
};

// The engine child and what was written into its configuration for this start.
struct RunningEngine {
  ChildProcess child;
  std::string password;  // 64 lower-case hex digits
  std::uint16_t port = 0;
  bool headless = true;
  bool keep_awake = false;

  RunningEngine() = default;
  RunningEngine(RunningEngine&&) = default;
  RunningEngine& operator=(RunningEngine&&) = default;
  ~RunningEngine();  // closes the child's handle (reaping it when ended) and wipes the password
};

// Copies of the running engine's port and password.
struct RunInfo {
  std::uint16_t port = 0;
  std::string password;
  bool operator==(const RunInfo&) const = default;
};

// Set when the program's exit begins; a transfer that watches it gives up within about a second.
using CancelFlag = std::atomic<bool>;

// Managed state: a lock over at most one running engine. An operation that ends abnormally while
// holding the lock poisons it for the rest of the run.
class Engine {
 public:
  class Guard {
   public:
    explicit Guard(Engine& engine);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return engine_.poisoned_; }
    std::optional<RunningEngine>& slot() { return engine_.slot_; }
    // Set once by the exit-time stop; nothing is stored after it.
    bool closing() const { return engine_.closing_; }
    void set_closing() { engine_.closing_ = true; }

   private:
    Engine& engine_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  ~Engine();

  // An engine taken out of the slot and still being ended: the exit waits until it has ended.
  class Stopping {
   public:
    explicit Stopping(Engine& engine) : engine_(engine) {
      std::lock_guard lock(engine_.stopping_mutex_);
      ++engine_.stopping_;
    }
    ~Stopping() {
      std::lock_guard lock(engine_.stopping_mutex_);
      if (--engine_.stopping_ == 0) engine_.stopping_done_.notify_all();
    }
    Stopping(const Stopping&) = delete;
    Stopping& operator=(const Stopping&) = delete;

   private:
    Engine& engine_;
  };
  void wait_for_stops() {
    std::unique_lock lock(stopping_mutex_);
    stopping_done_.wait(lock, [&] { return stopping_ == 0; });
  }

  // Starts run one at a time: two at once would write each other's configuration files. An
  // install holds it too while it replaces the engine folder.
  std::unique_lock<std::mutex> serialize_start() { return std::unique_lock(start_mutex_); }
  // Installs likewise: two at once would remove each other's staging and engine folders.
  std::unique_lock<std::mutex> serialize_install() { return std::unique_lock(install_mutex_); }

  // The one restart of a run that the engine's ban on this machine causes. Relays that meet it
  // wait for the new engine rather than fail against the old one or none.
  enum class BanRestart { none, running, done };
  BanRestart ban_restart();
  // Returns when no ban restart runs; false when `cancel` was set first.
  bool wait_for_ban_restart(const CancelFlag* cancel);
  // From none to running, for the engine with these copies; false when one began already.
  bool begin_ban_restart(const RunInfo& replaced);
  void end_ban_restart();
  // A ban restart has begun that replaces the engine with these copies.
  bool ban_restart_replaces(const RunInfo& engine);

  // The timings of the engine last started, for the exit-time stop.
  EngineTimings stop_timings() {
    std::lock_guard lock(timings_mutex_);
    return stop_timings_;
  }
  void set_stop_timings(const EngineTimings& timings) {
    std::lock_guard lock(timings_mutex_);
    stop_timings_ = timings;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  bool closing_ = false;
  std::optional<RunningEngine> slot_;
  std::mutex stopping_mutex_;
  std::condition_variable stopping_done_;
  int stopping_ = 0;
  std::mutex start_mutex_;
  std::mutex install_mutex_;
  std::mutex timings_mutex_;
  EngineTimings stop_timings_{};
  std::mutex ban_mutex_;
  std::condition_variable ban_changed_;
  BanRestart ban_ = BanRestart::none;
  RunInfo ban_replaced_;  // the banned engine's copies, kept to tell its relays from others
};

struct EngineMode {
  bool headless = true;
  bool keep_awake = false;
  bool operator==(const EngineMode&) const = default;
};

// Port and password of the running engine; an ended engine is cleared here.
// Errors: "engine lock poisoned", "engine_not_running".
std::expected<RunInfo, std::string> engine_run_info(Engine& engine);
// (headless, keepAwake) of the running engine; nothing when none runs or the lock is poisoned.
std::optional<EngineMode> engine_mode(Engine& engine);

// What became of one request to the engine, beside its answer.
struct CallReport {
  long status = 0;  // the answer's HTTP status; 0 when none came
  // The request may have reached the engine: libcurl had a connection to send it on. False only
  // when not one byte of it left this process (the port refused every connection).
  bool sent = false;
};

// One HTTP request to the engine's IPC on 127.0.0.1:port. `report`, when given, says what became
// of it. An answer over kEngineAnswerMaxBytes is refused.
EngineResult asf_call(std::string_view method, std::string_view path, const std::optional<json>& body,
                      std::uint16_t port, const std::string& password, std::chrono::milliseconds timeout,
                      const CancelFlag* cancel = nullptr, CallReport* report = nullptr);
// The `asf_request` command: path check, then the relay to the running engine. A 403 (the
// engine's ban after repeated wrong passwords from this machine) restarts the engine in its mode
// once per run and repeats the request; a 403 after that answers "engine_banned". Meanwhile other
// relays wait for the new engine. One that the restart cut off goes to it once when it is a GET or
// never reached the old engine, and otherwise answers "engine_restarted".
EngineResult asf_request(Engine& engine, const EngineWiring& wiring, std::string_view method, std::string_view path,
                         const std::optional<json>& body, const CancelFlag* cancel = nullptr);
// Begins "/Api/", holds no control byte or DEL, and no ".." and no escaped separator, also once
// percent escapes are decoded (an engine may decode before it resolves dot segments).
bool is_engine_api_path(std::string_view path);

// `Progress`: the payload of the download progress events.
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
json progress_json(const Progress& progress);
std::string serialize_progress(const Progress& progress);

// data_dir()/"asf"; nothing is created or checked.
std::expected<std::filesystem::path, std::string> engine_dir();
std::optional<std::string> installed_engine_version(const std::filesystem::path& dir);
// The `engine_install` command. Installs run one at a time.
EngineResult engine_install(Shell& shell, Engine& engine, const EngineWiring& wiring,
                            const CancelFlag* cancel = nullptr);

std::expected<std::uint16_t, std::string> free_local_port();
std::expected<std::string, std::string> new_ipc_password();
std::expected<void, std::string> write_engine_config(const std::filesystem::path& dir, std::uint16_t port,
                                                     const std::string& password, bool headless);
// Every file of these bots in the engine's config folder goes (a name the engine would not take
// for a bot has none). The first failure other than a missing file is the error.
std::expected<void, std::string> delete_bot_files(const std::filesystem::path& config_dir,
                                                  const std::vector<std::string>& bots);
// Every bot file in the config folder whose bot is not in `keep` goes; the engine's own files stay.
std::expected<void, std::string> prune_bot_files(const std::filesystem::path& config_dir, const BotNames& keep);

// The `engine_start` command.
EngineResult engine_start(Engine& engine, const EngineWiring& wiring, std::optional<bool> keep_awake,
                          std::optional<bool> interactive);

// How a stop ended; callers other than tests ignore it. `exited`: by itself after the exit
// request; `terminated`: within the grace after SIGTERM; `killed`: by SIGKILL.
enum class StopOutcome { nothing_stored, exited, terminated, killed };
// Exit request, then up to `stop_checks` checks (`stop_checks_unanswered` when the request got no
// answer, none when the engine refused it: 401, 403), then SIGTERM and up to `term_checks` checks,
// then SIGKILL. Never fails.
StopOutcome stop_engine(Engine& engine, const EngineTimings& timings);
// The `engine_stop` command.
EngineResult engine_stop(Engine& engine, const EngineTimings& timings);
// Blocks until the engine child has stopped (exit request, checks, then a kill). From then on no
// engine starts: a start in progress ends what it started, later ones answer "app_exiting".
void stop_engine_on_exit(Engine& engine);
// The `engine_info` command: {installed, upToDate, version, running, headless}.
EngineResult engine_info(Engine& engine, const EngineWiring& wiring);
// The `engine_log_tail` command: the last `lines` (default 40) lines of the engine's log.
EngineResult engine_log_tail(std::optional<std::uint64_t> lines);

// How much of a log the tail reads; tests pass smaller ones.
struct LogTailLimits {
  std::size_t chunk = 64 * 1024;         // read from the end backwards this much at a time
  std::size_t line_bytes = 4096;         // a longer line is cut, at a UTF-8 boundary
  std::size_t budget = std::size_t{2} << 20;  // bytes read at most; a line begun before that is left out
};
// The last `lines` lines of the file, oldest first: a line ends at a line feed, which goes with one
// carriage return before it; a final line feed adds no empty line; bytes that are no UTF-8 are
// replaced. Anything but a regular file (a FIFO, a device, a folder) and a missing file have none.
json read_log_tail(const std::filesystem::path& path, std::uint64_t lines, const LogTailLimits& limits = {});

}  // namespace qelvane
