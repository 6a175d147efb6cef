/*
 * Locale-free byte-level text helpers: trimming Unicode white space from both ends, replacing
 * ill-formed UTF-8 with U+FFFD, and lowering ASCII letters; each returns a new string.
 */
#include "core/text.hpp"

namespace qelvane {

namespace {

// Unicode White_Space at either end, line ends included.
size_t space_length_at(std::string_view s, size_t i, bool backwards) {
  // Each entry is matched whole against the text at the position, and the first match's byte
  // length is what gets skipped.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (!backwards) {
    char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto w : kMultiByte) if (s.substr(i).starts_with(w)) return w.size();
  } else {
    // Backwards, i is an end position and the byte before it is tested, so i must be above zero;
    // the caller's end > begin keeps that.
    char c = s[i - 1];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto w : kMultiByte) if (s.substr(0, i).ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string trim_unicode_space(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = space_length_at(s, begin, false);
    if (!n) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = space_length_at(s, end, true);
    if (!n) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    // The length a lead byte announces and the range its first continuation byte must fall in,
    // which rules out overlong forms, surrogates and values past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    size_t taken = 1;
    // Example: E2 28 A1 announces three bytes, but 28 falls outside 80..BF, so taken stays 1; E2
    // becomes one U+FFFD, 28 is copied and the lone A1 gets its own U+FFFD.
    while (length && taken < length && i + taken < s.size()) {
      auto d = static_cast<unsigned char>(s[i + taken]);
      if (d < low || d > high) break;
      // Only the first continuation byte has a narrowed range; the rest take 80..BF.
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    // A sequence cut short, such as E2 82 at the end, becomes one U+FFFD for both bytes, since i
    // then advances by taken.
    if (length && taken == length) out.append(s.substr(i, length));
    else out.append("\xEF\xBF\xBD");
    i += taken;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qelvane
