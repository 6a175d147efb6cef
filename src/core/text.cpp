#include "core/text.hpp"

namespace qelvane {

namespace {

// Unicode White_Space at either end, line ends included.
size_t space_length_at(std::string_view s, size_t i, bool backwards) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (!backwards) {
    char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto w : kMultiByte) if (s.substr(i).starts_with(w)) return w.size();
  } else {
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

}  // namespace qelvane
