/*
 * Tracks children under one mutex: a child sits in the running map from add until it ends, then
 * counts as finished until its result is taken, so size covers both stages and drops only when an
 * answer is handed out.
 */
#include "base/async/task_set.hpp"

#include <system_error>

#include <asio/post.hpp>

namespace noreth::async::detail {

std::exception_ptr aborted() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

TaskId TaskSetCore::add(Strand strand, std::shared_ptr<asio::cancellation_signal> cancel) {
  std::lock_guard lock(signal_.mutex);
  TaskId id = next_id_++;
  running_.emplace(id, Child{std::move(strand), std::move(cancel)});
  return id;
}

void TaskSetCore::cancel_all() {
  std::lock_guard lock(signal_.mutex);
  for (auto& [id, child] : running_) {
    // A cancellation signal is not thread-safe: emit it on the child's own strand.
    asio::post(child.strand,
               [cancel = child.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
}

bool TaskSetCore::poll() {
  std::lock_guard lock(signal_.mutex);
  // An empty set is ready too: otherwise a parent waiting with no child left would sleep forever,
  // as nobody remains to fire it.
  return finished_ > 0 || running_.empty();
}

std::size_t TaskSetCore::size() const {
  std::lock_guard lock(signal_.mutex);
  return running_.size() + finished_;
}

void TaskSetCore::finished_locked(TaskId id) {
  running_.erase(id);
  ++finished_;
  signal_.fire_all();
}

void TaskSetCore::answered_locked() {
  --finished_;
}

}  // namespace noreth::async::detail
