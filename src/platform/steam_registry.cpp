#include "platform/steam_registry.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qelvane {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The two scans that take most of the reading, sixteen bytes at a step where SSE2 is there: a
// byte loop takes a mispredicted branch at the end of every short run.

// The first position from `i` that holds no blank, or `n`.
std::size_t skip_blanks(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' '), below = _mm_set1_epi8(8), above = _mm_set1_epi8(14);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // ' ' or '\t'..'\r'; bytes past 127 compare as negative and are no blank.
    __m128i blank =
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)));
    auto others = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
    if (others != 0) return i + static_cast<std::size_t>(__builtin_ctz(others));
  }
#endif
  while (i < n && is_space(s[i])) ++i;
  return i;
}

// The first position from `i` that holds '"' or '\\', or `n`.
std::size_t find_quote_or_backslash(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

// Skipping a section the lookup does not need. Steam writes only quoted tokens, so a section
// holding nothing but blanks, braces and quoted text without backslashes can be checked 64 bytes
// at a step with bit masks instead of token by token. In such text every brace resets the entry
// to "key expected" and each string flips it between key and value, so the section is well
// formed exactly when an odd number of strings comes before each "{" since the last brace, an
// even number before each "}", and nesting stays within the limit. Anything else (comments,
// unquoted tokens, escapes, faults, the end of the text) stops the scan; the caller then reads
// the section token by token, which gives the same result and the exact reason for a fault.

// Bit i of each mask stands for byte i of a 64-byte block.
struct BlockMasks {
  std::uint64_t quote = 0, brace = 0;
  std::uint64_t other = 0;      // no blank, quote or brace: fine inside a string, nowhere else
  std::uint64_t backslash = 0;  // rare, so looked for only where there is one
};

void mark_backslashes(const char* p, BlockMasks& m) {
  for (int i = 0; i < 64; ++i) m.backslash |= static_cast<std::uint64_t>(p[i] == '\\') << i;
}

// Sixteen bytes at a step, as every x86-64 processor can; elsewhere byte by byte.
struct BaseBlocks {
  static BlockMasks classify(const char* p);
  static std::uint64_t prefix_xor(std::uint64_t x);
};

BlockMasks BaseBlocks::classify(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'),
                backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(' '), below = _mm_set1_epi8(8),
                above = _mm_set1_epi8(14);
  __m128i any_backslash = _mm_setzero_si128();
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i q = _mm_cmpeq_epi8(v, quote);
    __m128i b = _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close));
    // ' ' or '\t'..'\r'; bytes past 127 compare as negative and are no blank.
    __m128i blank =
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)));
    __m128i known = _mm_or_si128(_mm_or_si128(q, b), blank);
    any_backslash = _mm_or_si128(any_backslash, _mm_cmpeq_epi8(v, backslash));
    auto bits = [k](__m128i x) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x))) << (16 * k);
    };
    m.quote |= bits(q);
    m.brace |= bits(b);
    m.other |= bits(known);
  }
  m.other = ~m.other;
  if (_mm_movemask_epi8(any_backslash) != 0) mark_backslashes(p, m);
#else
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const char c = p[i];
    if (c == '"') m.quote |= bit;
    else if (c == '{' || c == '}') m.brace |= bit;
    else if (!is_space(c)) m.other |= bit;
  }
  mark_backslashes(p, m);
#endif
  return m;
}

// Bit i of the result is the parity of bits 0..i of x.
std::uint64_t BaseBlocks::prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QELVANE_AVX2_SCAN 1
// Thirty-two bytes at a step, and the parities in one carry-less multiply, on processors that
// have them (chosen when the program runs).
struct Avx2Blocks {
  [[gnu::target("avx2")]] static std::uint64_t bits(__m256i x) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(x));
  }
  [[gnu::target("avx2")]] static BlockMasks classify(const char* p) {
    BlockMasks m;
    const __m256i quote = _mm256_set1_epi8('"'), open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}'),
                  backslash = _mm256_set1_epi8('\\'), space = _mm256_set1_epi8(' '),
                  below = _mm256_set1_epi8(8), above = _mm256_set1_epi8(14);
    __m256i any_backslash = _mm256_setzero_si256();
    for (int k = 0; k < 2; ++k) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      __m256i q = _mm256_cmpeq_epi8(v, quote);
      __m256i b = _mm256_or_si256(_mm256_cmpeq_epi8(v, open), _mm256_cmpeq_epi8(v, close));
      __m256i blank = _mm256_or_si256(_mm256_cmpeq_epi8(v, space),
                                      _mm256_and_si256(_mm256_cmpgt_epi8(v, below), _mm256_cmpgt_epi8(above, v)));
      __m256i known = _mm256_or_si256(_mm256_or_si256(q, b), blank);
      any_backslash = _mm256_or_si256(any_backslash, _mm256_cmpeq_epi8(v, backslash));
      m.quote |= bits(q) << (32 * k);
      m.brace |= bits(b) << (32 * k);
      m.other |= bits(known) << (32 * k);
    }
    m.other = ~m.other;
    if (_mm256_movemask_epi8(any_backslash) != 0) mark_backslashes(p, m);
    return m;
  }
  [[gnu::target("pclmul")]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0)));
  }
};
#endif

