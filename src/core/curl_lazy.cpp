// libcurl through lazy_library.hpp: loaded at the first transfer, not at start-up.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "core/curl_global.hpp"
#include "core/lazy_library.hpp"

#include <cstdarg>

namespace qelvane {

namespace {
// constinit makes this a constant initialisation, so the functions below can use it even when they
// are called during another object's static initialisation.
constinit LazyLibrary library{QELVANE_CURL_SONAME};
}  // namespace

LazyLibrary& curl_library() { return library; }

}  // namespace qelvane

using qelvane::curl_library;

extern "C" {

// Each definition here stands in for libcurl's own symbol. QELVANE_LAZY_REAL yields the library's
// function as `real`, and the call is passed on unchanged.
CURLcode curl_global_init(long flags) {
  QELVANE_LAZY_REAL(curl_library(), curl_global_init);
  return real(flags);
}

CURL* curl_easy_init(void) {
  QELVANE_LAZY_REAL(curl_library(), curl_easy_init);
  return real();
}

// One argument after the option, whose type the option's number range tells (curl.h's
// CURLOPTTYPE_*): it is read and passed on as that type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  QELVANE_LAZY_REAL(curl_library(), curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode code;
  // Options numbered below CURLOPTTYPE_OBJECTPOINT take a long, such as a flag or a timeout.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    // Object pointers, such as the CURLOPT_CAINFO string or the nullptr that use_ca_file passes
    // for CURLOPT_CAPATH.
    code = real(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Callbacks are read as a function pointer type and not as void*, because C++ does not promise
    // that the two share a representation.
    code = real(handle, option, va_arg(args, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t may be wider than long, so reading it as long would take the wrong bytes.
    code = real(handle, option, va_arg(args, curl_off_t));
  } else {
    // Blob options, and any numbered past them, pass a pointer.
    code = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every CURLINFO_* takes a pointer to its result.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  QELVANE_LAZY_REAL(curl_library(), curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  // Exactly one argument is taken, so the real function gets a plain pointer and never sees this
  // va_list.
  void* out = va_arg(args, void*);
  va_end(args);
  return real(handle, info, out);
}

CURLcode curl_easy_perform(CURL* handle) {
  QELVANE_LAZY_REAL(curl_library(), curl_easy_perform);
  return real(handle);
}

void curl_easy_cleanup(CURL* handle) {
  QELVANE_LAZY_REAL(curl_library(), curl_easy_cleanup);
  real(handle);
}

void curl_easy_reset(CURL* handle) {
  QELVANE_LAZY_REAL(curl_library(), curl_easy_reset);
  real(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  QELVANE_LAZY_REAL(curl_library(), curl_easy_strerror);
  return real(code);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  QELVANE_LAZY_REAL(curl_library(), curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
  QELVANE_LAZY_REAL(curl_library(), curl_slist_free_all);
  real(list);
}

curl_version_info_data* curl_version_info(CURLversion version) {
  QELVANE_LAZY_REAL(curl_library(), curl_version_info);
  return real(version);
}

}  // extern "C"
