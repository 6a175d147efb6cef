#pragma once
// Libraries that only later work needs (HTTPS, zip, notifications, the tray icon) are not linked:
// the program calls them through forwarders that load the library on the first call. Loading them
// with the program cost a start about 25 ms of the loader and their constructors, before the window.
#include <mutex>

namespace qelvane {

struct LazyLibrary {
  const char* soname;
  std::once_flag once{};
  void* handle = nullptr;
};

// The symbol `name` of `library`, which is loaded on the first call (from any thread). A library
// or symbol that cannot be loaded ends the program with a message naming it, as the system's
// loader did when the library was linked.
void* lazy_symbol(LazyLibrary& library, const char* name);

// Whether `library` has been loaded yet.
bool lazy_loaded(LazyLibrary& library);

}  // namespace qelvane

// The real `name` from `library`, looked up once per forwarder.
#define QELVANE_LAZY_REAL(library, name) \
  static const auto real = reinterpret_cast<decltype(&::name)>(::qelvane::lazy_symbol(library, #name))
