/*
 * Runs a callable on a POSIX thread and joins it, so the start block and the callable can stay on
 * the caller's stack.
 */
#include "desktop/frame/thread.hpp"

#include <pthread.h>

#include <cstring>

namespace frame {
namespace {

struct Start {
  std::string name;
  const std::function<void()>* work;
};

void* thread_main(void* arg) {
  const auto* start = static_cast<const Start*>(arg);
  ::pthread_setname_np(::pthread_self(), start->name.c_str());
  (*start->work)();
  return nullptr;
}

ThreadStartError start_error(int err) {
  return ThreadStartError{err, std::strerror(err)};
}

}  // namespace

std::expected<void, ThreadStartError> run_joined(std::string_view name, std::size_t stack_bytes,
                                                 const std::function<void()>& work) {
  // A thread name holds 16 bytes with its terminator and a longer one is refused whole, hence the
  // cut.
  Start start{std::string(name.substr(0, 15)), &work};
  pthread_attr_t attr;
  if (const int err = ::pthread_attr_init(&attr); err != 0)
    return std::unexpected(start_error(err));
  // These calls return their error; a refused stack size skips the creation but still frees the
  // attributes.
  int err = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (err == 0) err = ::pthread_create(&thread, &attr, thread_main, &start);
  ::pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(start_error(err));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace frame
