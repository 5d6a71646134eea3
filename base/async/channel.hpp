#pragma once
// A bounded channel with many senders and one receiver.
//
//   auto [tx, rx] = Channel<int>::make(32);
//   co_await tx.send(1);                       // waits while 32 values wait to be received
//   std::optional<int> v = co_await rx.recv(); // none once every sender is gone and all is taken
//
// The receiver is a source for `wait_first`: it is ready when a value waits or when the channel
// is closed (every sender gone) and empty; `take` then hands the result over. A send while the
// receiver is gone does not wait and answers false: the value is dropped. Senders blocked on a
// full channel are all woken when room appears and race for it.
//
// Thread safety: senders and the receiver may live on different threads; one sender or receiver
// object belongs to one task at a time (copy a sender to give another task its own).
#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/wait.hpp"

namespace noreth::async {

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t c) : capacity(c) {}
  Signal signal;  // guards everything below; fired on every change, for senders and receiver alike
  const std::size_t capacity;
  std::deque<T> values;
  std::size_t senders = 1;
  bool receiver = true;
};

// One pending send, living in the sending coroutine's frame.
template <class T>
class SendSlot final : public Source {
 public:
  SendSlot(ChannelCore<T>& core, T& value) : core_(core), value_(value) {}

  bool poll() override {
    std::lock_guard lock(core_.signal.mutex);
    if (!core_.receiver) {
      delivered_ = false;
      return true;
    }
    if (core_.values.size() >= core_.capacity) return false;
    core_.values.push_back(std::move(value_));
    core_.signal.fire_all();
    delivered_ = true;
    return true;
  }
  void attach(Waiter& waiter) override { core_.signal.attach(waiter); }
  void detach(Waiter& waiter) override { core_.signal.detach(waiter); }
  bool delivered() const { return delivered_; }

 private:
  ChannelCore<T>& core_;
  T& value_;
  bool delivered_ = false;
};

}  // namespace detail

template <class T>
class ChannelReceiver;

// The sending side; copies are further senders of the same channel.
template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : core_(other.core_) {
    std::lock_guard lock(core_->signal.mutex);
    ++core_->senders;
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ChannelSender& operator=(ChannelSender&&) = delete;
  ~ChannelSender() {
    if (!core_) return;
    std::lock_guard lock(core_->signal.mutex);
    if (--core_->senders == 0) core_->signal.fire_all();
  }

  // Puts `value` into the channel, waiting while it is full. Answers false, without waiting any
  // longer, when the receiver is gone (the value is dropped).
  asio::awaitable<bool> send(T value) {
    detail::SendSlot<T> slot(*core_, value);
    co_await detail::first_of(slot);
    co_return slot.delivered();
  }

  // Whether the receiver still exists.
  bool open() const {
    std::lock_guard lock(core_->signal.mutex);
    return core_->receiver;
  }

 private:
  template <class U>
  friend class Channel;
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver final : public detail::Source {
 public:
  ChannelReceiver(ChannelReceiver&& other) noexcept
      : core_(std::move(other.core_)), taken_(std::move(other.taken_)) {}
  ChannelReceiver& operator=(ChannelReceiver&&) = delete;
  ~ChannelReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->signal.mutex);
    core_->receiver = false;
    core_->values.clear();
    core_->signal.fire_all();
  }

  // The next value; none once the channel is closed and empty.
  asio::awaitable<std::optional<T>> recv() {
    co_await detail::first_of(*this);
    co_return take();
  }

  // After `poll` answered true (or `wait_first` chose this receiver): the value taken, or none
  // for a closed and empty channel.
  std::optional<T> take() {
    std::optional<T> v = std::move(taken_);
    taken_.reset();
    return v;
  }

  std::size_t queued() const {
    std::lock_guard lock(core_->signal.mutex);
    return core_->values.size();
  }

  bool poll() override {
    if (taken_) return true;
    std::lock_guard lock(core_->signal.mutex);
    if (!core_->values.empty()) {
      taken_.emplace(std::move(core_->values.front()));
      core_->values.pop_front();
      core_->signal.fire_all();
      return true;
    }
    return core_->senders == 0;
  }
  void attach(detail::Waiter& waiter) override { core_->signal.attach(waiter); }
  void detach(detail::Waiter& waiter) override { core_->signal.detach(waiter); }

 private:
  template <class U>
  friend class Channel;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
  std::optional<T> taken_;
};

template <class T>
class Channel {
 public:
  // A new channel holding at most `capacity` (positive) values: its first sender and its receiver.
  static std::pair<ChannelSender<T>, ChannelReceiver<T>> make(std::size_t capacity) {
    assert(capacity > 0);
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
  }
};

}  // namespace noreth::async
