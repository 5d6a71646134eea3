/*
 * Holds the tree as nodes by id, with a second index by parent and name, and records what the
 * account can see of each change in an ordered log. A changing call answers a repeated op id
 * first, then runs its checks, and only then touches the node, its version and the log, so a
 * refused call leaves the tree as it was. Trash and withdrawn access are marked on a single node
 * and found for its descendants by walking up the parents. Clients read a snapshot page by page
 * and then follow the log from the snapshot's cursor.
 */
#include "devserver/drive.hpp"

#include <algorithm>
#include <charconv>

#include "base/hash.hpp"
#include "base/time.hpp"

namespace noreth::devserver {

namespace {

// No node is stored under this id. Walks up the parents rely on that: they end when the lookup
// misses.
constexpr std::string_view kRoot = "root";

Error not_found() {
  return Error::api("not_found", 404);
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // `from_chars` stops at the first character that is no digit without reporting an error, so the
  // end is compared too: "12x" stops after two of three characters and is refused. Overflow
  // arrives through `ec`.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pointer leads into `revisions` and is valid only until a revision is added or the node goes
// away.
const Revision* DriveNode::head() const {
  return revisions.empty() ? nullptr : &revisions.back();
}

std::uint64_t DriveNode::size() const {
  const Revision* h = head();
  return h ? h->bytes.size() : 0;
}

nlohmann::json DriveNode::to_json() const {
  nlohmann::json j = {
      {"id", id},
      {"parentId", parent == kRoot ? nlohmann::json(nullptr) : nlohmann::json(parent)},
      {"name", name},
      {"kind", kind},
      {"version", version},
      {"contentVersion", content_version},
      {"createdAt", created_at},
      {"updatedAt", updated_at}};
  // A file always shows a size, 0 when it has no revision yet; the revision id and hash appear
  // only with a head. The optional fields further down are left out when unset, not written as
  // null.
  if (kind == "file") {
    j["size"] = size();
    if (const Revision* h = head()) {
      j["headRevisionId"] = h->id;
      j["sha256"] = h->sha256;
    }
  }
  if (role) j["role"] = *role;
  if (device_id) j["deviceId"] = *device_id;
  if (trashed_at) j["trashedAt"] = *trashed_at;
  return j;
}

Drive::Drive(Options options) : options_(std::move(options)) {}

// ---- checks ----

bool Drive::below(std::string_view id, std::string_view ancestor) const {
  // Parent links always end at "root": a move into the node's own subtree is refused.
  auto it = nodes_.find(std::string(id));
  // The parent is compared before it is looked up, so "root" works as an ancestor although it has
  // no entry. A node is not below itself, and an unknown id is below nothing.
  while (it != nodes_.end()) {
    if (it->second.parent == ancestor) return true;
    it = nodes_.find(it->second.parent);
  }
  return false;
}

// Trashing stamps only the node itself. Its descendants keep an empty `trashed_at` and count as
// trashed through this walk, so a check of the field alone would miss them.
bool Drive::in_trash(const DriveNode& node) const {
  const DriveNode* n = &node;
  for (;;) {
    if (n->trashed_at) return true;
    auto it = nodes_.find(n->parent);
    if (it == nodes_.end()) return false;
    n = &it->second;
  }
}

// Withdrawn access on the node or on a folder above it makes it unreadable. An id without an entry
// counts as readable, so callers must check that the node exists; trash plays no part here.
bool Drive::readable(std::string_view id) const {
  std::string at(id);
  for (;;) {
    if (revoked_.contains(at)) return false;
    auto it = nodes_.find(at);
    if (it == nodes_.end()) return true;
    at = it->second.parent;
  }
}

bool Drive::visible(std::string_view id) const {
  auto it = nodes_.find(std::string(id));
  return it != nodes_.end() && !in_trash(it->second) && readable(id);
}

// The pointer stays good while other nodes are added, since map entries do not move. Access is not
// checked: a node the account cannot read is still live and can be changed.
Result<DriveNode*> Drive::live(std::string_view id) {
  auto it = nodes_.find(std::string(id));
  if (it == nodes_.end() || in_trash(it->second)) return fail(not_found());
  return &it->second;
}

Result<void> Drive::check_parent(std::string_view parent) const {
  if (parent == kRoot) return {};
  auto it = nodes_.find(std::string(parent));
  if (it == nodes_.end() || in_trash(it->second)) return fail(not_found());
  if (it->second.kind != "folder") return fail(Error::api("invalid_parent", 409));
  return {};
}

// `except` is the node being patched, which may keep its own name; new nodes pass none.
Result<void> Drive::check_name(std::string_view parent, std::string_view name,
                               std::string_view except) const {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail(Error::api("invalid_name", 400));
  auto named = names_.find(std::pair(std::string(parent), std::string(name)));
  if (named == names_.end()) return {};
  // Trashed nodes stay in the index, so one name can have several ids. After "a.txt" is trashed
  // and made again the set holds both, and only the live one blocks the name.
  for (const std::string& id : named->second) {
    if (id != except && !in_trash(nodes_.at(id))) return fail(Error::api("name_taken", 409));
  }
  return {};
}

// ---- op ids ----

std::optional<DriveNode> Drive::replay(const std::optional<std::string>& op_id) const {
  // The answer is the node as it stands now, with changes made since the first call, because only
  // its id is kept. Op ids share one map across creating, committing, patching and trashing.
  if (!op_id) return std::nullopt;
  auto it = ops_.find(*op_id);
  if (it == ops_.end()) return std::nullopt;
  return node(it->second);
}

void Drive::remember(const std::optional<std::string>& op_id, const std::string& id) {
  if (op_id) ops_[*op_id] = id;
}

std::optional<std::string> Drive::node_of_op(std::string_view op_id) const {
  auto it = ops_.find(std::string(op_id));
  if (it == ops_.end()) return std::nullopt;
  return it->second;
}

// ---- the log ----

std::string Drive::now() const {
  return format_rfc3339(options_.clock());
}

// Position 12 in epoch 1 gives "1.12"; `changes` takes it apart at the dot.
std::string Drive::cursor_at(std::uint64_t position) const {
  return std::to_string(epoch_) + "." + std::to_string(position);
}

std::string Drive::cursor() const {
  return cursor_at(position_);
}

// Positions start at 1 and only rise, which keeps the log sorted for the binary search in
// `changes`.
void Drive::log(nlohmann::json change) {
  log_.push_back(Entry{++position_, std::move(change)});
}

// Call it after the change, with the readability from before it. A node readable now gives an
// upsert, even if it was hidden before; one that has just left the view, say by a move under a
// withdrawn folder, gives a delete; one hidden both times gives no entry. The listener is called
// in all three cases.
void Drive::log_node(const DriveNode& node, bool readable_before) {
  if (readable(node.id)) {
    log({{"op", "upsert"}, {"nodeId", node.id}, {"node", node.to_json()}});
  } else if (readable_before) {
    log({{"op", "delete"}, {"nodeId", node.id}, {"node", nullptr}});
  }
  if (listener_) listener_();
}

// ---- the tree ----

void Drive::index(const DriveNode& node) {
  names_[std::pair(node.parent, node.name)].insert(node.id);
}

// The key comes from the node's current parent and name, so this must run before either changes;
// afterwards the old entry would no longer be found. Emptied sets are dropped with their key.
void Drive::unindex(const DriveNode& node) {
  auto named = names_.find(std::pair(node.parent, node.name));
  if (named == names_.end()) return;
  named->second.erase(node.id);
  if (named->second.empty()) names_.erase(named);
}

// Checks nothing and logs nothing: the caller must have passed the parent and name checks, and
// logs once the node is complete.
DriveNode& Drive::add(std::string_view parent, std::string_view name, std::string kind,
                      const Create& create) {
  DriveNode node;
  node.id = "n" + std::to_string(++next_node_);
  node.parent = std::string(parent);
  node.name = std::string(name);
  node.kind = std::move(kind);
  node.role = create.role;
  node.device_id = create.device_id;
  node.created_at = node.updated_at = now();
  remember(create.op_id, node.id);
  // The map key needs its own copy, as the stored node keeps its id as well.
  std::string id = node.id;
  DriveNode& added = nodes_.emplace(std::move(id), std::move(node)).first->second;
  index(added);
  return added;
}

// Raises only the content version. A new file thus starts with version 1 and content version 1,
// while `commit_revision` raises the version itself.
void Drive::add_revision(DriveNode& node, SharedBytes bytes, std::optional<std::string> sha256) {
  Revision rev;
  rev.id = "r" + std::to_string(++next_revision_);
  // The hash is taken before the bytes are moved away on the next line. A hash that the caller
  // gives is kept as it is.
  rev.sha256 = sha256 ? std::move(*sha256) : hash::sha256_hex(bytes);
  rev.bytes = std::move(bytes);
  node.revisions.push_back(std::move(rev));
  node.content_version += 1;
}

Result<DriveNode> Drive::create_folder(std::string_view parent, std::string_view name,
                                       const Create& create) {
  // The repeat has to be caught before the name check, or it would meet the folder it made the
  // first time and answer "name_taken".
  if (auto made = replay(create.op_id)) return *made;
  NORETH_TRY(check_parent(parent));
  NORETH_TRY(check_name(parent, name));
  DriveNode& node = add(parent, name, "folder", create);
  log_node(node, false);
  return node;
}

Result<DriveNode> Drive::create_file(std::string_view parent, std::string_view name,
                                     SharedBytes bytes, const Create& create) {
  if (auto made = replay(create.op_id)) return *made;
  NORETH_TRY(check_parent(parent));
  NORETH_TRY(check_name(parent, name));
  DriveNode& node = add(parent, name, "file", create);
  // The revision goes in before logging, so that the entry carries the size, head revision and
  // hash.
  add_revision(node, std::move(bytes), create.sha256);
  log_node(node, false);
  return node;
}

Result<DriveNode> Drive::commit_revision(std::string_view id, SharedBytes bytes,
                                         std::optional<std::string_view> base_revision_id,
                                         std::optional<std::string> op_id,
                                         std::optional<std::string> sha256) {
  if (auto made = replay(op_id)) return *made;
  DriveNode* node = NORETH_TRY(live(id));
  if (node->kind != "file") return fail(Error::api("invalid_request", 400));
  // Without a base the new bytes become the head whatever it was. With base "r1" and head "r2",
  // someone else committed in between and the caller gets a conflict.
  if (base_revision_id && (!node->head() || node->head()->id != *base_revision_id))
    return fail(Error::api("revision_conflict", 409));
  const bool was_readable = readable(id);
  add_revision(*node, std::move(bytes), std::move(sha256));
  node->version += 1;
  node->updated_at = now();
  remember(op_id, node->id);
  log_node(*node, was_readable);
  return *node;
}

Result<DriveNode> Drive::patch(std::string_view id, const Patch& patch) {
  if (auto made = replay(patch.op_id)) return *made;
  DriveNode* node = NORETH_TRY(live(id));
  if (patch.version && *patch.version != node->version)
    return fail(Error::api("version_conflict", 409));
  // Fields not given keep their present value. A patch with neither still raises the version and
  // logs an upsert.
  const std::string parent = patch.parent.value_or(node->parent);
  const std::string name = patch.name.value_or(node->name);
  if (parent != node->parent) {
    NORETH_TRY(check_parent(parent));
    // A folder moved into its own subtree would form a loop, and the walks up the parents would
    // never end. With n2 inside n1, moving n1 to n2 is refused by `below`; moving n1 into itself
    // needs the separate comparison.
    if (parent == node->id || below(parent, node->id))
      return fail(Error::api("invalid_parent", 409));
  }
  NORETH_TRY(check_name(parent, name, node->id));
  const bool was_readable = readable(id);
  // The order matters: leave the index under the old parent and name, change them, then enter
  // under the new ones.
  unindex(*node);
  node->parent = parent;
  node->name = name;
  index(*node);
  node->version += 1;
  node->updated_at = now();
  remember(patch.op_id, node->id);
  log_node(*node, was_readable);
  return *node;
}

Result<DriveNode> Drive::rename(std::string_view id, std::string name) {
  Patch p;
  p.name = std::move(name);
  return patch(id, p);
}

Result<DriveNode> Drive::move(std::string_view id, std::string parent) {
  Patch p;
  p.parent = std::move(parent);
  return patch(id, p);
}

Result<DriveNode> Drive::trash(std::string_view id, std::optional<std::uint64_t> version,
                               std::optional<std::string> op_id) {
  if (auto made = replay(op_id)) return *made;
  DriveNode* node = NORETH_TRY(live(id));
  if (version && *version != node->version) return fail(Error::api("version_conflict", 409));
  // The node stays in both maps; the stamp alone takes it and its subtree out of live lookups and
  // frees its name. Its place is unchanged, so it is logged as an upsert carrying `trashedAt`.
  node->trashed_at = now();
  node->updated_at = *node->trashed_at;
  node->version += 1;
  remember(op_id, node->id);
  log_node(*node, readable(id));
  return *node;
}

Result<DriveNode> Drive::set_role(std::string_view id, std::optional<std::string> role) {
  DriveNode* node = NORETH_TRY(live(id));
  // No role clears the field, and "role" then disappears from the JSON form.
  node->role = std::move(role);
  node->version += 1;
  node->updated_at = now();
  log_node(*node, readable(id));
  return *node;
}

std::optional<DriveNode> Drive::node(std::string_view id) const {
  auto it = nodes_.find(std::string(id));
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<DriveNode> Drive::find(std::string_view parent, std::string_view name) const {
  auto named = names_.find(std::pair(std::string(parent), std::string(name)));
  if (named == names_.end()) return std::nullopt;
  for (const std::string& id : named->second) {
    const DriveNode& n = nodes_.at(id);
    if (!in_trash(n)) return n;
  }
  return std::nullopt;
}

std::vector<DriveNode> Drive::children(std::string_view parent) const {
  std::vector<const DriveNode*> found;
  // Keys sort by parent first and the empty name sorts before all others, so this lands on the
  // parent's first child, and the children follow without gaps.
  for (auto it = names_.lower_bound(std::pair(std::string(parent), std::string()));
       it != names_.end() && it->first.first == parent; ++it) {
    for (const std::string& id : it->second) found.push_back(&nodes_.at(id));
  }
  // The index yields names in order, but callers get ids in order. Ids compare as text: "n10"
  // comes before "n2".
  std::sort(found.begin(), found.end(),
            [](const DriveNode* a, const DriveNode* b) { return a->id < b->id; });
  std::vector<DriveNode> out;
  for (const DriveNode* n : found) {
    if (!in_trash(*n)) out.push_back(*n);
  }
  return out;
}

// ---- access ----

Result<void> Drive::revoke_access(std::string_view id) {
  DriveNode* node = NORETH_TRY(live(id));
  const bool was_readable = readable(id);
  revoked_.insert(node->id);
  // If the node was already hidden, by itself or through a folder above, the account sees no
  // difference, so nothing is logged and the access generation stays. Otherwise one entry stands
  // for the whole subtree.
  if (was_readable) {
    log({{"op", "access"},
         {"nodeId", node->id},
         {"node", nullptr},
         {"access", {{"scope", "node"}, {"gen", ++access_gen_}, {"userId", options_.account}}}});
  }
  if (listener_) listener_();
  return {};
}

Result<void> Drive::grant_access(std::string_view id) {
  DriveNode* node = NORETH_TRY(live(id));
  // The mark is erased first, so `readable` then looks for others above. With n1 and n2 inside it
  // both withdrawn, granting n2 removes its mark but logs nothing; granting n1 afterwards brings
  // back both with one entry.
  if (revoked_.erase(node->id) > 0 && readable(id)) {
    log({{"op", "access"},
         {"nodeId", node->id},
         {"node", node->to_json()},
         {"access", {{"scope", "node"}, {"gen", ++access_gen_}, {"userId", options_.account}}}});
  }
  if (listener_) listener_();
  return {};
}

void Drive::space_access_changed(std::string_view user_id) {
  log({{"op", "access"},
       {"nodeId", kRoot},
       {"node", nullptr},
       {"access", {{"scope", "space"}, {"gen", ++access_gen_}, {"userId", user_id}}}});
  if (listener_) listener_();
}

void Drive::lose_space() {
  // No log entry is made: `changes`, `snapshot` and `register_device` answer 403 from here on, so
  // the feed could not deliver one.
  space_lost_ = true;
  if (listener_) listener_();
}

void Drive::regain_space() {
  space_lost_ = false;
  space_access_changed(options_.account);
}

void Drive::expire_cursors() {
  // The log and its positions carry on; only the epoch differs, so the next cursor is "2.12" where
  // it was "1.12".
  ++epoch_;
  if (listener_) listener_();
}

// ---- answers ----

Result<nlohmann::json> Drive::changes(std::string_view cursor, std::size_t limit) const {
  if (space_lost_) return fail(Error::api("space_access_lost", 403));
  if (limit == 0) return fail(Error::api("invalid_request", 400));
  // Without a dot the whole text is read as the epoch and the position stays empty, which makes
  // the cursor invalid.
  const auto dot = cursor.find('.');
  const auto epoch = parse_u64(cursor.substr(0, dot));
  const auto position =
      dot == std::string_view::npos ? std::nullopt : parse_u64(cursor.substr(dot + 1));
  // An epoch or position beyond the present was never handed out and is invalid, while an older
  // epoch has expired. At epoch 2 and position 5, "3.1" and "2.9" answer 400 and "1.3" answers
  // 410.
  if (!epoch || !position || *epoch > epoch_ || *position > position_)
    return fail(Error::api("invalid_cursor", 400));
  if (*epoch != epoch_) return fail(Error::api("cursor_expired", 410));

  limit = std::min(limit, options_.change_page_max);
  auto it = std::upper_bound(log_.begin(), log_.end(), *position,
                             [](std::uint64_t p, const Entry& e) { return p < e.position; });
  nlohmann::json page = {{"changes", nlohmann::json::array()}};
  // Starting from the position asked for means an empty page returns the same cursor. With five
  // entries, "1.2" and a limit of 2 give entries 3 and 4, the cursor "1.4" and `more` true.
  std::uint64_t last = *position;
  for (; it != log_.end() && page["changes"].size() < limit; ++it) {
    page["changes"].push_back(it->change);
    last = it->position;
  }
  page["cursor"] = cursor_at(last);
  page["more"] = it != log_.end();
  return page;
}

Result<nlohmann::json> Drive::snapshot(std::optional<std::string_view> after, std::size_t limit,
                                       std::optional<std::string_view> root) const {
  if (space_lost_) return fail(Error::api("space_access_lost", 403));
  if (limit == 0) return fail(Error::api("invalid_request", 400));
  // "root" has no entry and would answer "not_found" below, so it is turned into a listing of the
  // whole space.
  if (root == kRoot) root.reset();
  if (root) {
    auto it = nodes_.find(std::string(*root));
    if (it == nodes_.end() || in_trash(it->second)) return fail(not_found());
    if (!readable(*root)) return fail(Error::api("forbidden", 403));
  }
  limit = std::min(limit, options_.snapshot_page_max);
  // The search needs only the id's place in text order, so paging goes on even when that node has
  // since been trashed or hidden.
  auto it = after ? nodes_.upper_bound(std::string(*after)) : nodes_.begin();
  auto listed = [&](const std::string& id) {
    return visible(id) && (!root || id == *root || below(id, *root));
  };
  // The cursor is the end of the log when this page is made. Following the feed from the first
  // page's cursor therefore also covers changes made while later pages were read.
  nlohmann::json page = {{"nodes", nlohmann::json::array()},
                         {"cursor", cursor()},
                         {"accessGen", access_gen_},
                         {"more", false}};
  for (; it != nodes_.end(); ++it) {
    if (!listed(it->first)) continue;
    // The page closes only when a further listed node turns up, so `more` is not set when the last
    // node just fills it.
    if (page["nodes"].size() == limit) {
      page["more"] = true;
      page["next"] = page["nodes"].back()["id"];
      break;
    }
    page["nodes"].push_back(it->second.to_json());
  }
  return page;
}

Result<nlohmann::json> Drive::register_device(const nlohmann::json& body) {
  if (space_lost_) return fail(Error::api("space_access_lost", 403));
  // The tests run from left to right so that a key is read only once it is known to exist and hold
  // text; reading a missing key of a constant JSON object is undefined.
  auto text = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string() &&
           !body[key].get_ref<const std::string&>().empty();
  };
  if (!text("id") || !text("name") || !text("platform"))
    return fail(Error::api("invalid_request", 400));
  const std::string uuid = body["id"];
  Device& device = devices_[uuid];
  if (device.id.empty()) {
    // The lookup above has already added the new entry, so the size counts it and the first device
    // becomes "d1". A known uuid keeps its id and gets its description replaced.
    device.id = "d" + std::to_string(devices_.size());
    device.uuid = uuid;
  }
  device.description = body;
  // The count rises with repeated registrations too, which lets `DeviceFolders` tell a later
  // registration from the ones it noted at removal.
  device.registrations += 1;
  return nlohmann::json{
      {"device_id", device.id},
      {"device", {{"id", device.id}, {"name", body["name"]}, {"platform", body["platform"]}}}};
}

}  // namespace noreth::devserver
