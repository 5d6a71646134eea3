/*
 * Turns the folder state into JSON text and back, and keeps the agreed entries of a folder in
 * memory as packed blobs ordered by key. Reading an Agreed or a PendingEffect first tries a strict
 * scan of the exact layout the writers produce, and falls back to the document reader for any
 * other text. SyncedTree packs an entry on the way in and unpacks it on the way out, while a Ref
 * reads single fields straight from the blob. Changes through insert, remove and update are
 * recorded in touched_, which flush() hands to a writer and clears once that succeeds.
 */
#include "agent/core/folders/state.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "agent/core/folders/packed.hpp"
#include "agent/core/folders/record_io.hpp"
#include "base/utf8.hpp"

namespace noreth {

namespace {

namespace doc = folders::doc;
namespace io = folders::io;
using doc::FieldName;
using doc::Read;
using doc::Value;
using io::optional_string;
using io::write_optional;

// The position in this list is the index the switch in read_agreed gets, so the two must change
// together.
constexpr std::array<FieldName, 3> kAgreedFields = {{{"node"}, {"local"}, {"hash"}}};

// Indexes as used by the switch in read_effect and by its list of required fields.
constexpr std::array<FieldName, 7> kEffectFields = {
    {{"op_id"}, {"old_id"}, {"id"}, {"path"}, {"local"}, {"hash"}, {"children"}}};

// Each value is the position of its name in kRecordFields. A new field needs a place at the same
// position in both lists, or values would be read into the wrong member.
enum RecordKey : std::size_t {
  kFolder,
  kEffect,
  kRootIdentity,
  kPaused,
  kPauseUntil,
  kDeleteApproved,
  kRestoreApproved,
  kSnapshotDone,
  kRegistered,
  kParentId,
  kNodeId,
  kRemoving,
};
// kEffect stands for the key "pending".
constexpr std::array<FieldName, 12> kRecordFields = {
    {{"folder"}, {"pending"}, {"root_identity"}, {"paused"}, {"pause_until"},
     {"delete_approved"}, {"restore_approved"}, {"snapshot_done"}, {"registered"},
     {"parent_id"}, {"node_id"}, {"removing"}}};

Read<Agreed> read_agreed(const Value& v) {
  Agreed out;
  std::vector<bool> seen;
  NORETH_TRY(doc::walk(v, "struct Agreed", kAgreedFields, false, seen,
                       [&](std::size_t i, const Value& e) -> Read<void> {
                         switch (i) {
                           case 0: out.node = NORETH_TRY(doc::read_shared<Node>(e)); break;
                           case 1: out.local = NORETH_TRY(doc::read_shared<LocalEntry>(e)); break;
                           default: out.hash = NORETH_TRY(optional_string(e));
                         }
                         return {};
                       }));
  // The required fields by index, node and local; hash is not among them.
  NORETH_TRY(doc::require(v, kAgreedFields, seen, {0, 1}));
  return out;
}

Read<PendingEffect> read_effect(const Value& v) {
  PendingEffect out;
  std::vector<bool> seen;
  NORETH_TRY(doc::walk(
      v, "struct PendingEffect", kEffectFields, false, seen,
      [&](std::size_t i, const Value& e) -> Read<void> {
        switch (i) {
          case 0: out.op_id = NORETH_TRY(doc::read_string(e)); break;
          case 1: out.old_id = NORETH_TRY(optional_string(e)); break;
          case 2: out.id = NORETH_TRY(doc::read_string(e)); break;
          case 3: out.path = NORETH_TRY(doc::read_string(e)); break;
          case 4:
            out.local = NORETH_TRY(doc::read_optional<LocalEntry>(
                e, [](const Value& l) { return doc::read_shared<LocalEntry>(l); }));
            break;
          case 5: out.hash = NORETH_TRY(optional_string(e)); break;
          default: out.children = NORETH_TRY(doc::read_strings(e));
        }
        return {};
      }));
  // The required fields are op_id, id and path.
  NORETH_TRY(doc::require(v, kEffectFields, seen, {0, 2, 3}));
  return out;
}

// The keys, their order and the null for a missing local entry are what compact_effect scans for.
// A change here alone would still be readable, but each text would then take the slower document
// reader.
void write_effect(jsonio::TextWriter& w, const PendingEffect& e) {
  w.begin_object();
  w.key("op_id").string(e.op_id);
  w.key("old_id");
  write_optional(w, e.old_id);
  w.key("id").string(e.id);
  w.key("path").string(e.path);
  w.key("local");
  if (e.local) {
    w.raw(e.local->to_text());
  } else {
    w.null();
  }
  w.key("hash");
  write_optional(w, e.hash);
  w.key("children").begin_array();
  for (const auto& c : e.children) w.string(c);
  w.end_array();
  w.end_object();
}

Read<FolderRecord> read_record(const Value& v) {
  FolderRecord out;
  std::vector<bool> seen;
  NORETH_TRY(doc::walk(
      v, "struct FolderRecord", kRecordFields, false, seen,
      [&](std::size_t i, const Value& e) -> Read<void> {
        switch (i) {
          case kFolder: out.folder = NORETH_TRY(io::read_folder(e)); break;
          case kEffect:
            out.pending = NORETH_TRY(doc::read_optional<PendingEffect>(e, read_effect));
            break;
          case kRootIdentity: out.root_identity = NORETH_TRY(doc::read_string(e)); break;
          case kPaused: out.paused = NORETH_TRY(doc::read_bool(e)); break;
          case kPauseUntil:
            out.pause_until = NORETH_TRY(doc::read_optional<std::int64_t>(e, doc::read_i64));
            break;
          case kDeleteApproved: out.delete_approved = NORETH_TRY(optional_string(e)); break;
          case kRestoreApproved: out.restore_approved = NORETH_TRY(optional_string(e)); break;
          case kSnapshotDone: out.snapshot_done = NORETH_TRY(doc::read_bool(e)); break;
          case kRegistered: out.registered = NORETH_TRY(doc::read_bool(e)); break;
          case kParentId: out.parent_id = NORETH_TRY(optional_string(e)); break;
          case kNodeId: out.node_id = NORETH_TRY(optional_string(e)); break;
          // The default case is kRemoving, the one key without a case of its own; a key added to
          // the enum needs its own case above this.
          default:
            out.removing = NORETH_TRY(doc::read_optional<bool>(e, doc::read_bool));
        }
        return {};
      }));
  NORETH_TRY(doc::require(v, kRecordFields, seen, {kFolder, kRootIdentity}));
  return out;
}

// The end of the object that starts at `at` in a text without escapes, or npos.
std::size_t object_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '{') return std::string_view::npos;
  // Braces and brackets share one depth and are not matched by kind; the cut text still has to
  // pass the part's own reader. In {"a":{"b":1}} the depth goes 1, 2, 1, 0 and the answer is 13,
  // one past the last brace.
  std::size_t depth = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      // Jumps to the closing quote, so braces inside a string are not counted. This holds only
      // because the text has no escapes: an escaped quote would end the string too early.
      at = text.find('"', at + 1);
      if (at == std::string_view::npos) return at;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return at + 1;
    }
  }
  return std::string_view::npos;
}

