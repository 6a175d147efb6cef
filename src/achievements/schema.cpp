#include "achievements/schema.hpp"

#include "achievements/utf8.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace qelvane {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Reads a zero-terminated text at `pos`; none when no zero byte follows.
std::optional<std::string> read_cstring(std::string_view bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const void* zero = std::memchr(bytes.data() + pos, 0, bytes.size() - pos);
  if (!zero) return std::nullopt;
  std::size_t end = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes.data());
  std::string text = lossy_utf8(bytes.substr(pos, end - pos));
  pos = end + 1;
  return text;
}

template <class T>
bool read_le(std::string_view bytes, std::size_t& pos, T& out) {
  if (bytes.size() - pos < sizeof(T)) return false;
  // Steam writes little-endian, as this machine is; memcpy avoids unaligned access.
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(&out, bytes.data() + pos, sizeof(T));
  pos += sizeof(T);
  return true;
}

// Unicode White_Space, as a trim of the text sees it.
std::size_t whitespace_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c < 0x80) return 0;
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned cp = 0;
  std::size_t len = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    cp = ((c & 0x1Fu) << 6) | (at(1) & 0x3Fu);
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    cp = ((c & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
    len = 3;
  } else {
    return 0;
  }
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
               cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = whitespace_length(s, begin);
    if (!n) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = whitespace_length(s, start);
    if (!n || start + n != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::int64_t parse_i64(std::string_view s) {
  s = trim_unicode(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (value < (kMin + d) / 10) return 0;
    value = value * 10 - d;
  }
  if (negative) return value;
  if (value == kMin) return 0;
  return -value;
}

const KvNode& empty_node() {
  static const KvNode empty{};
  return empty;
}

bool is_nonempty_string(const KvNode& node) {
  return node.value.kind == KvValue::Kind::string && !node.value.text.empty();
}

// The localised text of a display "name" or "desc": the language, then Portuguese for Brazilian,
// then English, then the node itself when it is a plain text.
const std::string* localised(const KvNode& node, std::string_view language) {
  if (const KvNode& c = kv_find_child(node, language); is_nonempty_string(c)) return &c.value.text;
  if (language == "brazilian") {
    if (const KvNode& c = kv_find_child(node, "portuguese"); is_nonempty_string(c)) return &c.value.text;
  }
  if (const KvNode& c = kv_find_child(node, "english"); is_nonempty_string(c)) return &c.value.text;
  if (is_nonempty_string(node)) return &node.value.text;
  return nullptr;
}

bool takes_stat(const KvNode& stat) {
  const KvNode& type = kv_find_child(stat, "type");
  if (is_nonempty_string(type)) {
    std::string t = ascii_lower(type.value.text);
    if (t == "int" || t == "integer" || t == "float" || t == "avgrate" || t == "averagerate") return false;
    if (t == "achievements" || t == "groupachievements") return true;
    std::int64_t n = kv_to_int(kv_find_child(stat, "type_int"));
    return n == 4 || n == 5;
  }
  std::int64_t n = kv_to_int(kv_find_child(stat, "type_int"));
  if (n == 0) n = kv_to_int(type);
  return n == 4 || n == 5;
}

}  // namespace

static void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

std::string lossy_utf8(std::string_view in) {
  // Most names and texts are ASCII.
  bool ascii = true;
  for (char c : in) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(in);
  std::string out;
  out.reserve(in.size() + 8);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      append_replacement(out);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= in.size()) break;
      unsigned char b = byte(i + k);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    if (k > need) {
      out.append(in.substr(i, need + 1));
      i += need + 1;
    } else {
      append_replacement(out);
      i += k;
    }
  }
  return out;
}