// Scans the entries of a section at nesting `depth` from `from`, just past its "{". Gives the
// position of its closing "}" when the section is plain and well formed; otherwise npos, with
// `stopped` at the first byte the scan could not vouch for.
template <typename Blocks>
inline std::size_t scan_plain_section_by(std::string_view text, std::size_t from, int depth, std::size_t& stopped) {
  const int base = depth;
  std::uint64_t in_string = 0;     // all ones when a string runs on into the next block
  std::uint64_t odd_strings = 0;   // likewise, when an odd number of strings has opened so far
  std::uint64_t at_last_brace = 0; // that parity at the last brace
  for (std::size_t pos = from; pos < text.size(); pos += 64) {
    const char* p = text.data() + pos;
    char tail[64];
    if (text.size() - pos < 64) {
      // Blanks after the end change nothing; a section still open at the end is left to the lexer.
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, text.size() - pos);
      p = tail;
    }
    const BlockMasks m = Blocks::classify(p);
    // Bits set inside strings, from each opening quote up to (not including) its closing one.
    const std::uint64_t inside = Blocks::prefix_xor(m.quote) ^ in_string;
    in_string = 0 - (inside >> 63);
    const std::uint64_t opened = Blocks::prefix_xor(m.quote & inside) ^ odd_strings;
    odd_strings = 0 - (opened >> 63);
    // Past a backslash the quotes above may be wrong; nothing from there on is trusted.
    const std::uint64_t unsure = m.backslash | (m.other & ~inside);
    const std::uint64_t before_unsure = unsure ? (std::uint64_t{1} << __builtin_ctzll(unsure)) - 1 : ~std::uint64_t{0};
    for (std::uint64_t braces = m.brace & ~inside & before_unsure; braces != 0; braces &= braces - 1) {
      const int i = __builtin_ctzll(braces);
      const std::uint64_t bit = std::uint64_t{1} << i;
      const bool odd = ((opened ^ at_last_brace) & bit) != 0;
      at_last_brace = (opened & bit) ? ~std::uint64_t{0} : 0;
      bool fine;
      if (p[i] == '{') {
        fine = odd && ++depth <= kMaxVdfDepth;
      } else {
        if (!odd && depth == base) return pos + static_cast<std::size_t>(i);
        fine = !odd;
        --depth;
      }
      if (!fine) {
        stopped = pos + static_cast<std::size_t>(i);
        return std::string_view::npos;
      }
    }
    if (unsure) {
      stopped = pos + static_cast<std::size_t>(__builtin_ctzll(unsure));
      return std::string_view::npos;
    }
  }
  stopped = text.size();
  return std::string_view::npos;
}

#if defined(QELVANE_AVX2_SCAN)
// Flattened: the block steps are inlined here, where the processor features are known.
[[gnu::target("avx2,pclmul"), gnu::flatten]] std::size_t scan_plain_section_avx2(std::string_view text, std::size_t from, int depth,
                                                                  std::size_t& stopped) {
  return scan_plain_section_by<Avx2Blocks>(text, from, depth, stopped);
}
#endif

std::atomic<bool> wide_scan_allowed{true};

std::size_t scan_plain_section(std::string_view text, std::size_t from, int depth, std::size_t& stopped) {
#if defined(QELVANE_AVX2_SCAN)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
  if (avx2 && wide_scan_allowed.load(std::memory_order_relaxed)) {
    return scan_plain_section_avx2(text, from, depth, stopped);
  }
#endif
  return scan_plain_section_by<BaseBlocks>(text, from, depth, stopped);
}

enum class Kind { text, open, close, end, fault };

// A token's text points into the file, or into the lexer's buffer when escapes had to be undone;
// either stays valid only until the next token.
struct Token {
  Kind kind = Kind::end;
  std::string_view text;
  bool quoted = false;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Reads the next token into `t` field by field (copying whole tokens around costs more than
  // the reading). A fault token leaves its reason in fault().
  void next(Token& t) {
    skip_space_and_comments();
    t.quoted = false;
    if (pos_ >= text_.size()) {
      t.kind = Kind::end;
      return;
    }
    char c = text_[pos_];
    if (c == '{' || c == '}') {
      t.kind = c == '{' ? Kind::open : Kind::close;
      t.text = text_.substr(pos_++, 1);
      return;
    }
    if (c == '"') return quoted(t);
    std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '"' && text_[pos_] != '{' &&
           text_[pos_] != '}') {
      ++pos_;
    }
    t.kind = Kind::text;
    t.text = text_.substr(start, pos_ - start);
  }

