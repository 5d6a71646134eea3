/*
 * Turns successive refreshes of transfer counts into a short list of finished bursts. observe
 * first flattens the spaces and folders of the two JSON answers into samples, one per place with
 * an id. Then, under the mutex, it drops bursts of vanished places, raises the maxima of busy
 * places and turns the bursts of idle ones into entries at the front of the deque. items copies
 * that deque under the same mutex, so a reader on another thread gets a whole list.
 */
#include "desktop/app/activity.hpp"

#include <set>

#include "desktop/app/agent/read.hpp"

namespace noreth::app::activity {

using json = nlohmann::json;
using agent::count;
using agent::list;
using agent::text_is;

namespace {

// One place as a single refresh shows it. The key carries a "space:" or "folder:" prefix, so a
// space and a folder with the same id keep separate bursts.
struct Sample {
  std::string key;
  std::string label;
  std::optional<std::string> folder, path, space;
  std::uint64_t uploading = 0, downloading = 0;
  bool quiet = false;  // paused (or a space offline): zero counters do not end its burst
};

// A text member of at least one character.
std::optional<std::string> filled(const json& object, std::string_view key) {
  // Empty text counts as absent: an empty id drops the place, and an empty label or name takes the
  // fallback.
  const std::string* value = agent::text(object, key);
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

json optional(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

json Entry::to_json() const {
  return json{{"id", id},
              {"action", action},
              {"files", files},
              {"place", place},
              {"folder", optional(folder)},
              {"path", optional(path)},
              {"space", optional(space)},
              {"at_ms", at_ms}};
}

void Recent::observe(const json* status, const json* folders, std::uint64_t now_ms) {
  std::vector<Sample> samples;
  for (const json& space : list(status, "spaces")) {
    const auto id = filled(space, "id");
    if (!id) continue;
    samples.push_back(
        Sample{.key = "space:" + *id,
               .label = filled(space, "name").value_or("Noreth Drive"),
               .folder = std::nullopt,
               .path = std::nullopt,
               .space = id,
               .uploading = count(space, "uploading"),
               .downloading = 0,
               .quiet = text_is(space, "state", "offline") || text_is(space, "state", "paused")});
  }
  for (const json& item : list(folders, "items")) {
    const auto id = filled(item, "id");
    if (!id) continue;
    samples.push_back(Sample{.key = "folder:" + *id,
                             .label = filled(item, "label").value_or("a folder"),
                             .folder = id,
                             .path = filled(item, "path"),
                             .space = filled(item, "space"),
                             .uploading = count(item, "uploading"),
                             .downloading = count(item, "downloading"),
                             .quiet = text_is(item, "state", "paused")});
  }

  // The samples come from the arguments alone, so the lock is needed only from here on.
  std::lock_guard lock(mutex_);
  if (status != nullptr) {
    // Places gone from a successful answer lose their bursts without an entry; folders count
    // only when their own call succeeded.
    std::set<std::string> seen;
    for (const Sample& s : samples) seen.insert(s.key);
    std::erase_if(bursts_, [&](const auto& burst) {
      // With no folders answer, folder keys are missing from `seen` for want of data, so only
      // "space:" bursts may be erased.
      const bool judged = folders != nullptr || burst.first.starts_with("space:");
      return judged && !seen.contains(burst.first);
    });
  }
  for (const Sample& s : samples) {
    if (s.uploading > 0 || s.downloading > 0) {
      Burst& burst = bursts_[s.key];
      // Keeps the highest count seen, not a sum: refreshes showing 2, 5 and 1 uploads give 5.
      burst.max_uploading = std::max(burst.max_uploading, s.uploading);
      burst.max_downloading = std::max(burst.max_downloading, s.downloading);
      continue;
    }
    if (s.quiet) continue;
    const auto found = bursts_.find(s.key);
    if (found == bursts_.end()) continue;
    // Copied because the erase on the next line invalidates `found`, while the maxima are still
    // needed below.
    const Burst burst = found->second;
    bursts_.erase(found);
    const auto add = [&](const char* action, std::uint64_t files) {
      entries_.push_front(Entry{.id = ++next_id_,
                                .action = action,
                                .files = files,
                                .place = s.label,
                                .folder = s.folder,
                                .path = s.path,
                                .space = s.space,
                                .at_ms = now_ms});
    };
    // Both go to the front, so the download, added second, has the higher id and is listed before
    // the upload.
    if (burst.max_uploading > 0) add("uploaded", burst.max_uploading);
    if (burst.max_downloading > 0) add("downloaded", burst.max_downloading);
    while (entries_.size() > kMaxEntries) entries_.pop_back();
  }
}

std::vector<Entry> Recent::items() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace noreth::app::activity
