#pragma once
// The in-memory drive of the local drive service: one space of one account, as a tree of
// files and folders with versions and content revisions, the change log that the change feed
// pages through, the account's access to the space and to subtrees, and the registered
// devices.
//
// Not thread-safe: the server keeps it in its State and guards it with the state lock
// (Server::with_drive). Every change of the tree calls the change listener, through which the
// server announces a hint on the event stream.
//
// Ids: nodes "n1", "n2", ...; revisions "r1", "r2", ...; devices "d1", "d2", ...; the top of
// the space is "root" (a node directly under it has no parentId in its JSON form).
//
// Change log: every change the account can see appends one entry at the next position:
//   {"op": "upsert", "nodeId": id, "node": node}           a node was created or changed
//                                                           (a trashed node carries trashedAt)
//   {"op": "delete", "nodeId": id, "node": null}           it left the account's view
//   {"op": "access", "nodeId": id, "node": node | null,    the account's access to the subtree
//    "access": {"scope": "node", "gen": G, "userId": A}}   was granted (node) or withdrawn
//   {"op": "access", "nodeId": "root", "node": null,       a user's access to the whole space
//    "access": {"scope": "space", "gen": G, "userId": U}}  changed
// A cursor names a position within an epoch, "<epoch>.<position>"; expire_cursors() starts a
// new epoch, after which every older cursor answers "cursor_expired" (410).
//
// Failures are Api errors carrying the code and HTTP status the routes answer with:
// "not_found" 404, "name_taken" 409, "version_conflict" 409, "revision_conflict" 409,
// "invalid_parent" 409, "invalid_name" 400, "invalid_request" 400, "invalid_cursor" 400,
// "cursor_expired" 410, "forbidden" 403, "space_access_lost" 403.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"
#include "devserver/shared_bytes.hpp"

namespace noreth::devserver {

struct Revision {
  std::string id;
  SharedBytes bytes;  // shared by every copy of the node
  std::string sha256;  // lowercase hexadecimal

  friend bool operator==(const Revision&, const Revision&) = default;
};

struct DriveNode {
  std::string id;
  std::string parent = "root";
  std::string name;
  std::string kind;                      // "file" or "folder"
  std::uint64_t version = 1;             // raised on every change of the node
  std::uint64_t content_version = 0;     // raised on every new revision
  std::vector<Revision> revisions;       // files: oldest first, the head last
  std::optional<std::string> role;       // the account's role on the node
  std::optional<std::string> device_id;  // the device whose root folder this is
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> trashed_at;

  // The head revision of a file; none for a folder.
  const Revision* head() const;
  std::uint64_t size() const;
  // The service's JSON form (the agent reads it as a Node).
  nlohmann::json to_json() const;
};

struct Device {
  std::string id;              // handed out by the service
  std::string uuid;            // the client's own "id"
  nlohmann::json description;  // the body of the last registration
  int registrations = 0;
};

class Drive {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::string account = "acct";  // the signed-in account (the "userId" of its access changes)
    std::size_t change_page_max = 500;     // changes per feed page at most, whatever is asked
    std::size_t snapshot_page_max = 1000;  // nodes per snapshot page at most
    Clock clock = std::chrono::system_clock::now;  // the nodes' time stamps
    std::chrono::seconds link_ttl{6 * 3600};       // how long a content link serves its bytes
  };

  // What a new node carries besides its parent and name.
  struct Create {
    // A repeated op id answers the node it made before (while that node is not trashed)
    // instead of making another.
    std::optional<std::string> op_id;
    std::optional<std::string> device_id;
    std::optional<std::string> role;
    // The SHA-256 of a new file's bytes when the caller has it already (then not computed).
    std::optional<std::string> sha256;
  };

  // A rename and/or move.
  struct Patch {
    std::optional<std::string> name;
    std::optional<std::string> parent;     // "root" for the top of the space
    std::optional<std::uint64_t> version;  // must equal the node's version when given
    std::optional<std::string> op_id;      // a repeated op id answers the node unchanged
  };

  Drive() : Drive(Options{}) {}
  explicit Drive(Options options);