std::optional<std::vector<KvNode>> parse_keyvalues(std::string_view bytes, std::size_t& pos, int depth) {
  if (depth > kKvMaxDepth) return std::nullopt;
  std::vector<KvNode> nodes;
  for (;;) {
    if (pos >= bytes.size()) return std::nullopt;
    unsigned char type = static_cast<unsigned char>(bytes[pos++]);
    if (type == 8) return nodes;
    auto name = read_cstring(bytes, pos);
    if (!name) return std::nullopt;
    KvNode node{.name = std::move(*name), .value = {}};
    KvValue& v = node.value;
    switch (type) {
      case 0: {
        auto children = parse_keyvalues(bytes, pos, depth + 1);
        if (!children) return std::nullopt;
        v.kind = KvValue::Kind::subtree;
        v.children = std::move(*children);
        break;
      }
      case 1: {
        auto text = read_cstring(bytes, pos);
        if (!text) return std::nullopt;
        v.kind = KvValue::Kind::string;
        v.text = std::move(*text);
        break;
      }
      case 2:
        v.kind = KvValue::Kind::int32;
        if (!read_le(bytes, pos, v.int32)) return std::nullopt;
        break;
      case 3:
        v.kind = KvValue::Kind::float32;
        if (!read_le(bytes, pos, v.float32)) return std::nullopt;
        break;
      case 4:
      case 6:
        v.kind = KvValue::Kind::word32;
        if (!read_le(bytes, pos, v.word32)) return std::nullopt;
        break;
      case 7:
        v.kind = KvValue::Kind::uint64;
        if (!read_le(bytes, pos, v.uint64)) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
    nodes.push_back(std::move(node));
  }
}

const KvNode& kv_find_child(const KvNode& node, std::string_view name) {
  if (node.value.kind != KvValue::Kind::subtree) return empty_node();
  for (const KvNode& child : node.value.children) {
    if (ascii_iequal(child.name, name)) return child;
  }
  return empty_node();
}

std::int64_t kv_to_int(const KvNode& node) {
  const KvValue& v = node.value;
  switch (v.kind) {
    case KvValue::Kind::subtree:
      return 0;
    case KvValue::Kind::string:
      return parse_i64(v.text);
    case KvValue::Kind::int32:
      return v.int32;
    case KvValue::Kind::float32: {
      double d = v.float32;
      if (std::isnan(d)) return 0;
      // 2^63 is exactly representable; anything at or past it saturates.
      if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    case KvValue::Kind::word32:
      return v.word32;
    case KvValue::Kind::uint64:
      return static_cast<std::int64_t>(v.uint64 & 0xFFFFFFFFu);
  }
  return 0;
}

std::optional<StatsSchema> read_stats_schema(std::string_view bytes, std::uint32_t appid, std::string_view lang) {
  std::size_t pos = 0;
  auto top = parse_keyvalues(bytes, pos, 0);
  if (!top) return std::nullopt;
  KvNode root{.name = {}, .value = {}};
  root.value.children = std::move(*top);
  const KvNode& app = kv_find_child(root, std::to_string(appid));
  std::string_view language = steam_language(lang);

  StatsSchema schema;
  const KvNode& stats = kv_find_child(app, "stats");
  if (stats.value.kind == KvValue::Kind::subtree) {
    for (const KvNode& stat : stats.value.children) {
      if (stat.value.kind != KvValue::Kind::subtree || !takes_stat(stat)) continue;
      const KvNode& bits = kv_find_child(stat, "bits");
      if (bits.value.kind != KvValue::Kind::subtree) continue;
      for (const KvNode& bit : bits.value.children) {
        const KvNode& id = kv_find_child(bit, "name");
        if (!is_nonempty_string(id)) continue;
        const KvNode& display = kv_find_child(bit, "display");
        SchemaAchievement a;
        a.id = id.value.text;
        if (const KvNode& icon = kv_find_child(display, "icon"); icon.value.kind == KvValue::Kind::string) {
          a.icon = icon.value.text;
        }
        const std::string* name = localised(kv_find_child(display, "name"), language);
        a.name = name ? *name : a.id;
        const std::string* desc = localised(kv_find_child(display, "desc"), language);
        if (desc) a.desc = *desc;
        const KvNode& gray = kv_find_child(display, "icon_gray");
        a.icon_gray = is_nonempty_string(gray) ? gray.value.text : a.icon;
        a.hidden = kv_to_int(kv_find_child(display, "hidden")) != 0;
        a.is_protected = (kv_to_int(kv_find_child(bit, "permission")) & 3) != 0;
        schema.achievements.push_back(std::move(a));
      }
    }
  }
  if (const KvNode& game = kv_find_child(app, "gamename"); game.value.kind == KvValue::Kind::string) {
    schema.game = game.value.text;
  }
  return schema;
}

std::string_view steam_language(std::string_view lang) {
  if (lang == "ru") return "russian";
  if (lang == "de") return "german";
  if (lang == "tr") return "turkish";
  if (lang == "fr") return "french";
  if (lang == "uk") return "ukrainian";
  if (lang == "es") return "spanish";
  if (lang == "pt") return "brazilian";
  return "english";
}

std::filesystem::path schema_file_path(const std::filesystem::path& steam_dir, std::uint32_t appid) {
  return steam_dir / "appcache" / "stats" / ("UserGameStatsSchema_" + std::to_string(appid) + ".bin");
}

}  // namespace qelvane
