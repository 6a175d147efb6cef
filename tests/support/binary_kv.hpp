#pragma once
// Test-side writer of Steam's binary KeyValues encoding, for stats schema fixtures.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qelvane::testing {

class KvWriter {
 public:
  // Opens a subtree node; close it with end().
  KvWriter& begin(std::string_view name) { return node(0, name); }
  // Ends the innermost open list (a subtree, or the top-level list).
  KvWriter& end() {
    out_.push_back('\x08');
    return *this;
  }
  KvWriter& str(std::string_view name, std::string_view value) {
    node(1, name);
    out_.append(value);
    out_.push_back('\0');
    return *this;
  }
  KvWriter& i32(std::string_view name, std::int32_t v) { return number(2, name, v); }
  KvWriter& f32(std::string_view name, float v) { return number(3, name, v); }
  // Type 4; type 6 reads the same (u32_type6 writes it).
  KvWriter& u32(std::string_view name, std::uint32_t v) { return number(4, name, v); }
  KvWriter& u32_type6(std::string_view name, std::uint32_t v) { return number(6, name, v); }
  KvWriter& u64(std::string_view name, std::uint64_t v) { return number(7, name, v); }
  // Anything, for broken files.
  KvWriter& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  KvWriter& node(char type, std::string_view name) {
    out_.push_back(type);
    out_.append(name);
    out_.push_back('\0');
    return *this;
  }
  template <class T>
  KvWriter& number(char type, std::string_view name, T v) {
    node(type, name);
    char buf[sizeof v];
    std::memcpy(buf, &v, sizeof v);  // this machine is little-endian, as the files are
    out_.append(buf, sizeof v);
    return *this;
  }
  std::string out_;
};

// One achievement of a fixture schema; texts in English only unless `names` says more.
struct KvAchievement {
  std::string id;
  std::string name;       // English display name; empty: none
  std::string desc;       // English description; empty: none
  std::vector<std::pair<std::string, std::string>> names{};  // further languages of the name
  std::vector<std::pair<std::string, std::string>> descs{};  // further languages of the description
  std::string icon = "icon.jpg";
  std::string icon_gray = "gray.jpg";
  bool hidden = false;
  std::int32_t permission = 0;
};

// A whole schema file as Steam writes it: one stat of type "ACHIEVEMENTS" holding the bits.
inline std::string kv_schema(std::uint32_t appid, std::string_view game, const std::vector<KvAchievement>& achievements) {
  KvWriter w;
  w.begin(std::to_string(appid)).str("gamename", game).u32("version", 1).begin("stats");
  w.begin("1").str("type", "ACHIEVEMENTS").i32("id", 1).begin("bits");
  int n = 0;
  for (const auto& a : achievements) {
    w.begin(std::to_string(n++)).str("name", a.id).i32("permission", a.permission).begin("display");
    if (!a.name.empty() || !a.names.empty()) {
      w.begin("name");
      if (!a.name.empty()) w.str("english", a.name);
      for (const auto& [lang, text] : a.names) w.str(lang, text);
      w.end();
    }
    if (!a.desc.empty() || !a.descs.empty()) {
      w.begin("desc");
      if (!a.desc.empty()) w.str("english", a.desc);
      for (const auto& [lang, text] : a.descs) w.str(lang, text);
      w.end();
    }
    w.i32("hidden", a.hidden ? 1 : 0).str("icon", a.icon).str("icon_gray", a.icon_gray);
    w.end().end();  // display, bit
  }
  w.end().end();  // bits, stat
  w.end().end();  // stats, app
  w.end();        // top-level list
  return w.bytes();
}

}  // namespace qelvane::testing
