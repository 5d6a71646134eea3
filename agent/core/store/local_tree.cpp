/*
 * Reduces a scan of a folder tree to a small digest that does not depend on entry order, describes
 * single files by their stat data, and answers tree queries from one full scan(). The digest
 * hashes each entry by itself and adds the hashes up, so digests of separate parts can be merged.
 * The identity texts and nanosecond times made here from stat have the form that scan entries and
 * stamps carry. The LocalTree methods keep nothing between calls: each one runs scan() again and
 * filters or reduces its list.
 */
#include "agent/core/store/local_tree.hpp"

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "agent/core/records/json_record.hpp"
#include "base/hash.hpp"

namespace noreth::local_tree {

namespace {

// Writes the fields of one entry into a buffer, each text with its length first, so that no two
// different entries write the same bytes.
class FieldWriter {
 public:
  // Nothing here checks bounds: the buffer must already have room for everything that will be
  // written.
  explicit FieldWriter(std::byte* at) : at_(at) {}

  void text(std::string_view bytes) {
    number(static_cast<std::uint64_t>(bytes.size()));
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  template <class T>
  void number(T value) {
    // Copies the value in the machine's own byte order and width, so changing an argument's type
    // changes the digest.
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }
  std::byte* end() const { return at_; }

 private:
  std::byte* at_;
};

}  // namespace

void digest_add(ScanDigest& digest, std::string_view path, std::string_view kind,
                std::uint64_t size, Nanos modified_ns, std::string_view identity,
                std::optional<std::string_view> link_target) {
  constexpr std::size_t kLength = sizeof(std::uint64_t);
  // Must match the writes below field by field. A link target "x" adds 8 + 1 bytes, an empty one
  // 8, none 0.
  const std::size_t total = kLength + path.size() + kLength + kind.size() + sizeof size +
                            sizeof modified_ns + kLength + identity.size() + 1 +
                            (link_target ? kLength + link_target->size() : 0);
  // A scan adds one entry per file: short ones (nearly all) are written on the stack.
  std::array<std::byte, 512> small;
  // Declared outside the conditional so that the heap buffer lives until the hash has been taken.
  std::unique_ptr<std::byte[]> large;
  std::byte* const start = total <= small.size()
                               ? small.data()
                               : (large = std::make_unique_for_overwrite<std::byte[]>(total)).get();
  FieldWriter out(start);
  out.text(path);
  out.text(kind);
  out.number(size);
  out.number(modified_ns);
  out.text(identity);
  // This flag tells an entry without a link target from one whose target is empty.
  out.number(static_cast<std::uint8_t>(link_target.has_value()));
  if (link_target) out.text(*link_target);
  const hash::Digest d = hash::blake3(std::span(start, out.end()));
  for (std::size_t i = 0; i < digest.sum.size(); ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, d.data() + i * sizeof word, sizeof word);
    digest.sum[i] += word;  // a sum, so the order of the entries does not matter
  }
  digest.entries += 1;
}

// Gives the digest of a whole scan only if the parts share no entry; a shared one would count
// twice.
void digest_merge(ScanDigest& into, const ScanDigest& part) {
  for (std::size_t i = 0; i < into.sum.size(); ++i) into.sum[i] += part.sum[i];
  into.entries += part.entries;
}

ScanDigest digest(const std::vector<LocalEntry>& entries) {
  ScanDigest out;
  for (const LocalEntry& e : entries) {
    std::optional<std::string_view> target;
    if (e.link_target) target = *e.link_target;
    digest_add(out, e.path, e.kind, e.size, e.modified_ns, e.identity, target);
  }
  return out;
}

// Widens the seconds before multiplying: 2 s and 5 ns give 2'000'000'005.
Nanos modified_ns(const struct stat& st) {
  return static_cast<Nanos>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Device 5 and inode 12 give "Inode { device_id: 5, inode_number: 12 }". The fixed text takes 37
// bytes and a 64-bit number up to 20 digits, so the buffer needs 77.
IdentityChars identity_chars(const struct stat& st) {
  IdentityChars out;
  char* at = out.bytes.data();
  char* const end = at + out.bytes.size();
  const auto put = [&](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put("Inode { device_id: ");
  at = std::to_chars(at, end, static_cast<unsigned long long>(st.st_dev)).ptr;
  put(", inode_number: ");
  at = std::to_chars(at, end, static_cast<unsigned long long>(st.st_ino)).ptr;
  put(" }");
  out.size = static_cast<std::size_t>(at - out.bytes.data());
  return out;
}

std::string identity_text(const struct stat& st) {
  return std::string(identity_chars(st).view());
}

// Follows links, so a link has the identity of its target and a dangling one fails with ENOENT.
Result<std::string> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::io(errno));
  return identity_text(st);
}

// Takes the identity from the link's target but size and time from the link itself. Empty means
// that nothing has this name; a dangling link is an error, because only the second call fails.
Result<std::optional<Stamp>> destination_stamp(const std::filesystem::path& path) {
  struct stat own;
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(Error::io(errno));
  }
  struct stat followed;
  if (::stat(path.c_str(), &followed) != 0) return fail(Error::io(errno));
  return Stamp{identity_text(followed), static_cast<std::uint64_t>(own.st_size), modified_ns(own)};
}

}  // namespace noreth::local_tree

