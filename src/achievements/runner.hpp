#pragma once
// The parent's side of the achievements child: start a copy of this program in child mode for one
// app id, hand it its input, and read its one result line.
#include "core/json_util.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qelvane {

struct AchievementsTimings {
  std::chrono::milliseconds deadline{45'000};  // a child still running after this is killed
  std::chrono::milliseconds poll{100};
};

// More output than this from one child is no result line: the child is ended instead.
inline constexpr std::size_t kAchievementsMaxOutput = 16u << 20;

struct AchievementsWiring {
  // The program started with "--achievements"; empty: this program itself. Started as
  // "/proc/self/exe", that is the running program even after its file was replaced or deleted.
  std::filesystem::path program;
  AchievementsTimings timings{};
  // Where the jobs find the Steam folder; empty: the current user's Steam (steam_client_path).
  std::function<std::optional<std::string>()> steam_folder{};
};

// Runs one child with `mode` ("read" or "apply") and `input` on its standard input (none: the
// input ends at once). Gives the whole success object of the result line, or the error text
// ("output_too_large" when the child writes more than kAchievementsMaxOutput bytes).
std::expected<json, std::string> run_achievements_child(const AchievementsWiring& wiring, std::uint32_t appid,
                                                        std::string_view mode,
                                                        const std::optional<std::string>& input);

}  // namespace qelvane
