// A stand-in for Steam's client library (linux64/steamclient.so): the three exports and the
// client, user and user-stats interfaces with their methods in slot order, acting out a scenario.
//
// The scenario is a JSON file named by FAKE_STEAM_SCENARIO, else "scenario.json" beside the
// library as it was loaded. Every key is optional:
//   "client", "user_interface", "stats_interface": false -> that interface is not given
//   "pipe", "user": the handles to give (0 = failure)
//   "steamid": the signed-in user's id (number or decimal text)
//   "stats_result", "stats_delay_ms", "stats_callback" (false: 1101 never comes), "stats_payload_size"
//   "percent_handle" (0: no request made), "percent_delay_ms", "percent_callback"
//   "extra_callbacks": [{"number", "result", "delay_ms"}] queued with the statistics request
//   "achievements": {"ID": {"achieved", "unlocked", "percent"}}; "percent" may be "nan" or absent
//   "refuse": ids whose set/clear answers false; "unlock_time": the time a set records
//   "store_ok", "store_result", "store_delay_ms", "store_callback"
//   "record": a file that gets one JSON line per call that changes or releases something
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// One entry per achievement in the scenario. When has_percent is false,
// GetAchievementAchievedPercent answers false for that id.
struct Achievement {
  bool achieved = false;
  std::uint32_t unlocked = 0;
  bool has_percent = false;
  float percent = 0;
};

// A callback waiting in the queue. Steam_BGetCallback skips it until the due time, writes result
// at payload offset 8, and reports payload_size as the message size.
struct Pending {
  int number;
  std::int32_t result;
  Clock::time_point due;
  std::int32_t payload_size;
};

// Created once by state() and never freed; the exported functions and interface methods read and
// change it only while holding g_mutex.
struct State {
  json scenario = json::object();
  std::map<std::string, Achievement> achievements;
  std::deque<Pending> queue;
  bool fetched = false;  // a callback is out and not yet freed
  // The callback last handed out. While fetched stays true, Steam_BGetCallback hands this same one
  // out again instead of taking the next entry from the queue.
  Pending last{};
  bool percentages_delivered = false;
  bool pipe_released = false;
  bool user_released = false;
  alignas(8) std::uint8_t payload[64]{};
};

// std::mutex is not recursive, so the helpers below (state, opt, record, queue, in_list) take no
// lock themselves and expect their caller to hold it.
std::mutex g_mutex;
State* g_state = nullptr;

// dladdr on a function inside this library yields the path of the loaded file. For
// "/tmp/x/steamclient.so" this returns "/tmp/x"; with no path or no slash it returns ".".
std::string own_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// An unreadable or missing file leaves the scenario as {}, so every opt returns its fallback. Text
// that is not valid JSON makes json::parse throw.
State& state() {
  if (!g_state) {
    g_state = new State();
    std::string path;
    if (const char* env = std::getenv("FAKE_STEAM_SCENARIO")) path = env;
    else path = own_folder() + "/scenario.json";
    std::ifstream in(path);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      g_state->scenario = json::parse(text);
    }
    // The table is built only here, so set and clear can change existing ids but never add one.
    if (auto it = g_state->scenario.find("achievements"); it != g_state->scenario.end()) {
      for (auto& [id, v] : it->items()) {
        Achievement a;
        a.achieved = v.value("achieved", false);
        a.unlocked = v.value("unlocked", 0u);
        if (auto p = v.find("percent"); p != v.end() && !p->is_null()) {
          a.has_percent = true;
          // Any string, not only "nan", becomes NaN; a number is converted to float.
          a.percent = p->is_string() ? std::numeric_limits<float>::quiet_NaN() : p->get<float>();
        }
        g_state->achievements[id] = a;
      }
    }
  }
  return *g_state;
}

// An absent or null key gives the fallback; a present value of another type makes get<T> throw.
template <typename T>
T opt(const char* key, T fallback) {
  const json& s = state().scenario;
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Reopening in append mode on every event keeps the lines in call order and across loads. An empty
// or absent "record" path, or an open that fails, writes nothing.
void record(json event) {
  auto path = opt<std::string>("record", "");
  if (path.empty()) return;
  std::string line = event.dump() + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, line.data(), line.size()) < 0) {}
  ::close(fd);
}

// These defaults, 1 and 1, are also the values every incoming pipe and user argument is compared
// against.
std::int32_t pipe_handle() { return opt<std::int32_t>("pipe", 1); }
std::int32_t user_handle() { return opt<std::int32_t>("user", 1); }

void queue(int number, std::int32_t result, int delay_ms, std::int32_t size = 16) {
  state().queue.push_back({number, result, Clock::now() + std::chrono::milliseconds(delay_ms), size});
}

// Any call that lands on a filler slot records the slot's name and aborts, so a caller using the
// wrong vtable position fails at once.
[[noreturn]] void unexpected_slot(const char* what) {
  record({{"call", "unexpected"}, {"slot", what}});
  std::abort();
}

// True only when the key's array holds id as a string; an absent key gives false.
bool in_list(const char* key, const std::string& id) {
  auto it = state().scenario.find(key);
  if (it == state().scenario.end()) return false;
  for (auto& v : *it)
    if (v == id) return true;
  return false;
}

