// Fuzz entry for the stats schema reader: any bytes must give a schema or none, never a crash,
// and never a recursion past the depth limit.
#include "achievements/schema.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Every node's readings, as the jobs' lookups would take them.
void walk(const qelvane::KvNode& node, int depth) {
  if (depth > qelvane::kKvMaxDepth + 1) std::abort();
  (void)qelvane::kv_to_int(node);
  (void)qelvane::kv_find_child(node, "name");
  for (const auto& child : node.value.children) walk(child, depth + 1);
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
      for (const auto& a : schema->achievements) {
        if (a.id.empty() || a.name.empty()) std::abort();
      }
    }
  }
  return 0;
}
