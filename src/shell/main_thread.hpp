#pragma once
// Running work on the GTK main thread.
#include <functional>

namespace qelvane {

// Remembers the calling thread as the main thread; called once before the event loop starts.
void mark_main_thread();
bool on_main_thread();

// Runs `fn` at once on the main thread, else queues it on the default main context. Unlike
// g_main_context_invoke, a worker never runs `fn` itself when the loop happens not to be running
// (for example while the exit path stops the engine).
void run_on_main(std::function<void()> fn);

}  // namespace qelvane
