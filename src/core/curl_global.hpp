#pragma once

namespace qelvane {

// libcurl's global set-up, once per process, before the first handle.
void curl_global_once();

struct LazyLibrary;
// libcurl, loaded at the first call of one of its functions (curl_lazy.cpp).
LazyLibrary& curl_library();

}  // namespace qelvane
