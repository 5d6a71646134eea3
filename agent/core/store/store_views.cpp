// The change feed and the item views over the node rows.
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "agent/core/store/store.hpp"
#include "agent/core/store/store_rows.hpp"

namespace noreth {
namespace {

// Serves the change log and the stored node rows as items. The feed turns an anchor into one page
// of log entries, then asks the batch lookup which of those ids still have an item to show. Batch
// lookup and listing share one path: read raw rows, turn them into items with pin and write flags,
// then drop what lies under an id in provider_hidden. The plain single lookup skips that last
// filter, and provider_item puts it in front. Pins and hiding are inherited, so both are found by
// walking up the parents. The ids "root" and "trash" are built in code and need no row.
constexpr std::size_t kChangePage = 500;
// The two queries in list spell this out as LIMIT 1001, one row more than a page, so the numbers
// must change together.
constexpr std::size_t kListPage = 1000;
// Must stay at least kChangePage, because changes passes a whole page of ids to items in one call.
constexpr std::size_t kMaxItemIds = 1000;
// Counts parent reads in is_provider_hidden but finished path entries in hidden_among, so the two
// walks reach slightly different depths.
constexpr int kHiddenWalkLimit = 512;

Error anchor_expired() {
  return Error::api("anchor_expired", 410);
}

// The synthetic top folder and trash folder, which have no rows of their own.
std::optional<Item> synthetic(std::string_view id) {
  // The top folder is its own parent, so code that climbs parents has to stop at "root" by name.
  if (id != "root" && id != "trash") return std::nullopt;
  Item item;
  item.id = std::string(id);
  item.parent = "root";
  item.name = id == "root" ? "Noreth Drive" : ".Trash";
  item.kind = "folder";
  item.size = 0;
  item.version = 1;
  item.content_version = 0;
  item.pinned = false;
  item.state = "local";
  item.can_write = id == "root";
  return item;
}

// The number of an anchor: ASCII digits, optionally after one "+", within 64 bits.
std::optional<std::uint64_t> anchor_number(std::string_view text) {
  // from_chars takes no plus sign itself, so "+7" gives 7 while "++7" still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text such as "7x"; a value past 64 bits fails through the error
  // code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Result<std::int64_t> last_change(sqlite::Connection& conn) {
  // An empty log gives 0, which is also where an empty anchor starts.
  auto st = NORETH_TRY(conn.prepare("SELECT COALESCE(MAX(seq),0) FROM changes"));
  NORETH_TRY(st.step());
  return st.int64(0);
}

}  // namespace

// A missing role counts as writable; a role other than these two, such as "viewer", does not.
bool role_can_write(const std::optional<std::string>& role) {
  return !role || *role == "manager" || *role == "editor";
}

Result<std::string> Store::anchor() {
  return generation_ + ":" + std::to_string(NORETH_TRY(last_change(conn)));
}

// Returns the log entries after the anchor, at most kChangePage of them, with each id named once
// at its first place in the page. An anchor from another generation or past the end of the log is
// expired; one with the right generation but an unreadable number is invalid.
Result<LocalChanges> Store::changes(std::string_view anchor) {
  std::uint64_t start = 0;
  if (!anchor.empty()) {
    // Splits at the last colon, so everything before it must equal the generation: "x:" put in
    // front of a good anchor makes it expired.
    const auto colon = anchor.rfind(':');
    if (colon == std::string_view::npos) return fail(anchor_expired());
    if (anchor.substr(0, colon) != generation_) return fail(anchor_expired());
    auto n = anchor_number(anchor.substr(colon + 1));
    if (!n) return fail(Error::invalid("Anchor"));
    start = *n;
  }
  const auto last = static_cast<std::uint64_t>(NORETH_TRY(last_change(conn)));
  // Also keeps the cast of start to a signed value below in range, since start is now no larger
  // than a stored seq.
  if (start > last) return fail(anchor_expired());

  auto st =
      NORETH_TRY(conn.prepare("SELECT seq,id FROM changes WHERE seq>?1 ORDER BY seq LIMIT ?2"));
  // Asks for 501 rows: the extra one just tells whether more follow.
  NORETH_TRY(st.bind_all(static_cast<std::int64_t>(start), kChangePage + 1));
  std::uint64_t position = start;
  std::size_t read = 0;
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  while (NORETH_TRY(st.step())) {
    // Leaves before position moves, so with 501 entries from seq 1 the new anchor ends in 500 and
    // the next call begins with entry 501.
    if (++read > kChangePage) break;
    position = static_cast<std::uint64_t>(NORETH_TRY(st.int64(0)));
    std::string id = NORETH_TRY(st.text(1));
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  st.reset();

  LocalChanges out;
  const auto answers = NORETH_TRY(items(ids));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An alias resolves to an item with a different id. The logged id itself no longer names an
    // item, so it is reported as deleted.
    if (answers[i] && answers[i]->id == ids[i]) {
      out.updated.push_back(*answers[i]);
    } else {
      out.deleted.push_back(ids[i]);
    }
  }
  out.anchor = generation_ + ":" + std::to_string(position);
  out.more = read > kChangePage;
  return out;
}

Result<Item> Store::item(std::string_view id) {
  // Comes before the row lookup, which would find nothing for these two ids.
  if (auto s = synthetic(id)) return *s;
  auto rec = NORETH_TRY(record(id));
  if (!rec || !rec->visible) return fail(Error::api("not_found", 404));
  Item item = std::move(rec->item);
  item.pinned = NORETH_TRY(pinned(item.id));
  // The role decides, whatever can_write the stored item holds.
  item.can_write = role_can_write(rec->remote.role);
  return item;
}

Result<Item> Store::provider_item(std::string_view id) {
  if (NORETH_TRY(is_provider_hidden(id))) return fail(Error::api("not_found", 404));
  return item(id);
}

// Gives one answer per requested id, in the same order, with nullopt for an id that has no visible
// item. Repeated ids and aliases of the same row each get their own copy.
Result<std::vector<std::optional<Item>>> Store::items(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxItemIds) return fail(Error::invalid("At most 1000 item ids"));
  if (ids.empty()) return std::vector<std::optional<Item>>();