// Moves `at` past `word` when the text holds it there.
bool skip(std::string_view text, std::size_t& at, std::string_view word) {
  // `at` must not be beyond the end of the text, or substr throws; at the end itself the
  // comparison just fails. On a mismatch `at` stays, so the caller can try another word.
  if (text.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

// A string at `at` of a text without escapes, moving `at` past it: its contents, when they are
// valid UTF-8 without control characters. None otherwise.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t end = text.find('"', at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view s = text.substr(at + 1, end - at - 1);
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and count
  // as a control character.
  const bool plain =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
  if (!plain || !utf8::valid(s)) return std::nullopt;
  at = end + 1;
  return s;
}

// A string or null at `at`, as plain_string reads it, into `out`; false when it is neither.
bool plain_optional(std::string_view text, std::size_t& at, std::optional<std::string>& out) {
  // For null `out` is left as it was, so callers pass a field that is still empty.
  if (skip(text, at, "null")) return true;
  const auto s = plain_string(text, at);
  if (!s) return false;
  out = std::string(*s);
  return true;
}

// An entry as Agreed::to_text writes it, without escapes, read without building a document:
// its node and local entry by their own readers. None for any other text.
std::optional<Agreed> compact_agreed(std::string_view text) {
  constexpr std::string_view kNode = R"({"node":)";
  constexpr std::string_view kLocal = R"(,"local":)";
  constexpr std::string_view kHash = R"(,"hash":)";
  // Both scanners below treat each quote as the start or end of a string, so a backslash anywhere
  // sends the text to the document reader.
  if (!text.starts_with(kNode) || text.find('\\') != std::string_view::npos) return std::nullopt;
  const std::size_t node_end = object_end(text, kNode.size());
  if (node_end == std::string_view::npos || text.substr(node_end, kLocal.size()) != kLocal) {
    return std::nullopt;
  }
  const std::size_t local_at = node_end + kLocal.size();
  const std::size_t local_end = object_end(text, local_at);
  if (local_end == std::string_view::npos || text.substr(local_end, kHash.size()) != kHash) {
    return std::nullopt;
  }
  Agreed out;
  std::size_t at = local_end + kHash.size();
  // The closing brace must be the last character; even a trailing space means the text is not in
  // the compact form. This cheap test comes before the two parts are parsed.
  if (!plain_optional(text, at, out.hash) || text.substr(at) != "}") return std::nullopt;
  auto node = Node::from_text(text.substr(kNode.size(), node_end - kNode.size()));
  if (!node) return std::nullopt;
  auto local = LocalEntry::from_text(text.substr(local_at, local_end - local_at));
  if (!local) return std::nullopt;
  out.node = std::move(*node);
  out.local = std::move(*local);
  return out;
}

// An effect as PendingEffect::to_text writes it, without escapes, read without building a
// document: its local entry by its own reader. None for any other text.
std::optional<PendingEffect> compact_effect(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  PendingEffect out;
  std::size_t at = 0;
  // Reads `key` and the string after it. The key holds its punctuation too, so other spacing or
  // another order of fields fails here.
  const auto string_field = [&](std::string_view key, std::string& field) {
    if (!skip(text, at, key)) return false;
    const auto s = plain_string(text, at);
    if (!s) return false;
    field = std::string(*s);
    return true;
  };
  if (!string_field(R"({"op_id":)", out.op_id)) return std::nullopt;
  if (!skip(text, at, R"(,"old_id":)") || !plain_optional(text, at, out.old_id)) {
    return std::nullopt;
  }
  if (!string_field(R"(,"id":)", out.id) || !string_field(R"(,"path":)", out.path)) {
    return std::nullopt;
  }
  if (!skip(text, at, R"(,"local":)")) return std::nullopt;
  if (!skip(text, at, "null")) {
    const std::size_t end = object_end(text, at);
    if (end == std::string_view::npos) return std::nullopt;
    auto local = LocalEntry::from_text(text.substr(at, end - at));
    if (!local) return std::nullopt;
    out.local = std::move(*local);
    at = end;
  }
  if (!skip(text, at, R"(,"hash":)") || !plain_optional(text, at, out.hash)) return std::nullopt;
  if (!skip(text, at, R"(,"children":[)")) return std::nullopt;
  // An empty list ends here. Otherwise a string must follow each comma, so ["a",] is refused when
  // plain_string finds the bracket.
  if (!skip(text, at, "]")) {
    for (;;) {
      const auto child = plain_string(text, at);
      if (!child) return std::nullopt;
      out.children.emplace_back(*child);
      if (skip(text, at, "]")) break;
      if (!skip(text, at, ",")) return std::nullopt;
    }
  }
  if (text.substr(at) != "}") return std::nullopt;
  return out;
}

}  // namespace

