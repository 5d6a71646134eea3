#pragma once
// One mirrored folder of an engine against the local drive service: a real temporary folder on
// disk, the remote folder "Mirror" in the drive, and a pass that runs what a folder pass runs
// around reconciliation (completion, the views, reconciliation, journaling, the executor and
// completion again). Scenarios compare both sides as trees of paths and bytes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/core/folders/effects.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/journal.hpp"
#include "agent/core/folders/reconcile.hpp"
#include "agent/core/store/native_tree.hpp"
#include "tests/drive_tree.hpp"
#include "tests/engine_fixture.hpp"

namespace noreth::testing {

// Folders end in "/" and have no bytes; files have their bytes.
using Tree = std::map<std::string, std::optional<std::string>>;
inline const std::optional<std::string> kDir = std::nullopt;

// The tree with some paths set (a value) or removed (the marker kGone).
inline const std::optional<std::string> kGone = std::string("\x01gone");
inline Tree with(Tree t,
                 const std::vector<std::pair<std::string, std::optional<std::string>>>& edits) {
  for (const auto& [path, bytes] : edits) {
    if (bytes == kGone) {
      t.erase(path);
    } else {
      t[path] = bytes;
    }
  }
  return t;
}

// The day every conflict copy of the fixture is dated: 7 March 2025, UTC.
inline std::chrono::system_clock::time_point conflict_day() {
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + std::chrono::hours(12);
}

// What one pass of the fixture did.
struct PassOutcome {
  std::vector<Intent> intents;
  std::vector<FolderProblem> problems;
};

class FolderDriveTest : public EngineDriveTest {
 public:
  FolderDriveTest() { opener = &folders::open_engine; }

  void SetUp() override {
    EngineDriveTest::SetUp();
    if (HasFatalFailure()) return;
    root = dir / "local";
    std::filesystem::create_directories(root);
    tree = std::make_shared<NativeTree>(NativeTree::open(root).value());
    mirror =
        server->with_drive([](devserver::Drive& d) { return d.create_folder("root", "Mirror"); })
            .value()
            .id;
  }

  // Stores the folder's record bound to "Mirror" with these options.
  void add_folder(FolderOptions options) {
    sync();
    FolderRecord r;
    r.folder.id = folder_id;
    r.folder.space = "space";
    r.folder.kind = "synced";
    r.folder.path = root.string();
    r.folder.drive_node = mirror;
    r.folder.label = "Mirror";
    r.folder.options = std::move(options);
    r.folder.state = "idle";
    r.registered = true;
    r.snapshot_done = true;
    ASSERT_TRUE(folders::save_folder(*engine, r));
  }

  void sync() {
    auto synced = run(engine->sync_once());
    ASSERT_TRUE(synced) << synced.error().display();
  }

  FolderRecord record() { return folders::folder_record(*engine, folder_id).value(); }

  // One pass; every step must succeed, but for a flush refused with `may_refuse` (an operation
  // the executor may send before the one it waits for, which it sends again on the next flush).
  // Without `pull`, it plans on the drive as last pulled, and the service may refuse what it
  // sends (the executor's run is then not expected to succeed).
  PassOutcome pass(bool pull = true, std::optional<std::string> may_refuse = std::nullopt) {
    PassOutcome out;
    if (pull) sync();
    FolderRecord r = record();
    std::vector<FolderProblem> problems;
    EXPECT_TRUE(folders::complete_effects(*engine, r, tree, problems));
    auto views = folders::gather(*engine, r, *tree, problems);
    EXPECT_TRUE(views) << views.error().display();
    if (!views) return out;
    r.folder.problems = std::move(problems);
    EXPECT_TRUE(folders::save_folder(*engine, r));
    auto reconciled =
        run(folders::reconcile_folder(*engine, r, tree, *views, restored, conflict_day));
    EXPECT_TRUE(reconciled) << reconciled.error().display();
    if (!reconciled) return out;
    out.intents = *reconciled;
    auto queued = folders::enqueue_intents(*engine, r, *tree, std::move(*reconciled),
                                           out.intents.size() >= folders::kBulkIntents);
    EXPECT_TRUE(queued) << queued.error().display();
    EXPECT_TRUE(folders::save_folder(*engine, r));
    auto flushed = run(engine->flush());
    EXPECT_TRUE(flushed || !pull || flushed.error().client_code() == may_refuse)
        << flushed.error().display();
    sync();
    std::vector<FolderProblem> later;
    EXPECT_TRUE(folders::complete_effects(*engine, r, tree, later));
    for (auto& p : later) r.folder.problems.push_back(std::move(p));
    EXPECT_TRUE(folders::save_folder(*engine, r));
    out.problems = r.folder.problems;
    return out;
  }

