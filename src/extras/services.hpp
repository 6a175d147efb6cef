#pragma once
// The outside services the program talks to and how long it waits for them: the one place for the
// built-in values. Tests hand their own origins, CA file, timings and clock through ExtrasWiring.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qelvane {

inline constexpr std::string_view kServiceOrigin = "https://qelvane.brinvale.com";
inline constexpr std::string_view kServiceBasePath = "/api/qelvane";
inline constexpr std::string_view kMarketOrigin = "https://steamcommunity.com";
inline constexpr std::string_view kTelegramOrigin = "https://api.telegram.org";

struct ExtrasTimings {
  std::chrono::milliseconds feed_limit{30'000};
  std::chrono::milliseconds free_limit{30'000};
  std::chrono::milliseconds market_limit{20'000};  // each search page
  std::chrono::milliseconds market_pause{2'000};   // between the pages of one lookup
  std::chrono::milliseconds telegram_limit{15'000};
};

struct ExtrasWiring {
  std::string service_origin{kServiceOrigin};
  std::string market_origin{kMarketOrigin};
  std::string telegram_origin{kTelegramOrigin};
  std::string ca_file{};  // empty: the system's roots
  ExtrasTimings timings{};
  std::function<std::chrono::system_clock::time_point()> clock{};  // empty: the system clock

  std::chrono::system_clock::time_point now() const { return clock ? clock() : std::chrono::system_clock::now(); }
  // The maker's web service base: its origin followed by "/api/qelvane".
  std::string service_base() const { return service_origin + std::string(kServiceBasePath); }
};

}  // namespace qelvane
