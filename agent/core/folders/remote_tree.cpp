/*
 * Keeps remote nodes as packed blocks in one vector sorted by key, and turns a flat set of them
 * into local paths. Lookups are binary searches; erasing only sets a flag, so lookups, walks and
 * copies have to pass over flagged blocks until `compact` frees them. `folder_remote` takes such a
 * tree apart: it groups the nodes by parent, walks down from the folder's node level by level,
 * gives each accepted node a path and sorts the new blocks into the result. The in-place readers
 * depend on the block's fixed order of key, node fields and path.
 */
#include "agent/core/folders/remote_tree.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/packed.hpp"

namespace noreth::folders {

namespace {

// An entry's block: the key (left out when it is the node's id), the node's fields, the path.
std::unique_ptr<char[]> pack(std::string_view key, std::string_view path, const Node& node) {
  packed::Packer p;
  p.key(key, node.id);
  packed::node_fields(p, node);
  p.text(path);
  return p.take();
}

// The node's id, read in place.
std::string_view node_id(const char* blob) {
  return packed::Reader<true>(blob).next_text();
}

// The block of the same node keyed by its id at another path, copied without decoding it.
std::unique_ptr<char[]> placed_at(const char* blob, std::string_view path) {
  // Copies the bytes from the id up to the old path, so neither the old key nor the old path comes
  // along. The flags go with them because they tell which optional fields are present; `kKeyIsId`
  // is set as no key is written.
  const char* first = packed::Reader<true>(blob).at();
  const char* last = packed::after_node(blob).at();
  packed::Packer p;
  p.raw(std::string_view(first, static_cast<std::size_t>(last - first)),
        (packed::blob_flags(blob) & ~packed::kErased) | packed::kKeyIsId);
  p.text(path);
  return p.take();
}

bool key_below(const std::unique_ptr<char[]>& a, const std::unique_ptr<char[]>& b) {
  return packed::blob_key(a.get()) < packed::blob_key(b.get());
}

}  // namespace

// ---- Ref ----

std::string_view RemoteTree::Ref::key() const {
  return packed::blob_key(blob_);
}

std::string_view RemoteTree::Ref::path() const {
  return packed::after_node(blob_).next_text();
}

Node RemoteTree::Ref::node() const {
  packed::Reader<false> r(blob_);
  Node n;
  packed::node_fields(r, n);
  return n;
}

// Fields are reached only in stored order, so this and the readers below step over those before
// theirs. A change of order in `packed::node_fields` has to be followed in each of them.
std::optional<std::string_view> RemoteTree::Ref::parent_id() const {
  packed::Reader<true> r(blob_);
  r.next_text();  // id
  return r.next_optional_text(packed::kHasParentId);
}

std::string_view RemoteTree::Ref::name() const {
  packed::Reader<true> r(blob_);
  r.next_text();  // id
  r.next_optional_text(packed::kHasParentId);
  return r.next_text();
}

std::string_view RemoteTree::Ref::kind() const {
  packed::Reader<true> r(blob_);
  r.next_text();  // id
  r.next_optional_text(packed::kHasParentId);
  r.next_text();  // name
  return r.next_text();
}

std::optional<std::uint64_t> RemoteTree::Ref::size() const {
  packed::Reader<false> r(blob_);
  packed::Ignored ignored;
  r.text(ignored);                                 // id
  r.optional_text(ignored, packed::kHasParentId);  // parent
  r.text(ignored);                                 // name
  r.text(ignored);                                 // kind
  // Stays empty when the block holds no size, which keeps an unknown size apart from 0.
  std::optional<std::uint64_t> size;
  r.optional_number(size, packed::kHasSize);
  return size;
}

// ---- RemoteTree ----

RemoteTree::iterator& RemoteTree::iterator::operator++() {
  ++it_;
  skip_erased();
  return *this;
}

// The iterator's constructor runs this too, so `begin()` already stands on a live entry or equals
// `end()`.
void RemoteTree::iterator::skip_erased() {
  while (it_ != end_ && erased(it_->get())) ++it_;
}

void RemoteTree::Builder::add(std::string_view key, std::string_view path, const Node& node) {
  blobs_.push_back(pack(key, path, node));
}

RemoteTree RemoteTree::Builder::done() && {
  return sorted(std::exchange(blobs_, {}));
}

RemoteTree RemoteTree::sorted(Blobs blobs) {
  // Stability matters: equal keys keep the order they were added in, so the loop lets the later
  // one win by overwriting the last block.
  std::stable_sort(blobs.begin(), blobs.end(), key_below);
  RemoteTree out;
  out.blobs_.reserve(blobs.size());
  for (auto& blob : blobs) {
    // Of equal keys, the last added stays.
    if (!out.blobs_.empty() && !key_below(out.blobs_.back(), blob)) {
      out.blobs_.back() = std::move(blob);
    } else {
      out.blobs_.push_back(std::move(blob));
    }
  }
  out.live_ = out.blobs_.size();
  return out;
}

RemoteTree::RemoteTree(const RemoteTree& other) : live_(other.live_) {
  blobs_.reserve(other.live_);
  for (const auto& blob : other.blobs_) {
    if (!erased(blob.get())) blobs_.push_back(packed::copy_blob(blob.get()));
  }
}

RemoteTree& RemoteTree::operator=(const RemoteTree& other) {
  // The copy is complete before the move replaces anything, so a failed allocation leaves this
  // tree as it was.
  if (this != &other) *this = RemoteTree(other);
  return *this;
}

RemoteTree::~RemoteTree() = default;

bool RemoteTree::erased(const char* blob) {
  return (packed::blob_flags(blob) & packed::kErased) != 0;
}

void RemoteTree::mark_erased(char* blob) {
  const auto flags = static_cast<std::uint16_t>(packed::blob_flags(blob) | packed::kErased);
  // The flags are a 16-bit value four bytes into the block; memcpy writes them without assuming
  // alignment.
  std::memcpy(blob + 4, &flags, sizeof flags);
}

RemoteTree::Blobs::const_iterator RemoteTree::lower_bound(std::string_view key) const {
  return std::lower_bound(blobs_.begin(), blobs_.end(), key,
                          [](const std::unique_ptr<char[]>& blob, std::string_view k) {
                            return packed::blob_key(blob.get()) < k;
                          });
}

bool RemoteTree::emplace(std::string_view key, std::string_view path, const Node& node) {
  auto it = lower_bound(key);
  const auto at = blobs_.begin() + (it - blobs_.cbegin());
  // An erased block still holds its key's position, so it is replaced rather than joined by a
  // second one. That keeps one block per key, which the lookups rely on.
  if (it != blobs_.end() && packed::blob_key(it->get()) == key) {
    if (!erased(it->get())) return false;
    *at = pack(key, path, node);  // an erased entry's key is free again
  } else {
    // Inserting shifts pointers, not blocks: views read from other entries stay valid, iterators
    // do not.
    blobs_.insert(at, pack(key, path, node));
  }
  ++live_;
  return true;
}

void RemoteTree::insert_or_assign(std::string_view key, std::string_view path, const Node& node) {
  if (emplace(key, path, node)) return;
  // A live entry sits here, so `live_` does not change. The new block is packed before the old one
  // is freed, but references to the old one end with the assignment.
  const auto it = lower_bound(key);
  blobs_[static_cast<std::size_t>(it - blobs_.cbegin())] = pack(key, path, node);
}

bool RemoteTree::erase(std::string_view key) {
  const auto it = lower_bound(key);
  // `lower_bound` can land on an erased block; the last test keeps a second erase from lowering
  // `live_` again.
  if (it == blobs_.end() || packed::blob_key(it->get()) != key || erased(it->get())) return false;
  mark_erased(blobs_[static_cast<std::size_t>(it - blobs_.cbegin())].get());
  --live_;
  return true;
}

void RemoteTree::compact() {
  std::erase_if(blobs_, [](const std::unique_ptr<char[]>& blob) { return erased(blob.get()); });
  live_ = blobs_.size();
}

RemoteTree::Ref RemoteTree::find(std::string_view key) const {
  const auto it = lower_bound(key);
  if (it == blobs_.end() || erased(it->get()) || packed::blob_key(it->get()) != key) return Ref();
  return Ref(it->get());
}

std::map<std::string, std::pair<std::string, Node>> RemoteTree::entries() const {
  std::map<std::string, std::pair<std::string, Node>> out;
  for (const Ref ref : *this) {
    out.emplace_hint(out.end(), std::string(ref.key()),
                     std::pair{std::string(ref.path()), ref.node()});
  }
  return out;
}

Result<RemoteTree> folder_remote(std::string_view folder_node, const LocalTree& tree,
                                 std::vector<FolderProblem>& problems, RemoteTree nodes) {
  if (!nodes.contains(folder_node)) {
    return fail(mirrored::folder_error("folder_access_lost"));
  }
  // Each node's block is freed once the node is placed or refused, so the nodes and the result
  // never both hold the whole subtree. A parent's entry in `children` is keyed by the parent id
  // read in one of its children's blocks, and leaves the map before any of them is freed.
  auto& blobs = nodes.blobs_;
  std::map<std::string_view, std::vector<std::size_t>, std::less<>> children;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const char* blob = blobs[i].get();
    if (RemoteTree::erased(blob)) continue;
    const RemoteTree::Ref node(blob);
    const std::string_view id = node.key();
    const auto parent = node.parent_id();
    // The folder's node is the root and must not become a child, or a chain of parents leading
    // back to it would place it inside itself.
    if (id.starts_with("local:") || id == folder_node || !parent) continue;
    children[*parent].push_back(i);
  }

