// libzip through core/lazy_library.hpp: loaded at the first engine install, not at start-up.
#include <zip.h>

#include "core/lazy_library.hpp"

namespace {
// constinit makes this a static initialization, so the object is in place before any dynamic
// initializer could call one of the wrappers below.
constinit qelvane::LazyLibrary library{QELVANE_ZIP_SONAME};
}  // namespace

extern "C" {

// Each wrapper has libzip's own name and C linkage, so the program's libzip calls land here;
// QELVANE_LAZY_REAL yields `real` from `library`, and the arguments and result pass through
// unchanged.
void zip_discard(zip_t* archive) {
  QELVANE_LAZY_REAL(library, zip_discard);
  real(archive);
}

zip_error_t* zip_get_error(zip_t* archive) {
  QELVANE_LAZY_REAL(library, zip_get_error);
  return real(archive);
}

void zip_error_fini(zip_error_t* error) {
  QELVANE_LAZY_REAL(library, zip_error_fini);
  real(error);
}

void zip_error_init(zip_error_t* error) {
  QELVANE_LAZY_REAL(library, zip_error_init);
  real(error);
}

const char* zip_error_strerror(zip_error_t* error) {
  QELVANE_LAZY_REAL(library, zip_error_strerror);
  return real(error);
}

int zip_fclose(zip_file_t* file) {
  QELVANE_LAZY_REAL(library, zip_fclose);
  return real(file);
}

// The five arguments reach the real function in the same order, so `system` and `attributes` are
// filled exactly as libzip fills them.
int zip_file_get_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* system,
                                     zip_uint32_t* attributes) {
  QELVANE_LAZY_REAL(library, zip_file_get_external_attributes);
  return real(archive, index, flags, system, attributes);
}

const char* zip_file_strerror(zip_file_t* file) {
  QELVANE_LAZY_REAL(library, zip_file_strerror);
  return real(file);
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  QELVANE_LAZY_REAL(library, zip_fopen_index);
  return real(archive, index, flags);
}

zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t size) {
  QELVANE_LAZY_REAL(library, zip_fread);
  return real(file, buffer, size);
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  QELVANE_LAZY_REAL(library, zip_get_name);
  return real(archive, index, flags);
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  QELVANE_LAZY_REAL(library, zip_get_num_entries);
  return real(archive, flags);
}

// The caller's `error` pointer itself is forwarded, so libzip's failure details land where the
// caller expects them.
zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
  QELVANE_LAZY_REAL(library, zip_open_from_source);
  return real(source, flags, error);
}

// `free_it` passes through untouched, so whether libzip frees `data` along with the source follows
// libzip's own rule for that flag.
zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t size, int free_it, zip_error_t* error) {
  QELVANE_LAZY_REAL(library, zip_source_buffer_create);
  return real(data, size, free_it, error);
}

void zip_source_free(zip_source_t* source) {
  QELVANE_LAZY_REAL(library, zip_source_free);
  real(source);
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
  QELVANE_LAZY_REAL(library, zip_stat_index);
  return real(archive, index, flags, stat);
}

void zip_stat_init(zip_stat_t* stat) {
  QELVANE_LAZY_REAL(library, zip_stat_init);
  real(stat);
}

}  // extern "C"