  // ---- the local side ----
  std::filesystem::path at(const std::string& rel) const { return root / rel; }
  void write(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary | std::ios::trunc) << bytes;
  }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(at(rel)); }
  void remove(const std::string& rel) { std::filesystem::remove_all(at(rel)); }
  void rename(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(at(to).parent_path());
    std::filesystem::rename(at(from), at(to));
  }
  Tree local_tree() const {
    Tree out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string rel = std::filesystem::relative(it->path(), root).string();
      if (it->is_directory()) {
        out[rel + "/"] = std::nullopt;
      } else {
        out[rel] = read_file(it->path());
      }
    }
    return out;
  }
  // Lays out a tree on the local side.
  void put_local(const Tree& t) {
    for (const auto& [path, bytes] : t) {
      if (bytes) {
        write(path, *bytes);
      } else {
        mkdir(path);
      }
    }
  }

  // ---- the remote side ----
  Tree remote_tree() {
    Tree out;
    for (auto& [path, bytes] : drive_tree(*server)) {
      if (path.starts_with("Mirror/") && path != "Mirror/") out[path.substr(7)] = bytes;
    }
    return out;
  }
  // The id of the remote item at a folder-relative path ("" for the folder itself).
  std::string remote_id(const std::string& rel) {
    return server->with_drive([&](devserver::Drive& d) {
      std::string id = mirror;
      std::string rest = rel;
      while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        std::string found;
        for (const auto& n : d.children(id)) {
          if (n.name == name) found = n.id;
        }
        if (found.empty()) return std::string("missing:") + rel;
        id = found;
      }
      return id;
    });
  }
  void remote_write(const std::string& rel, const std::string& bytes) {
    const std::string parent = remote_id(std::filesystem::path(rel).parent_path().string());
    const std::string name = std::filesystem::path(rel).filename().string();
    const std::string existing = remote_id(rel);
    server->with_drive([&](devserver::Drive& d) {
      auto done = existing.starts_with("missing:") ? d.create_file(parent, name, bytes)
                                                   : d.edit(existing, bytes);
      EXPECT_TRUE(done.has_value()) << rel;
    });
  }
  void remote_mkdir(const std::string& rel) {
    const std::string parent = remote_id(std::filesystem::path(rel).parent_path().string());
    server->with_drive([&](devserver::Drive& d) {
      EXPECT_TRUE(d.create_folder(parent, std::filesystem::path(rel).filename().string()));
    });
  }
  void remote_remove(const std::string& rel) {
    const std::string id = remote_id(rel);
    server->with_drive([&](devserver::Drive& d) { EXPECT_TRUE(d.trash(id)) << rel; });
  }
  void remote_rename(const std::string& from, const std::string& to) {
    const std::string id = remote_id(from);
    const std::string from_parent = std::filesystem::path(from).parent_path().string();
    const std::string to_parent = std::filesystem::path(to).parent_path().string();
    const std::string parent = remote_id(to_parent);
    server->with_drive([&](devserver::Drive& d) {
      devserver::Drive::Patch patch;
      patch.name = std::filesystem::path(to).filename().string();
      if (from_parent != to_parent) patch.parent = parent;
      EXPECT_TRUE(d.patch(id, patch)) << from;
    });
  }
  // Lays out a tree on the remote side (parents before children).
  void put_remote(const Tree& t) {
    for (const auto& [path, bytes] : t) {
      if (bytes) {
        remote_write(path, *bytes);
      } else {
        remote_mkdir(path.substr(0, path.size() - 1));
      }
    }
  }

  const std::string folder_id = "F1";
  std::filesystem::path root;
  std::shared_ptr<const LocalTree> tree;
  std::string mirror;
  std::set<std::string> restored;
};

}  // namespace noreth::testing
