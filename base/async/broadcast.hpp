#pragma once
// A broadcast channel with a fixed capacity: every value sent reaches every receiver that exists
// at the time of the send.
//
// The channel keeps the last `capacity` values. A receiver that falls further behind loses the
// oldest values: its next receive answers `RecvError::lagged` with the number it lost, and the
// receive after that continues with the oldest value still kept. A send never waits; a send
// while nobody is subscribed is dropped (it answers 0 receivers). When every sender is gone,
// receivers get the values still kept for them and then `RecvError::closed`.
//
// Thread safety: senders and receivers may be used from any thread; one receiver object belongs
// to one task at a time. Values are copied for each receiver under a lock: keep them cheap to copy.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/wait.hpp"

namespace noreth::async {

struct RecvError {
  enum class Kind { lagged, closed };
  Kind kind;
  std::uint64_t missed = 0;  // lagged: how many values this receiver lost

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t c) : capacity(c) {}
  Signal signal;
  const std::size_t capacity;
  std::deque<T> values;    // the kept values, oldest first
  std::uint64_t head = 0;  // sequence number of values.front()
  std::size_t senders = 1;
  std::size_t receivers = 0;

  std::uint64_t tail() const { return head + values.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side; copies are further senders of the same channel.
template <class T>
class Broadcast {
 public:
  // `capacity` must be positive.
  explicit Broadcast(std::size_t capacity)
      : core_(std::make_shared<detail::BroadcastCore<T>>(capacity)) {
    assert(capacity > 0);
  }
  Broadcast(const Broadcast& other) : core_(other.core_) {
    std::lock_guard lock(core_->signal.mutex);
    ++core_->senders;
  }
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Broadcast() {
    if (!core_) return;
    std::lock_guard lock(core_->signal.mutex);
    if (--core_->senders == 0) core_->signal.fire_all();
  }

  // Sends `value` to every current receiver; answers how many there are (0: the value is dropped).
  std::size_t send(T value) {
    std::lock_guard lock(core_->signal.mutex);
    if (core_->receivers == 0) return 0;
    core_->values.push_back(std::move(value));
    if (core_->values.size() > core_->capacity) {
      core_->values.pop_front();
      ++core_->head;
    }
    core_->signal.fire_all();
    return core_->receivers;
  }

  // A new receiver; it gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->signal.mutex);
    return core_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver final : public detail::Source {
 public:
  using Result = std::expected<T, RecvError>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), next_(other.next_), taken_(std::move(other.taken_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->signal.mutex);
    --core_->receivers;
  }

  // Waits for the next value, a lag notice or the end of the channel.
  asio::awaitable<Result> recv() {
    co_await detail::first_of(*this);
    co_return take();
  }
  // The next value, lag notice or end, if one is there now.
  std::optional<Result> try_recv() {
    if (!poll()) return std::nullopt;
    return take();
  }

  // Source: takes the next result into the receiver (`recv` then answers it at once).
  bool poll() override {
    if (taken_) return true;
    std::lock_guard lock(core_->signal.mutex);
    if (next_ < core_->head) {
      taken_.emplace(std::unexpected(RecvError{RecvError::Kind::lagged, core_->head - next_}));
      next_ = core_->head;
    } else if (next_ < core_->tail()) {
      taken_.emplace(core_->values[next_ - core_->head]);
      ++next_;
    } else if (core_->senders == 0) {
      taken_.emplace(std::unexpected(RecvError{RecvError::Kind::closed}));
    }
    return taken_.has_value();
  }
  void attach(detail::Waiter& waiter) override { core_->signal.attach(waiter); }
  void detach(detail::Waiter& waiter) override { core_->signal.detach(waiter); }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)) {
    std::lock_guard lock(core_->signal.mutex);
    ++core_->receivers;
    next_ = core_->tail();
  }

  Result take() {
    Result r = std::move(*taken_);
    taken_.reset();
    return r;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
  std::optional<Result> taken_;
};

}  // namespace noreth::async
