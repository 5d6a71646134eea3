// The executor drains a large mixed queue against the local drive service: creates and
// changes of files of every size class, new folders, renames, moves and deletes, spooled the
// way the agent spools them. Afterwards the drive holds exactly the expected tree, byte for
// byte, and the queue is empty; also when the service fails one request in twenty.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/spool.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "tests/drive_tree.hpp"
#include "tests/engine_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using devserver::Drive;
using devserver::DriveNode;
using devserver::Fault;
using devserver::UploadSettings;
using testing::content;
using testing::DriveTree;

using testing::kMiB;
constexpr std::size_t kFileChanges = 1000;   // creates and modifies of files
constexpr const char* kFolder = "folder-1";  // the mirrored folder that queues most of it

// What the drive should hold: every node the operations know, by the id they use for it
// ("local:..." for new ones, the service's id for those that exist already).
struct Model {
  struct Entry {
    std::string name;
    std::string parent;
    std::optional<std::string> bytes;  // none: a folder
    bool gone = false;
  };
  std::map<std::string, Entry> entries;

  DriveTree expected() const {
    DriveTree out;
    for (const auto& [id, entry] : entries) {
      std::optional<std::string> path = path_of(id);
      if (!path) continue;
      out[entry.bytes ? *path : *path + "/"] = entry.bytes;
    }
    return out;
  }

 private:
  // The path of a node that is still there, with every folder above it.
  std::optional<std::string> path_of(const std::string& id) const {
    std::string path;
    for (std::string at = id; at != "root";) {
      const Entry& e = entries.at(at);
      if (e.gone) return std::nullopt;
      path = path.empty() ? e.name : e.name + "/" + path;
      at = e.parent;
    }
    return path;
  }
};

// Paths whose presence or bytes differ, the first few of them, for a readable failure.
std::string differences(const DriveTree& want, const DriveTree& have) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& path, const char* what) {
    if (shown++ < 20) out += "\n  " + path + ": " + what;
  };
  for (const auto& [path, bytes] : want) {
    auto it = have.find(path);
    if (it == have.end()) {
      note(path, "missing");
    } else if (it->second != bytes) {
      note(path, "other bytes");
    }
  }
  for (const auto& [path, bytes] : have) {
    if (!want.contains(path)) note(path, "unexpected");
  }
  if (shown > 20) out += "\n  ... " + std::to_string(shown - 20) + " more";
  return out;
}

