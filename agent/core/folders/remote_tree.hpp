#pragma once
// The remote side of a folder as local paths: which remote node would sit at which path under
// the folder's root. The same remote nodes give the same paths in every pass.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/folders/records.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/store/local_tree.hpp"

namespace noreth::folders {

// Node id to (folder-relative path, node), for every remote node that has a local place, in id
// order. Each entry is kept packed in one block of its own (the node's fields as the baseline
// packs them, then the path; see packed.hpp), about a third of a decoded node in a map; reads
// decode the node, or read its id, path, parent, name, kind or size in place.
//
// Erasing one entry takes it out of lookups and walks at once but keeps its block until erase_if
// runs, its key is stored again or the tree ends: what was read in place stays valid meanwhile.
class RemoteTree {
 public:
  // One stored entry, read in place (empty when none).
  class Ref {
   public:
    Ref() = default;
    std::string_view key() const;
    std::string_view path() const;
    // The node decoded: a value of its own.
    Node node() const;
    // Fields of the node without decoding the rest.
    std::optional<std::string_view> parent_id() const;
    std::string_view name() const;
    std::string_view kind() const;
    std::optional<std::uint64_t> size() const;
    explicit operator bool() const { return blob_ != nullptr; }

   private:
    friend class RemoteTree;
    friend Result<RemoteTree> folder_remote(std::string_view folder_node, const LocalTree& tree,
                                            std::vector<FolderProblem>& problems, RemoteTree nodes);
    explicit Ref(const char* blob) : blob_(blob) {}
    const char* blob_ = nullptr;
  };

  // Every entry in key order, as references.
  class iterator {
   public:
    using value_type = Ref;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Ref operator*() const { return Ref(it_->get()); }
    iterator& operator++();
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }

   private:
    friend class RemoteTree;
    using Base = std::vector<std::unique_ptr<char[]>>::const_iterator;
    iterator(Base it, Base end) : it_(it), end_(end) { skip_erased(); }
    void skip_erased();
    Base it_;
    Base end_;
  };
  using const_iterator = iterator;

  // Entries added in any order, then sorted once: the later of two entries with one key wins.
  class Builder {
   public:
    void add(std::string_view key, std::string_view path, const Node& node);
    std::size_t size() const { return blobs_.size(); }
    RemoteTree done() &&;

   private:
    std::vector<std::unique_ptr<char[]>> blobs_;
  };

  RemoteTree() = default;
  RemoteTree(const RemoteTree& other);
  RemoteTree(RemoteTree&&) noexcept = default;
  RemoteTree& operator=(const RemoteTree& other);
  RemoteTree& operator=(RemoteTree&&) noexcept = default;
  ~RemoteTree();

  // Stores the entry unless the key is there; false when it was.
  bool emplace(std::string_view key, std::string_view path, const Node& node);
  // Stores the entry, replacing the one under the key.
  void insert_or_assign(std::string_view key, std::string_view path, const Node& node);
  // Takes the entry out of lookups and walks (its block stays, see above); false when there was
  // none.
  bool erase(std::string_view key);
  // Drops every entry `drop(ref)` is true for, and frees the blocks of every entry erased.
  template <class Drop>
  std::size_t erase_if(Drop&& drop) {
    std::size_t dropped = 0;
    for (auto& blob : blobs_) {
      if (!erased(blob.get()) && drop(Ref(blob.get()))) {
        mark_erased(blob.get());
        ++dropped;
      }
    }
    compact();
    return dropped;
  }

  Ref find(std::string_view key) const;
  bool contains(std::string_view key) const { return static_cast<bool>(find(key)); }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  iterator begin() const { return iterator(blobs_.begin(), blobs_.end()); }
  iterator end() const { return iterator(blobs_.end(), blobs_.end()); }

  // Every entry decoded, by key: for checks and small trees, not for passes.
  std::map<std::string, std::pair<std::string, Node>> entries() const;

 private:
  friend Result<RemoteTree> folder_remote(std::string_view folder_node, const LocalTree& tree,
                                          std::vector<FolderProblem>& problems, RemoteTree nodes);
  using Blobs = std::vector<std::unique_ptr<char[]>>;
  // The tree of blocks in any order: the later of two with one key wins.
  static RemoteTree sorted(Blobs blobs);
  static bool erased(const char* blob);
  static void mark_erased(char* blob);
  // The first stored block (erased or not) whose key is not below `key`.
  Blobs::const_iterator lower_bound(std::string_view key) const;
  // Frees the blocks of erased entries.
  void compact();

  Blobs blobs_;  // in key order, one per key; erased entries marked in their flags
  std::size_t live_ = 0;
};

// Lays out the remote nodes of the folder's subtree (consumed; each by its id, with any path)
// under the folder's node, breadth first, each depth in byte order of the node ids:
// - a name the tree refuses becomes an "invalid_name" problem (path: the bare name, fix
//   "rename") and leaves out the node with everything below it;
// - a path whose name key was already given out gets "{stem} (case conflict){ext}", then
//   "(case conflict 1)", "(case conflict 2)"... added to the last candidate, until a free one;
// - nodes with "local:" ids, without a parent, or that no walk from the folder's node reaches
//   are left out silently.
// Api "folder_access_lost" (409) when the folder's own node is not among the nodes; then no
// problem is added.
Result<RemoteTree> folder_remote(std::string_view folder_node, const LocalTree& tree,
                                 std::vector<FolderProblem>& problems, RemoteTree nodes);

}  // namespace noreth::folders
