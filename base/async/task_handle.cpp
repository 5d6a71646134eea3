#include "base/async/task_handle.hpp"

#include <asio/post.hpp>

namespace noreth::async {

void TaskHandle::cancel() const {
  if (!state_ || state_->finished.load()) return;
  // A cancellation signal is not thread-safe: emit it on the task's own strand.
  asio::post(state_->strand,
             [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace noreth::async