class ExecutorDriveTest : public testing::EngineDriveTest,
                          public ::testing::WithParamInterface<bool> {
 protected:
  // A new folder under `parent`.
  std::string new_folder(const std::string& name, const std::string& parent,
                         std::optional<std::string> origin) {
    const std::string id = "local:" + name;
    Operation op = base_op("create", id, name, parent, "folder");
    op.origin = std::move(origin);
    model.entries[id] = {name, parent, std::nullopt};
    queue(std::move(op));
    return id;
  }
  // A new file under `parent`.
  std::string new_file(const std::string& name, const std::string& parent, std::string bytes,
                       std::optional<std::string> origin) {
    const std::string id = "local:" + name;
    Operation op = base_op("create", id, name, parent, "file");
    op.origin = std::move(origin);
    model.entries[id] = {name, parent, bytes};
    queue(std::move(op), std::move(bytes));
    ++file_changes;
    return id;
  }
  // New content for a file.
  void modify(const std::string& id, std::string bytes, std::optional<std::string> origin) {
    Model::Entry& e = model.entries.at(id);
    Operation op = base_op("modify", id, e.name, e.parent, "file");
    op.origin = std::move(origin);
    if (auto it = existing.find(id); it != existing.end()) {
      op.base_version = it->second.version;
      op.base_revision_id = it->second.head()->id;
    }
    e.bytes = bytes;
    queue(std::move(op), std::move(bytes));
    ++file_changes;
  }
  void rename(const std::string& id, const std::string& name) {
    Model::Entry& e = model.entries.at(id);
    Operation op = base_op("modify", id, name, e.parent, e.bytes ? "file" : "folder");
    op.name_changed = true;
    e.name = name;
    queue(std::move(op));
  }
  void move(const std::string& id, const std::string& parent) {
    Model::Entry& e = model.entries.at(id);
    Operation op = base_op("modify", id, e.name, parent, e.bytes ? "file" : "folder");
    op.parent_changed = true;
    e.parent = parent;
    queue(std::move(op));
  }
  void remove(const std::string& id) {
    Model::Entry& e = model.entries.at(id);
    Operation op = base_op("delete", id, e.name, e.parent, e.bytes ? "file" : "folder");
    e.gone = true;
    queue(std::move(op));
  }

  // A node of the drive before the queue runs, known to the model under its own id.
  DriveNode existing_folder(const std::string& name, const std::string& parent = "root") {
    DriveNode n =
        server->with_drive([&](Drive& d) { return d.create_folder(parent, name).value(); });
    model.entries[n.id] = {name, parent, std::nullopt};
    existing[n.id] = n;
    return n;
  }
  DriveNode existing_file(const std::string& name, const std::string& parent, std::string bytes) {
    DriveNode n =
        server->with_drive([&](Drive& d) { return d.create_file(parent, name, bytes).value(); });
    model.entries[n.id] = {name, parent, std::move(bytes)};
    existing[n.id] = n;
    return n;
  }

  // Spools every queued content the way a folder pass does (groups of 256 on the spool
  // threads), then queues the operations in order.
  void enqueue_all() {
    const fs::path sources = dir / "sources";
    fs::create_directories(sources);
    std::vector<std::size_t> with_content;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (contents[i]) with_content.push_back(i);
    }
    for (std::size_t start = 0; start < with_content.size(); start += 256) {
      engine::SpoolRequest request;
      const std::size_t end = std::min(start + 256, with_content.size());
      for (std::size_t k = start; k < end; ++k) {
        Operation& op = ops[with_content[k]];
        const fs::path source = sources / op.op_id;
        std::ofstream(source, std::ios::binary) << *contents[with_content[k]];
        request.emplace_back(source, op.op_id);
      }
      auto spooled = engine->spool_many(request);
      for (std::size_t k = start; k < end; ++k) {
        auto& s = spooled[k - start];
        ASSERT_TRUE(s.has_value()) << s.error().display();
        Operation& op = ops[with_content[k]];
        op.spool = s->path.string();
        op.sha256 = s->sha256;
        op.item.size = s->size;
      }
    }
    for (const Operation& op : ops)
      ASSERT_TRUE(engine->db()->enqueue(op, nlohmann::json::object()).has_value());
  }

  std::vector<OpMeta> pending() { return engine->db()->pending_meta().value(); }

  Model model;
  std::map<std::string, DriveNode> existing;
  std::size_t file_changes = 0;

 private:
  Operation base_op(std::string action, const std::string& id, const std::string& name,
                    const std::string& parent, std::string kind) {
    Operation op;
    op.op_id = "op-" + std::to_string(ops.size());
    op.action = std::move(action);
    op.node_id = id;
    op.item.id = id;
    op.item.parent = parent;
    op.item.name = name;
    op.item.kind = std::move(kind);
    op.item.state = "uploading";
    if (auto it = existing.find(id); it != existing.end()) op.base_version = it->second.version;
    return op;
  }
  void queue(Operation op, std::optional<std::string> bytes = std::nullopt) {
    ops.push_back(std::move(op));
    contents.push_back(std::move(bytes));
  }

  std::vector<Operation> ops;
  std::vector<std::optional<std::string>> contents;  // to spool, by operation

 public:
  std::size_t queued() const { return ops.size(); }
};

// Sizes of new files: mostly small, some empty, some just over the bundle limit (1 MiB), and
// a few over the batch limit (16 MiB), which go in parts.
std::uint64_t size_of(std::size_t k) {
  if (k == 100 || k == 400) return 16 * kMiB + 1 + k;
  if (k % 120 == 7) return kMiB + 1 + k;
  if (k == 13) return kMiB;
  if (k % 10 == 0) return 0;
  return (k * 37) % 4000 + 1;
}

