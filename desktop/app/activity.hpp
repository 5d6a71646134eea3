#pragma once
// Recent activity: finished bursts of transfers of each Drive space and mirrored folder, newest
// first, at most 20, kept in memory only. The agent reports only the transfers in flight; a
// burst opens at the first refresh that shows transfers for a place and ends, making its
// entries, at the first refresh that shows the place idle while it is neither paused nor (for a
// space) offline.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace noreth::app::activity {

inline constexpr std::size_t kMaxEntries = 20;

struct Entry {
  std::uint64_t id = 0;  // 1, 2, 3, ... in the order entries are made
  std::string action;    // "uploaded" or "downloaded"
  std::uint64_t files = 0;
  std::string place;
  std::optional<std::string> folder;
  std::optional<std::string> path;
  std::optional<std::string> space;
  std::uint64_t at_ms = 0;  // when the burst was seen to end, ms since the Unix epoch

  // {"id", "action", "files", "place", "folder", "path", "space", "at_ms"}; absent texts are
  // null.
  nlohmann::json to_json() const;
  friend bool operator==(const Entry&, const Entry&) = default;
};

class Recent {
 public:
  // Feeds one refresh: the "status" result when that call succeeded, the "folders" result when
  // that one did, and the wall-clock time.
  void observe(const nlohmann::json* status, const nlohmann::json* folders, std::uint64_t now_ms);
  // The entries, newest first.
  std::vector<Entry> items() const;

 private:
  struct Burst {
    std::uint64_t max_uploading = 0;
    std::uint64_t max_downloading = 0;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::map<std::string, Burst> bursts_;
  std::uint64_t next_id_ = 0;
};

}  // namespace noreth::app::activity
