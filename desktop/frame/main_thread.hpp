#pragma once
// The GTK main thread: every window, web view and menu call happens there. Work from other
// threads is handed to it and runs in order, on the next turn of the main loop.
#include <functional>

namespace frame {

// Queues `work` to the default main context. Never waits; safe from any thread, also before
// the main loop runs (the work then runs once it does).
void post_to_main(std::move_only_function<void()> work);

// Marks the calling thread as the main thread (the runtime does this when it starts).
void mark_main_thread();
bool on_main_thread();

}  // namespace frame
