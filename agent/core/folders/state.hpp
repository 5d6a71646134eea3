#pragma once
// What the state database keeps of a mirrored folder: its record (`folder_roots`), the baseline
// of agreed items (`folder_baseline`) and the journal of pending effects (`folder_effects`).
// Every record is stored as compact JSON with every key in declared order (an absent optional
// written as null); reading takes the keys in any order, ignores keys it does not know, and
// refuses a missing required key, a value of the wrong type (null included, where a key is not
// optional) and a key given twice.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/folders/records.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/store/local_tree.hpp"

namespace noreth {

// The baseline entry of one synced item: the remote node and the local entry as both sides last
// agreed on them. Keyed by the node's id.
struct Agreed {
  Node node;
  LocalEntry local;
  std::optional<std::string> hash;  // BLAKE3 of the content, 64 lowercase hex digits

  std::string to_text() const;
  static Result<Agreed> from_text(std::string_view text);
  friend bool operator==(const Agreed&, const Agreed&) = default;
};

// The journal entry of one operation a folder pass queued: what to record in the baseline when
// the operation completes.
struct PendingEffect {
  std::string op_id;
  std::optional<std::string> old_id;  // a baseline key dropped on completion
  std::string id;                     // the node the operation acts on
  std::string path;                   // folder-relative; empty for a deletion
  std::optional<LocalEntry> local;    // recorded as agreed on completion; none for a deletion
  std::optional<std::string> hash;
  std::vector<std::string> children;  // further baseline keys dropped (below a deleted folder)

  std::string to_text() const;
  static Result<PendingEffect> from_text(std::string_view text);
  friend bool operator==(const PendingEffect&, const PendingEffect&) = default;
};

// The in-memory baseline of one folder: entries by key (the remote node id), in key order, and
// the keys changed since the last successful save, so that a save rewrites only those rows.
// Every change goes through insert, remove or update; reading marks nothing.
//
// Each entry is kept packed in one block of its own (the key, then every field: integers and
// lengths as variable-length numbers, a digest of 64 lowercase hex digits as its 32 bytes, the
// key left out when it is the node's id), a few hundred bytes where the decoded entry takes
// over a kilobyte; a read decodes it.
class SyncedTree {
 public:
  // Decoded copies of every entry by key.
  using Entries = std::map<std::string, Agreed, std::less<>>;

  // One stored entry, read in place: valid while the entry stays stored unchanged, or, when
  // taken while a pin lives, as long as the pin (see Pin).
  class Ref {
   public:
    Ref() = default;
    std::string_view key() const;
    // The entry decoded: a value of its own, which references into it must not outlive.
    Agreed operator*() const;
    // The local path or identity alone, without decoding the rest.
    std::string_view local_path() const;
    std::string_view local_identity() const;
    // The local entry's path, kind, size and identity read in place, in one step.
    struct LocalView {
      std::string_view path;
      std::string_view kind;
      std::uint64_t size = 0;
      std::string_view identity;
    };
    LocalView local_view() const;
    explicit operator bool() const { return blob_ != nullptr; }

   private:
    friend class SyncedTree;
    explicit Ref(const char* blob) : blob_(blob) {}
    const char* blob_ = nullptr;
  };
  // Entries by key, as references to them (see Pin).
  using View = std::map<std::string, Ref, std::less<>>;

  // While a pin lives, an entry stored when it was taken is never changed in place nor freed:
  // insert, remove and update set it aside unchanged and store the new value anew, so
  // references to the entries taken with the pin read them as they were then, as a copy would.
  // Pins nest; the entries set aside are freed with the last one. The tree must outlive its
  // pins and stay where it is meanwhile.
  class Pin {
   public:
    Pin() = default;
    explicit Pin(SyncedTree& tree);
    Pin(Pin&& other) noexcept;
    Pin& operator=(Pin&& other) noexcept;
    ~Pin();

   private:
    SyncedTree* tree_ = nullptr;
  };

 private:
  struct Slot {
    mutable std::unique_ptr<char[]> blob;  // replaced whole, never changed in place
  };
  struct ByKey {
    using is_transparent = void;
    bool operator()(const Slot& a, const Slot& b) const;
    bool operator()(const Slot& a, std::string_view b) const;
    bool operator()(std::string_view a, const Slot& b) const;
  };
  using Slots = std::set<Slot, ByKey>;

 public:
  // Every stored entry in key order, as references.
  class Refs {
   public:
    class iterator {
     public:
      using value_type = Ref;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      Ref operator*() const { return Ref(it_->blob.get()); }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      iterator operator++(int) {
        iterator was = *this;
        ++it_;
        return was;
      }
      friend bool operator==(const iterator&, const iterator&) = default;

