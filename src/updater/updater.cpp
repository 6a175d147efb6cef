#include "updater/updater.hpp"

#include "core/fs_util.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <thread>

namespace qelvane {

namespace {

constexpr std::array<const char*, 5> kManifestFields{"version", "url", "sha256", "signature", "notes"};

std::string expected_string(const json& value) { return "invalid type: " + describe_json(value) + ", expected a string"; }

// Serde-like texts: the page shows them unchanged in the check's "error".
std::expected<Manifest, std::string> from_fields(const std::array<const json*, 5>& fields) {
  Manifest m;
  std::array<std::string*, 4> targets{&m.version, &m.url, &m.sha256, &m.signature};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!fields[i]) return std::unexpected(std::string("missing field `") + kManifestFields[i] + "`");
    if (!fields[i]->is_string()) return std::unexpected(expected_string(*fields[i]));
    *targets[i] = fields[i]->get<std::string>();
  }
  if (fields[4] && !fields[4]->is_null()) {
    if (!fields[4]->is_string()) return std::unexpected(expected_string(*fields[4]));
    m.notes = fields[4]->get<std::string>();
  }
  return m;
}

// The top-level member names of an object text in order, duplicates kept.
std::vector<std::string> top_level_keys(std::string_view body) {
  std::vector<std::string> keys;
  json::parser_callback_t collect = [&keys](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return depth < 1 || event != json::parse_event_t::value;  // keep nothing below the top
  };
  try {
    json ignored = json::parse(body.begin(), body.end(), collect);
  } catch (const json::exception&) {
  }
  return keys;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<unsigned char>> decode_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

// Unicode white space as UTF-8 sequences (ASCII ones, NEL, NBSP, Ogham space, the U+2000 block,
// line and paragraph separators, narrow NBSP, medium mathematical space, ideographic space).
std::size_t white_space_at(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (next(1) == 0x85 || next(1) == 0xa0)) return 2;
  if (c == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return 3;
  if (c == 0xe2 && next(1) == 0x80 && ((next(2) >= 0x80 && next(2) <= 0x8a) || next(2) == 0xa8 || next(2) == 0xa9 || next(2) == 0xaf)) return 3;
  if (c == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return 3;
  if (c == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = white_space_at(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  // From the end: find the start of the last character and test it.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && s.size() - start < 4) --start;
    std::size_t n = white_space_at(s, start);
    if (n != s.size() - start) break;
    s.remove_suffix(n);
  }
  return s;
}

// A 32-byte Ed25519 public key encodes a point only when its y is below p and x² = (y²-1)/(dy²+1)
// has a root (with x = 0 only for a clear sign bit); OpenSSL takes any 32 bytes as a key.
bool is_ed25519_point(const std::vector<unsigned char>& key) {
  std::array<unsigned char, 32> be{};
  for (std::size_t i = 0; i < 32; ++i) be[31 - i] = key[i];
  bool sign = be[0] & 0x80;
  be[0] &= 0x7f;
  struct Ctx {
    BN_CTX* c = BN_CTX_new();
    ~Ctx() { BN_CTX_free(c); }
  } ctx;
  if (!ctx.c) return false;
  BN_CTX_start(ctx.c);
  struct End {
    BN_CTX* c;
    ~End() { BN_CTX_end(c); }
  } end{ctx.c};
  BIGNUM *p = BN_CTX_get(ctx.c), *d = BN_CTX_get(ctx.c), *y = BN_CTX_get(ctx.c), *u = BN_CTX_get(ctx.c),
         *v = BN_CTX_get(ctx.c), *t = BN_CTX_get(ctx.c), *e = BN_CTX_get(ctx.c);
  if (!e) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  if (!BN_set_bit(p, 255) || !BN_sub_word(p, 19)) return false;
  if (!BN_set_word(t, 121666) || !BN_mod_inverse(t, t, p, ctx.c)) return false;
  if (!BN_set_word(d, 121665) || !BN_mod_mul(d, d, t, p, ctx.c) || !BN_sub(d, p, d)) return false;
  if (!BN_bin2bn(be.data(), 32, y)) return false;
  if (BN_cmp(y, p) >= 0) return false;
  if (!BN_mod_sqr(t, y, p, ctx.c) || !BN_copy(u, t) || !BN_sub_word(u, 1)) return false;
  if (BN_is_negative(u) && !BN_add(u, u, p)) return false;
  if (!BN_mod_mul(v, d, t, p, ctx.c) || !BN_add_word(v, 1) || !BN_nnmod(v, v, p, ctx.c)) return false;
  if (BN_is_zero(v)) return false;
  if (!BN_mod_inverse(t, v, p, ctx.c) || !BN_mod_mul(t, u, t, p, ctx.c)) return false;  // t = x²
  if (BN_is_zero(t)) return !sign;
  // Euler's criterion: t^((p-1)/2) is 1 for a square.
  if (!BN_copy(e, p) || !BN_sub_word(e, 1) || !BN_rshift1(e, e) || !BN_mod_exp(t, t, e, p, ctx.c)) return false;
  return BN_is_one(t);
}

}  // namespace

std::expected<Manifest, std::string> decode_manifest(const json& value) {
  std::array<const json*, 5> fields{};
  if (value.is_array()) {
    if (value.size() < 4 || value.size() > 5) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct Manifest with 5 elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return from_fields(fields);
  }
  if (!value.is_object()) return std::unexpected("invalid type: " + describe_json(value) + ", expected struct Manifest");
  for (std::size_t i = 0; i < kManifestFields.size(); ++i) {
    if (auto it = value.find(kManifestFields[i]); it != value.end()) fields[i] = &*it;
  }
  return from_fields(fields);
}

std::expected<Manifest, std::string> decode_manifest_text(std::string_view body) {
  auto value = parse_json(body);
  if (!value) return std::unexpected(value.error());
  // The plain reader keeps the last of duplicate keys: a repeated member must fail instead.
  if (value->is_object()) {
    std::vector<std::string> seen;
    for (auto& key : top_level_keys(body)) {
      bool ours = false;
      for (auto* field : kManifestFields) ours = ours || key == field;
      if (!ours) continue;
      for (auto& s : seen) {
        if (s == key) return std::unexpected("duplicate field `" + key + "`");
      }
      seen.push_back(key);
    }
  }
  return decode_manifest(*value);
}

namespace {

std::uint64_t version_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc{} || end != part.data() + part.size()) return 0;
  return n;
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(version_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

bool newer_version(std::string_view a, std::string_view b) {
  auto pa = version_parts(a), pb = version_parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string signed_update_message(const Manifest& manifest) {
  std::string sha = manifest.sha256;
  for (auto& c : sha) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "QELVANE " + manifest.version + " " + sha;
}

std::expected<void, std::string> verify_update_signature(const Manifest& manifest, std::string_view public_key_hex) {
  auto key = decode_hex(public_key_hex);
  if (!key || key->size() != 32 || !is_ed25519_point(*key)) return std::unexpected(std::string("bad_public_key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
  if (!pkey) return std::unexpected(std::string("bad_public_key"));

  auto signature = decode_hex(trim_unicode(manifest.signature));
  if (!signature || signature->size() != 64) return std::unexpected(std::string("bad_signature"));

  std::string message = signed_update_message(manifest);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL's Ed25519 refuses an S that is not below the group order, as RFC 8032 asks.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return std::unexpected(std::string("bad_signature"));
  }
  return {};
}

std::filesystem::path sibling_exe_path(const std::filesystem::path& program, std::string_view extension) {
  std::string name = program.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) {
    name += ".";
  } else {
    name.resize(dot + 1);
  }
  name += extension;
  return program.parent_path() / name;
}

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

namespace {

// Whether a process still runs `file`. Windows refuses to delete a running program's file, and the
// new program's start waits for that; Linux deletes it at once, so the wait asks the processes.
// By the file itself, not its name: the previous program was started under the program's path,
// which now names the new file, and "exe.old" is a second name of what it runs.
bool file_is_running(const std::filesystem::path& file) {
  struct stat wanted;
  if (::stat(file.c_str(), &wanted) != 0) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat exe;
    if (::stat((it->path() / "exe").c_str(), &exe) == 0 && exe.st_dev == wanted.st_dev && exe.st_ino == wanted.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

void clean_after_update(const std::vector<std::string>& args, const std::filesystem::path& program,
                        const UpdaterTimings& timings) {
  int tries = 1;
  for (const auto& arg : args) {
    if (arg == kUpdatedArg) tries = timings.clean_tries_updated;
  }
  auto old_file = sibling_exe_path(program, "exe.old");
  for (int i = 0; i < tries; ++i) {
    struct stat st;
    if (::lstat(old_file.c_str(), &st) != 0) break;
    if (!file_is_running(old_file) && ::unlink(old_file.c_str()) == 0) break;
    std::this_thread::sleep_for(timings.clean_interval);
  }
  (void)::unlink(sibling_exe_path(program, "exe.new").c_str());
}

void clean_after_update(const std::vector<std::string>& args) {
  auto program = running_executable();
  if (!program) return;
  clean_after_update(args, *program);
}

}  // namespace qelvane
