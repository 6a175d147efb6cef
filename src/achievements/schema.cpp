/*
 * Reads Steam's binary KeyValues stats schemas into achievement lists. Two readers accept the same
 * bytes and depth limit: parse_keyvalues builds an owning KvNode tree by recursion, while
 * read_stats_schema and read_stats_summary use a per-thread KvIndex, a flat node array of views
 * into the bytes, built with an explicit stack and reused between calls. KvIndex::to_int rebuilds
 * a KvNode so that its integer readings equal kv_to_int's. Texts that reach the schema pass
 * through lossy_utf8, and name lookups fold only ASCII letters.
 */
#include "achievements/schema.hpp"

#include "achievements/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace qelvane {
namespace {

// Only A to Z are folded; bytes at or above 0x80 must match exactly, so "ÉTAT" and "état" differ.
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

// Its own copy of core's: the libFuzzer build compiles this reader with nothing else of ours.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Reads a zero-terminated text at `pos` into `out`; false when no zero byte follows.
bool read_cstring(std::string_view bytes, std::size_t& pos, std::string& out) {
  // Leaves `pos` just past the zero byte; the text is decoded lossily, so `out` is always valid
  // UTF-8.
  if (pos >= bytes.size()) return false;
  const void* zero = std::memchr(bytes.data() + pos, 0, bytes.size() - pos);
  if (!zero) return false;
  std::size_t end = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes.data());
  out = lossy_utf8(bytes.substr(pos, end - pos));
  pos = end + 1;
  return true;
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
  // Gives the byte length of the White_Space character at `i`, or 0 when there is none. Only two-
  // and three-byte sequences are decoded, because every non-ASCII White_Space code point lies
  // below U+10000; a four-byte lead gives 0.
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

// Trailing spaces are removed character by character: the scan steps back to a lead byte and
// strips only when that character's length reaches exactly to `end`. For example, "12" followed by
// U+3000 (three bytes) trims to "12".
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

// Any failure gives 0: no digits, a non-digit after the sign, or a value outside int64.
// "-9223372036854775808" gives the minimum, while "9223372036854775808" also reaches kMin during
// accumulation and is then turned into 0 below.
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
    // Stops before `value * 10 - d` would drop below the int64 minimum.
    if (value < (kMin + d) / 10) return 0;
    value = value * 10 - d;
  }
  if (negative) return value;
  if (value == kMin) return 0;
  return -value;
}

// The default KvNode is an empty subtree, so chained lookups on a missing child keep returning
// this node.
const KvNode& empty_node() {
  static const KvNode empty{};
  return empty;
}


// The schema reader's own view of a file: every node in one flat array, pointing into the bytes
// instead of copying them, built without recursion. Only the texts that end up in the schema are
// decoded and copied. Names are compared with ASCII words only, which raw bytes and their decoded
// form match alike (an invalid byte is never ASCII, nor is U+FFFD).
class KvIndex {
 public:
  static constexpr int kNone = -1;  // stands for the empty subtree of a failed lookup

  // Ids are indexes into nodes_; first_child and next form singly linked lists in file order, and
  // kNone ends each list.
  struct Node {
    unsigned char type;
    std::string_view name;
    std::string_view text;  // type 1: raw bytes
    // Only the low 4 bytes are filled except for type 7, which fills all 8; the rest stay zero.
    std::uint64_t number;   // types 2, 3, 4, 6, 7: the value's little-endian bytes
    int first_child;
    int next;
  };