  const std::string& fault() const { return fault_; }

  // Moves past the section whose "{" was the last token when the quick scan vouches for it, and
  // answers whether it did; `t` is then the section's closing "}". A scan that gave up is not
  // repeated over the same bytes, so nested sections cost no more than one pass.
  bool skip_plain_section(int depth, Token& t) {
    if (pos_ < unscanned_) return false;
    std::size_t close = scan_plain_section(text_, pos_, depth, unscanned_);
    if (close == std::string_view::npos) return false;
    pos_ = close + 1;
    t.kind = Kind::close;
    t.text = text_.substr(close, 1);
    t.quoted = false;
    return true;
  }


  // Whether a token's text lies in the buffer the next token may overwrite.
  bool buffered(std::string_view text) const { return !text.empty() && text.data() == scratch_.data(); }

  // The position only moves forward, so the lines are counted once over the whole text.
  std::size_t line() {
    for (; counted_ < pos_ && counted_ < text_.size(); ++counted_) line_ += text_[counted_] == '\n';
    return line_;
  }

 private:
  void skip_space_and_comments() {
    for (;;) {
      pos_ = skip_blanks(text_.data(), pos_, text_.size());
      if (text_.substr(pos_, 2) != "//") return;
      pos_ = text_.find('\n', pos_);
      if (pos_ == std::string_view::npos) pos_ = text_.size();
    }
  }

  void quoted(Token& t) {
    std::size_t open = pos_++;
    t.kind = Kind::text;
    t.quoted = true;
    // Most values hold no backslash: they are taken as they stand.
    std::size_t i = find_quote_or_backslash(text_.data(), pos_, text_.size());
    if (i < text_.size() && text_[i] == '"') {
      t.text = text_.substr(pos_, i - pos_);
      pos_ = i + 1;
      return;
    }
    scratch_.clear();
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') {
        t.text = scratch_;
        return;
      }
      if (c == '\\' && pos_ < text_.size()) {
        char e = text_[pos_];
        switch (e) {
          case '"': scratch_ += '"'; ++pos_; continue;
          case '\\': scratch_ += '\\'; ++pos_; continue;
          case 'n': scratch_ += '\n'; ++pos_; continue;
          case 't': scratch_ += '\t'; ++pos_; continue;
          default: break;  // any other backslash is an ordinary character, as Steam keeps it
        }
      }
      scratch_ += c;
    }
    pos_ = open;
    fault_ = "unterminated quote from line " + std::to_string(line());
    t.kind = Kind::fault;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t counted_ = 0;  // line_ holds the line at this position
  std::size_t line_ = 1;
  std::size_t unscanned_ = 0;  // where a quick scan last gave up
  std::string scratch_;
  std::string fault_;
};

bool is_condition(const Token& t) {
  return t.kind == Kind::text && !t.quoted && t.text.size() >= 2 && t.text.front() == '[' && t.text.back() == ']';
}

// The grammar, handing each entry to a sink as it is read: sink.value(key, text) for a text value,
// sink.open(key) ... sink.close() around a section. A section the sink does not want (see
// sink.wants(key)) may be skipped unread once it is known to be well formed.
template <typename Sink>
class Parser {
 public:
  Parser(std::string_view text, Sink& sink) : lex_(text), sink_(sink) {}

  std::expected<void, std::string> file() {
    bool ok = advance() && list(0);
    if (ok && current_.kind != Kind::end) ok = fail("unexpected \"}\"");
    if (!ok) return std::unexpected(std::move(fault_));
    return {};
  }

 private:
  // The steps answer false once fault_ holds the reason; an expected<> per token would cost more
  // than the reading itself.
  bool advance() {
    lex_.next(current_);
    if (current_.kind != Kind::fault) return true;
    fault_ = lex_.fault();
    return false;
  }

  bool fail(std::string_view what) {
    fault_ = std::string(what) + " at line " + std::to_string(lex_.line());
    return false;
  }

  // Entries up to a closing brace (depth > 0) or the end of the text (depth 0); the closing token
  // is left as the current one.
  bool list(int depth) {
    for (;;) {
      if (current_.kind == Kind::end) return depth > 0 ? fail("missing \"}\"") : true;
      if (current_.kind == Kind::close) return depth == 0 ? fail("unexpected \"}\"") : true;
      if (current_.kind == Kind::open) return fail("section without a key");
      // The next token may reuse the lexer's buffer: a key taken from it is copied first.
      std::string_view key = current_.text;
      if (lex_.buffered(key)) key = key_.assign(key);
      if (!advance()) return false;
      if (is_condition(current_) && !advance()) return false;
      if (current_.kind == Kind::text) {
        sink_.value(key, current_.text);
      } else if (current_.kind == Kind::open) {
        if (depth + 1 > kMaxVdfDepth) return fail("nesting too deep");
        if (sink_.wants(key) || !lex_.skip_plain_section(depth + 1, current_)) {
          sink_.open(key);
          if (!advance() || !list(depth + 1)) return false;
          sink_.close();
        }
      } else {
        return fail("key \"" + std::string(key.substr(0, 64)) + "\" without a value");
      }
      if (!advance()) return false;
      if (is_condition(current_) && !advance()) return false;
    }
  }