  std::vector<std::string> resolved;
  resolved.reserve(ids.size());
  for (const std::string& id : ids) resolved.push_back(NORETH_TRY(resolve(id)));

  std::string sql =
      "SELECT item,json_extract(remote,'$.role') FROM nodes WHERE visible=1 AND id IN (";
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    sql += i ? ",?" : "?";
    // Numbers the placeholders ?1, ?2 and so on, matching the one-based bind calls below.
    sql += std::to_string(i + 1);
  }
  sql += ")";
  auto st = NORETH_TRY(conn.prepare(sql));
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    NORETH_TRY(st.bind(static_cast<int>(i + 1), resolved[i]));
  }
  const auto rows = NORETH_TRY(read_rows(st));

  std::unordered_map<std::string, Item> index;
  for (Item& item : NORETH_TRY(project(rows))) {
    std::string key = item.id;
    index.insert_or_assign(std::move(key), std::move(item));
  }
  if (!provider_hidden.empty()) {
    std::vector<std::string> found;
    for (const auto& [key, item] : index) found.push_back(key);
    for (const std::string& hidden : NORETH_TRY(hidden_among(found))) index.erase(hidden);
  }
  // Added after the hidden ids are erased, so listing "root" or "trash" in provider_hidden cannot
  // remove them here.
  for (std::string_view special : {"root", "trash"}) {
    index.insert_or_assign(std::string(special), *synthetic(special));
  }

  std::vector<std::optional<Item>> out;
  out.reserve(resolved.size());
  for (const std::string& id : resolved) {
    auto it = index.find(id);
    out.push_back(it == index.end() ? std::nullopt : std::optional<Item>(it->second));
  }
  return out;
}

