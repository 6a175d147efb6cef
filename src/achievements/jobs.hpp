#pragma once
// The slow work of the achievement commands: each runs on the blocking pool and may wait for an
// achievements child.
#include "achievements/runner.hpp"
#include "achievements/schema.hpp"
#include "core/json_util.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace qelvane {

// Achievement id -> true when it is not protected. A later duplicate id replaces the earlier.
std::map<std::string, bool> unprotected_map(const std::vector<SchemaAchievement>& achievements);

// One achievement as the page sees it; `states` is the child's "states" value (any JSON).
json achievement_to_json(const SchemaAchievement& achievement, const json& states);

// {"achievements": [...], "game": ...}
json achievements_result(const StatsSchema& schema, const json& states);

// Whether game entry `a` sorts before `b`: names lowered with full Unicode lower-casing, then
// compared byte by byte.
bool compare_game_names(const json& a, const json& b);

// Full Unicode lower-casing of UTF-8 text (invalid sequences become U+FFFD), independent of the
// process locale.
std::string unicode_lower(std::string_view text);

std::expected<json, std::string> list_schema_games_task(const AchievementsWiring& wiring, const std::string& lang);
std::expected<json, std::string> load_achievements_task(const AchievementsWiring& wiring, std::uint32_t appid,
                                                        const std::string& lang);
std::expected<json, std::string> apply_achievements_task(const AchievementsWiring& wiring, std::uint32_t appid,
                                                         const std::vector<std::string>& set,
                                                         const std::vector<std::string>& clear,
                                                         const std::string& lang);

}  // namespace qelvane