  // Same acceptance as parse_keyvalues of the whole file.
  bool build(std::string_view bytes) {
    nodes_.clear();
    first_top_ = kNone;
    struct Open {
      int parent;  // kNone for the top-level list
      int last;    // last child so far
    };
    // stack[d] is the list open at depth d; a subtree at depth 64 may open a list at depth 64, so
    // 65 entries are needed.
    Open stack[kKvMaxDepth + 1];
    int depth = 0;
    stack[0] = {kNone, kNone};
    std::size_t pos = 0;
    for (;;) {
      if (pos >= bytes.size()) return false;
      unsigned char type = static_cast<unsigned char>(bytes[pos++]);
      // Byte 8 closes the innermost open list. Closing the top-level list ends the build with
      // success, and any bytes after it are ignored, as parse_keyvalues ignores them.
      if (type == 8) {
        if (depth == 0) return true;
        --depth;
        continue;
      }
      // Accepted types are 0 to 4, 6 and 7; byte 8 was handled above.
      if (type == 5 || type > 8) return false;
      Node node{type, {}, {}, 0, kNone, kNone};
      if (!cstring(bytes, pos, node.name)) return false;
      std::size_t width = type == 7 ? 8 : 4;
      if (type == 1) {
        if (!cstring(bytes, pos, node.text)) return false;
      } else if (type != 0) {
        if (bytes.size() - pos < width) return false;
        std::memcpy(&node.number, bytes.data() + pos, width);
        pos += width;
      }
      // Caps the node count so that every id fits in an int.
      if (nodes_.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
      int id = static_cast<int>(nodes_.size());
      nodes_.push_back(node);
      // Appends the node to the open list: after its last sibling, else as the parent's first
      // child, else as the first top-level node.
      Open& open = stack[depth];
      if (open.last != kNone) {
        nodes_[static_cast<std::size_t>(open.last)].next = id;
      } else if (open.parent != kNone) {
        nodes_[static_cast<std::size_t>(open.parent)].first_child = id;
      } else {
        first_top_ = id;
      }
      open.last = id;
      if (type == 0) {
        // Matches parse_keyvalues, which fails on entering a list whose depth passes kKvMaxDepth.
        if (depth + 1 > kKvMaxDepth) return false;
        stack[++depth] = {id, kNone};
      }
    }
  }

  // The top-level list read as a subtree: its children.
  int find_top(std::string_view name) const { return find_from(first_top_, name); }
  int find(int parent, std::string_view name) const {
    if (parent == kNone || at(parent).type != 0) return kNone;
    return find_from(at(parent).first_child, name);
  }
  int first_child(int parent) const { return parent == kNone || at(parent).type != 0 ? kNone : at(parent).first_child; }
  int next(int id) const { return at(id).next; }
  bool is_subtree(int id) const { return id == kNone || at(id).type == 0; }
  bool is_string(int id) const { return id != kNone && at(id).type == 1; }
  bool is_nonempty_string(int id) const { return is_string(id) && !at(id).text.empty(); }
  std::string_view raw_text(int id) const { return at(id).text; }
  std::string text(int id) const { return lossy_utf8(at(id).text); }

  // As kv_to_int of the same node.
  std::int64_t to_int(int id) const {
    // A missing node and a subtree (the default case) both read as 0.
    if (id == kNone) return 0;
    const Node& n = at(id);
    KvNode node;
    switch (n.type) {
      case 1:
        node.value.kind = KvValue::Kind::string;
        node.value.text = lossy_utf8(n.text);
        break;
      case 2:
        node.value.kind = KvValue::Kind::int32;
        std::memcpy(&node.value.int32, &n.number, 4);
        break;
      case 3:
        node.value.kind = KvValue::Kind::float32;
        std::memcpy(&node.value.float32, &n.number, 4);
        break;
      case 4:
      case 6:
        node.value.kind = KvValue::Kind::word32;
        std::memcpy(&node.value.word32, &n.number, 4);
        break;
      case 7:
        node.value.kind = KvValue::Kind::uint64;
        node.value.uint64 = n.number;
        break;
      default:
        return 0;
    }
    return kv_to_int(node);
  }

  // A huge file's array is not kept for the next one.
  void trim() {
    // The thread-local index otherwise keeps the largest array it has ever held. Capacities up to
    // 65536 nodes are kept for reuse.
    if (nodes_.capacity() > (1u << 16)) nodes_ = std::vector<Node>();
  }

 private:
  const Node& at(int id) const { return nodes_[static_cast<std::size_t>(id)]; }
  // Returns the first match, so when names repeat the earliest node wins.
  int find_from(int id, std::string_view name) const {
    for (; id != kNone; id = at(id).next) {
      if (ascii_iequal(at(id).name, name)) return id;
    }
    return kNone;
  }
  // Yields a view, not a copy; false when no zero byte follows `pos`. The first 32 bytes are
  // scanned by hand, and only a longer text falls through to memchr.
  static bool cstring(std::string_view bytes, std::size_t& pos, std::string_view& out) {
    if (pos >= bytes.size()) return false;
    // Names and texts are mostly a few bytes: a plain scan beats a library call for those.
    std::size_t end = pos;
    const std::size_t short_end = std::min(bytes.size(), pos + 32);
    while (end < short_end && bytes[end] != '\0') ++end;
    if (end == short_end) {
      if (end == bytes.size()) return false;
      const void* zero = std::memchr(bytes.data() + end, 0, bytes.size() - end);
      if (!zero) return false;
      end = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes.data());
    }
    out = bytes.substr(pos, end - pos);
    pos = end + 1;
    return true;
  }

