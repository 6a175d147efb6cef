#pragma once

namespace qelvane {

// libcurl's global set-up, once per process, before the first handle.
void curl_global_once();

}  // namespace qelvane
