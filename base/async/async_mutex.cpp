/*
 * Acquires the semaphore's one permit and returns it inside a guard.
 */
#include "base/async/async_mutex.hpp"

namespace noreth::async {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  AsyncSemaphore::Permit permit = co_await sem_.acquire();
  co_return Guard(std::move(permit));
}

}  // namespace noreth::async
