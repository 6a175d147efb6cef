/*
 * Turns JSON values into text and back for the rest of the program. The pretty and compact dumps
 * replace invalid UTF-8 instead of throwing. parse_strict returns nothing instead of throwing on
 * bad input, and can refuse duplicate object keys. describe_json names a value's kind for
 * messages. The duplicate check runs inside the parser callback, which keeps a stack of key sets,
 * one for each object that is still open.
 */
#include "lib/json_util.hpp"

#include <set>
#include <vector>

namespace qelvane {

std::string to_pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string to_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse_strict(std::string_view text, DuplicateKeys duplicates) {
  // Text that opens with these three bytes is refused outright instead of being parsed.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  json::parser_callback_t callback = nullptr;
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  if (duplicates == DuplicateKeys::refuse) {
    // Each object start pushes a fresh key set and each end pops it. So the same key in nested or
    // sibling objects is allowed, and only a repeat within one object sets the flag.
    callback = [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start: seen.emplace_back(); break;
        case json::parse_event_t::object_end: if (!seen.empty()) seen.pop_back(); break;
        case json::parse_event_t::key:
          if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
          break;
        default: break;
      }
      return true;
    };
  }
  // With exceptions off, a syntax error gives a discarded value instead of a throw; the last
  // argument leaves comments as errors.
  json value = json::parse(text.begin(), text.end(), callback, false, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace qelvane
