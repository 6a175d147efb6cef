#include "platform/steam_registry.hpp"

#include <utility>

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

enum class Kind { text, open, close, end };

struct Token {
  Kind kind = Kind::end;
  std::string text;
  bool quoted = false;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::expected<Token, std::string> next() {
    skip_space_and_comments();
    if (pos_ >= text_.size()) return Token{Kind::end, {}, false};
    char c = text_[pos_];
    if (c == '{') return ++pos_, Token{Kind::open, "{", false};
    if (c == '}') return ++pos_, Token{Kind::close, "}", false};
    if (c == '"') return quoted();
    std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '"' && text_[pos_] != '{' &&
           text_[pos_] != '}') {
      ++pos_;
    }
    return Token{Kind::text, std::string(text_.substr(start, pos_ - start)), false};
  }

  std::size_t line() const {
    std::size_t n = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) n += text_[i] == '\n';
    return n;
  }

 private:
  void skip_space_and_comments() {
    while (pos_ < text_.size()) {
      if (is_space(text_[pos_])) {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  std::expected<Token, std::string> quoted() {
    std::size_t open_line = line();
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return Token{Kind::text, std::move(out), true};
      if (c == '\\' && pos_ < text_.size()) {
        char e = text_[pos_];
        switch (e) {
          case '"': out += '"'; ++pos_; continue;
          case '\\': out += '\\'; ++pos_; continue;
          case 'n': out += '\n'; ++pos_; continue;
          case 't': out += '\t'; ++pos_; continue;
          default: break;  // any other backslash is an ordinary character, as Steam keeps it
        }
      }
      out += c;
    }
    return std::unexpected("unterminated quote from line " + std::to_string(open_line));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_condition(const Token& t) {
  return t.kind == Kind::text && !t.quoted && t.text.size() >= 2 && t.text.front() == '[' && t.text.back() == ']';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  std::expected<std::vector<VdfEntry>, std::string> file() {
    auto t = advance();
    if (!t) return std::unexpected(t.error());
    auto entries = list(0);
    if (!entries) return entries;
    if (current_.kind != Kind::end) return std::unexpected(error("unexpected \"}\""));
    return entries;
  }

 private:
  std::expected<void, std::string> advance() {
    auto t = lex_.next();
    if (!t) return std::unexpected(t.error());
    current_ = std::move(*t);
    return {};
  }

  std::string error(std::string_view what) { return std::string(what) + " at line " + std::to_string(lex_.line()); }

  // Entries up to a closing brace (depth > 0) or the end of the text (depth 0); the closing token
  // is left as the current one.
  std::expected<std::vector<VdfEntry>, std::string> list(int depth) {
    std::vector<VdfEntry> out;
    for (;;) {
      if (current_.kind == Kind::end) {
        if (depth > 0) return std::unexpected(error("missing \"}\""));
        return out;
      }
      if (current_.kind == Kind::close) {
        if (depth == 0) return std::unexpected(error("unexpected \"}\""));
        return out;
      }
      if (current_.kind == Kind::open) return std::unexpected(error("section without a key"));
      VdfEntry entry;
      entry.key = std::move(current_.text);
      if (auto r = advance(); !r) return std::unexpected(r.error());
      if (is_condition(current_)) {
        if (auto r = advance(); !r) return std::unexpected(r.error());
      }
      if (current_.kind == Kind::text) {
        entry.value = std::move(current_.text);
      } else if (current_.kind == Kind::open) {
        if (depth + 1 > kMaxVdfDepth) return std::unexpected(error("nesting too deep"));
        if (auto r = advance(); !r) return std::unexpected(r.error());
        auto children = list(depth + 1);
        if (!children) return children;
        entry.section = true;
        entry.children = std::move(*children);
      } else {
        return std::unexpected(error("key \"" + entry.key.substr(0, 64) + "\" without a value"));
      }
      if (auto r = advance(); !r) return std::unexpected(r.error());
      if (is_condition(current_)) {
        if (auto r = advance(); !r) return std::unexpected(r.error());
      }
      out.push_back(std::move(entry));
    }
  }

  Lexer lex_;
  Token current_;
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
  return Parser(text).file();
}

std::optional<std::string> registry_text(const std::vector<VdfEntry>& file, std::string_view subkey,
                                         std::string_view value) {
  std::vector<std::string_view> path{"Registry", "HKCU"};
  for (auto part : split_subkey(subkey)) path.push_back(part);
  if (const std::string* found = find_value(file, path, 0, value)) return *found;
  return std::nullopt;
}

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