     private:
      friend class Refs;
      explicit iterator(Slots::const_iterator it) : it_(it) {}
      Slots::const_iterator it_;
    };
    iterator begin() const { return iterator(slots_->begin()); }
    iterator end() const { return iterator(slots_->end()); }

   private:
    friend class SyncedTree;
    explicit Refs(const Slots& slots) : slots_(&slots) {}
    const Slots* slots_;
  };

  SyncedTree() = default;
  SyncedTree(const SyncedTree& other);
  SyncedTree(SyncedTree&& other) noexcept;
  SyncedTree& operator=(const SyncedTree& other);
  SyncedTree& operator=(SyncedTree&& other) noexcept;
  ~SyncedTree();

  // Stores the entry under the key and marks the key, unless an equal entry is already there.
  void insert(std::string_view key, const Agreed& entry);
  // The same with the entry's parts.
  void insert(std::string_view key, const Node& node, const LocalEntry& local,
              const std::optional<std::string>& hash);
  // Marks the key, also when nothing is stored under it, and takes the entry out.
  std::optional<Agreed> remove(std::string_view key);
  // Marks the key, also when nothing is stored under it, and changes the entry by `change` when
  // there is one (false when there is none).
  bool update(std::string_view key, const std::function<void(Agreed&)>& change);

  // The entry stored under the key, decoded.
  std::optional<Agreed> find(std::string_view key) const;
  // The entry stored under the key, in place (empty when none).
  Ref ref(std::string_view key) const;
  bool contains(std::string_view key) const { return slots_.find(key) != slots_.end(); }
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  Refs refs() const { return Refs(slots_); }
  // Every entry decoded: for checks and small trees, not for passes.
  Entries entries() const;
  // The keys changed since the last successful save.
  std::set<std::string> touched() const;
  // How many changes went through insert, remove and update since the tree was made (loading
  // counts none): equal counts before and after some work, nothing of the tree changed.
  std::uint64_t changes() const { return changes_; }

  // The keys changed while noting (see note_changes), each with the local path its entry had
  // before the first change (none for a key without an entry then).
  struct Noted {
    bool on = false;
    std::size_t limit = 0;
    bool overflow = false;  // more keys changed than the limit: the others are not named
    std::map<std::string, std::optional<std::string>, std::less<>> keys;
  };
  // Notes from now on each key changed through insert, remove and update, up to `limit` keys.
  void note_changes(std::size_t limit);
  const Noted& noted() const { return noted_; }

  // Loading: puts a stored row in without marking it.
  void load(std::string_view key, const Agreed& entry);
  // Saving: runs `write` with the changed keys under the baseline lock and forgets them only when
  // `write` succeeds (after its commit), so a failed save leaves them for the next one.
  Result<void> flush(const std::function<Result<void>(const std::set<std::string>&)>& write) const;

 private:
  // Stores `blob` in the slot: the one it replaces is set aside while a pin lives, else freed.
  void replace(const Slot& slot, std::unique_ptr<char[]> blob);
  // Notes a key about to change, with its entry as it is (`slots_.end()` for none).
  void note(std::string_view key, Slots::const_iterator it);

  Slots slots_;
  std::size_t pins_ = 0;
  std::vector<std::unique_ptr<char[]>> aside_;  // entries replaced or removed under a pin
  std::uint64_t changes_ = 0;                   // see changes()
  Noted noted_;
  mutable std::mutex mu_;  // the baseline lock, around touched_
  mutable std::set<std::string> touched_;
};

// The stored state of one mirrored folder: the view clients see and the engine's own state.
struct FolderRecord {
  Folder folder;                                // its id is the row's id
  std::optional<PendingEffect> pending;         // an older journal layout; moved out on open
  std::string root_identity;                    // identity of the root when the folder was added
  bool paused = false;                          // by the user or the mass-delete guard
  std::optional<std::int64_t> pause_until;      // Unix seconds; none: until resumed
  std::optional<std::string> delete_approved;   // the mass-delete token the user confirmed
  std::optional<std::string> restore_approved;  // the mass-delete token the user chose to restore
  bool snapshot_done = false;                   // the remote subtree was fetched once
  bool registered = false;                      // the service knows it as this device's folder
  std::optional<std::string> parent_id;         // of the request that added the folder
  std::optional<std::string> node_id;           // of the request that added the folder
  std::optional<bool> removing;  // being removed: true keeps the drive's files, false trashes them

  SyncedTree baseline;  // not part of the JSON; filled by the loader

  // Json "path contains invalid UTF-8 characters" when the folder's path is not valid UTF-8.
  Result<std::string> to_text() const;
  // The record with an empty baseline.
  static Result<FolderRecord> from_text(std::string_view text);
};

}  // namespace noreth
