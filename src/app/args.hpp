#pragma once
// Decoding of a command's arguments, with the texts the page sees when one is wrong:
//   invalid args `key` for command `name`: <reason>
#include "core/json_util.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qelvane {

// A page call carries a JSON object, or raw bytes when the page passed binary data.
struct Bytes {
  std::string data;
};
using Payload = std::variant<json, Bytes>;

// What every command answers: a JSON value, or one error text.
using Answer = std::expected<json, std::string>;

template <class T>
using Decoded = std::expected<T, std::string>;

// A call whose payload could not be read as JSON fails with this text instead of running as if it
// had no arguments.
std::string unreadable_payload_text(std::string_view command, std::string_view reason);

class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  Decoded<std::string> text(std::string_view key) const;
  Decoded<bool> boolean(std::string_view key) const;
  Decoded<std::optional<bool>> optional_boolean(std::string_view key) const;
  Decoded<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
  Decoded<std::uint32_t> u32(std::string_view key) const;
  Decoded<std::int64_t> i64(std::string_view key) const;
  Decoded<std::vector<std::string>> texts(std::string_view key) const;
  Decoded<json> object(std::string_view key) const;
  // Any JSON value other than null; null or a missing key is "not given".
  Decoded<std::optional<json>> optional_value(std::string_view key) const;

 private:
  // The member, nullptr when the key is absent (a JSON null is present); an error when the
  // payload is bytes.
  Decoded<const json*> member(std::string_view key) const;
  std::string error(std::string_view key, std::string_view reason) const;
  std::string missing(std::string_view key) const;
  std::string wrong_type(std::string_view key, const json& found, std::string_view expected) const;
  std::string wrong_value(std::string_view key, const json& found, std::string_view expected) const;

  std::string_view command_;
  const Payload& payload_;
};

}  // namespace qelvane
