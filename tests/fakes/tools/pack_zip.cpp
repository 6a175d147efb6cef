// pack_zip OUT.zip ENTRY...  — writes a zip archive with Unix permission bits, for test archives.
// ENTRY is "NAME=FILE[:MODE]" (a file, MODE in octal, default 644) or "NAME/" (a folder, 0755).
// Timestamps are fixed so that the archive, and so its digest, only changes with its contents.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

constexpr time_t kFixedTime = 1'704'067'200;  // 2024-01-01

int fail(const std::string &what) {
  std::fprintf(stderr, "pack_zip: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return fail("usage: pack_zip OUT.zip NAME=FILE[:MODE] | NAME/ ...");
  std::string out = argv[1];
  std::remove(out.c_str());
  int err = 0;
  zip_t *zip = zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!zip) return fail("cannot create " + out);
  for (int i = 2; i < argc; ++i) {
    std::string entry = argv[i];
    zip_int64_t index;
    mode_t mode;
    if (!entry.empty() && entry.back() == '/' && entry.find('=') == std::string::npos) {
      index = zip_dir_add(zip, entry.c_str(), ZIP_FL_ENC_UTF_8);
      mode = S_IFDIR | 0755;
    } else {
      auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) return fail("bad entry " + entry);
      std::string name = entry.substr(0, eq), file = entry.substr(eq + 1);
      unsigned perm = 0644;
      if (auto colon = file.rfind(':'); colon != std::string::npos) {
        perm = static_cast<unsigned>(std::strtoul(file.c_str() + colon + 1, nullptr, 8)) & 07777;
        file.resize(colon);
      }
      zip_source_t *src = zip_source_file(zip, file.c_str(), 0, -1);
      if (!src) return fail("cannot read " + file);
      index = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(src);
      mode = S_IFREG | perm;
    }
    if (index < 0) return fail(std::string("cannot add ") + entry + ": " + zip_strerror(zip));
    if (zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16) < 0 ||
        zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), kFixedTime, 0) < 0)
      return fail(std::string("cannot set attributes of ") + entry + ": " + zip_strerror(zip));
  }
  if (zip_close(zip) < 0) return fail(std::string("cannot write ") + out + ": " + zip_strerror(zip));
  return 0;
}