namespace noreth::jsonio {

// clang-format off
template <>
struct RecordInfo<LocalEntry> {
  static constexpr std::string_view name = "LocalEntry";
  static constexpr std::size_t min_positional = 5;
  static constexpr auto fields = std::make_tuple(
      field("path", &LocalEntry::path),
      field("kind", &LocalEntry::kind),
      field("size", &LocalEntry::size),
      field("modified_ns", &LocalEntry::modified_ns),
      field("identity", &LocalEntry::identity),
      field("link_target", &LocalEntry::link_target, kOptional));
};
// clang-format on

}  // namespace noreth::jsonio

namespace noreth {

Result<ScanDigest> LocalTree::scan_digest() const {
  return local_tree::digest(NORETH_TRY(scan()));
}

// The views point into this scan's list, so a visitor that keeps an entry must copy it.
Result<void> LocalTree::scan_each(const ScanVisit& visit) const {
  for (const LocalEntry& e : NORETH_TRY(scan())) {
    std::optional<std::string_view> target;
    if (e.link_target) target = *e.link_target;
    visit(0, EntryView{e.path, e.kind, e.size, e.modified_ns, e.identity, target});
  }
  return {};
}

// Costs a full scan; a path that is not found is an empty result, not an error.
Result<std::optional<LocalEntry>> LocalTree::entry_at(std::string_view rel) const {
  for (LocalEntry& e : NORETH_TRY(scan())) {
    if (e.path == rel) return std::optional<LocalEntry>(std::move(e));
  }
  return std::optional<LocalEntry>();
}

// An empty rel stands for the whole tree. A rel that is missing or not a folder gives an empty
// list.
Result<std::vector<LocalEntry>> LocalTree::scan_below(std::string_view rel, bool deep) const {
  std::vector<LocalEntry> all = NORETH_TRY(scan());
  if (!rel.empty()) {
    const bool folder = std::any_of(all.begin(), all.end(), [&](const LocalEntry& e) {
      return e.path == rel && e.kind == "folder";
    });
    if (!folder) return std::vector<LocalEntry>();
  }
  // The slash keeps siblings apart: for "a" the prefix "a/" takes "a/b" but not "ab/c".
  const std::string prefix = rel.empty() ? std::string() : std::string(rel) + "/";
  std::vector<LocalEntry> out;
  for (LocalEntry& e : all) {
    if (!e.path.starts_with(prefix) || e.path.size() == prefix.size()) continue;
    // Searches only behind the prefix: below "a", "a/b" stays and "a/b/c" is dropped.
    if (!deep && e.path.find('/', prefix.size()) != std::string::npos) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::string LocalEntry::to_text() const {
  return jsonio::write_text(*this);
}

Result<LocalEntry> LocalEntry::from_text(std::string_view text) {
  return jsonio::read_text<LocalEntry>(text);
}

Result<std::optional<LocalEntry>> LocalEntry::optional_from_text(std::string_view text) {
  return jsonio::read_text<std::optional<LocalEntry>>(text);
}

}  // namespace noreth
