#pragma once
// The item interface of an engine, as local clients use it (the engine's own operations are
// declared in engine.hpp): claims on client operation ids, the name rule of new names, web
// addresses of items, reading byte ranges of local files, and the engine's thumbnail state.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/records/error.hpp"
#include "agent/core/records/item.hpp"
#include "base/async/async_mutex.hpp"
#include "base/async/semaphore.hpp"

namespace noreth {

class Engine;

// The guard on a client's operation id while its create or modify runs: a second request with
// the same id meanwhile is refused with "op_in_progress" (409). Dropping it frees the id.
class Claim {
 public:
  Claim(Claim&& other) noexcept
      : engine_(std::exchange(other.engine_, nullptr)), key_(std::move(other.key_)) {}
  Claim& operator=(Claim&&) = delete;
  Claim(const Claim&) = delete;
  ~Claim();

  const std::string& key() const { return key_; }

 private:
  friend class Engine;
  Claim(Engine& engine, std::string key) : engine_(&engine), key_(std::move(key)) {}

  Engine* engine_;
  std::string key_;
};

namespace engine {

// The longest byte range read from a cached or remote copy at once (8 MiB).
inline constexpr std::uint64_t kMaxRange = 8'388'608;
// Exported copies older than this are swept after every fetch.
inline constexpr std::chrono::seconds kExportAge{3600};

// A name a client may give an item: 1 to 1024 bytes, not "." or "..", without "/" or NUL.
// Invalid "Invalid file name" otherwise.
Result<void> valid_name(std::string_view name);

// The web address of an item: the origin without its trailing "/", then "/folder/{id}" or
// "/file/{id}" with the id escaped as one path segment; the origin alone for "root".
std::string web_address(std::string_view origin, const Item& item);

// Reads at most `length` bytes of the file from `offset` (fewer at its end). An offset at or
// past the end gives no bytes, or Invalid "Range outside file" with `past_end_fails`. Blocking.
Result<std::vector<std::uint8_t>> read_file_range(const std::filesystem::path& path,
                                                  std::uint64_t offset, std::uint64_t length,
                                                  bool past_end_fails);

// The limits of thumbnail downloads; tests shorten them.
struct ThumbnailLimits {
  std::chrono::steady_clock::duration download = std::chrono::seconds(10);
  // How long the service's "no_thumbnail" for one revision is believed without asking again.
  std::chrono::seconds remembered{60};
  // A full memory of refusals is emptied before the next one is noted.
  std::size_t most_remembered = 4096;
  std::size_t downloads = 8;  // at once, across the engine
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// What an engine keeps about thumbnails in memory: one lock per thumbnail while anybody uses
// it, the refusals of the service it remembers, and the permits of downloads.
class Thumbnails {
 public:
  explicit Thumbnails(ThumbnailLimits limits = {});

  const ThumbnailLimits& limits() const { return limits_; }
  // The lock of one thumbnail key: the live one, or a new one. Locks nobody holds any longer
  // are forgotten on the way.
  std::shared_ptr<async::AsyncMutex> lock_for(const std::string& key);
  // Whether the service refused the key recently; refusals that aged out are forgotten first.
  bool refused(const std::string& key);
  void note_refusal(const std::string& key);
  async::AsyncSemaphore& permits() { return permits_; }
  std::size_t refusals() const;

 private:
  ThumbnailLimits limits_;
  std::mutex locks_mu_;
  std::map<std::string, std::weak_ptr<async::AsyncMutex>> locks_;
  mutable std::mutex refusals_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> refusals_;
  async::AsyncSemaphore permits_;
};

}  // namespace engine
}  // namespace noreth