// Each filler is one virtual function, so the real methods sit at fixed vtable positions counted
// by the fillers before them.
#define UNUSED_SLOT(n) \
  virtual void unused_##n() { unexpected_slot(#n); }

class FakeUser {
 public:
  UNUSED_SLOT(user0)
  UNUSED_SLOT(user1)
  virtual std::uint64_t GetSteamID() {
    std::lock_guard lock(g_mutex);
    const json& s = state().scenario;
    auto it = s.find("steamid");
    // Default id used when the scenario has no "steamid".
    if (it == s.end()) return 76561198000000001ull;
    // Decimal text is parsed with stoull and throws if it is not a number.
    return it->is_string() ? std::stoull(it->get<std::string>()) : it->get<std::uint64_t>();
  }
};

class FakeUserStats {
 public:
  // With six fillers first, SetAchievement is slot 6, ClearAchievement 7,
  // GetAchievementAndUnlockTime 8 and StoreStats 9.
  UNUSED_SLOT(0) UNUSED_SLOT(1) UNUSED_SLOT(2) UNUSED_SLOT(3) UNUSED_SLOT(4) UNUSED_SLOT(5)
  virtual bool SetAchievement(const char* id) { return change(id, true); }
  virtual bool ClearAchievement(const char* id) { return change(id, false); }
  virtual bool GetAchievementAndUnlockTime(const char* id, bool* achieved, std::uint32_t* unlocked) {
    std::lock_guard lock(g_mutex);
    auto it = state().achievements.find(id);
    // An unknown id answers false and leaves both outputs untouched.
    if (it == state().achievements.end()) return false;
    *achieved = it->second.achieved;
    *unlocked = it->second.unlocked;
    return true;
  }
  virtual bool StoreStats() {
    std::lock_guard lock(g_mutex);
    // Recorded before store_ok is checked, so a refused store still leaves a line. A refused store
    // queues no 1102.
    record({{"call", "store"}});
    if (!opt<bool>("store_ok", true)) return false;
    if (opt<bool>("store_callback", true)) {
      queue(1102, opt<std::int32_t>("store_result", 1), opt<int>("store_delay_ms", 0));
    }
    return true;
  }
  UNUSED_SLOT(10) UNUSED_SLOT(11) UNUSED_SLOT(12) UNUSED_SLOT(13) UNUSED_SLOT(14)
  virtual std::uint64_t RequestUserStats(std::uint64_t steam_id) {
    std::lock_guard lock(g_mutex);
    const char* app = std::getenv("SteamAppId");
    record({{"call", "request_stats"}, {"steamid", std::to_string(steam_id)}, {"SteamAppId", app ? app : ""}});
    if (opt<bool>("stats_callback", true)) {
      queue(1101, opt<std::int32_t>("stats_result", 1), opt<int>("stats_delay_ms", 0),
            opt<std::int32_t>("stats_payload_size", 24));
    }
    if (auto it = state().scenario.find("extra_callbacks"); it != state().scenario.end()) {
      // Extras carry the default payload size 16; a missing "number" queues callback 0.
      for (auto& cb : *it) queue(cb.value("number", 0), cb.value("result", 0), cb.value("delay_ms", 0));
    }
    return 7;
  }
  UNUSED_SLOT(16) UNUSED_SLOT(17) UNUSED_SLOT(18) UNUSED_SLOT(19) UNUSED_SLOT(20) UNUSED_SLOT(21)
  UNUSED_SLOT(22) UNUSED_SLOT(23) UNUSED_SLOT(24) UNUSED_SLOT(25) UNUSED_SLOT(26) UNUSED_SLOT(27)
  UNUSED_SLOT(28) UNUSED_SLOT(29) UNUSED_SLOT(30) UNUSED_SLOT(31) UNUSED_SLOT(32)
  virtual std::uint64_t RequestGlobalAchievementPercentages() {
    std::lock_guard lock(g_mutex);
    // A handle of 0 queues nothing and is returned as the failure value.
    auto handle = opt<std::uint64_t>("percent_handle", 9);
    if (handle != 0 && opt<bool>("percent_callback", true)) queue(1110, 1, opt<int>("percent_delay_ms", 0));
    return handle;
  }
  UNUSED_SLOT(34) UNUSED_SLOT(35)
  virtual bool GetAchievementAchievedPercent(const char* id, float* percent) {
    std::lock_guard lock(g_mutex);
    // Percentages are readable only after Steam_BGetCallback has handed out a 1110.
    if (!state().percentages_delivered) return false;
    auto it = state().achievements.find(id);
    if (it == state().achievements.end() || !it->second.has_percent) return false;
    *percent = it->second.percent;
    return true;
  }

 private:
  // The call is recorded before the lookup, so unknown and refused ids still leave a line.
  // Clearing resets the unlock time to 0.
  bool change(const char* id, bool unlock) {
    std::lock_guard lock(g_mutex);
    record({{"call", unlock ? "set" : "clear"}, {"id", id}});
    auto it = state().achievements.find(id);
    if (it == state().achievements.end() || in_list("refuse", id)) return false;
    it->second.achieved = unlock;
    it->second.unlocked = unlock ? opt<std::uint32_t>("unlock_time", 1700000000u) : 0;
    return true;
  }
};

