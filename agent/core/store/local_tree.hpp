#pragma once
// The folder tree interface: how the mirrored-folder code and the folder check see one local
// directory. Every operation takes folder-relative paths ('/'-separated names) and resolves them
// with `path` first, so nothing reaches outside the root or through a symbolic link on the way.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records/error.hpp"
#include "agent/core/store/files.hpp"

namespace noreth {

// Nanoseconds since the Unix epoch, negative before it.
using Nanos = __int128;

// One entry of a folder on disk, as the scan and write_atomic report it.
struct LocalEntry {
  std::string path;        // relative to the root, names joined by '/'; valid UTF-8
  std::string kind;        // "file", "folder" or "symlink"
  std::uint64_t size = 0;  // bytes of a file; 0 for folders and links
  Nanos modified_ns = 0;   // a link's own time for a link
  std::string identity;    // see local_tree::file_identity; "link:" + path for a link
  std::optional<std::string> link_target;  // a link's stored target, made valid UTF-8

  // Compact text, keys in declared order (stored inside the mirrored-folder records).
  std::string to_text() const;
  static Result<LocalEntry> from_text(std::string_view text);
  // The text null gives none.
  static Result<std::optional<LocalEntry>> optional_from_text(std::string_view text);

  friend bool operator==(const LocalEntry&, const LocalEntry&) = default;
};

// One entry as scan_each shows it: the fields of a LocalEntry, the texts lasting for one call.
struct EntryView {
  std::string_view path;
  std::string_view kind;
  std::uint64_t size = 0;
  Nanos modified_ns = 0;
  std::string_view identity;
  std::optional<std::string_view> link_target;
};

// An order-free digest of the entries a scan reports: equal scans give equal digests; scans
// that differ in any entry or field give equal ones only by a negligible chance.
struct ScanDigest {
  std::uint64_t entries = 0;
  std::array<std::uint64_t, 4> sum{};
  friend bool operator==(const ScanDigest&, const ScanDigest&) = default;
};

// One report of a folder watcher.
struct TreeChange {
  enum class What : std::uint8_t { Created, Modified, Removed, MovedFrom, MovedTo, Attributes };
  What what;
  std::filesystem::path path;  // absolute path of the entry concerned
};
// A change, or an error of the watcher (missed events, a new folder that cannot be watched).
using WatchReport = Result<TreeChange>;
// Called on the watcher's own thread for every report, unfiltered. It must not drop the
// TreeWatch that calls it.
using WatchCallback = std::function<void(const WatchReport&)>;

// The handle of a running watch: dropping it removes the watches and ends the watcher's thread.
class TreeWatch {
 public:
  // What an implementation keeps alive for the life of the watch.
  class Handle {
   public:
    virtual ~Handle() = default;
  };

  TreeWatch() = default;
  explicit TreeWatch(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

 private:
  std::unique_ptr<Handle> handle_;
};

class LocalTree {
 public:
  virtual ~LocalTree() = default;

  // The absolute, canonical root directory.
  virtual const std::filesystem::path& root() const = 0;
  // Every file, folder and symbolic link under the root (links not followed, the root itself
  // left out), sorted by path bytes.
  virtual Result<std::vector<LocalEntry>> scan() const = 0;
  // The digest of what scan() reports now; by default the digest of a scan.
  virtual Result<ScanDigest> scan_digest() const;
  // Shows every entry scan() reports to `visit(part, entry)`, in no particular order and from
  // several threads at once: `part` is below scan_parts() and in use by one thread at a time.
  // For a walk that keeps much less than every entry. By default from a scan, on part 0.
  using ScanVisit = std::function<void(std::size_t part, const EntryView& entry)>;
  virtual std::size_t scan_parts() const { return 1; }
  virtual Result<void> scan_each(const ScanVisit& visit) const;
  // The entry at `rel` as scan() reports it; none when nothing a scan reports is there. By
  // default from a scan.
  virtual Result<std::optional<LocalEntry>> entry_at(std::string_view rel) const;
  // The entries below the folder `rel` ("" for the root) as scan() reports them, sorted by path
  // bytes: all of them with `deep`, else those directly in the folder; none when no folder is
  // at `rel`. By default from a scan.
  virtual Result<std::vector<LocalEntry>> scan_below(std::string_view rel, bool deep) const;
  // Starts a recursive watcher on the root.
  virtual Result<TreeWatch> watch(WatchCallback callback) const = 0;
  // An open reader at the start of a regular file (a link to one is refused).
  virtual Result<files::Reader> read(std::string_view rel) const = 0;
  // Puts a copy of source at rel through a temporary sibling and a rename, with the given
  // modification time; fails with Api "local_changed_during_download" (409) when the
  // destination changed while the copy was made. `before_rename`, when given, runs right before
  // the final rename with the entry the file is to be (at `rel`, with the identity, size and
  // time of the temporary sibling, which the rename keeps); its failure removes the temporary
  // sibling and is returned.
  using BeforeRename = std::function<Result<void>(const LocalEntry& placed)>;
  virtual Result<LocalEntry> write_atomic(std::string_view rel, const std::filesystem::path& source,
                                          Nanos modified_ns,
                                          const BeforeRename& before_rename = {}) const = 0;
  // Renames from onto to, never replacing an existing entry.
  virtual Result<void> move_path(std::string_view from, std::string_view to) const = 0;
  // Creates the folder and its missing parents.
  virtual Result<void> create_dir(std::string_view rel) const = 0;
  // Moves the entry to the desktop trash; Api "trash_unavailable" (status 0) when it cannot.
  virtual Result<void> trash(std::string_view rel) const = 0;
  // The identity text of the object at rel (links followed).
  virtual Result<std::string> identity(std::string_view rel) const = 0;
  // Whether one name can exist in a folder.
  virtual bool valid_name(std::string_view name) const = 0;
  // The text under which two names clash in one folder.
  virtual std::string name_key(std::string_view name) const = 0;
  // The absolute path of rel under the root, after the safety checks.
  virtual Result<std::filesystem::path> path(std::string_view rel) const = 0;
  // BLAKE3 of a regular file, 64 lowercase hexadecimal digits.
  virtual Result<std::string> hash(std::string_view rel) const = 0;
};

namespace local_tree {

// Adds one entry to a digest, its fields as a LocalEntry holds them.
void digest_add(ScanDigest& digest, std::string_view path, std::string_view kind,
                std::uint64_t size, Nanos modified_ns, std::string_view identity,
                std::optional<std::string_view> link_target);
// Adds the entries of a digest made apart (over other entries of the same scan).
void digest_merge(ScanDigest& into, const ScanDigest& part);
// The digest of a scan's entries (in any order).
ScanDigest digest(const std::vector<LocalEntry>& entries);

// The modification time of a status as nanoseconds since the epoch.
Nanos modified_ns(const struct stat& st);

// "Inode { device_id: D, inode_number: I }" of a status.
std::string identity_text(const struct stat& st);
// The same text written in place, for a scan that makes one per entry.
struct IdentityChars {
  std::array<char, 80> bytes;  // the longest text (two 20-digit numbers) takes 77
  std::size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};
IdentityChars identity_chars(const struct stat& st);

// The identity text of the object at an absolute path (links followed).
Result<std::string> file_identity(const std::filesystem::path& path);

// What write_atomic compares to notice that a destination changed under it.
struct Stamp {
  std::string identity;
  std::uint64_t size = 0;
  Nanos modified_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// None when nothing is at the path; else its identity (links followed), and its size and
// modification time (links not followed).
Result<std::optional<Stamp>> destination_stamp(const std::filesystem::path& path);

}  // namespace local_tree

}  // namespace noreth
