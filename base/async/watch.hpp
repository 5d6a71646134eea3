#pragma once
// A watched value: one sender publishes values, any number of receivers read the latest one and
// wait for the next publication. The stop flag of the engine's tasks is a watched boolean.
//
// Every `send` replaces the value and counts as a change for every receiver, also when the value
// is equal to the old one. A receiver remembers the last publication it has seen; `changed` (or a
// `wait_first` on the receiver) ends when there is one it has not seen, and marks it seen. Several
// sends in between count as one change. When the sender is gone, waits end at once, every time.
//
// Thread safety: the sender and each receiver may live on different threads; one receiver object
// belongs to one task at a time (copy it to give another task its own). The value is copied out
// under a lock: keep it small.
#include <cstdint>
#include <memory>
#include <utility>

#include "base/async/wait.hpp"

namespace noreth::async {

namespace detail {

struct WatchState {
  Signal signal;
  std::uint64_t version = 0;  // number of sends
  bool closed = false;        // the sender is gone
};

template <class T>
struct WatchCore : WatchState {
  explicit WatchCore(T v) : value(std::move(v)) {}
  T value;
};

class WatchReceiverBase : public Source {
 public:
  // Whether a publication not seen yet is waiting, or the sender is gone.
  bool has_changed() const;
  // Waits for a publication not seen yet and marks it seen (answers true), or for the sender to
  // be gone (answers false, at once every time from then on).
  asio::awaitable<bool> changed();
  // Marks the current publication seen.
  void mark_seen();
  bool closed() const;

  bool poll() override;
  void attach(Waiter& waiter) override { state_->signal.attach(waiter); }
  void detach(Waiter& waiter) override { state_->signal.detach(waiter); }

 protected:
  explicit WatchReceiverBase(std::shared_ptr<WatchState> state);
  ~WatchReceiverBase() = default;

  std::shared_ptr<WatchState> state_;

 private:
  std::uint64_t seen_;  // guarded by state_->signal.mutex
  bool last_was_change_ = false;
};

void close_watch(WatchState& state);
void publish(WatchState& state);  // counts a send and wakes the receivers; mutex held

}  // namespace detail

template <class T>
class WatchSender;

template <class T>
class WatchReceiver final : public detail::WatchReceiverBase {
 public:
  // The latest value.
  T get() const {
    auto& core = static_cast<detail::WatchCore<T>&>(*state_);
    std::lock_guard lock(core.signal.mutex);
    return core.value;
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState> state)
      : WatchReceiverBase(std::move(state)) {}
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : core_(std::make_shared<detail::WatchCore<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Publishes `value` to every receiver.
  void send(T value) {
    std::lock_guard lock(core_->signal.mutex);
    core_->value = std::move(value);
    detail::publish(*core_);
  }
  T get() const {
    std::lock_guard lock(core_->signal.mutex);
    return core_->value;
  }
  // A new receiver; the current value counts as seen by it.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }

 private:
  void close() {
    if (core_) detail::close_watch(*core_);
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

// The stop flag of a task: false until its owner sends true. A task treats a gone sender as a
// stop as well (see `stop_requested`).
using StopSender = WatchSender<bool>;
using StopFlag = WatchReceiver<bool>;

inline bool stop_requested(const StopFlag& flag) {
  return flag.closed() || flag.get();
}

}  // namespace noreth::async
