/*
 * Keeps a startup count and the last allowed start's time in a JSON file. `allow_start` loads it,
 * decides and writes it back through a ".new" file renamed over the old one. Times are written as
 * UTC text with up to seven fraction digits and read back with an optional zone offset. A missing
 * file counts as no record; an empty or malformed one is logged and also counts as none.
 */
#include "crash_guard.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

namespace fake {

namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;
using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;  // .NET's 100 ns

constexpr int kMaxStarts = 5;
constexpr auto kWindow = std::chrono::minutes(5);

// .NET's round-trip form of a UTC time: seven digits of fraction at most, trailing zeros dropped.
std::string format_time(Clock::time_point t) {
  // Example: 0.25 s past a whole second gives `frac` 2500000, printed as "2500000" and trimmed to
  // ".25".
  auto ticks = std::chrono::duration_cast<Ticks>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ticks / 10'000'000);
  long long frac = ticks % 10'000'000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac > 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07lld", frac);
    std::string f = digits;
    // `frac > 0` guarantees a non-zero digit, so `find_last_not_of` never returns npos here.
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  return out + "Z";
}

std::optional<Clock::time_point> parse_time(const std::string &text) {
  static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,7}))?(Z|[+-]\d\d:\d\d)?)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  long long ticks = static_cast<long long>(::timegm(&tm)) * 10'000'000;
  // The fraction is right-padded to seven digits: ".5" becomes "5000000", i.e. 5,000,000 ticks or
  // 0.5 s.
  if (m[7].matched) ticks += std::stoll((m[7].str() + "000000").substr(0, 7));
  if (m[8].matched && m[8].str() != "Z") {
    std::string z = m[8];
    // Example: "+02:00" is 7200 s, subtracted to turn local time into UTC; a '-' offset adds it
    // instead. No offset is taken as UTC.
    long long offset = (std::stoll(z.substr(1, 2)) * 60 + std::stoll(z.substr(4, 2))) * 60 * 10'000'000;
    ticks -= z[0] == '+' ? offset : -offset;
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Ticks(ticks)));
}

struct State {
  std::optional<Clock::time_point> last_startup;
  int count = 0;
};

State load(const std::filesystem::path &file, EngineLog &log) {
  std::ifstream in(file);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) {
    log.error("ASF", "CreateOrLoad() json is empty!");
    return {};
  }
  try {
    json j = json::parse(text, nullptr, true, /*ignore_comments=*/true);
    State s;
    if (auto it = j.find("BackingStartupCount"); it != j.end()) {
      int count = it->get<int>();
      // Any count outside 0..255, a non-number or a non-string time throws and is treated as an
      // unreadable file.
      if (count < 0 || count > 255) throw std::out_of_range("BackingStartupCount");
      s.count = count;
    }
    if (auto it = j.find("BackingLastStartup"); it != j.end()) {
      s.last_startup = parse_time(it->get<std::string>());
      if (!s.last_startup) throw std::invalid_argument("BackingLastStartup");
    }
    return s;
  } catch (const std::exception &e) {
    log.error("ASF", std::string("CreateOrLoad() ") + e.what());
    return {};
  }
}

void save(const std::filesystem::path &file, const State &s, EngineLog &log) {
  json j = json::object();
  if (s.last_startup) j["BackingLastStartup"] = format_time(*s.last_startup);
  // Members at their defaults (no time, count 0) are left out of the file.
  if (s.count > 0) j["BackingStartupCount"] = s.count;
  std::filesystem::path fresh = file;
  fresh += ".new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << j.dump();
    if (!out) return log.error("ASF", "Save() Could not write " + fresh.string());
  }
  std::error_code ec;
  // Renaming over the old file means a reader sees either the previous file or the complete new
  // one.
  std::filesystem::rename(fresh, file, ec);
  if (ec) log.error("ASF", "Save() " + ec.message());
}

}  // namespace

bool allow_start(const std::filesystem::path &file, Clock::time_point now, EngineLog &log) {
  State s = load(file, log);
  // The count is checked before the time. Example: starts within five minutes go 1, 2, 3, 4, then
  // the fifth makes 5, is saved and refused. After that every call returns here without saving,
  // however much time has passed. A start more than five minutes after the last one with count 4
  // resets it to 1.
  if (s.count >= kMaxStarts) return false;
  if (!s.last_startup || now - *s.last_startup > kWindow) {
    s.count = 1;
  } else if (++s.count >= kMaxStarts) {
    save(file, s, log);
    return false;
  }
  s.last_startup = now;
  save(file, s, log);
  return true;
}

}  // namespace fake