  std::vector<Node> nodes_;
  int first_top_ = kNone;
};

// The localised text of a display "name" or "desc": the language, then Portuguese for Brazilian,
// then English, then the node itself when it is a plain text.
int localised(const KvIndex& kv, int node, std::string_view language) {
  // Empty texts count as absent. For "pt" the steam language is "brazilian", so the order becomes
  // brazilian, portuguese, english, and then the node itself if it is a plain string.
  if (int c = kv.find(node, language); kv.is_nonempty_string(c)) return c;
  if (language == "brazilian") {
    if (int c = kv.find(node, "portuguese"); kv.is_nonempty_string(c)) return c;
  }
  if (int c = kv.find(node, "english"); kv.is_nonempty_string(c)) return c;
  if (kv.is_nonempty_string(node)) return node;
  return KvIndex::kNone;
}

// Decides whether a stat holds achievement bits. A text "type" is matched without ASCII case:
// numeric names mean no, achievement names mean yes, and any other text defers to "type_int" being
// 4 or 5.
bool takes_stat(const KvIndex& kv, int stat) {
  int type = kv.find(stat, "type");
  if (kv.is_nonempty_string(type)) {
    std::string t = ascii_lower(kv.raw_text(type));
    if (t == "int" || t == "integer" || t == "float" || t == "avgrate" || t == "averagerate") return false;
    if (t == "achievements" || t == "groupachievements") return true;
    std::int64_t n = kv.to_int(kv.find(stat, "type_int"));
    return n == 4 || n == 5;
  }
  // With no text type, "type_int" decides; if that is 0 or absent, the "type" node's own integer
  // decides, so a type stored as int32 4 counts.
  std::int64_t n = kv.to_int(kv.find(stat, "type_int"));
  if (n == 0) n = kv.to_int(type);
  return n == 4 || n == 5;
}

// Calls `bit_fn(bit, name)` for every achievement bit of the app, in file order.
template <class BitFn>
void for_each_achievement(const KvIndex& kv, int app, BitFn&& bit_fn) {
  int stats = kv.find(app, "stats");
  // The explicit kNone test is needed because is_subtree treats kNone as an empty subtree.
  if (stats == KvIndex::kNone || !kv.is_subtree(stats)) return;
  for (int stat = kv.first_child(stats); stat != KvIndex::kNone; stat = kv.next(stat)) {
    if (!kv.is_subtree(stat) || !takes_stat(kv, stat)) continue;
    int bits = kv.find(stat, "bits");
    if (bits == KvIndex::kNone || !kv.is_subtree(bits)) continue;
    for (int bit = kv.first_child(bits); bit != KvIndex::kNone; bit = kv.next(bit)) {
      int name = kv.find(bit, "name");
      // Bits with a missing or empty "name" are skipped, which keeps every achievement id
      // non-empty.
      if (kv.is_nonempty_string(name)) bit_fn(bit, name);
    }
  }
}

// One index per thread, reused: the listing reads thousands of files.
struct IndexLease {
  KvIndex& kv;
  // Two leases alive at once on one thread share the same index, and a build through one replaces
  // what the other sees.
  IndexLease() : kv(instance()) {}
  ~IndexLease() { kv.trim(); }
  static KvIndex& instance() {
    thread_local KvIndex index;
    return index;
  }
};

// An empty game name is kept when present; a missing or non-text value gives "".
std::string game_name(const KvIndex& kv, int app) {
  int game = kv.find(app, "gamename");
  return kv.is_string(game) ? kv.text(game) : std::string();
}

}  // namespace

static void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

// Copies valid UTF-8 unchanged and turns each invalid sequence into one U+FFFD. For example, a
// truncated "\xE2\x82" at the end becomes a single U+FFFD that replaces both bytes.
std::string lossy_utf8(std::string_view in) {
  // Most names and texts are ASCII: checked eight bytes at a time.
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in.data() + i, 8);
    high |= word;
  }
  for (; i < in.size(); ++i) high |= static_cast<unsigned char>(in[i]);
  // No byte had its high bit set, so the whole text is ASCII and is returned unchanged.
  if (!(high & 0x8080808080808080ull)) return std::string(in);
  std::string out;
  out.reserve(in.size() + 8);
  i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds for the second byte: E0 and F0 raise the floor to reject overlong forms, ED caps it
    // to reject surrogates, and F4 caps it so code points stay at or below U+10FFFF.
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

