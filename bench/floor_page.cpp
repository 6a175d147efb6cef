// The program's own page for the same-page floor (bench/floor.c built with FLOOR_OWN_PAGE): each
// request answered from the program's asset table by its own serving rules, under its own policy.
#include "shell/assets.hpp"
#include "shell/context.hpp"

#include <glib.h>

extern "C" GBytes* floor_page_answer(const char* path, int* status, char** content_type, char** policy) {
  static const qelvane::Context context = qelvane::build_context(qelvane::embedded_assets());
  qelvane::Served served = qelvane::serve_asset(*context.assets, context.policy, path);
  *status = served.status;
  *content_type = g_strdup(served.content_type.c_str());
  *policy = nullptr;
  for (const auto& [name, value] : served.headers) {
    if (name == "Content-Security-Policy") *policy = g_strdup(value.c_str());
  }
  return g_bytes_new(served.body.data(), served.body.size());
}
