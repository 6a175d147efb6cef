// Fuzz entry for the child's reader of its input: any text gives a Changes record or a reason,
// never a crash; an accepted record reads back the same from the parent's form of it.
#include "achievements/child.hpp"
#include "core/json_util.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto changes = qelvane::read_changes(text);
  if (!changes) {
    if (changes.error().empty()) std::abort();
    return 0;
  }
  const std::string again =
      qelvane::to_compact(qelvane::json{{"clear", changes->clear}, {"set", changes->set}});
  auto reread = qelvane::read_changes(again);
  if (!reread || reread->set != changes->set || reread->clear != changes->clear) std::abort();
  return 0;
}
