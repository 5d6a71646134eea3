#pragma once
// The removal of finished operations' spool copies. Removing a file is file-system work that
// the flushes of new spool copies and of commits would wait behind (on a file system that
// discards freed blocks each removal reaches the device), so while a journaling spools and
// flushes, or a folder pass executes, the removals wait and run after it, in the background.
// A copy is handed here only once its operation has left the queue: no operation needs it any
// more. Copies still waiting when the process ends are cleared by the next engine's open, like
// every copy no pending operation uses.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace noreth::engine {

class SpoolRemovals {
  struct State;

 public:
  // Runs a removal job later, on another thread (the shared blocking pool by default).
  using Later = std::function<void(std::function<void()> job)>;
  explicit SpoolRemovals(Later later = {});

  // While a hold lives, removals wait; when the last one goes, what waits is removed in the
  // background. A hold may outlive the SpoolRemovals it came from.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class SpoolRemovals;
    explicit Hold(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
  };
  Hold hold();

  // Removes the files now, on the calling thread (which may block on the disk), or, while
  // held, once the last hold is gone. A file already gone is no error.
  void remove(std::vector<std::string> paths);

  // Removes the files in the background, after the last hold if one lives: the caller does not
  // wait on the disk. settle() waits for it.
  void remove_soon(std::vector<std::string> paths);

  // The files waiting for the last hold to go.
  std::size_t waiting() const;
  // Blocks until no background removal is under way (none waits for a hold then, unless a
  // hold was taken again).
  void settle() const;
  // Blocks until no background removal of any SpoolRemovals of the process is under way, also
  // of those whose engine is gone (a test settles them before its folder is removed).
  static void settle_all();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace noreth::engine