  const std::string& account() const { return options_.account; }
  // Called after every change of the tree (nodes, access, cursors).
  void on_change(std::function<void()> listener) { listener_ = std::move(listener); }

  // ---- the tree ----
  // Names must be non-empty and hold no "/"; siblings that are not trashed have distinct
  // names; the parent must be a folder ("root" included) that is not trashed. Content that
  // an upload brings becomes a new file (create_file) or a new revision of an existing one
  // (commit_revision).
  Result<DriveNode> create_folder(std::string_view parent, std::string_view name,
                                  const Create& create = {});
  Result<DriveNode> create_file(std::string_view parent, std::string_view name, SharedBytes bytes,
                                const Create& create = {});
  // A new head revision of a file. With a base revision that is not the head:
  // "revision_conflict".
  Result<DriveNode> commit_revision(std::string_view id, SharedBytes bytes,
                                    std::optional<std::string_view> base_revision_id = {},
                                    std::optional<std::string> op_id = {},
                                    std::optional<std::string> sha256 = {});
  Result<DriveNode> edit(std::string_view id, SharedBytes bytes) {
    return commit_revision(id, std::move(bytes));
  }
  Result<DriveNode> patch(std::string_view id, const Patch& patch);
  Result<DriveNode> rename(std::string_view id, std::string name);
  Result<DriveNode> move(std::string_view id, std::string parent);
  // Moves the node, and with it its subtree, to the trash.
  Result<DriveNode> trash(std::string_view id, std::optional<std::uint64_t> version = {},
                          std::optional<std::string> op_id = {});
  Result<DriveNode> set_role(std::string_view id, std::optional<std::string> role);

  // ---- reading the tree (every node, whatever the account's access) ----
  std::optional<DriveNode> node(std::string_view id) const;
  // The child of that name that is not trashed.
  std::optional<DriveNode> find(std::string_view parent, std::string_view name) const;
  // The children that are not trashed, by id.
  std::vector<DriveNode> children(std::string_view parent) const;
  // The node of an op id seen before, if any.
  std::optional<std::string> node_of_op(std::string_view op_id) const;

  // ---- the account's access ----
  // Withdraws the account's access to the subtree of the node: it leaves the account's view.
  Result<void> revoke_access(std::string_view id);
  // Gives it back: the subtree as it is now enters the account's view again.
  Result<void> grant_access(std::string_view id);
  // Logs that a user's access to the whole space changed.
  void space_access_changed(std::string_view user_id);
  // From now on the account cannot read the space: "space_access_lost" for every read.
  void lose_space();
  // It can again; logs a change of its own access to the space.
  void regain_space();
  // Every cursor handed out so far answers "cursor_expired" from now on.
  void expire_cursors();
  std::uint64_t access_gen() const { return access_gen_; }

  // ---- the service's answers ----
  // The cursor at the end of the log now.
  std::string cursor() const;
  // One feed page after `cursor`: {"changes", "cursor", "more"}.
  Result<nlohmann::json> changes(std::string_view cursor, std::size_t limit) const;
  // One listing page of the whole space or of the subtree of `root` (the root included), in
  // id order after `after`: {"nodes", "cursor", "accessGen", "more", "next"}.
  Result<nlohmann::json> snapshot(std::optional<std::string_view> after, std::size_t limit,
                                  std::optional<std::string_view> root) const;
  // Registers or updates the device named by the body's "id" (the client's UUID); answers
  // {"device_id", "device"}.
  Result<nlohmann::json> register_device(const nlohmann::json& body);
  const std::map<std::string, Device>& devices() const { return devices_; }  // by uuid

