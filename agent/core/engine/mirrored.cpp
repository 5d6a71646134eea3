/*
 * Turns what the disk reports about one local path, and the time texts passed in, into plain
 * values, and builds or recognises the errors that go with them.
 */
#include "agent/core/engine/mirrored.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/time.hpp"

namespace noreth::engine::mirrored {

Result<LocalEntry> local_entry(const LocalTree& tree, std::string_view path) {
  const std::filesystem::path abs = NORETH_TRY(tree.path(path));
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return fail(Error::io(errno));
  if (S_ISLNK(st.st_mode)) return fail(Error::invalid("Refusing symlink"));
  LocalEntry entry;
  entry.path = std::string(path);
  entry.kind = S_ISDIR(st.st_mode) ? "folder" : "file";
  entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  entry.modified_ns = local_tree::modified_ns(st);
  // The identity comes from a separate lookup after lstat, and its failure fails the whole call.
  entry.identity = NORETH_TRY(tree.identity(path));
  return entry;
}

bool not_found(const Error& error) {
  return error.is(Error::Kind::Io) && error.number() == ENOENT;
}

Nanos ns(std::string_view text) {
  const auto at = parse_rfc3339(text);
  if (!at) return 0;
  // The cast precedes the multiplication so the product is computed in Nanos: 253,402,300,799
  // seconds (year 9999) times 10^9 overflows 64 bits.
  return static_cast<Nanos>(at->seconds.time_since_epoch().count()) * 1'000'000'000 + at->nanos;
}

Error folder_error(std::string code) {
  return Error::api(std::move(code), 409);
}

}  // namespace noreth::engine::mirrored