  Lexer lex_;
  Sink& sink_;
  Token current_;
  std::string key_;
  std::string fault_;
};

// Keeps every entry.
class TreeSink {
 public:
  explicit TreeSink(std::vector<VdfEntry>& root) : open_{&root} {}
  bool wants(std::string_view) const { return true; }
  void value(std::string_view key, std::string_view text) {
    open_.back()->push_back(VdfEntry{std::string(key), false, std::string(text), {}});
  }
  void open(std::string_view key) {
    auto& list = *open_.back();
    list.push_back(VdfEntry{std::string(key), true, {}, {}});
    // The parent list grows no more until this section is closed, so the pointer stays valid.
    open_.push_back(&list.back().children);
  }
  void close() { open_.pop_back(); }

 private:
  std::vector<std::vector<VdfEntry>*> open_;
};

// Keeps only the first value at the end of a path of section names, as registry_text finds it.
class LookupSink {
 public:
  LookupSink(const std::vector<std::string_view>& path, std::string_view name) : path_(path), name_(name) {}
  // Whether anything inside a section opening here could be the value still looked for.
  bool wants(std::string_view key) const {
    return !found_ && matched_ == depth_ && depth_ < path_.size() && same_key(key, path_[depth_]);
  }
  void value(std::string_view key, std::string_view text) {
    if (!found_ && matched_ == depth_ && depth_ == path_.size() && same_key(key, name_)) found_ = std::string(text);
  }
  void open(std::string_view key) {
    if (matched_ == depth_ && depth_ < path_.size() && same_key(key, path_[depth_])) ++matched_;
    ++depth_;
  }
  void close() {
    if (matched_ == depth_) --matched_;
    --depth_;
  }
  std::optional<std::string>& found() { return found_; }

 private:
  const std::vector<std::string_view>& path_;
  std::string_view name_;
  std::size_t depth_ = 0;    // sections open around the current entry
  std::size_t matched_ = 0;  // of them, how many from the outside follow the path
  std::optional<std::string> found_;
};

std::vector<std::string_view> split_subkey(std::string_view subkey) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t sep = subkey.find('\\', start);
    std::string_view part = subkey.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (!part.empty()) parts.push_back(part);
    if (sep == std::string_view::npos) return parts;
    start = sep + 1;
  }
}

const std::string* find_value(const std::vector<VdfEntry>& entries, const std::vector<std::string_view>& path,
                              std::size_t at, std::string_view value) {
  if (at == path.size()) {
    for (const auto& e : entries) {
      if (!e.section && same_key(e.key, value)) return &e.value;
    }
    return nullptr;
  }
  for (const auto& e : entries) {
    if (!e.section || !same_key(e.key, path[at])) continue;
    if (const std::string* found = find_value(e.children, path, at + 1, value)) return found;
  }
  return nullptr;
}

}  // namespace

std::expected<std::vector<VdfEntry>, std::string> parse_text_keyvalues(std::string_view text) {
  std::vector<VdfEntry> root;
  TreeSink sink(root);
  if (auto r = Parser<TreeSink>(text, sink).file(); !r) return std::unexpected(r.error());
  return root;
}

namespace {

std::vector<std::string_view> hkcu_path(std::string_view subkey) {
  std::vector<std::string_view> path{"Registry", "HKCU"};
  for (auto part : split_subkey(subkey)) path.push_back(part);
  return path;
}

}  // namespace

std::optional<std::string> registry_text(const std::vector<VdfEntry>& file, std::string_view subkey,
                                         std::string_view value) {
  if (const std::string* found = find_value(file, hkcu_path(subkey), 0, value)) return *found;
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> find_registry_text(std::string_view text,
                                                                         std::string_view subkey,
                                                                         std::string_view value) {
  auto path = hkcu_path(subkey);
  LookupSink sink(path, value);
  if (auto r = Parser<LookupSink>(text, sink).file(); !r) return std::unexpected(r.error());
  return std::move(sink.found());
}

void detail::allow_wide_registry_scan(bool allowed) { wide_scan_allowed.store(allowed, std::memory_order_relaxed); }

std::optional<std::uint32_t> parse_registry_dword(std::string_view text) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    n = n * base + digit;
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace qelvane
