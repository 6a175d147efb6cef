/*
 * Records which thread is the main one and runs closures there. On that thread a closure runs at
 * once. From any other thread it is moved to the heap and attached as a one-shot idle source on
 * the default context. mark_main_thread must run first: a default thread id matches no thread, so
 * until then every call is queued.
 */
#include "shell/main_thread.hpp"

#include "core/c_callback.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace qelvane {
namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_once(gpointer data) {
  guard_callback("work on the main thread", [data] { (*static_cast<std::function<void()>*>(data))(); });
  // G_SOURCE_REMOVE makes each queued closure run once, after which GLib calls destroy to free it.
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace qelvane