FakeUser g_user;
FakeUserStats g_stats;

class FakeClient {
 public:
  virtual std::int32_t CreateSteamPipe() {
    std::lock_guard lock(g_mutex);
    return pipe_handle();
  }
  virtual bool BReleaseSteamPipe(std::int32_t pipe) {
    std::lock_guard lock(g_mutex);
    record({{"call", "release_pipe"}, {"pipe", pipe}});
    // The pipe argument is not compared. From now on Steam_BGetCallback answers false.
    state().pipe_released = true;
    return true;
  }
  virtual std::int32_t ConnectToGlobalUser(std::int32_t pipe) {
    std::lock_guard lock(g_mutex);
    // Any pipe other than the configured one gets user handle 0.
    return pipe == pipe_handle() ? user_handle() : 0;
  }
  UNUSED_SLOT(3)
  virtual void ReleaseUser(std::int32_t pipe, std::int32_t user) {
    std::lock_guard lock(g_mutex);
    record({{"call", "release_user"}, {"pipe", pipe}, {"user", user}});
    state().user_released = true;
  }
  virtual void* GetISteamUser(std::int32_t user, std::int32_t pipe, const char* version) {
    std::lock_guard lock(g_mutex);
    // Both handles and the exact version string must match; anything else gives null.
    if (user != user_handle() || pipe != pipe_handle() || std::strcmp(version, "SteamUser012") != 0) return nullptr;
    return opt<bool>("user_interface", true) ? &g_user : nullptr;
  }
  UNUSED_SLOT(6) UNUSED_SLOT(7) UNUSED_SLOT(8) UNUSED_SLOT(9) UNUSED_SLOT(10) UNUSED_SLOT(11) UNUSED_SLOT(12)
  virtual void* GetISteamUserStats(std::int32_t user, std::int32_t pipe, const char* version) {
    std::lock_guard lock(g_mutex);
    if (user != user_handle() || pipe != pipe_handle() ||
        std::strcmp(version, "STEAMUSERSTATS_INTERFACE_VERSION013") != 0) {
      return nullptr;
    }
    return opt<bool>("stats_interface", true) ? &g_stats : nullptr;
  }
};

FakeClient g_client;

// Filled by Steam_BGetCallback: user handle, callback number, a pointer into State's payload
// buffer, and the reported size.
struct CallbackMsg {
  std::int32_t user;
  std::int32_t callback;
  std::uint8_t* payload;
  std::int32_t size;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* CreateInterface(const char* version, int* code) {
  std::lock_guard lock(g_mutex);
  // The code is set to 0 even when null is returned.
  if (code) *code = 0;
  if (std::strcmp(version, "SteamClient018") != 0 || !opt<bool>("client", true)) return nullptr;
  return &g_client;
}

extern "C" __attribute__((visibility("default"))) bool Steam_BGetCallback(std::int32_t pipe, CallbackMsg* msg,
                                                                           std::int32_t* call) {
  std::lock_guard lock(g_mutex);
  State& s = state();
  if (pipe != pipe_handle() || s.pipe_released) return false;
  // When a callback is still out, this block is skipped and last is delivered again.
  if (!s.fetched) {
    auto now = Clock::now();
    auto it = s.queue.begin();
    while (it != s.queue.end() && it->due > now) ++it;
    if (it == s.queue.end()) return false;
    s.last = *it;
    s.queue.erase(it);
    s.fetched = true;
  }
  // Set on every delivery of 1110, including repeats.
  if (s.last.number == 1110) s.percentages_delivered = true;
  std::memset(s.payload, 0, sizeof s.payload);
  // The payload is rebuilt on each call from the current SteamAppId. With SteamAppId=480 and
  // result 1, bytes 0-7 hold 480 and bytes 8-11 hold 1. Unset or non-numeric values give 0.
  std::int64_t game = std::atoll(std::getenv("SteamAppId") ? std::getenv("SteamAppId") : "0");
  std::memcpy(s.payload, &game, 8);
  std::memcpy(s.payload + 8, &s.last.result, 4);
  msg->user = user_handle();
  msg->callback = s.last.number;
  // Points into State; the next call overwrites the contents.
  msg->payload = s.payload;
  msg->size = s.last.payload_size;
  if (call) *call = 0;
  return true;
}

// Built with FAKE_STEAM_MISSING_EXPORT the library lacks this export, as a broken install would.
#ifndef FAKE_STEAM_MISSING_EXPORT
extern "C" __attribute__((visibility("default"))) bool Steam_FreeLastCallback(std::int32_t pipe) {
  std::lock_guard lock(g_mutex);
  if (pipe != pipe_handle()) return false;
  // Only the pipe is checked, not pipe_released. Clearing fetched lets the next Steam_BGetCallback
  // take a new queue entry.
  state().fetched = false;
  return true;
}
#endif
