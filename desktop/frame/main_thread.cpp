/*
 * Boxes a callable on the heap, queues it to GLib's default main context, and remembers which
 * thread is main.
 */
#include "desktop/frame/main_thread.hpp"

#include <atomic>
#include <thread>

#include <glib.h>

namespace frame {
namespace {

std::atomic<std::thread::id> main_id{};

gboolean run_once(gpointer data) {
  auto* work = static_cast<std::move_only_function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether or not the work ran.
void drop(gpointer data) {
  delete static_cast<std::move_only_function<void()>*>(data);
}

}  // namespace

void post_to_main(std::move_only_function<void()> work) {
  auto* boxed = new std::move_only_function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busier sources could hold the work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, boxed, drop);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void mark_main_thread() {
  main_id.store(std::this_thread::get_id());
}

bool on_main_thread() {
  return main_id.load() == std::this_thread::get_id();
}

}  // namespace frame