// Reads one list; byte 8 ends it, and an immediate 8 gives an empty list. Each node is appended
// before its name is read, and any failure discards the whole result.
std::optional<std::vector<KvNode>> parse_keyvalues(std::string_view bytes, std::size_t& pos, int depth) {
  if (depth > kKvMaxDepth) return std::nullopt;
  std::vector<KvNode> nodes;
  for (;;) {
    if (pos >= bytes.size()) return std::nullopt;
    unsigned char type = static_cast<unsigned char>(bytes[pos++]);
    if (type == 8) return nodes;
    // Built in place: nodes are large, and most of the work is theirs.
    KvNode& node = nodes.emplace_back();
    if (!read_cstring(bytes, pos, node.name)) return std::nullopt;
    KvValue& v = node.value;
    switch (type) {
      case 0: {
        auto children = parse_keyvalues(bytes, pos, depth + 1);
        if (!children) return std::nullopt;
        v.kind = KvValue::Kind::subtree;
        v.children = std::move(*children);
        break;
      }
      case 1:
        v.kind = KvValue::Kind::string;
        if (!read_cstring(bytes, pos, v.text)) return std::nullopt;
        break;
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
  }
}

// Names need not be unique; the first child whose name matches wins.
const KvNode& kv_find_child(const KvNode& node, std::string_view name) {
  if (node.value.kind != KvValue::Kind::subtree) return empty_node();
  for (const KvNode& child : node.value.children) {
    if (ascii_iequal(child.name, name)) return child;
  }
  return empty_node();
}

// Reads a node as an integer: strings are parsed after a Unicode trim, floats are truncated toward
// zero, and 64-bit values keep only their low 32 bits, so 0x100000005 reads as 5.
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
      // Truncation toward zero: 3.9 gives 3 and -1.5 gives -1.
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
  IndexLease lease;
  KvIndex& kv = lease.kv;
  if (!kv.build(bytes)) return std::nullopt;
  // The app's subtree is the top-level entry named with the decimal appid. When there is none,
  // `app` is kNone and the schema comes back empty with no game name, which is still a success.
  int app = kv.find_top(std::to_string(appid));
  std::string_view language = steam_language(lang);
  StatsSchema schema;
  for_each_achievement(kv, app, [&](int bit, int id) {
    int display = kv.find(bit, "display");
    SchemaAchievement a;
    a.id = kv.text(id);
    if (int icon = kv.find(display, "icon"); kv.is_string(icon)) a.icon = kv.text(icon);
    int name = localised(kv, kv.find(display, "name"), language);
    // Falls back to the id when no localised name exists; the gray icon below falls back to the
    // plain icon in the same way.
    a.name = name != KvIndex::kNone ? kv.text(name) : a.id;
    if (int desc = localised(kv, kv.find(display, "desc"), language); desc != KvIndex::kNone) a.desc = kv.text(desc);
    int gray = kv.find(display, "icon_gray");
    a.icon_gray = kv.is_nonempty_string(gray) ? kv.text(gray) : a.icon;
    a.hidden = kv.to_int(kv.find(display, "hidden")) != 0;
    // Either of the two low permission bits marks the achievement protected.
    a.is_protected = (kv.to_int(kv.find(bit, "permission")) & 3) != 0;
    schema.achievements.push_back(std::move(a));
  });
  schema.game = game_name(kv, app);
  return schema;
}

// Counts exactly the bits that read_stats_schema would turn into achievements, without decoding
// their texts.
std::optional<StatsSummary> read_stats_summary(std::string_view bytes, std::uint32_t appid) {
  IndexLease lease;
  KvIndex& kv = lease.kv;
  if (!kv.build(bytes)) return std::nullopt;
  int app = kv.find_top(std::to_string(appid));
  StatsSummary summary;
  for_each_achievement(kv, app, [&](int, int) { ++summary.count; });
  summary.game = game_name(kv, app);
  return summary;
}

// Codes are matched exactly and by case; "pt" maps to "brazilian", which localised() then follows
// with Portuguese.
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
