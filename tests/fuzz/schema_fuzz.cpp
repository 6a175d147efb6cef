// Fuzz entry for the stats schema reader: any bytes must give a schema or none, never a crash,
// and never a recursion past the depth limit.
#include "achievements/schema.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every node's readings, as the jobs' lookups would take them.
void walk(const qelvane::KvNode& node, int depth) {
  if (depth > qelvane::kKvMaxDepth + 1) std::abort();
  (void)qelvane::kv_to_int(node);
  (void)qelvane::kv_find_child(node, "name");
  for (const auto& child : node.value.children) walk(child, depth + 1);
}

bool nonempty_string(const qelvane::KvNode& n) {
  return n.value.kind == qelvane::KvValue::Kind::string && !n.value.text.empty();
}

// The ids the schema must hold, read the slow way over the public tree and its lookups.
std::vector<std::string> reference_ids(const std::vector<qelvane::KvNode>& top) {
  using qelvane::kv_find_child;
  using qelvane::kv_to_int;
  qelvane::KvNode root;
  root.value.children = top;
  std::vector<std::string> ids;
  const auto& stats = kv_find_child(kv_find_child(root, "7"), "stats");
  if (stats.value.kind != qelvane::KvValue::Kind::subtree) return ids;
  for (const auto& stat : stats.value.children) {
    if (stat.value.kind != qelvane::KvValue::Kind::subtree) continue;
    const auto& type = kv_find_child(stat, "type");
    bool taken;
    if (nonempty_string(type)) {
      std::string t = type.value.text;
      for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      if (t == "int" || t == "integer" || t == "float" || t == "avgrate" || t == "averagerate") taken = false;
      else if (t == "achievements" || t == "groupachievements") taken = true;
      else {
        auto n = kv_to_int(kv_find_child(stat, "type_int"));
        taken = n == 4 || n == 5;
      }
    } else {
      auto n = kv_to_int(kv_find_child(stat, "type_int"));
      if (n == 0) n = kv_to_int(type);
      taken = n == 4 || n == 5;
    }
    if (!taken) continue;
    for (const auto& bit : kv_find_child(stat, "bits").value.children) {
      const auto& name = kv_find_child(bit, "name");
      if (nonempty_string(name)) ids.push_back(name.value.text);
    }
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  auto nodes = qelvane::parse_keyvalues(bytes, pos, 0);
  if (nodes) {
    if (pos > bytes.size()) std::abort();
    for (const auto& node : *nodes) walk(node, 1);
  }
  // The seeds describe app 7; "pt" walks the longest language fall-back.
  for (std::string_view lang : {"pt", "en"}) {
    auto schema = qelvane::read_stats_schema(bytes, 7, lang);
    if (schema.has_value() != nodes.has_value()) std::abort();
    if (schema) {
      std::vector<std::string> ids;
      for (const auto& a : schema->achievements) {
        if (a.id.empty() || a.name.empty()) std::abort();
        ids.push_back(a.id);
      }
      // The reader's own index must agree with the public tree.
      if (ids != reference_ids(*nodes)) std::abort();
      auto summary = qelvane::read_stats_summary(bytes, 7);
      if (!summary || summary->count != ids.size() || summary->game != schema->game) std::abort();
    }
  }
  return 0;
}