  // ---- content links and shares ----
  // Answers POST /drive/content/links {"items": [{"nodeId", "revisionId"}]} (at most 200) with
  // {"links": [...]}, one element per item in order: a link {"nodeId", "revisionId", "url",
  // "size", "sha256"} to the named revision (the head when "revisionId" is null), its url
  // `content_base` + "/" + a new token; or {"ok": false, "nodeId", "status", "code"} for a node
  // the account cannot see ("not_found" 404), a folder ("not_a_file" 400) or an unknown
  // revision ("revision_not_found" 404).
  Result<nlohmann::json> content_links(const nlohmann::json& body, std::string_view content_base);
  // The bytes behind a link token: "not_found" 404 for a token never handed out, "link_expired"
  // 403 once its time is up, "forbidden" 403 once its node left the account's view.
  Result<std::string> link_content(std::string_view token) const;
  // Every link handed out so far expires now.
  void expire_links();
  // Answers POST /drive/nodes/{id}/shares {"principalType", "role", "op_id"} with
  // {"id", "role", "url"}, the url `share_base` + "/" + the share's id; a repeated op id
  // answers the share it made before.
  Result<nlohmann::json> share(std::string_view id, const nlohmann::json& body,
                               std::string_view share_base);
  std::size_t links_issued() const { return links_.size(); }

  // ---- nodes and thumbnails ----
  // Answers GET /drive/nodes/{id} with {"node": node}; a file whose head revision has content
  // carries "thumb", the address `thumb_base` + "/" + node id + "/" + revision id. "not_found"
  // 404 for a node the account cannot see.
  Result<nlohmann::json> node_answer(std::string_view id, std::string_view thumb_base) const;
  // The thumbnail bytes of a revision with content (a few bytes that name the revision), or
  // "not_found" 404.
  Result<std::string> thumbnail(std::string_view id, std::string_view revision_id) const;

 private:
  friend class DriveStore;  // keeps the drive on disk (drive_store.hpp)

  struct Entry {
    std::uint64_t position;
    nlohmann::json change;
  };

  Result<DriveNode*> live(std::string_view id);
  Result<void> check_parent(std::string_view parent) const;
  Result<void> check_name(std::string_view parent, std::string_view name,
                          std::string_view except = {}) const;
  bool in_trash(const DriveNode& node) const;
  bool visible(std::string_view id) const;   // to the account: not trashed and accessible
  bool readable(std::string_view id) const;  // accessible (trashed or not)
  bool below(std::string_view id, std::string_view ancestor) const;
  std::optional<DriveNode> replay(const std::optional<std::string>& op_id) const;
  void remember(const std::optional<std::string>& op_id, const std::string& id);
  DriveNode& add(std::string_view parent, std::string_view name, std::string kind,
                 const Create& create);
  void add_revision(DriveNode& node, SharedBytes bytes, std::optional<std::string> sha256);
  // Logs the change of a node that the account could read before it.
  void log_node(const DriveNode& node, bool readable_before);
  void log(nlohmann::json change);
  // Keeps the (parent, name) index in step with a node's place.
  void index(const DriveNode& node);
  void unindex(const DriveNode& node);
  std::string now() const;
  std::string cursor_at(std::uint64_t position) const;

  Options options_;
  std::function<void()> listener_;
  std::map<std::string, DriveNode> nodes_;
  // Every node (trashed ones too) by (parent, name), ids in id order: name checks and lookups
  // by name cost a search, not a walk over the drive.
  std::map<std::pair<std::string, std::string>, std::set<std::string>, std::less<>> names_;
  std::map<std::string, std::string> ops_;  // op id -> node id
  std::set<std::string> revoked_;           // roots of the subtrees the account cannot read
  bool space_lost_ = false;
  std::vector<Entry> log_;
  std::uint64_t position_ = 0;
  std::uint64_t epoch_ = 1;
  std::uint64_t access_gen_ = 0;
  std::uint64_t next_node_ = 0;
  std::uint64_t next_revision_ = 0;
  std::map<std::string, Device> devices_;

  struct Link {
    std::string node_id;
    std::string revision_id;
    std::chrono::system_clock::time_point expires;
  };
  std::map<std::string, Link> links_;  // by token
  std::uint64_t next_link_ = 0;
  std::map<std::string, nlohmann::json> shares_;  // answers by op id
  std::uint64_t next_share_ = 0;
};

// A decimal number of the whole text; none when it is empty, holds anything else or overflows.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace noreth::devserver
