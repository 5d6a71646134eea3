#include "agent/core/store/local_tree.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "agent/core/records/json_record.hpp"
#include "base/hash.hpp"

namespace noreth::local_tree {

namespace {

// Appends a field with its length first, so that no two different entries write the same bytes.
void put_field(std::string& out, std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out += bytes;
}

template <class T>
void put_number(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

void digest_add(ScanDigest& digest, std::string_view path, std::string_view kind,
                std::uint64_t size, Nanos modified_ns, std::string_view identity,
                std::optional<std::string_view> link_target) {
  std::string bytes;
  bytes.reserve(path.size() + identity.size() + 96 + (link_target ? link_target->size() : 0));
  put_field(bytes, path);
  put_field(bytes, kind);
  put_number(bytes, size);
  put_number(bytes, modified_ns);
  put_field(bytes, identity);
  put_number(bytes, static_cast<std::uint8_t>(link_target.has_value()));
  if (link_target) put_field(bytes, *link_target);
  hash::Blake3 hasher;
  hasher.update(bytes);
  const hash::Digest d = hasher.finish();
  for (std::size_t i = 0; i < digest.sum.size(); ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, d.data() + i * sizeof word, sizeof word);
    digest.sum[i] += word;  // a sum, so the order of the entries does not matter
  }
  digest.entries += 1;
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

Nanos modified_ns(const struct stat& st) {
  return static_cast<Nanos>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string identity_text(const struct stat& st) {
  // Written in place: a scan makes one per entry.
  char digits[24];
  const auto number = [&](unsigned long long n) {
    return std::string_view(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  };
  std::string out;
  out.reserve(64);
  out += "Inode { device_id: ";
  out += number(static_cast<unsigned long long>(st.st_dev));
  out += ", inode_number: ";
  out += number(static_cast<unsigned long long>(st.st_ino));
  out += " }";
  return out;
}

Result<std::string> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::io(errno));
  return identity_text(st);
}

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
