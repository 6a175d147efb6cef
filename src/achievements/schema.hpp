#pragma once
// Steam's stats schema files ("UserGameStatsSchema_<appid>.bin"): a tree of named values in the
// binary KeyValues encoding. Read only; untrusted bytes are the normal case.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvane {

struct KvNode;

struct KvValue {
  // Type byte 4 and 6 both read as word32.
  enum class Kind { subtree, string, int32, float32, word32, uint64 };
  Kind kind = Kind::subtree;
  std::vector<KvNode> children;  // subtree, in file order; names need not be unique
  std::string text;              // string, UTF-8 (invalid sequences became U+FFFD)
  std::int32_t int32 = 0;
  float float32 = 0.0f;
  std::uint32_t word32 = 0;
  std::uint64_t uint64 = 0;
};

struct KvNode {
  std::string name;
  KvValue value;
};

// Lists nested deeper than this fail the whole parse (the top-level list has depth 0).
inline constexpr int kKvMaxDepth = 64;

// One list (its nodes up to and including its end byte 8) starting at `pos`, which is moved past
// it. None when the bytes are not a well-formed list or nest deeper than kKvMaxDepth.
std::optional<std::vector<KvNode>> parse_keyvalues(std::string_view bytes, std::size_t& pos, int depth);

// The first child with that name (ASCII letters compared without case), or an empty subtree so
// that lookups chain.
const KvNode& kv_find_child(const KvNode& node, std::string_view name);

// The node's integer reading, 0 when it has none.
std::int64_t kv_to_int(const KvNode& node);

struct SchemaAchievement {
  std::string id;  // never empty
  std::string name;
  std::string desc;
  std::string icon;
  std::string icon_gray;
  bool hidden = false;
  bool is_protected = false;  // the schema's "protected" flag (a keyword in C++)
};

struct StatsSchema {
  std::string game;
  std::vector<SchemaAchievement> achievements;  // file order
};

// None when the bytes are not a well-formed KeyValues list; otherwise a schema, possibly without
// achievements. `lang` is the page's language code.
std::optional<StatsSchema> read_stats_schema(std::string_view bytes, std::uint32_t appid, std::string_view lang);

// The Steam language name for a page language code ("english" for anything unknown).
std::string_view steam_language(std::string_view lang);

// <steam>/appcache/stats/UserGameStatsSchema_<appid>.bin
std::filesystem::path schema_file_path(const std::filesystem::path& steam_dir, std::uint32_t appid);

}  // namespace qelvane
