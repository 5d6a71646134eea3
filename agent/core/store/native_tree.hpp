#pragma once
// The folder tree on the local file system under one canonical root directory.
#include <chrono>
#include <filesystem>

#include "agent/core/store/local_tree.hpp"

namespace noreth {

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
  Result<std::optional<LocalEntry>> entry_at(std::string_view rel) const override;
  Result<std::vector<LocalEntry>> scan_below(std::string_view rel, bool deep) const override;
  Result<TreeWatch> watch(WatchCallback callback) const override;
  Result<files::Reader> read(std::string_view rel) const override;
  Result<LocalEntry> write_atomic(
      std::string_view rel, const std::filesystem::path& source, Nanos modified_ns,
      const std::function<Result<void>()>& before_rename = {}) const override;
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

 private:
  explicit NativeTree(std::filesystem::path root) : root_(std::move(root)) {}
  // Fails unless the root is still a directory (not a link).
  Result<void> check_root() const;

  std::filesystem::path root_;
};

}  // namespace noreth
