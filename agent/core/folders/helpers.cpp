#include "agent/core/folders/helpers.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

#include "base/hash.hpp"
#include "base/uuid.hpp"

namespace noreth::mirrored {

namespace {

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest start of `s` of at most `max` bytes that ends at a character boundary.
std::string_view head(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && continuation(s[cut])) --cut;
  return s.substr(0, cut);
}

// The shortest end of `s` of at most `max` bytes that starts at a character boundary.
std::string_view tail(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t from = s.size() - max;
  while (from < s.size() && continuation(s[from])) ++from;
  return s.substr(from);
}

}  // namespace

std::string parent_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string base_name(std::string_view path) {
  return std::string(base_view(path));
}

std::string_view base_view(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string named_copy(std::string_view path, std::string_view label) {
  const std::string name = base_name(path);
  const std::size_t dot = name.rfind('.');
  std::string_view stem = name;
  std::string_view extension;
  if (dot != std::string::npos && dot > 0) {
    stem = std::string_view(name).substr(0, dot);
    extension = std::string_view(name).substr(dot);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view dir =
      slash != std::string_view::npos && slash > 0 ? path.substr(0, slash + 1) : std::string_view();

  // A name longer than a folder entry may hold is shortened at character boundaries: the stem
  // first, then the extension; the label stays whole while it fits, and otherwise keeps its end.
  const std::string middle = " (" + std::string(label) + ")";
  std::string copy;
  if (middle.size() + extension.size() <= kMaxNameBytes) {
    copy = std::string(head(stem, kMaxNameBytes - middle.size() - extension.size())) + middle +
           std::string(extension);
  } else if (middle.size() < kMaxNameBytes) {
    copy = middle + std::string(head(extension, kMaxNameBytes - middle.size()));
  } else {
    copy = std::string(tail(middle, kMaxNameBytes));
  }
  return std::string(dir) + copy;
}

bool has_under(const Scanned& entries, std::string_view prefix) {
  auto it = entries.lower_bound(prefix);
  return it != entries.end() && std::string_view(it->first).starts_with(prefix);
}

IdentityIndex identity_index(const Scanned& entries) {
  IdentityIndex index;
  index.reserve(entries.size());
  for (const auto& [path, entry] : entries) index[entry.identity].push_back(path);
  return index;
}

IdentityIndex identity_index(const Scanned& entries, const SyncedTree::View& view) {
  std::unordered_set<std::string_view> in_place;
  for (const auto& [key, ref] : view) {
    auto at = entries.find(ref.local_path());
    if (at != entries.end() && at->second.identity == ref.local_identity()) {
      in_place.insert(at->first);
    }
  }
  IdentityIndex index;
  index.reserve(entries.size() - in_place.size());
  for (const auto& [path, entry] : entries) {
    if (!in_place.contains(path)) index[entry.identity].push_back(path);
  }
  return index;
}

namespace {

// Whether an entry found elsewhere under the agreed identity is plausibly the agreed item moved:
// a move keeps the kind and, for a file, its size and modification time. A file written after
// the agreed one was deleted (by the user, or a download of the agent) can be given the freed
// identity; it differs in those, and is then a new file beside a deleted one, not a move.
bool plausibly_moved(const LocalEntry& agreed, const LocalEntry& found) {
  if (found.kind != agreed.kind) return false;
  if (found.kind == "folder") return true;
  return found.size == agreed.size && found.modified_ns == agreed.modified_ns;
}

}  // namespace

const LocalEntry* locate_local(const LocalEntry& agreed, const Scanned& entries,
                               const IdentityIndex& index) {
  auto at = entries.find(agreed.path);
  if (at != entries.end() && at->second.identity == agreed.identity) return &at->second;
  if (auto listed = index.find(agreed.identity);
      listed != index.end() && listed->second.size() == 1) {
    auto moved = entries.find(listed->second.front());
    if (moved == entries.end()) return nullptr;
    if (plausibly_moved(agreed, moved->second)) return &moved->second;
  }
  return at == entries.end() ? nullptr : &at->second;
}

void remap_local(Scanned& entries, IdentityIndex& index, std::string_view from,
                 std::string_view to) {
  std::vector<std::string> keys;
  if (entries.contains(from)) keys.emplace_back(from);
  const std::string below = std::string(from) + "/";
  for (auto it = entries.lower_bound(below);
       it != entries.end() && std::string_view(it->first).starts_with(below); ++it) {
    keys.push_back(it->first);
  }
  for (const std::string& key : keys) {
    auto node = entries.extract(key);
    std::string moved = std::string(to) + key.substr(from.size());
    node.mapped().path = moved;
    // An item that was in place (left out of the index) is in place no more once moved.
    std::vector<std::string>& listed = index[node.mapped().identity];
    if (auto p = std::find(listed.begin(), listed.end(), key); p != listed.end()) {
      *p = moved;
    } else {
      listed.push_back(moved);
    }
    entries.insert_or_assign(std::move(moved), std::move(node.mapped()));
  }
}

void remap_agreed(FolderRecord& record, std::string_view from, std::string_view to) {
  const std::string below = std::string(from) + "/";
  std::vector<std::string> keys;
  for (const SyncedTree::Ref agreed : record.baseline.refs()) {
    if (agreed.local_path().starts_with(below)) keys.emplace_back(agreed.key());
  }
  for (const std::string& key : keys) {
    record.baseline.update(key, [&](Agreed& agreed) {
      agreed.local.path = std::string(to) + agreed.local.path.substr(from.size());
    });
  }
}

Result<bool> changed(const LocalTree& tree, const Agreed& agreed, const LocalEntry& local) {
  if (agreed.local.kind != local.kind) return true;
  if (local.kind == "folder") return false;
  if (local.size == agreed.local.size && local.modified_ns == agreed.local.modified_ns &&
      local.identity == agreed.local.identity) {
    return false;
  }
  const std::string digest = NORETH_TRY(tree.hash(local.path));
  return !(agreed.hash && *agreed.hash == digest);
}

bool same_bytes(const Node& was, const Node& node) {
  return was.head_revision_id == node.head_revision_id &&
         was.content_version == node.content_version;
}

bool remote_changed(const Agreed& agreed, const Node& node) {
  const Node& was = agreed.node;
  return !same_bytes(was, node) || was.name != node.name || was.parent_id != node.parent_id ||
         was.kind != node.kind;
}

bool descends_from(const Parents& parents, std::string_view id, std::string_view ancestor) {
  std::string current(id);
  std::set<std::string> visited;
  for (;;) {
    if (current == ancestor) return true;
    if (!visited.insert(current).second) return false;
    auto it = parents.find(current);
    if (it == parents.end() || !it->second) return false;
    current = *it->second;
  }
}

std::string op_id(std::span<const std::string> parts) {
  hash::Blake3 h;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) h.update(std::string_view("\0", 1));
    h.update(parts[i]);
  }
  const hash::Digest digest = h.finish();
  return uuid_v4(std::span<const std::uint8_t, 16>(digest.data(), 16));
}

