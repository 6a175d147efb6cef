// Fuzz entry for the engine archive's extraction: whatever the archive holds, nothing lands outside
// the target folder, no symbolic link is made, no file gets more than 0755, and the limit on the
// unpacked size holds. The same bytes as an entry name must be refused or stay below the target.
#include "engine/unzip.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLimit = 1 << 20;

const fs::path& root() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "qelvane-zip-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    return fs::path(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path target = root() / "engine";
  (void)qelvane::extract_zip(bytes, target, kLimit);

  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) std::abort();
    if (S_ISLNK(st.st_mode)) std::abort();
    auto rel = e.path().lexically_relative(target);
    if (rel.empty() || *rel.begin() == "..") std::abort();  // outside the target
    if (S_ISREG(st.st_mode)) {
      if (st.st_mode & 07022) std::abort();
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  if (total > kLimit) std::abort();
  std::error_code ec;
  fs::remove_all(target, ec);

  auto name = qelvane::safe_entry_path(bytes.substr(0, 256));
  if (name) {
    if (name->empty() || name->is_absolute()) std::abort();
    for (const auto& part : *name)
      if (part == "..") std::abort();
  }
  return 0;
}
