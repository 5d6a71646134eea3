/*
 * Keeps the in-memory drive, the device folders and the account tokens in a SQLite database and
 * restores them from it. Most rows hold a JSON body, and single documents sit in the meta table
 * under a key. load fills the objects and also the saved_ marks, which record what is on disk;
 * save compares the objects with those marks, writes the differences in one transaction and moves
 * the marks on after the commit. So on an existing database load comes before the first save. A
 * store made by open holds the folder's lock, while one made by open_to_read has none and can't
 * save.
 */
#include "devserver/drive_store.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace noreth::devserver {

namespace {

using json = nlohmann::json;

constexpr std::string_view kLockName = "drive.lock";

// Run at each open, so every statement must be harmless on an existing database. IF NOT EXISTS
// also means that a column added here doesn't reach a table that already exists. The meta table
// holds whole documents under the keys 'drive', 'removed_devices' and 'space_tokens'.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS nodes(id TEXT PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS revisions(id TEXT PRIMARY KEY, node TEXT NOT NULL, bytes TEXT NOT NULL,
                                     sha256 TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS changes(position INTEGER PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ops(op TEXT PRIMARY KEY, node TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS device_folders(device TEXT NOT NULL, folder TEXT NOT NULL,
                                          body TEXT NOT NULL, PRIMARY KEY(device, folder));
)";

// An absent value is written as null rather than left out, because load reads these keys with
// at(), which throws on a missing key.
json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// The reverse of text_or_null: null, like anything else that isn't a string, reads as absent.
std::optional<std::string> optional_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Holds the ids of the revisions in their order; their bytes go to the revisions table, so
// renaming a large file doesn't rewrite its content. The keys must stay the same as those load
// asks for.
json node_body(const DriveNode& node) {
  json revisions = json::array();
  for (const Revision& r : node.revisions) revisions.push_back(r.id);
  return {{"id", node.id},
          {"parent", node.parent},
          {"name", node.name},
          {"kind", node.kind},
          {"version", node.version},
          {"content_version", node.content_version},
          {"revisions", std::move(revisions)},
          {"role", text_or_null(node.role)},
          {"device_id", text_or_null(node.device_id)},
          {"created_at", node.created_at},
          {"updated_at", node.updated_at},
          {"trashed_at", text_or_null(node.trashed_at)}};
}

// The JSON library's failures on a damaged database, as the Json kind.
template <class F>
Result<void> reading(F&& read) {
  // Covers text that doesn't parse, keys that at() doesn't find and values of the wrong type.
  // Failures that the callable returns as a Result pass through unchanged.
  try {
    return read();
  } catch (const json::exception& e) {
    return fail(Error::json(std::string("drive.db: ") + e.what()));
  }
}

// The dumped text is also what save compares to find changed folders, so a field left out here
// would be neither stored nor noticed when it changes.
json folder_body(const DeviceFolder& f) {
  return {{"id", f.id},           {"device_id", f.device_id},
          {"node_id", f.node_id}, {"registration", f.registration},
          {"report", f.report},   {"reports", f.reports}};
}

// The reverse of folder_body. It throws on a missing or mistyped key, so it has to run inside
// reading().
DeviceFolder folder_of(const json& body) {
  return DeviceFolder{body.at("id").get<std::string>(),      body.at("device_id").get<std::string>(),
                      body.at("node_id").get<std::string>(), body.at("registration"),
                      body.at("report"),                      body.at("reports").get<int>()};
}

// The clock's own tick differs between platforms, so the stored number is fixed to nanoseconds
// since the epoch; load converts it back.
std::int64_t ticks(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The order matters: the folder must exist before the lock file can be made in it, and the lock
// must be held before the database is opened.
Result<std::unique_ptr<DriveStore>> DriveStore::open(const std::filesystem::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error here and leaves ec clear.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec.value()));
  // Two services over one drive would hand out the same ids and overwrite each other's rows:
  // the second is refused before it reads or writes anything.
  auto held = NORETH_TRY(files::try_lock(dir / kLockName));
  // An empty result means that somebody else holds the lock; a failure of the locking itself has
  // already been returned by NORETH_TRY.
  if (!held) {
    return fail(
        Error::invalid("the data folder " + dir.string() + " is in use by another drive service"));
  }
  auto db = NORETH_TRY(open_db(dir));
  // The lock moves into the store along with the connection, so that it stays held while the store
  // is in use.
  return std::unique_ptr<DriveStore>(new DriveStore(std::move(db), std::move(*held)));
}

// Takes no lock, so it can open the drive of a running service. It doesn't create the folder, but
// open_db still creates missing tables.
Result<std::unique_ptr<DriveStore>> DriveStore::open_to_read(const std::filesystem::path& dir) {
  auto db = NORETH_TRY(open_db(dir));
  return std::unique_ptr<DriveStore>(new DriveStore(std::move(db), std::nullopt));
}

Result<sqlite::Connection> DriveStore::open_db(const std::filesystem::path& dir) {
  auto db = NORETH_TRY(sqlite::Connection::open(dir / "drive.db", sqlite::OpenOptions{}));
  // With write-ahead logging, readers aren't blocked by the writer, which suits open_to_read
  // beside a running service. At synchronous=NORMAL a power cut may lose the latest commits but
  // doesn't corrupt the database.
  NORETH_TRY(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  NORETH_TRY(db.exec(kSchema));
  return db;
}

DriveStore::Mark DriveStore::mark_of(const DriveNode& node) {
  return {node.version, node.content_version, node.revisions.size(), node.parent, node.name,
          node.role, node.trashed_at};
}

bool DriveStore::marked(const Mark& mark, const DriveNode& node) {
  // The names bind by position, so their order has to follow the one in mark_of.
  const auto& [version, content_version, revisions, parent, name, role, trashed_at] = mark;
  return version == node.version && content_version == node.content_version &&
         revisions == node.revisions.size() && parent == node.parent && name == node.name &&
         role == node.role && trashed_at == node.trashed_at;
}

// The text of this body is compared with the last saved one to decide whether the row is written.
// The JSON library sorts object keys by default, so equal contents give equal text.
json DriveStore::tokens_body(const Accounts& accounts) {
  json tokens = json::object();
  for (const auto& [token, to] : accounts.space_tokens_) {
    tokens[token] = {{"account", to.account}, {"space", to.space}};
  }
  // Sessions of an account that works in no space yet: those the browser sign-in handed out,
  // which a client keeps across restarts of the service.
  json sessions = json::object();
  for (const auto& [token, session] : accounts.sessions_) {
    // Sessions that already have a workspace are left out, so the account alone is enough to
    // rebuild a kept one.
    if (!session.workspace) sessions[token] = session.account;
  }
  return {{"issued", accounts.issued_},
          {"tokens", std::move(tokens)},
          {"last", accounts.last_token_},
          {"exchanges", accounts.exchanges_},
          {"sessions", std::move(sessions)}};
}

// Replaces the space tokens, last tokens and exchange counts, but only adds to the sessions. It
// throws on a damaged body and therefore runs inside reading().
void DriveStore::read_tokens(const json& body, Accounts& accounts) {
  accounts.issued_ = body.at("issued").get<std::size_t>();
  accounts.space_tokens_.clear();
  for (const auto& [token, to] : body.at("tokens").items()) {
    accounts.space_tokens_.emplace(token, Accounts::SpaceToken{to.at("account").get<std::string>(),
                                                               to.at("space").get<std::string>()});
  }
  accounts.last_token_.clear();
  for (const auto& [space, token] : body.at("last").items()) {
    accounts.last_token_.emplace(space, token.get<std::string>());
  }
  accounts.exchanges_.clear();
  for (const auto& [space, count] : body.at("exchanges").items()) {
    accounts.exchanges_.emplace(space, count.get<std::size_t>());
  }
  // Kept by older databases without them; sessions given to the program at start stay as given.
  if (const auto kept = body.find("sessions"); kept != body.end()) {
    for (const auto& [token, account] : kept->items()) {
      // try_emplace leaves a session with the same token untouched. The empty second member means
      // no workspace, the one kind tokens_body stores.
      accounts.sessions_.try_emplace(token, Accounts::Session{account.get<std::string>(), {}});
    }
  }
}

// Returns false when the database holds no drive yet; the drive is then left as it was, though
// folders and accounts, if passed, may already be filled. Either pointer may be null to skip that
// part.
Result<bool> DriveStore::load(Drive& drive, DeviceFolders* folders, Accounts* accounts) {
  if (accounts) {
    auto st = NORETH_TRY(db_.prepare("SELECT value FROM meta WHERE key = 'space_tokens'"));
    if (NORETH_TRY(st.step())) {
      std::string text = NORETH_TRY(st.text(0));
      NORETH_TRY(reading([&]() -> Result<void> {
        read_tokens(json::parse(text), *accounts);
        return {};
      }));
      // Keeps the text as read, so the next save writes the row only if the tokens then give a
      // different text.
      saved_tokens_ = std::move(text);
    }
  }
  if (folders) {
    // The rows are gathered first and parsed afterwards, so a failing query leaves the folders as
    // they were.
    std::vector<std::pair<DeviceFolders::Key, std::string>> rows;
    {
      auto st = NORETH_TRY(db_.prepare("SELECT device, folder, body FROM device_folders"));
      while (NORETH_TRY(st.step())) {
        rows.emplace_back(DeviceFolders::Key{NORETH_TRY(st.text(0)), NORETH_TRY(st.text(1))},
                          NORETH_TRY(st.text(2)));
      }
    }
    std::optional<std::string> removed;
    {
      auto st = NORETH_TRY(db_.prepare("SELECT value FROM meta WHERE key = 'removed_devices'"));
      if (NORETH_TRY(st.step())) removed = NORETH_TRY(st.text(0));
    }
    NORETH_TRY(reading([&]() -> Result<void> {
      folders->folders_.clear();
      for (const auto& [key, body] : rows) {
        folders->folders_.emplace(key, folder_of(json::parse(body)));
        // The stored text serves as the mark for this folder, to be compared with a fresh
        // folder_body dump.
        saved_folders_[key] = body;
      }
      folders->removed_.clear();
      if (removed) {
        const json devices = json::parse(*removed);
        for (const auto& [device, count] : devices.items()) {
          folders->removed_.emplace(device, count.get<int>());
        }
        saved_removed_ = *removed;
      }
      return {};
    }));
  }
  auto meta_row = NORETH_TRY(db_.prepare("SELECT value FROM meta WHERE key = 'drive'"));
  // save writes this row along with the drive's first contents, so without it there is nothing to
  // restore.
  if (!NORETH_TRY(meta_row.step())) return false;
  const std::string meta_text = NORETH_TRY(meta_row.text(0));

  // Revisions by node, in the order they were made.
  std::map<std::string, Revision> revisions;
  {
    auto st = NORETH_TRY(db_.prepare("SELECT id, bytes, sha256 FROM revisions"));
    while (NORETH_TRY(st.step())) {
      Revision r{NORETH_TRY(st.text(0)), NORETH_TRY(st.text(1)), NORETH_TRY(st.text(2))};
      saved_revisions_.insert(r.id);
      // The key is copied out first, so that moving r can't empty it before it is used.
      std::string id = r.id;
      revisions.emplace(std::move(id), std::move(r));
    }
  }
  std::vector<std::string> node_bodies;
  {
    auto st = NORETH_TRY(db_.prepare("SELECT body FROM nodes"));
    while (NORETH_TRY(st.step())) node_bodies.push_back(NORETH_TRY(st.text(0)));
  }
  std::vector<std::pair<std::uint64_t, std::string>> changes;
  {
    // Both the change feed and the binary search in save need the log in position order, and SQL
    // promises no order without ORDER BY.
    auto st = NORETH_TRY(db_.prepare("SELECT position, body FROM changes ORDER BY position"));
    while (NORETH_TRY(st.step())) {
      // SQLite integers are signed 64-bit; this undoes the cast that save makes.
      changes.emplace_back(static_cast<std::uint64_t>(NORETH_TRY(st.int64(0))),
                           NORETH_TRY(st.text(1)));
    }
  }
  std::map<std::string, std::string> ops;
  {
    auto st = NORETH_TRY(db_.prepare("SELECT op, node FROM ops"));
    while (NORETH_TRY(st.step())) ops.emplace(NORETH_TRY(st.text(0)), NORETH_TRY(st.text(1)));
  }

  // All queries are done by now, so until this point a database error leaves the drive untouched.
  NORETH_TRY(reading([&]() -> Result<void> {
    const json meta = json::parse(meta_text);
    drive.nodes_.clear();
    drive.names_.clear();
    for (const std::string& text : node_bodies) {
      const json body = json::parse(text);
      DriveNode node;
      node.id = body.at("id").get<std::string>();
      node.parent = body.at("parent").get<std::string>();
      node.name = body.at("name").get<std::string>();
      node.kind = body.at("kind").get<std::string>();
      node.version = body.at("version").get<std::uint64_t>();
      node.content_version = body.at("content_version").get<std::uint64_t>();
      // The ids in the body give the order of the node's revisions; the map they are looked up in
      // is sorted by id and can't tell it.
      for (const auto& id : body.at("revisions")) {
        auto it = revisions.find(id.get<std::string>());
        // A node without one of its revisions would serve wrong history, so the load stops instead
        // of skipping it.
        if (it == revisions.end()) return fail(Error::json("drive.db: a revision is missing"));
        node.revisions.push_back(it->second);
      }
      node.role = optional_text(body.at("role"));
      node.device_id = optional_text(body.at("device_id"));
      node.created_at = body.at("created_at").get<std::string>();
      node.updated_at = body.at("updated_at").get<std::string>();
      node.trashed_at = optional_text(body.at("trashed_at"));
      // Taken before the node is moved into the map below, while its fields are still there.
      saved_nodes_[node.id] = mark_of(node);
      drive.index(node);
      std::string id = node.id;
      drive.nodes_.emplace(std::move(id), std::move(node));
    }
    drive.names_.clear();
    // The names have no table of their own and are built again from the loaded nodes.
    for (const auto& [id, node] : drive.nodes_) drive.index(node);
    drive.log_.clear();
    for (auto& [position, text] : changes) {
      drive.log_.push_back(Drive::Entry{position, json::parse(text)});
    }
    drive.ops_ = ops;
    for (const auto& [op, node] : ops) saved_ops_.insert(op);

    // The counters continue where they stopped, so ids already handed out aren't given again: with
    // next_link at 7 the next token is c8.
    drive.epoch_ = meta.at("epoch").get<std::uint64_t>();
    drive.position_ = meta.at("position").get<std::uint64_t>();
    drive.access_gen_ = meta.at("access_gen").get<std::uint64_t>();
    drive.next_node_ = meta.at("next_node").get<std::uint64_t>();
    drive.next_revision_ = meta.at("next_revision").get<std::uint64_t>();
    drive.next_link_ = meta.at("next_link").get<std::uint64_t>();
    drive.next_share_ = meta.at("next_share").get<std::uint64_t>();
    drive.space_lost_ = meta.at("space_lost").get<bool>();
    drive.revoked_ = meta.at("revoked").get<std::set<std::string>>();
    drive.devices_.clear();
    for (const auto& d : meta.at("devices")) {
      Device device{d.at("id").get<std::string>(), d.at("uuid").get<std::string>(),
                    d.at("description"), d.at("registrations").get<int>()};
      // Devices are keyed by uuid, not by id, and the key is copied before the device is moved.
      std::string uuid = device.uuid;
      drive.devices_.emplace(std::move(uuid), std::move(device));
    }
    drive.shares_ = meta.at("shares").get<std::map<std::string, json>>();
    drive.links_.clear();
    for (const auto& [token, link] : meta.at("links").items()) {
      drive.links_[token] = Drive::Link{
          link.at("node").get<std::string>(), link.at("revision").get<std::string>(),
          std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                                std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(link.at("expires").get<std::int64_t>())))};
    }
    // Log entries up to this position came from the database, so the next save starts after it.
    saved_position_ = drive.position_;
    saved_meta_ = meta_text;
    return {};
  }));
  return true;
}