std::string new_op() {
  return random_uuid();
}

bool is_locked(const Error& error) {
  if (!error.is(Error::Kind::Io)) return false;
  const int n = error.number();
  return n == EPERM || n == EACCES || n == EAGAIN || n == 32 || n == 33;
}

std::optional<std::string> failure_message(const Error& error) {
  std::string text = error.display();
  if (text == error.client_code()) return std::nullopt;
  return text;
}

FolderProblem failure_problem(std::string path, const Error& error,
                              std::optional<std::string> fix) {
  FolderProblem problem = FolderProblem::make(std::move(path), error.client_code(), std::move(fix));
  problem.message = failure_message(error);
  return problem;
}

FolderProblem locked_problem(std::string path, const Error& error, std::string fix) {
  FolderProblem problem = failure_problem(std::move(path), error, std::move(fix));
  if (is_locked(error)) {
    problem.code = "waiting_for_close";
    problem.fix = "close_file";
  }
  return problem;
}

bool replan(std::string_view code, const Operation& operation) {
  if (!operation.origin) return false;
  // The item changed at the service since the state the operation was planned on: a later pass
  // compares the new state with the local one (a deletion meets the edit, a rename the change).
  if (code == "version_conflict") return true;
  if (operation.action == "delete") return false;
  // A move into a folder that the service holds below the moved item (moved there at the
  // service meanwhile): it is refused for as long as the service keeps that folder there, and a
  // later pass, which sees it there, leaves the item to the service's move.
  if (code == "invalid_parent" && operation.action == "modify") return true;
  if (code == "io" || code == "gone" || code == "not_found" || code == "hash_mismatch" ||
      code == "verification_failed") {
    return true;
  }
  return code == "name_taken" && operation.action == "create";
}

}  // namespace noreth::mirrored
