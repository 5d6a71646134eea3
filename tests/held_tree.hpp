#pragma once
// Folder trees for tests that must catch a pass at a given point: a tree that hands every call
// to a real tree, and one whose scans wait, once they have begun, until the test lets them go.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/core/store/local_tree.hpp"

namespace noreth::testing {

// Every call goes to `inner`.
class DelegatingTree : public LocalTree {
 public:
  explicit DelegatingTree(std::shared_ptr<const LocalTree> inner) : inner_(std::move(inner)) {}

  const std::filesystem::path& root() const override { return inner_->root(); }
  Result<std::vector<LocalEntry>> scan() const override { return inner_->scan(); }
  Result<ScanDigest> scan_digest() const override { return inner_->scan_digest(); }
  Result<TreeWatch> watch(WatchCallback callback) const override {
    return inner_->watch(std::move(callback));
  }
  Result<files::Reader> read(std::string_view rel) const override { return inner_->read(rel); }
  Result<LocalEntry> write_atomic(std::string_view rel, const std::filesystem::path& source,
                                  Nanos modified_ns,
                                  const BeforeRename& before_rename = {}) const override {
    return inner_->write_atomic(rel, source, modified_ns, before_rename);
  }
  Result<void> move_path(std::string_view from, std::string_view to) const override {
    return inner_->move_path(from, to);
  }
  Result<void> create_dir(std::string_view rel) const override { return inner_->create_dir(rel); }
  Result<void> trash(std::string_view rel) const override { return inner_->trash(rel); }
  Result<std::string> identity(std::string_view rel) const override {
    return inner_->identity(rel);
  }
  bool valid_name(std::string_view name) const override { return inner_->valid_name(name); }
  std::string name_key(std::string_view name) const override { return inner_->name_key(name); }
  Result<std::filesystem::path> path(std::string_view rel) const override {
    return inner_->path(rel);
  }
  Result<std::string> hash(std::string_view rel) const override { return inner_->hash(rel); }

 private:
  std::shared_ptr<const LocalTree> inner_;
};

// A scan tells that it has begun, then waits until `release`; later scans run at once.
class HeldTree final : public DelegatingTree {
 public:
  using DelegatingTree::DelegatingTree;

  Result<std::vector<LocalEntry>> scan() const override {
    hold();
    return DelegatingTree::scan();
  }
  Result<ScanDigest> scan_digest() const override {
    hold();
    return DelegatingTree::scan_digest();
  }

  // Waits until a scan has begun.
  void wait_held() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() const {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void hold() const {
    std::unique_lock lock(mu_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable bool held_ = false;
  mutable bool released_ = false;
};

}  // namespace noreth::testing
