/*
 * Implements the part of a watched value that does not depend on its type. A receiver compares the
 * version it last saw with the shared one under the signal's mutex, while a send or a close alters
 * the shared state and fires the signal so that waiting receivers poll again.
 */
#include "base/async/watch.hpp"

namespace noreth::async::detail {

WatchReceiverBase::WatchReceiverBase(std::shared_ptr<WatchState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->signal.mutex);
  seen_ = state_->version;
}

bool WatchReceiverBase::has_changed() const {
  std::lock_guard lock(state_->signal.mutex);
  return seen_ != state_->version || state_->closed;
}

asio::awaitable<bool> WatchReceiverBase::changed() {
  co_await first_of(*this);
  co_return last_was_change_;
}

void WatchReceiverBase::mark_seen() {
  std::lock_guard lock(state_->signal.mutex);
  seen_ = state_->version;
}

bool WatchReceiverBase::closed() const {
  std::lock_guard lock(state_->signal.mutex);
  return state_->closed;
}

// Compares before marking seen, so that `changed` can tell a send from a gone sender. With seen 3
// and version 5 it answers true and both sends are used up.
bool WatchReceiverBase::poll() {
  std::lock_guard lock(state_->signal.mutex);
  last_was_change_ = seen_ != state_->version;
  seen_ = state_->version;
  return last_was_change_ || state_->closed;
}

void close_watch(WatchState& state) {
  std::lock_guard lock(state.signal.mutex);
  state.closed = true;
  state.signal.fire_all();
}

void publish(WatchState& state) {
  ++state.version;
  state.signal.fire_all();
}

}  // namespace noreth::async::detail
