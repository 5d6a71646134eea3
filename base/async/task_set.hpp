#pragma once
// Groups of child tasks owned by one parent.
//
// `TaskSet<T>` spawns child coroutines and hands back their results in the order they finish.
// Dropping the set cancels every child that is still running (terminal cancellation, seen at the
// child's next wait point); a child keeps running until then, so it must own what it uses (for
// example shared handles) rather than borrow from the parent's frame, unless the parent waits for
// it with `shutdown`.
//
// `BoundedRun<T>` starts `count` tasks in index order with at most `limit` in flight and hands back
// their results as they finish; dropping it cancels those still running.
//
// Each child runs on a strand of its own over the set's executor, so children may run in parallel
// on a multi-threaded io_context, and cancellation reaches a child on its strand.
//
// Thread safety: the set itself belongs to its parent task (one caller at a time); children may
// finish on any thread.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "base/async/wait.hpp"

namespace noreth::async {

using TaskId = std::uint64_t;

// A child's end: its value, or the exception it ended with (`asio::error::operation_aborted` as
// a `std::system_error` when it was cancelled or destroyed before it answered).
template <class T>
struct Finished {
  TaskId id;
  std::expected<T, std::exception_ptr> result;
};

namespace detail {

class TaskSetCore : public SignalSource {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // Registers a child about to be spawned and answers its id.
  TaskId add(Strand strand, std::shared_ptr<asio::cancellation_signal> cancel);
  // Asks every running child to end.
  void cancel_all();
  // Ready when a finished child waits to be answered, or when no child is left.
  bool poll() override;
  std::size_t size() const;

 protected:
  ~TaskSetCore() = default;
  void finished_locked(TaskId id);  // signal_.mutex held
  void answered_locked();           // signal_.mutex held

 private:
  struct Child {
    Strand strand;
    std::shared_ptr<asio::cancellation_signal> cancel;
  };
  std::map<TaskId, Child> running_;
  TaskId next_id_ = 0;
  std::size_t finished_ = 0;  // finished, not answered yet
};

template <class T>
class TaskSetState final : public TaskSetCore {
 public:
  void finish(Finished<T> f) {
    std::lock_guard lock(signal_.mutex);
    TaskId id = f.id;
    done_.push_back(std::move(f));
    finished_locked(id);
  }
  std::optional<Finished<T>> take() {
    std::lock_guard lock(signal_.mutex);
    if (done_.empty()) return std::nullopt;
    Finished<T> f = std::move(done_.front());
    done_.pop_front();
    answered_locked();
    return f;
  }

 private:
  std::deque<Finished<T>> done_;
};

std::exception_ptr aborted();

// Records a child's end exactly once; a child destroyed before it answered counts as aborted.
template <class T>
class Outcome {
 public:
  Outcome(std::shared_ptr<TaskSetState<T>> state, TaskId id) : state_(std::move(state)), id_(id) {}
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() {
    if (state_) set(std::unexpected(aborted()));
  }
  void set(std::expected<T, std::exception_ptr> r) {
    std::exchange(state_, nullptr)->finish(Finished<T>{id_, std::move(r)});
  }

 private:
  std::shared_ptr<TaskSetState<T>> state_;
  TaskId id_;
};

// Keeps a child's cancellation signal alive until the child's thread of execution has ended.
struct KeepSignal {
  std::shared_ptr<asio::cancellation_signal> signal;
  void operator()(std::exception_ptr) const {}
};

}  // namespace detail

template <class T = void>
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<detail::TaskSetState<T>>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { state_->cancel_all(); }

  // Starts `task` as a child. Ids are 0, 1, 2... in spawn order.
  TaskId spawn(asio::awaitable<T> task) {
    auto strand = asio::make_strand(executor_);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    TaskId id = state_->add(strand, cancel);
    auto slot = cancel->slot();
    asio::co_spawn(strand, run_child(state_, id, std::move(task)),
                   asio::bind_cancellation_slot(slot, detail::KeepSignal{std::move(cancel)}));
    return id;
  }

  // Children spawned and not answered by `next` yet.
  std::size_t size() const { return state_->size(); }
  bool empty() const { return size() == 0; }

  // The next child to finish, in finishing order; nothing when no child is left.
  asio::awaitable<std::optional<Finished<T>>> next() {
    co_await detail::first_of(*state_);
    co_return state_->take();
  }

  // The next child that has already finished, without waiting; none when no child has finished
  // since the last answer.
  std::optional<Finished<T>> try_next() { return state_->take(); }

  // Asks every running child to end (at its next wait point).
  void cancel_all() { state_->cancel_all(); }

  // The set as an argument of `wait_first`: ready when a finished child waits to be answered
  // by `try_next`, or when no child is left (so wait on it only while the set is not empty).
  detail::Source& ended() { return *state_; }

  // Cancels every child and waits until all have ended; their results are discarded.
  asio::awaitable<void> shutdown() {
    cancel_all();
    for (;;) {
      std::optional<Finished<T>> f = co_await next();
      if (!f) break;
    }
  }

 private:
  static asio::awaitable<void> run_child(std::shared_ptr<detail::TaskSetState<T>> state, TaskId id,
                                         asio::awaitable<T> task) {
    detail::Outcome<T> outcome(std::move(state), id);
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        outcome.set({});
      } else {
        T value = co_await std::move(task);
        outcome.set(std::move(value));
      }
    } catch (...) {
      outcome.set(std::unexpected(std::current_exception()));
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<detail::TaskSetState<T>> state_;
};

template <class T = void>
class BoundedRun {
 public:
  using Start = std::function<asio::awaitable<T>(std::size_t index)>;

  // Runs `start(0)` ... `start(count - 1)`, at most `limit` (positive) at once.
  BoundedRun(asio::any_io_executor executor, std::size_t count, std::size_t limit, Start start)
      : set_(std::move(executor)), count_(count), limit_(limit), start_(std::move(start)) {
    assert(limit > 0);
  }

  // Starts tasks in index order while fewer than `limit` are in flight, then answers the next one
  // to finish (its id is its index); nothing once every task has been answered.
  asio::awaitable<std::optional<Finished<T>>> next() {
    while (started_ < count_ && set_.size() < limit_) set_.spawn(start_(started_++));
    std::optional<Finished<T>> f = co_await set_.next();
    co_return f;
  }

  std::size_t in_flight() const { return set_.size(); }

  // Starts no further task and asks those in flight to end (at their next wait point); `next`
  // still answers each of them as it ends.
  void stop() {
    count_ = started_;
    set_.cancel_all();
  }

 private:
  TaskSet<T> set_;
  std::size_t count_;
  std::size_t limit_;
  std::size_t started_ = 0;
  Start start_;
};

}  // namespace noreth::async