std::string Agreed::to_text() const {
  // The parts' texts first: each is written in turn in the thread's lent writer.
  const std::string node_text = node.to_text();
  const std::string local_text = local.to_text();
  jsonio::LentWriter lent;
  jsonio::TextWriter& w = *lent;
  w.begin_object();
  w.key("node").raw(node_text);
  w.key("local").raw(local_text);
  w.key("hash");
  write_optional(w, hash);
  w.end_object();
  return lent.text();
}

// None from the quick scan is not an error: it only means the document reader has to decide, and
// any error reported comes from that one.
Result<Agreed> Agreed::from_text(std::string_view text) {
  if (auto quick = compact_agreed(text)) return std::move(*quick);
  return io::from_text<Agreed>(text, read_agreed);
}

std::string PendingEffect::to_text() const {
  jsonio::LentWriter w;
  write_effect(*w, *this);
  return w.text();
}

Result<PendingEffect> PendingEffect::from_text(std::string_view text) {
  if (auto quick = compact_effect(text)) return std::move(*quick);
  return io::from_text<PendingEffect>(text, read_effect);
}

// Can fail, unlike the other two writers: the folder's path is checked before anything is written.
Result<std::string> FolderRecord::to_text() const {
  NORETH_TRY(io::check_path(folder));
  jsonio::TextWriter w;
  w.begin_object();
  w.key("folder");
  io::write_folder(w, folder);
  w.key("pending");
  if (pending) {
    write_effect(w, *pending);
  } else {
    w.null();
  }
  w.key("root_identity").string(root_identity);
  w.key("paused").boolean(paused);
  w.key("pause_until");
  if (pause_until) {
    w.integer128(*pause_until);
  } else {
    w.null();
  }
  w.key("delete_approved");
  write_optional(w, delete_approved);
  w.key("restore_approved");
  write_optional(w, restore_approved);
  w.key("snapshot_done").boolean(snapshot_done);
  w.key("registered").boolean(registered);
  w.key("parent_id");
  write_optional(w, parent_id);
  w.key("node_id");
  write_optional(w, node_id);
  w.key("removing");
  if (removing) {
    w.boolean(*removing);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

Result<FolderRecord> FolderRecord::from_text(std::string_view text) {
  return io::from_text<FolderRecord>(text, read_record);
}

// ---- SyncedTree ----

namespace {

using packed::blob_key;
using packed::copy_blob;
using packed::same_blob;

// The order of these calls is the layout of the blob: key, node, then local entry with the hash.
// unpack and the readers of single fields below rely on it.
void pack_into(packed::Packer& p, std::string_view key, const Node& n, const LocalEntry& l,
               const std::optional<std::string>& hash) {
  p.key(key, n.id);
  packed::node_fields(p, n);
  packed::local_fields(p, l, hash);
}

std::unique_ptr<char[]> pack(std::string_view key, const Node& n, const LocalEntry& l,
                             const std::optional<std::string>& hash) {
  packed::Packer p;
  pack_into(p, key, n, l, hash);
  return p.take();
}

std::unique_ptr<char[]> pack(std::string_view key, const Agreed& e) {
  return pack(key, e.node, e.local, e.hash);
}

Agreed unpack(const char* blob) {
  packed::Reader<false> r(blob);
  Agreed e;
  packed::node_fields(r, e.node);
  packed::local_fields(r, e.local, e.hash);
  return e;
}

// Works because the path is the first field after the node's.
std::string_view unpack_local_path(const char* blob) {
  return packed::after_node(blob).next_text();
}

// The fields have no index, so each one before the identity has to be read past, in the order
// local_fields packs them. A field added before it needs a step here and in local_view.
std::string_view unpack_local_identity(const char* blob) {
  packed::Reader<true> r = packed::after_node(blob);
  packed::Ignored ignored;
  r.text(ignored);           // path
  r.text(ignored);           // kind
  r.number(ignored);         // size
  r.signed_number(ignored);  // time
  return r.next_text();
}

}  // namespace

std::string_view SyncedTree::Ref::key() const {
  return blob_key(blob_);
}

Agreed SyncedTree::Ref::operator*() const {
  return unpack(blob_);
}

std::string_view SyncedTree::Ref::local_path() const {
  return unpack_local_path(blob_);
}

std::string_view SyncedTree::Ref::local_identity() const {
  return unpack_local_identity(blob_);
}

// Takes what it needs in one walk over the blob and unpacks no node. The time is read only to get
// to the identity behind it.
SyncedTree::Ref::LocalView SyncedTree::Ref::local_view() const {
  packed::Reader<true> r = packed::after_node(blob_);
  LocalView out;
  out.path = r.next_text();
  out.kind = r.next_text();
  out.size = r.next_number();
  r.next_number();  // time
  out.identity = r.next_text();
  return out;
}

// Slots are ordered by the key inside their blob. The two overloads below compare with a bare key,
// so a lookup needs no Slot built for it, and all three must keep the same order.
bool SyncedTree::ByKey::operator()(const Slot& a, const Slot& b) const {
  return blob_key(a.blob.get()) < blob_key(b.blob.get());
}

bool SyncedTree::ByKey::operator()(const Slot& a, std::string_view b) const {
  return blob_key(a.blob.get()) < b;
}

bool SyncedTree::ByKey::operator()(std::string_view a, const Slot& b) const {
  return a < blob_key(b.blob.get());
}

SyncedTree::SyncedTree(const SyncedTree& other) {
  std::lock_guard lock(other.mu_);
  for (const Slot& s : other.slots_) {
    // The source is already in key order, so each copy goes at the end without a search. Blobs are
    // copied, so the two trees share none.
    slots_.emplace_hint(slots_.end(), Slot{copy_blob(s.blob.get())});
  }
  // The pending marks go along with the entries, so the copy still knows which keys are unwritten.
  // pins_ and aside_ are not copied.
  touched_ = other.touched_;
  changes_ = other.changes_;
  noted_ = other.noted_;
}

SyncedTree::SyncedTree(SyncedTree&& other) noexcept {
  std::lock_guard lock(other.mu_);
  slots_ = std::move(other.slots_);
  touched_ = std::move(other.touched_);
  changes_ = other.changes_;
  noted_ = std::move(other.noted_);
}

SyncedTree& SyncedTree::operator=(const SyncedTree& other) {
  if (this == &other) return *this;
  // The copy is made first and takes only the other tree's lock, which is released before the move
  // below takes its own. If copying throws, this tree is unchanged.
  SyncedTree copy(other);
  return *this = std::move(copy);
}

SyncedTree& SyncedTree::operator=(SyncedTree&& other) noexcept {
  if (this == &other) return *this;
  // Takes both locks together, so two threads assigning the same pair of trees in opposite
  // directions cannot deadlock.
  std::scoped_lock lock(mu_, other.mu_);
  slots_ = std::move(other.slots_);
  touched_ = std::move(other.touched_);
  changes_ = other.changes_;
  noted_ = std::move(other.noted_);
  return *this;
}

SyncedTree::~SyncedTree() = default;

// While a Pin lives, blobs that are replaced or removed go to aside_ instead of being freed, so a
// Ref taken earlier can still read the old entry. The tree must outlive its pins.
SyncedTree::Pin::Pin(SyncedTree& tree) : tree_(&tree) {
  ++tree.pins_;
}

// The count moves along with the pointer: the source is left null and its destructor does nothing.
SyncedTree::Pin::Pin(Pin&& other) noexcept : tree_(std::exchange(other.tree_, nullptr)) {}

SyncedTree::Pin& SyncedTree::Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    // `gone` takes over this pin's old tree and releases it at the end of the block.
    Pin gone(std::move(*this));
    tree_ = std::exchange(other.tree_, nullptr);
  }
  return *this;
}