TEST_P(ExecutorDriveTest, ThousandFileChangesDrainToTheExpectedTree) {
  const bool faults = GetParam();
  server->with_state([](devserver::State& s) { s.upload_settings.chunk_size = kMiB; });

  // The drive before: two folders of twenty files, and three small folders to delete.
  std::vector<std::string> old_folders, old_files, doomed_folders;
  for (int i = 0; i < 2; ++i) {
    const DriveNode folder = existing_folder("P" + std::to_string(i));
    old_folders.push_back(folder.id);
    for (int j = 0; j < 20; ++j) {
      const std::string name = "p" + std::to_string(i) + "-" + std::to_string(j) + ".txt";
      old_files.push_back(existing_file(name, folder.id, content(100 + j, 'k')).id);
    }
  }
  for (int i = 0; i < 3; ++i) {
    const DriveNode folder = existing_folder("Q" + std::to_string(i));
    doomed_folders.push_back(folder.id);
    existing_file("q.txt", folder.id, "q");
  }
  ASSERT_TRUE(testing::run(engine->sync_once()).has_value());

  // New folders of the mirrored folder (folder trees) and of a client (one at a time).
  std::vector<std::string> new_folders;
  for (int i = 0; i < 10; ++i) {
    const std::string top = new_folder("N" + std::to_string(i), "root", kFolder);
    new_folders.push_back(top);
    for (int j = 0; j < 2; ++j)
      new_folders.push_back(
          new_folder("N" + std::to_string(i) + "S" + std::to_string(j), top, kFolder));
  }
  std::vector<std::string> client_folders;
  for (int i = 0; i < 5; ++i)
    client_folders.push_back(new_folder("C" + std::to_string(i), "root", std::nullopt));

  // A client's new files, then their changes, renames, moves and deletes.
  std::vector<std::string> client_files;
  for (int i = 0; i < 30; ++i) {
    const std::string& parent = i % 3 == 0   ? std::string("root")
                                : i % 3 == 1 ? client_folders[i % 5]
                                             : new_folders[i % new_folders.size()];
    client_files.push_back(new_file("c" + std::to_string(i) + ".txt", parent,
                                    content(i * 11 % 3000, 'c'), std::nullopt));
  }
  for (int i = 0; i < 10; ++i) modify(client_files[i], content(i * 7 + 1, 'm'), std::nullopt);
  for (int i = 8; i < 16; ++i) rename(client_files[i], "c" + std::to_string(i) + "-renamed.txt");
  for (int i = 14; i < 22; ++i) move(client_files[i], new_folders[(i * 7) % new_folders.size()]);
  for (int i = 20; i < 26; ++i) remove(client_files[i]);

  // Changes of the files that were there: new content from the mirrored folder; renames,
  // moves into the new folders and deletes, some of them after a change of content.
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 20; ++j) {
      const std::string& id = old_files[i * 20 + j];
      if (j < 12) modify(id, content(j == 3 ? kMiB + 5 : 50 + i * j, 'M'), kFolder);
    }
  }
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 20; ++j) {
      const std::string& id = old_files[i * 20 + j];
      if (j >= 8 && j < 16) rename(id, "renamed-" + std::to_string(i) + "-" + std::to_string(j));
      if (j >= 16 || j < 4) move(id, new_folders[(i + j) % new_folders.size()]);
      if ((j >= 4 && j < 8) || j == 12 || j == 13) remove(id);
    }
  }
  rename(old_folders[1], "P1-renamed");
  move(old_folders[0], new_folders[0]);
  for (const std::string& id : doomed_folders) remove(id);

  // New files of the mirrored folder make a thousand creates and modifies of files.
  std::vector<std::string> parents = {"root"};
  parents.insert(parents.end(), new_folders.begin(), new_folders.end());
  parents.insert(parents.end(), old_folders.begin(), old_folders.end());
  for (std::size_t k = 0; file_changes < kFileChanges; ++k) {
    new_file("f" + std::to_string(k) + ".bin", parents[k % parents.size()],
             content(size_of(k), static_cast<char>('a' + k % 20)), kFolder);
  }
  const std::size_t total = queued();
  ASSERT_GT(total, kFileChanges + 100);
  enqueue_all();
  ASSERT_EQ(pending().size(), total);

  if (faults) {
    server->clear_log();
    Fault busy{.status = 503, .body = R"({"code":"busy"})"};
    Fault dropped{.status = 200, .body = R"({"partial":"answer"})", .drop_at = 4};
    server->script_every(20, {busy, dropped});
  }
  int flushes = 0;
  int failed_flushes = 0;
  while (!pending().empty() && flushes < 300) {
    ++flushes;
    // Four threads, as the agent's runtime has.
    auto flushed = async::testing::block_on(engine->flush(), 4);
    if (!flushed) {
      ++failed_flushes;
      EXPECT_TRUE(engine::transfer::halts(flushed.error())) << flushed.error().display();
    }
    EXPECT_TRUE(engine->claims.in_flight.empty());
  }
  server->clear_faults();

  EXPECT_TRUE(pending().empty());
  const DriveTree want = model.expected();
  const DriveTree have = testing::drive_tree(*server);
  EXPECT_EQ(have.size(), want.size());
  EXPECT_TRUE(want == have) << differences(want, have);
  EXPECT_TRUE(fs::is_empty(engine->spool_dir()));
  EXPECT_EQ(engine->db()->meta("state").value(), "idle");
  if (faults) {
    EXPECT_GT(failed_flushes, 0);
    EXPECT_GT(flushes, 1);
  } else {
    EXPECT_EQ(flushes, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Service, ExecutorDriveTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FailingOneInTwenty" : "Healthy";
                         });

}  // namespace
}  // namespace noreth
