#pragma once
// The folder tree on the local file system under one canonical root directory.
#include <chrono>
#include <filesystem>

#include "agent/core/store/local_tree.hpp"

namespace noreth {

struct StaleTemps;

namespace native_tree {
// Whether `name` is that of a temporary copy write_atomic makes (".noreth-<uuid>.tmp").
bool is_temp_name(std::string_view name);
// Removes the file at `path`, named as a temporary copy, when it is a regular file last changed
// before `before` (one of a process that ended midway); whether it did.
Result<bool> remove_if_stale(const std::filesystem::path& path,
                             std::chrono::system_clock::time_point before);
}  // namespace native_tree

class NativeTree final : public LocalTree {
 public:
  // Opens a tree on an absolute path to a directory; the root is its canonical form.
  static Result<NativeTree> open(const std::filesystem::path& path);
  // Refuses a root path that is relative ("Folder path must be absolute": it would be read from
  // the working directory) or holds a NUL character ("Folder path must not contain a NUL
  // character": the system would read it only up to there).
  static Result<void> check_root_path(const std::filesystem::path& path);

  const std::filesystem::path& root() const override { return root_; }
  // Both list the folders on several threads at once.
  Result<std::vector<LocalEntry>> scan() const override;
  Result<ScanDigest> scan_digest() const override;
  std::size_t scan_parts() const override;
  Result<void> scan_each(const ScanVisit& visit) const override;
  Result<std::optional<LocalEntry>> entry_at(std::string_view rel) const override;
  Result<std::vector<LocalEntry>> scan_below(std::string_view rel, bool deep) const override;
  Result<TreeWatch> watch(WatchCallback callback) const override;
  Result<files::Reader> read(std::string_view rel) const override;
  Result<LocalEntry> write_atomic(std::string_view rel, const std::filesystem::path& source,
                                  Nanos modified_ns,
                                  const BeforeRename& before_rename = {}) const override;
  Result<void> move_path(std::string_view from, std::string_view to) const override;
  Result<void> create_dir(std::string_view rel) const override;
  Result<void> trash(std::string_view rel) const override;
  Result<std::string> identity(std::string_view rel) const override;
  bool valid_name(std::string_view name) const override;
  std::string name_key(std::string_view name) const override;
  Result<std::filesystem::path> path(std::string_view rel) const override;
  Result<std::string> hash(std::string_view rel) const override;
  // Removes the temporary copies that write_atomic left behind when its process ended midway
  // (".noreth-<uuid>.tmp", last changed before `before`) anywhere in the tree; how many.
  Result<std::size_t> remove_stale_temps(std::chrono::system_clock::time_point before) const;
  // Starts the watcher as watch() does and removes what remove_stale_temps(before) removes as
  // the watch lists each folder: one listing of the tree for both. How many were removed, or the
  // first failure to remove one (after which none is removed), in `removed`; a watch that cannot
  // start still has them removed.
  Result<TreeWatch> watch_removing_stale_temps(WatchCallback callback,
                                               std::chrono::system_clock::time_point before,
                                               Result<std::size_t>& removed) const;

 private:
  explicit NativeTree(std::filesystem::path root) : root_(std::move(root)) {}
  // Fails unless the root is still a directory (not a link).
  Result<void> check_root() const;
  // watch(), removing stale temporary copies as it lists the tree when `stale` is given.
  Result<TreeWatch> start_watch(WatchCallback callback, StaleTemps* stale) const;

  std::filesystem::path root_;
};

}  // namespace noreth
