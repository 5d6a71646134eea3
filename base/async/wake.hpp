#pragma once
// A wake-up signal that keeps one stored notification.
//
// `notify` wakes a coroutine waiting in `wait` (or in `wait_first`); when nobody waits it stores
// one permit, so the next wait returns at once. Permits do not add up: several notifications while
// nobody waits leave one permit. Each permit ends exactly one wait.
//
// Thread safety: every member may be called from any thread. The object must outlive its waits.
#include "base/async/wait.hpp"

namespace noreth::async {

class Wake final : public detail::SignalSource {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void notify();
  // Waits for a permit and takes it.
  asio::awaitable<void> wait();
  // Takes the stored permit if there is one.
  bool try_take() { return poll(); }
  // Whether a permit is stored, without taking it (tests watch a loop take its wake-up).
  bool pending() const;

  bool poll() override;

 private:
  bool permit_ = false;  // guarded by signal_.mutex
};

}  // namespace noreth::async
