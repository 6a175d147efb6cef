#include "core/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace qelvane {
namespace {

[[noreturn]] void fail(const char* what, const char* soname) {
  const char* why = dlerror();
  std::fprintf(stderr, "qelvane: cannot load %s from %s: %s\n", what, soname, why ? why : "unknown error");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void* lazy_symbol(LazyLibrary& library, const char* name) {
  std::call_once(library.once, [&] {
    // Local: its symbols must not satisfy anything else loaded later.
    library.handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
    if (!library.handle) fail("the library", library.soname);
  });
  void* symbol = dlsym(library.handle, name);
  if (!symbol) fail(name, library.soname);
  return symbol;
}

bool lazy_loaded(LazyLibrary& library) {
  // Without loading it: RTLD_NOLOAD only finds a library already in the process.
  void* handle = dlopen(library.soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

}  // namespace qelvane
