/*
 * Decodes named members of a command's JSON payload into typed values, and builds the error texts
 * the page sees when a key is missing, has the wrong type or is out of range, or when the payload
 * is bytes. Every getter goes through member, which separates three outcomes: a bytes payload (an
 * error), an absent key (nullptr) and a present value. Each getter then decides whether absence is
 * an error or means "not given". Args keeps a view of the command name and a reference to the
 * payload, so both must outlive it.
 */
#include "app/args.hpp"

#include <limits>

namespace qelvane {

// The command name passes through short_prefix before it is shown, unlike Args::error, which uses
// it whole.
std::string unreadable_payload_text(std::string_view command, std::string_view reason) {
  std::string out = "invalid args for command `";
  out.append(short_prefix(command)).append("`: ").append(reason);
  return out;
}

// Key "appid", command "card_set" and reason R give: invalid args `appid` for command `card_set`:
// R.
std::string Args::error(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command_).append("`: ").append(reason);
  return out;
}

// The reason repeats the command and key. A missing lang in ach_load reads: invalid args `lang`
// for command `ach_load`: command ach_load missing required key lang.
std::string Args::missing(std::string_view key) const {
  std::string reason = "command ";
  reason.append(command_).append(" missing required key ").append(key);
  return error(key, reason);
}

std::string Args::wrong_type(std::string_view key, const json& found, std::string_view expected) const {
  return error(key, "invalid type: " + describe_json(found) + ", expected " + std::string(expected));
}

std::string Args::wrong_value(std::string_view key, const json& found, std::string_view expected) const {
  return error(key, "invalid value: " + describe_json(found) + ", expected " + std::string(expected));
}

Decoded<const json*> Args::member(std::string_view key) const {
  if (std::holds_alternative<Bytes>(payload_)) {
    std::string reason = "command ";
    reason.append(command_).append(" expected a value for key ").append(key).append(" but the IPC call used a bytes payload");
    return std::unexpected(error(key, reason));
  }
  const json& object = std::get<json>(payload_);
  // A payload that is JSON but not an object (array, number, null) acts as if every key were
  // absent, so required keys report "missing" rather than a type error.
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

Decoded<std::string> Args::text(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(missing(key));
  const json& v = **m;
  if (!v.is_string()) return std::unexpected(wrong_type(key, v, "a string"));
  return v.get<std::string>();
}

Decoded<bool> Args::boolean(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(missing(key));
  const json& v = **m;
  if (!v.is_boolean()) return std::unexpected(wrong_type(key, v, "a boolean"));
  return v.get<bool>();
}

Decoded<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // Absent and null both give an empty optional; any other non-boolean value is a type error.
  if (!*m || (*m)->is_null()) return std::optional<bool>{};
  const json& v = **m;
  if (!v.is_boolean()) return std::unexpected(wrong_type(key, v, "a boolean"));
  return std::optional<bool>(v.get<bool>());
}

Decoded<std::optional<std::uint64_t>> Args::optional_count(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return std::optional<std::uint64_t>{};
  const json& v = **m;
  // Unsigned numbers pass directly, and signed ones only when non-negative. So 5 gives 5, -1 gives
  // an invalid value error, and 1.5 or "5" gives an invalid type error.
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    return std::unexpected(wrong_value(key, v, "u64"));
  }
  return std::unexpected(wrong_type(key, v, "u64"));
}

Decoded<std::uint32_t> Args::u32(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(missing(key));
  const json& v = **m;
  if (!v.is_number_integer()) return std::unexpected(wrong_type(key, v, "u32"));
  // Range is checked on the stored form before narrowing: 4294967295 passes, while 4294967296 and
  // -1 fail as invalid value. A float such as 2.0 already failed above as invalid type.
  bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                         : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (!in_range) return std::unexpected(wrong_value(key, v, "u32"));
  return static_cast<std::uint32_t>(v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>()));
}

Decoded<std::int64_t> Args::i64(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(missing(key));
  const json& v = **m;
  if (!v.is_number_integer()) return std::unexpected(wrong_type(key, v, "i64"));
  // Only unsigned values above the int64 maximum can overflow, since signed storage already fits.
  // So 9223372036854775808 fails and -5 passes.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(wrong_value(key, v, "i64"));
  return v.get<std::int64_t>();
}

Decoded<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(missing(key));
  const json& v = **m;
  // Elements are checked in order, and the first non-string aborts with a type error naming that
  // element; no partial list is returned.
  if (!v.is_array()) return std::unexpected(wrong_type(key, v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    if (!element.is_string()) return std::unexpected(wrong_type(key, element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

Decoded<json> Args::object(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(missing(key));
  const json& v = **m;
  // Returns a copy of the object, so the result does not depend on the payload's lifetime.
  if (!v.is_object()) return std::unexpected(wrong_type(key, v, "a map"));
  return v;
}

Decoded<std::optional<json>> Args::optional_value(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // Unlike the typed getters, this accepts any non-null type without checking it.
  if (!*m || (*m)->is_null()) return std::optional<json>{};
  return std::optional<json>(**m);
}

}  // namespace qelvane
