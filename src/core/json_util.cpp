/*
 * Reads and writes JSON on top of nlohmann::json. Outside text takes the path read_json_file,
 * read_regular_file, is_valid_utf8, parse_json. parse_json refuses a byte-order mark and nesting
 * past kMaxJsonDepth before the reader builds anything. When asked, it also tracks keys per open
 * object to refuse duplicates. Reader errors and duplicate keys are quoted through short_prefix.
 * Both dumps use the replace handler, so invalid UTF-8 inside a string comes out as replacement
 * characters instead of throwing.
 */
#include "core/json_util.hpp"

#include "core/fs_util.hpp"

#include <set>
#include <vector>

namespace qelvane {
namespace {

// Finds the first bracket that opens a level past kMaxJsonDepth. Brackets inside strings do not
// count; for well-formed text this is the exact nesting, and ill-formed text fails in the reader.
std::optional<std::string> too_deep(std::string_view text) {
  int depth = 0;
  std::size_t line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Lines and columns are counted for every byte, including bytes inside strings, so the
    // reported position is the bracket's place in the text.
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    }
    if (in_string) {
      // Inside a string only escapes and the closing quote matter. A backslash makes the next byte
      // plain, so \" does not end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Example: the 129th bracket still open is refused. Its column is the 1-based byte offset
      // from the start of its line.
      if (++depth > kMaxJsonDepth) {
        return "recursion limit exceeded at line " + std::to_string(line) + " column " +
               std::to_string(i - line_start + 1);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is ignored, so depth never goes negative and later nesting
      // cannot hide; the reader rejects such text.
      --depth;
    }
  }
  return std::nullopt;
}

// The reader's message ends with the token it was reading, which may be a whole long string.
std::string reader_error(const std::string& what) {
  static constexpr std::string_view kLastRead = "; last read: '";
  // Example: for a message ending in "; last read: '" and a 500-byte token, the result keeps
  // everything up to that marker, then 64 bytes of the token, "..." and the closing quote.
  auto at = what.find(kLastRead);
  if (at == std::string::npos) return what;
  std::string_view token(what);
  token = token.substr(at + kLastRead.size());
  if (token.ends_with('\'')) token.remove_suffix(1);
  return what.substr(0, at + kLastRead.size()) + short_prefix(token) + "'";
}

}  // namespace

std::string to_pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string to_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates) {
  // A leading UTF-8 byte-order mark is refused as if no value began at the first byte.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  // The depth scan runs before the reader because the reader builds nested values as it reads
  // them.
  if (auto error = too_deep(text)) return std::unexpected(std::move(*error));
  json::parser_callback_t callback = nullptr;
  // There is one key set per open object, so the same key in a nested object and in its parent is
  // not a duplicate.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  if (duplicates == DuplicateKeys::refuse) {
    callback = [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start: seen.emplace_back(); break;
        case json::parse_event_t::object_end: if (!seen.empty()) seen.pop_back(); break;
        case json::parse_event_t::key:
          // insert reports false when this object already has the key. Only the first duplicate is
          // remembered for the message.
          if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && !duplicate) {
            duplicate = parsed.get<std::string>();
          }
          break;
        default: break;
      }
      // Returning true keeps every value; the callback only watches.
      return true;
    };
  }
  try {
    // The flags ask for exceptions on errors and for comments to be rejected. A duplicate is
    // refused only after the whole value is built.
    json value = json::parse(text.begin(), text.end(), callback, true, false);
    // The key is quoted through to_compact, so quotes and control bytes in it come out escaped.
    if (duplicate) return std::unexpected("duplicate key " + to_compact(json(short_prefix(*duplicate))));
    return value;
  } catch (const json::exception& e) {
    return std::unexpected(reader_error(e.what()));
  }
}

std::optional<json> parse_strict(std::string_view text, DuplicateKeys duplicates) {
  auto parsed = parse_json(text, duplicates);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<json, std::string> read_json_file(const std::filesystem::path& path, DuplicateKeys duplicates) {
  auto text = read_regular_file(path);
  if (!text) return std::unexpected(text.error());
  // The whole file is checked before parsing, strings included.
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return parse_json(*text, duplicates);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the sequence length and the first payload bits. A continuation byte or
    // any byte from 0xF8 up cannot lead and fails.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text fails.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Example: C0 80 decodes to 0, which is below 0x80, so this overlong form is refused. ED A0 80
    // decodes to 0xD800, a surrogate, and is refused too.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string short_prefix(std::string_view text, std::size_t max_bytes) {
  // With the default of 64, a 100-byte ASCII text gives its first 64 bytes plus "...", 67 bytes in
  // all.
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Step back over continuation bytes so a multi-byte character is kept whole or dropped whole.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // The string is cut first and then quoted as JSON, so the escapes added afterwards can make
    // the result longer than the prefix.
    case json::value_t::string: return "string " + to_compact(json(short_prefix(value.get_ref<const std::string&>())));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Binary and discarded values have no text of their own.
    default: return "value";
  }
}

}  // namespace qelvane