SyncedTree::Pin::~Pin() {
  // Only the last pin of a tree frees the blobs set aside; with two pins the first to go leaves
  // them all in place.
  if (tree_ == nullptr || --tree_->pins_ > 0) return;
  tree_->aside_.clear();
}

// Swaps the blob inside a slot that stays in the set. The new blob must hold the same key, or the
// order of the set would break.
void SyncedTree::replace(const Slot& slot, std::unique_ptr<char[]> blob) {
  if (pins_ > 0) {
    aside_.push_back(std::exchange(slot.blob, std::move(blob)));
  } else {
    slot.blob = std::move(blob);
  }
}

// Starts afresh: keys noted before and an earlier overflow are dropped.
void SyncedTree::note_changes(std::size_t limit) {
  noted_ = Noted{.on = true, .limit = limit, .overflow = false, .keys = {}};
}

// Keeps the local path a key had before its first change, or none if it had no entry. Later
// changes of that key add nothing. With a limit of 2, a third distinct key is not kept and sets
// overflow, which tells that the list is incomplete.
void SyncedTree::note(std::string_view key, Slots::const_iterator it) {
  if (!noted_.on || noted_.keys.contains(key)) return;
  if (noted_.keys.size() >= noted_.limit) {
    noted_.overflow = true;
    return;
  }
  std::optional<std::string> path;
  if (it != slots_.end()) path = std::string(unpack_local_path(it->blob.get()));
  noted_.keys.emplace(std::string(key), std::move(path));
}