  RemoteTree::Blobs out;
  out.reserve(nodes.size());
  std::unordered_set<std::string> seen;  // name keys given out
  seen.reserve(nodes.size());
  std::vector<std::pair<std::string, std::string>> level{{std::string(folder_node), ""}};
  while (!level.empty()) {
    std::vector<std::pair<std::size_t, const std::string*>> depth;  // child, its parent's path
    for (const auto& [id, path] : level) {
      auto it = children.find(id);
      if (it == children.end()) continue;
      for (std::size_t child : it->second) depth.emplace_back(child, &path);
      children.erase(it);
    }
    // Children of all parents at this depth are sorted together, so node ids decide which of two
    // clashing paths keeps its name, not the order of the parents.
    std::stable_sort(depth.begin(), depth.end(), [&](const auto& a, const auto& b) {
      return node_id(blobs[a.first].get()) < node_id(blobs[b.first].get());
    });

    // `depth` points at path strings inside `level`, so the next level is gathered apart and moved
    // in only after the loop.
    std::vector<std::pair<std::string, std::string>> next;
    for (auto& [child, parent_path] : depth) {
      std::unique_ptr<char[]> blob = std::move(blobs[child]);
      const RemoteTree::Ref node(blob.get());
      const std::string_view name = node.name();
      if (!tree.valid_name(name)) {
        // A refused node never enters `next`, which is what leaves out its descendants.
        problems.push_back(FolderProblem::make(std::string(name), "invalid_name", "rename"));
        continue;
      }
      std::string path =
          parent_path->empty() ? std::string(name) : *parent_path + "/" + std::string(name);
      // The insert both tests and claims the key. With "x" and "x (case conflict)" taken, another
      // "x" tries the second and ends as "x (case conflict) (case conflict 1)".
      if (!seen.insert(tree.name_key(path)).second) {
        std::string candidate = mirrored::named_copy(path, "case conflict");
        for (std::size_t n = 1; !seen.insert(tree.name_key(candidate)).second; ++n) {
          candidate = mirrored::named_copy(candidate, "case conflict " + std::to_string(n));
        }
        path = std::move(candidate);
      }
      const std::string_view id = node_id(blob.get());
      // `path` is the substitute after a clash, so children land under the folder's new name.
      if (children.contains(id)) next.emplace_back(std::string(id), path);  // only parents walk on
      out.push_back(placed_at(blob.get(), path));
    }
    level = std::move(next);
  }
  return RemoteTree::sorted(std::move(out));
}

}  // namespace noreth::folders