// Pages run in id order, and the cursor is the last id of the previous page. Since the query asks
// for ids greater than the cursor, that item may vanish between calls without harm.
Result<ListPage> Store::list(std::string_view parent, std::optional<std::string_view> page) {
  if (parent == "trash") return ListPage{};
  const std::string_view cursor = page.value_or("");
  const bool working_set = parent == "working_set";

  std::vector<StoredRow> rows;
  if (working_set) {
    auto st = NORETH_TRY(
        conn.cached("SELECT item,json_extract(remote,'$.role') FROM nodes WHERE visible=1 AND "
                    "id>?1 ORDER BY id LIMIT 1001"));
    NORETH_TRY(st.bind(1, cursor));
    rows = NORETH_TRY(read_rows(st));
  } else {
    const std::string folder = NORETH_TRY(resolve(parent));
    if (folder != "root") {
      const Item item = NORETH_TRY(this->item(folder));
      if (item.kind != "folder") return fail(Error::invalid("Parent is not a folder"));
    }
    auto st = NORETH_TRY(
        conn.cached("SELECT item,json_extract(remote,'$.role') FROM nodes WHERE visible=1 AND "
                    "parent=?1 AND id>?2 ORDER BY id LIMIT 1001"));
    NORETH_TRY(st.bind_all(folder, cursor));
    rows = NORETH_TRY(read_rows(st));
  }

  ListPage out;
  out.items = NORETH_TRY(project(rows));
  if (out.items.size() > kListPage) {
    out.items.resize(kListPage);
    // Set before hidden items are removed, so a page may come back short or even empty and still
    // have a successor. Taking it from the filtered items would end the listing early.
    out.next_page = out.items.back().id;
  }
  if (!provider_hidden.empty()) {
    std::set<std::string> hidden;
    if (working_set) {
      std::vector<std::string> ids;
      for (const Item& i : out.items) ids.push_back(i.id);
      hidden = NORETH_TRY(hidden_among(ids));
    } else if (NORETH_TRY(is_provider_hidden(parent))) {
      out.items.clear();
    } else {
      // The parent is not under a hidden id at this point, so a child can be hidden just by being
      // listed itself and no walk is needed.
      hidden.insert(provider_hidden.begin(), provider_hidden.end());
    }
    std::erase_if(out.items, [&](const Item& i) { return hidden.contains(i.id); });
  }
  return out;
}

Result<bool> Store::pinned(std::string_view id) {
  {
    // Without any pin nothing is pinned: the walk up the parents, a row read at each step, is
    // left out.
    auto any = NORETH_TRY(conn.cached("SELECT EXISTS(SELECT 1 FROM pins)"));
    NORETH_TRY(any.step());
    if (!NORETH_TRY(any.boolean(0))) return false;
  }
  auto is_pin = NORETH_TRY(conn.cached("SELECT EXISTS(SELECT 1 FROM pins WHERE id=?1)"));
  std::unordered_set<std::string> visited;
  std::string current(id);
  // The pin test comes before the row read, so a pinned "root" counts although it has no row.
  while (visited.insert(current).second) {
    NORETH_TRY(is_pin.bind(1, current));
    NORETH_TRY(is_pin.step());
    const bool hit = NORETH_TRY(is_pin.boolean(0));
    // SQLite refuses to bind a statement that was stepped and not reset, and the next turn binds
    // again.
    is_pin.reset();
    if (hit) return true;
    if (current == "root") return false;
    auto rec = NORETH_TRY(record(current));
    if (!rec) return false;
    current = std::move(rec->item.parent);
  }
  return false;  // a loop in the parent chain
}

// ---- helpers ------------------------------------------------------------------------------

Result<std::vector<Store::StoredRow>> Store::read_rows(sqlite::Statement& st) {
  std::vector<StoredRow> rows;
  while (NORETH_TRY(st.step())) {
    rows.emplace_back(NORETH_TRY(st.text(0)), NORETH_TRY(st.optional_text(1)));
  }
  return rows;
}