void SyncedTree::insert(std::string_view key, const Agreed& entry) {
  insert(key, entry.node, entry.local, entry.hash);
}

void SyncedTree::insert(std::string_view key, const Node& node, const LocalEntry& local,
                        const std::optional<std::string>& hash) {
  // Packed and compared in place: an equal entry, as a pass mostly finds, allocates nothing.
  packed::Packer packer;
  pack_into(packer, key, node, local, hash);
  auto it = slots_.find(key);
  // An equal entry returns before it is noted, counted or touched, so it causes no write in the
  // next flush.
  if (it != slots_.end() && same_blob(it->blob.get(), packer.bytes())) return;
  auto blob = packer.take();
  // Has to come before the replacement, since it reads the old path from the blob that is about to
  // go.
  note(key, it);
  ++changes_;
  touched_.emplace(key);
  if (it != slots_.end()) {
    replace(*it, std::move(blob));
  } else {
    slots_.insert(Slot{std::move(blob)});
  }
}

// The key is counted and touched even when it has no entry. The answer is the entry as it was.
std::optional<Agreed> SyncedTree::remove(std::string_view key) {
  ++changes_;
  touched_.emplace(key);
  auto it = slots_.find(key);
  note(key, it);
  if (it == slots_.end()) return std::nullopt;
  Agreed out = unpack(it->blob.get());
  // The blob is moved out before the erase, and the slot is then erased by iterator: its key can
  // no longer be read, so a search by key would fail.
  if (pins_ > 0) aside_.push_back(std::move(it->blob));
  slots_.erase(it);
  return out;
}

