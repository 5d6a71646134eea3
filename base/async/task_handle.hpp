#pragma once
// A detached task that anyone holding its handle may cancel, from any thread.
//
//   TaskHandle h = TaskHandle::spawn(executor, run(engine, stop));
//   ...
//   h.cancel();  // terminal cancellation, seen at the task's next wait point
//
// The task runs on a strand of its own over the executor, and the cancellation is emitted on that
// strand. Nothing waits for the task: cancelling asks it to end, and dropping every handle
// leaves it running. Its result is dropped; `finished` tells whether it has ended.
//
// Thread safety: handles may be copied and used from any thread.
#include <atomic>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

namespace noreth::async {

class TaskHandle {
 public:
  TaskHandle() = default;

  template <class T>
  static TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<T> task) {
    auto state = std::make_shared<State>(asio::make_strand(std::move(executor)));
    auto slot = state->signal.slot();
    // The completion handler keeps the state, and with it the signal, alive until the end.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(slot, [state](std::exception_ptr, auto&&...) {
                     state->finished.store(true);
                   }));
    TaskHandle handle;
    handle.state_ = std::move(state);
    return handle;
  }

  // Asks the task to end at its next wait point; nothing when it has ended or when the handle
  // is empty.
  void cancel() const;
  bool finished() const { return !state_ || state_->finished.load(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace noreth::async
