/*
 * Runs libcurl's global set-up once per process, even with concurrent callers, and ends the
 * process if the set-up fails.
 */
#include "core/curl_global.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace qelvane {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

}  // namespace qelvane