// Marks the key as changed in any case, even when it is missing or `change` alters nothing.
bool SyncedTree::update(std::string_view key, const std::function<void(Agreed&)>& change) {
  ++changes_;
  touched_.emplace(key);
  auto it = slots_.find(key);
  note(key, it);
  if (it == slots_.end()) return false;
  Agreed entry = unpack(it->blob.get());
  // Works on an unpacked copy, so the stored entry stays as it was if `change` throws. `change`
  // must not remove this key from the tree, as `it` is used again below.
  change(entry);
  // Packed under the old key whatever `change` did to the node, which keeps the slot in its place.
  replace(*it, pack(key, entry));
  return true;
}

std::optional<Agreed> SyncedTree::find(std::string_view key) const {
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  return unpack(it->blob.get());
}

// Copies nothing: the Ref points into the stored blob, which lasts until the entry is replaced or
// removed, or longer under a Pin. A missing key gives a default Ref.
SyncedTree::Ref SyncedTree::ref(std::string_view key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? Ref() : Ref(it->blob.get());
}

SyncedTree::Entries SyncedTree::entries() const {
  Entries out;
  for (const Slot& s : slots_) {
    out.emplace_hint(out.end(), std::string(blob_key(s.blob.get())), unpack(s.blob.get()));
  }
  return out;
}

std::set<std::string> SyncedTree::touched() const {
  std::lock_guard lock(mu_);
  return touched_;
}

// Fills the tree without touching, counting or noting, so loaded entries are not taken for changes
// to be written. A key loaded twice keeps the later entry.
void SyncedTree::load(std::string_view key, const Agreed& entry) {
  auto blob = pack(key, entry);
  // Rows mostly come in key order: each then goes at the end.
  auto it = slots_.lower_bound(key);
  if (it != slots_.end() && blob_key(it->blob.get()) == key) {
    replace(*it, std::move(blob));
  } else {
    slots_.emplace_hint(it, Slot{std::move(blob)});
  }
}

// `write` runs with mu_ held, so it must use the set it is given and not call touched(), which
// takes the same lock. If it fails, the keys stay and the next flush offers them again.
Result<void> SyncedTree::flush(
    const std::function<Result<void>(const std::set<std::string>&)>& write) const {
  std::lock_guard lock(mu_);
  NORETH_TRY(write(touched_));
  touched_.clear();
  return {};
}

}  // namespace noreth
