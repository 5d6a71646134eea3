#pragma once
// Passes that compare only what changed. Between passes a folder's watcher notes the paths it
// reports and the state database logs every node it writes. A pass that follows one which left
// the folder known (its model: what each folder of the tree held, and the places that pass left
// to look at again) compares only the places those name: the views of a full pass, restricted to
// those places, to the folders directly holding them and to the folders above them, widened until
// every baseline entry, remote node and local item they meet lies inside. Outside them a full
// pass would find every item as the pass before left it, in step, so both reach the same
// outcome. A full pass runs whenever that cannot be told: the first pass, after the watcher
// missed events or lost its watch, after the service went back in time, once an hour, and when
// the changes grow many or a rule of the comparison reaches beyond what the places show.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/tree_summary.hpp"
#include "agent/core/folders/views.hpp"

namespace noreth::folders {

// Paths a folder's watcher may note between passes; more lose the notes (a full pass follows).
inline constexpr std::size_t kMaxNoted = 4096;
// Node changes and places an incremental pass takes on; more make it a full pass.
inline constexpr std::size_t kMaxNodeChanges = 4096;
inline constexpr std::size_t kMaxPlaces = 4096;
// Deletions on either side an incremental pass carries out: more may be a mass deletion, which
// only a full pass can weigh against the whole folder.
inline constexpr std::size_t kMaxRegionDeletions = 10;

// Which watch noted, and how many reports it could not note so far.
struct WatchMark {
  std::uint64_t watch = 0;
  std::uint64_t breaks = 0;
  friend bool operator==(const WatchMark&, const WatchMark&) = default;
};

// What a folder's watcher noted since a pass last took its notes.
struct Tracked {
  Tracked();
  const std::uint64_t watch;  // this watch among every one the process started
  std::mutex mu;
  std::set<std::string, std::less<>> noted;  // folder-relative paths reported changed
  std::uint64_t breaks = 0;  // reports that could not be noted (errors, overflow, the root)
  bool lost = false;         // the root itself changed: the watch is to start again
};

// What a pass left known of its folder.
struct Model {
  std::string record;              // the record's text as the pass saved it last
  std::int64_t seq = 0;            // the last node change logged before the pass read any node
  std::optional<WatchMark> watch;  // of the watcher's notes when the pass took them
  std::map<std::string, DirSummary, std::less<>> dirs;       // by folder path ("" the root)
  std::map<std::string, SkippedEntry, std::less<>> skipped;  // by path
  std::set<std::string, std::less<>> carried;     // places the pass left to look at again
  std::chrono::steady_clock::time_point full_at;  // when the last full comparison began
  // The digest of the whole tree: the sum of the summaries.
  ScanDigest digest() const;
};

// A folder's memo in the engine: its watcher's notes and its model. The notes are shared with
// the watcher's callback; the model is read and written by passes alone (under the folders lock).
class Memo final : public engine::FolderMemo {
 public:
  void forget() override { model.reset(); }

  std::shared_ptr<Tracked> tracked;  // while a watch runs
  std::optional<Model> model;
  // Baseline entries a pass names as places to look at again; a pass that changes more keeps
  // no model (a smaller number lets tests reach that with a small folder).
  std::size_t places_named = kMaxPlaces;
};
// The folder's memo, made when missing.
std::shared_ptr<Memo> memo_of(Engine& engine, std::string_view id);
void drop_memo(Engine& engine, std::string_view id);

// The callback of a tracked folder's watcher: notes each reported path below `root` in `tracked`
// (a report of an error, of the root itself or beyond kMaxNoted counts a break instead, and one
// of the root marks the watch lost), then counts and wakes as watcher_callback does.
WatchCallback tracking_callback(std::weak_ptr<Engine> engine, std::shared_ptr<Tracked> tracked,
                                std::filesystem::path root);

// What a pass takes of its folder's notes as it begins, before it reads any node.
struct Begun {
  std::int64_t seq = 0;            // the last node change logged
  std::optional<WatchMark> watch;  // of the notes; none while no watch runs
  std::set<std::string, std::less<>> noted;
  std::chrono::steady_clock::time_point at;
};
Result<Begun> begin_pass(Engine& engine, std::string_view id);

// The places an incremental pass compares.
struct Region {
  std::set<std::string, std::less<>> shallow;  // folders whose own entries it compares
  std::set<std::string, std::less<>> deep;     // paths it compares with everything below
  std::set<std::string, std::less<>> places;   // the paths that made them, carried on
  // Whether a path lies inside: directly in a shallow folder, or at or below a deep path.
  bool covers(std::string_view path) const;
  // Whether the region summarizes a folder whole: a shallow one, or one at or below a deep path.
  bool summarizes(std::string_view folder) const;
};

// The views of an incremental pass over the places the model and the notes name, with the
// summaries of the folders it listed (counts still to set); none when a full pass must run.
struct Changed {
  Views views;
  Region region;
  Summaries summaries;
};
Result<std::optional<Changed>> gather_changed(Engine& engine, FolderRecord& record,
                                              const LocalTree& tree, const Model& model,
                                              const Begun& begun,
                                              std::vector<FolderProblem>& problems);

// Loads the baseline rows of the effects' nodes (their ids, old ids and children) into the record,
// for a pass that does not load the whole baseline.
Result<void> load_effect_rows(Engine& engine, FolderRecord& record,
                              const std::vector<PendingEffect>& effects);

// Whether the deletions a restricted view would carry out may be a mass deletion: more than
// kMaxRegionDeletions on either side, or an answer of the user to the guard waiting.
bool may_mass_delete(const FolderRecord& record, const Views& views);

// Widens the region by the folders the pass made outside it (the conflict copy of a folder
// inside, say): what they hold the pass put there from its views, so they are counted and
// summarized whole, as a full pass counts them.
void take_made_folders(Changed& changed, const Model& model);

// Brings the model's summaries to what an incremental pass's region found.
void patch(Model& model, const Changed& changed);

// The places a pass leaves to look at again: the paths of its problems, of the effects left and
// of the baseline entries it changed (before and after); none when one of them cannot be named
// by a path, or they are too many.
std::optional<std::set<std::string, std::less<>>> left_places(
    const FolderRecord& record, const std::vector<PendingEffect>& effects);

// The digest of the folders of `dirs` that no place of `places` can have changed: all but the
// folder holding a place and the folders at or below it.
ScanDigest digest_outside(const std::map<std::string, DirSummary, std::less<>>& dirs,
                          const std::set<std::string, std::less<>>& places);

// The model kept in the state database for the next run, of a pass that left the folder settled:
// the record's text, the last node change, the digest of the tree outside the places left to
// look at again (digest_outside) and those places. A run that walks the tree and finds that
// digest compares only those places and the nodes written since.
struct StoredModel {
  std::string record;
  std::int64_t seq = 0;
  ScanDigest digest;
  std::set<std::string, std::less<>> carried;
};
Result<std::optional<StoredModel>> stored_model(Engine& engine, std::string_view id);
// Writes it (none: deletes it) inside the caller's transaction.
Result<void> store_model(Store& store, std::string_view id, const std::optional<StoredModel>& kept);

}  // namespace noreth::folders