Result<std::optional<std::string>> Store::parent_of(std::string_view id) {
  auto st = NORETH_TRY(conn.cached("SELECT parent FROM nodes WHERE id=?1"));
  NORETH_TRY(st.bind(1, id));
  if (!NORETH_TRY(st.step())) return std::optional<std::string>();
  return NORETH_TRY(st.text(0));
}

// Parses each row's item and fills in its pin and write flags; one item that does not parse fails
// the whole call.
Result<std::vector<Item>> Store::project(const std::vector<StoredRow>& rows) {
  std::unordered_set<std::string> pins;
  {
    auto st = NORETH_TRY(conn.cached("SELECT id FROM pins"));
    for (std::string& p : NORETH_TRY(rows::texts(st))) pins.insert(std::move(p));
  }
  // Remembers the result for each id walked. For two files in folder g, the second walk reads one
  // parent and stops at g.
  std::unordered_map<std::string, bool> answers;

  std::vector<Item> out;
  out.reserve(rows.size());
  for (const auto& [text, role] : rows) {
    Item item = NORETH_TRY(Item::from_text(text));
    item.can_write = role_can_write(role);
    bool pinned = false;
    if (!pins.empty()) {
      std::unordered_set<std::string> visited;
      std::string current = item.id;
      while (true) {
        if (pins.contains(current)) {
          pinned = true;
          break;
        }
        if (auto it = answers.find(current); it != answers.end()) {
          pinned = it->second;
          break;
        }
        if (!visited.insert(current).second) break;  // a cycle
        // Tested after the pins, so a pin on "root" still reaches everything whose chain ends
        // there.
        if (current == "root") break;
        auto parent = NORETH_TRY(parent_of(current));
        if (!parent) break;
        current = std::move(*parent);
      }
      for (const std::string& v : visited) answers[v] = pinned;
    }
    item.pinned = pinned;
    out.push_back(std::move(item));
  }
  return out;
}

// Climbs from the resolved id until it meets a listed id, the top, a missing row or the read
// limit. The limit also ends loops longer than a row that is its own parent.
Result<bool> Store::is_provider_hidden(std::string_view id) {
  if (provider_hidden.empty()) return false;
  const std::unordered_set<std::string_view> listed(provider_hidden.begin(), provider_hidden.end());
  std::string current = NORETH_TRY(resolve(id));
  for (int reads = 0;;) {
    if (listed.contains(current)) return true;
    auto parent = NORETH_TRY(parent_of(current));
    ++reads;
    if (!parent || *parent == current || *parent == "root") return false;
    current = std::move(*parent);
    if (reads >= kHiddenWalkLimit) return false;
  }
}

Result<std::set<std::string>> Store::hidden_among(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  if (provider_hidden.empty()) return out;
  std::unordered_map<std::string, bool> memo;
  // Seeding the listed ids as true makes meeting one of them the same as meeting an earlier
  // answer.
  for (const std::string& h : provider_hidden) memo[h] = true;

  for (const std::string& id : ids) {
    std::vector<std::string> path;
    std::unordered_set<std::string> on_path;
    std::string current = id;
    bool hidden = false;
    while (true) {
      if (auto it = memo.find(current); it != memo.end()) {
        hidden = it->second;
        break;
      }
      if (current == "root") break;
      if (path.size() > static_cast<std::size_t>(kHiddenWalkLimit)) break;
      if (on_path.contains(current)) break;
      auto parent = NORETH_TRY(parent_of(current));
      on_path.insert(current);
      path.push_back(current);
      if (!parent) break;
      current = std::move(*parent);
    }
    // The whole path shares the outcome, since hiding passes down from a parent to what is below
    // it.
    for (const std::string& p : path) memo[p] = hidden;
    if (hidden) out.insert(id);
  }
  return out;
}

}  // namespace noreth