// Writes what differs from the marks, all or nothing. A null folders or accounts leaves the rows
// and marks of that part as they are.
Result<void> DriveStore::save(const Drive& drive, const DeviceFolders* folders,
                              const Accounts* accounts) {
  // Only open() gives the store a lock, so its absence marks a store that was opened to read.
  if (!lock_) return fail(Error::invalid("a drive opened to read is not saved"));
  json devices = json::array();
  for (const auto& [uuid, d] : drive.devices_) {
    devices.push_back({{"id", d.id},
                       {"uuid", d.uuid},
                       {"description", d.description},
                       {"registrations", d.registrations}});
  }
  json links = json::object();
  for (const auto& [token, link] : drive.links_) {
    links[token] = {{"node", link.node_id},
                    {"revision", link.revision_id},
                    {"expires", ticks(link.expires)}};
  }
  // One document for the counters, devices, shares and links: a change in one of them, such as a
  // new link, rewrites the whole row.
  const std::string meta = json{{"epoch", drive.epoch_},
                                {"position", drive.position_},
                                {"access_gen", drive.access_gen_},
                                {"next_node", drive.next_node_},
                                {"next_revision", drive.next_revision_},
                                {"next_link", drive.next_link_},
                                {"next_share", drive.next_share_},
                                {"space_lost", drive.space_lost_},
                                {"revoked", drive.revoked_},
                                {"devices", std::move(devices)},
                                {"shares", drive.shares_},
                                {"links", std::move(links)}}
                               .dump();

  auto tx = NORETH_TRY(db_.begin());
  // What this save writes, added to the marks once it is committed: a failed transaction leaves
  // the earlier marks in place. The drive's nodes and operations are walked beside the marks in
  // key order, and the change log from the first position not saved: a request that changes one
  // node costs no copy of the marks and no lookup per node of a large drive.
  std::vector<std::pair<const std::string*, const DriveNode*>> nodes;
  // These point into the drive rather than copying, which holds because the drive isn't changed
  // before the marks are updated at the end.
  std::vector<const std::string*> revisions;
  std::vector<const std::string*> ops;
  // Relies on both maps sorting by the same key. With marks a, b, d and nodes a, c, d: a matches,
  // c moves past b to d and is written as new, then d matches.
  auto saved = saved_nodes_.begin();
  for (const auto& [id, node] : drive.nodes_) {
    while (saved != saved_nodes_.end() && saved->first < id) ++saved;
    if (saved != saved_nodes_.end() && saved->first == id && marked(saved->second, node)) continue;
    for (const Revision& r : node.revisions) {
      // A revision's content counts as fixed once stored: a known id is skipped without comparing
      // bytes. New ones share the transaction with the node that names them, since load refuses a
      // node whose revision is missing.
      if (saved_revisions_.contains(r.id)) continue;
      NORETH_TRY(db_.execute_cached(
          "INSERT OR REPLACE INTO revisions(id, node, bytes, sha256) VALUES(?1, ?2, ?3, ?4)", r.id,
          id, r.bytes, r.sha256));
      revisions.push_back(&r.id);
    }
    NORETH_TRY(db_.execute_cached("INSERT OR REPLACE INTO nodes(id, body) VALUES(?1, ?2)", id,
                                  node_body(node).dump()));
    nodes.emplace_back(&id, &node);
  }
  // The log is in position order (the change feed pages through it so).
  const auto unsaved =
      std::upper_bound(drive.log_.begin(), drive.log_.end(), saved_position_,
                       [](std::uint64_t position, const Drive::Entry& e) { return position < e.position; });
  // With saved_position_ at 5 and log positions 4, 5, 6 and 7, upper_bound lands on 6, so only 6
  // and 7 are written.
  for (auto entry = unsaved; entry != drive.log_.end(); ++entry) {
    NORETH_TRY(db_.execute_cached("INSERT OR REPLACE INTO changes(position, body) VALUES(?1, ?2)",
                                  static_cast<std::int64_t>(entry->position), entry->change.dump()));
  }
  // The same side-by-side walk as for the nodes. A known operation is skipped by its key alone,
  // without comparing the node it names.
  auto saved_op = saved_ops_.begin();
  for (const auto& [op, node] : drive.ops_) {
    while (saved_op != saved_ops_.end() && *saved_op < op) ++saved_op;
    if (saved_op != saved_ops_.end() && *saved_op == op) continue;
    NORETH_TRY(
        db_.execute_cached("INSERT OR REPLACE INTO ops(op, node) VALUES(?1, ?2)", op, node));
    ops.push_back(&op);
  }
  if (meta != saved_meta_) {
    NORETH_TRY(db_.execute_cached(
        "INSERT OR REPLACE INTO meta(key, value) VALUES('drive', ?1)", meta));
  }
  // Worked on as copies, so that a failure before the commit leaves the members matching the disk.
  std::map<DeviceFolders::Key, std::string> folder_rows = saved_folders_;
  std::string removed = saved_removed_;
  if (folders) {
    std::map<DeviceFolders::Key, std::string> now;
    for (const auto& [key, folder] : folders->folders_) now[key] = folder_body(folder).dump();
    // Folders that were on disk but are no longer registered lose their rows; comparing in the
    // other direction below finds the new and changed ones.
    for (const auto& [key, body] : folder_rows) {
      if (now.contains(key)) continue;
      NORETH_TRY(db_.execute_cached("DELETE FROM device_folders WHERE device=?1 AND folder=?2",
                                    key.first, key.second));
    }
    for (const auto& [key, body] : now) {
      auto seen = folder_rows.find(key);
      if (seen != folder_rows.end() && seen->second == body) continue;
      NORETH_TRY(db_.execute_cached(
          "INSERT OR REPLACE INTO device_folders(device, folder, body) VALUES(?1, ?2, ?3)",
          key.first, key.second, body));
    }
    folder_rows = std::move(now);
    removed = json(folders->removed_).dump();
    if (removed != saved_removed_) {
      NORETH_TRY(db_.execute_cached(
          "INSERT OR REPLACE INTO meta(key, value) VALUES('removed_devices', ?1)", removed));
    }
  }
  std::string tokens = saved_tokens_;
  if (accounts) {
    tokens = tokens_body(*accounts).dump();
    if (tokens != saved_tokens_) {
      NORETH_TRY(db_.execute_cached(
          "INSERT OR REPLACE INTO meta(key, value) VALUES('space_tokens', ?1)", tokens));
    }
  }
  // The marks may move only after this succeeds. Moved earlier, a failed commit would leave
  // changes marked as saved, and later saves would skip them.
  NORETH_TRY(tx.commit());
  saved_tokens_ = std::move(tokens);
  saved_folders_ = std::move(folder_rows);
  saved_removed_ = std::move(removed);
  // What is on disk now; a failed transaction left the earlier marks in place.
  for (const auto& [id, node] : nodes) saved_nodes_.insert_or_assign(*id, mark_of(*node));
  for (const std::string* id : revisions) saved_revisions_.insert(*id);
  for (const std::string* op : ops) saved_ops_.insert(*op);
  saved_position_ = drive.position_;
  saved_meta_ = meta;
  return {};
}

}  // namespace noreth::devserver
