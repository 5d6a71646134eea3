// The agent program killed (SIGKILL, as a crash or a power cut would) at moments a seeded random
// generator picks, during an upload of 1,000 files, a download of 1,000 files and a folder pass
// over changes on both sides; started again after each kill. In the end the local folder and
// the drive hold the same files with the expected bytes, nothing twice, and the queue and the
// spool are empty. The seed is printed with the number of kills; both replay the run.
// NORETH_FAULT_SEED=<seed> sets the seed, and NORETH_FAULT_MOMENTS=<n> the number of kills (5 in
// the suite, 20 at soak strength: scripts/soak).
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>

#include <gtest/gtest.h>

#include "base/testing/strength.hpp"
#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::difference;
using testing::agent_drive::local_tree;
using testing::agent_drive::Tree;

constexpr std::size_t kFiles = 1000;
constexpr std::size_t kFolders = 10;
// Kills per scenario; NORETH_FAULT_MOMENTS=<n> changes it (0: the scenario without a kill).
const std::size_t kMoments = testing::strength("NORETH_FAULT_MOMENTS", 5, 20);

std::uint64_t fault_seed() {
  if (const char* text = std::getenv("NORETH_FAULT_SEED"); text != nullptr && *text != '\0')
    return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

// `count` moments in [0, range), in increasing order (a moment may repeat).
std::vector<std::size_t> pick_moments(std::mt19937_64& rng, std::size_t count, std::size_t range) {
  std::uniform_int_distribution<std::size_t> pick(0, range - 1);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(pick(rng));
  std::ranges::sort(out);
  return out;
}

// File bytes of a seeded size (up to 6 KiB), naming the file so no two are alike.
std::string bytes_of(std::mt19937_64& rng, const std::string& path) {
  std::uniform_int_distribution<std::size_t> size(0, 6 * 1024);
  std::string out = path + ":";
  out.append(size(rng), static_cast<char>('a' + path.size() % 26));
  return out;
}

class AgentCrashTest : public testing::agent_drive::AgentDriveTest {
 protected:
  AgentCrashTest() : seed(fault_seed()), rng(seed) {
    // The moments a seed picks depend on how many there are: both replay the run.
    std::cout << "[   SEED   ] NORETH_FAULT_SEED=" << seed << " NORETH_FAULT_MOMENTS=" << kMoments
              << std::endl;
    RecordProperty("fault_seed", std::to_string(seed));
  }

  // 1,000 files in ten folders: "d<k>/f<i>.txt".
  Tree thousand_files() {
    Tree out;
    for (std::size_t k = 0; k < kFolders; ++k) {
      const std::string folder = "d" + std::to_string(k);
      out[folder] = std::nullopt;
      for (std::size_t i = 0; i < kFiles / kFolders; ++i) {
        const std::string path = folder + "/f" + std::to_string(i) + ".txt";
        out[path] = bytes_of(rng, path);
      }
    }
    return out;
  }

  // The files below a drive folder, as the service lists them now.
  std::size_t drive_files(const std::string& folder) {
    std::size_t n = 0;
    for (const json& node : service.children(folder))
      n += node["kind"] == "folder" ? drive_files(node["id"]) : 1;
    return n;
  }
  static std::size_t local_files(const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec))
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }

  // Kills the agent each time `progress` reaches the next moment, and starts it again.
  // `explain` tells what is missing when progress stops short.
  void crash_at(const std::vector<std::size_t>& moments,
                const std::function<std::size_t()>& progress,
                const std::function<std::string()>& explain) {
    std::string at;
    for (std::size_t moment : moments) {
      std::size_t reached = 0;
      ASSERT_TRUE(eventually([&] { return (reached = progress()) >= moment; }))
          << "progress stays at " << reached << " below " << moment << " after kills at" << at
          << "\n"
          << explain();
      kill_agent();
      at += " " + std::to_string(reached);
      ASSERT_NO_FATAL_FAILURE(start_agent()) << "after kills at" << at;
    }
    std::cout << "[  KILLED  ] at progress" << at << std::endl;
  }
  // The end of every scenario: both sides hold `expected`, the queue and the spool are empty,
  // and an orderly stop works.
  void converges(const fs::path& local, const std::string& node, const Tree& expected) {
    settles("after the kills", local, node, expected);
    if (HasFailure()) {
      const json folders = result("folders");
      std::cout << "folders: " << folders.dump().substr(0, 3000) << "\nstatus: "
                << result("status").dump() << "\nlog:\n"
                << testing::read_file(log_file()) << std::endl;
    }
    drained("after the kills");
    stop_agent();
  }

  const std::uint64_t seed;
  std::mt19937_64 rng;
};

TEST_F(AgentCrashTest, KilledDuringAnUploadOfAThousandFiles) {
  start_agent();
  sign_in();
  const fs::path root = home() / "Up";
  const Tree files = thousand_files();
  write_tree(root, files);
  const auto [id, node] = add_folder(root, "two_way");
  ASSERT_FALSE(node.empty());
  crash_at(
      pick_moments(rng, kMoments, kFiles), [&, &node = node] { return drive_files(node); },
      [&, &node = node] { return "drive: " + difference(service.tree(node), files); });
  converges(root, node, files);
}

TEST_F(AgentCrashTest, KilledDuringADownloadOfAThousandFiles) {
  const Tree files = thousand_files();
  const std::string shared =
      service.drive({{"op", "create_folder"}, {"parent", "root"}, {"name", "Shared"}})["id"];
  std::map<std::string, std::string> folders;
  for (const auto& [path, bytes] : files) {
    if (!bytes) {
      folders[path] =
          service.drive({{"op", "create_folder"}, {"parent", shared}, {"name", path}})["id"];
      continue;
    }
    const auto slash = path.find('/');
    service.drive({{"op", "create_file"},
                   {"parent", folders.at(path.substr(0, slash))},
                   {"name", path.substr(slash + 1)},
                   {"content", *bytes}});
  }
  start_agent();
  sign_in();
  const fs::path root = home() / "Down";
  fs::create_directories(root);
  const auto [id, node] = add_folder(root, "download", shared);
  ASSERT_EQ(node, shared);
  crash_at(
      pick_moments(rng, kMoments, kFiles), [&] { return local_files(root); },
      [&] { return "local: " + difference(local_tree(root), files); });
  converges(root, shared, files);
}

// Files the agent writes during a pass (downloads, conflict copies) can get the inode numbers of
// files deleted in the folder while the agent was stopped; after a kill, the next pass must not
// take such a file for the deleted one moved (which sent its bytes to the deleted file's node).
// NORETH_FAULT_SEED=1538161580 showed it. Nor may it take a node that a create carried out just
// before a kill made, renamed at the service since, for a new remote file while the create's
// answer is unread (a second local copy and clashing names); NORETH_FAULT_SEED=890051960 showed it.
TEST_F(AgentCrashTest, KilledDuringAFolderPassOverChangesOnBothSides) {
  start_agent();
  sign_in();
  const fs::path root = home() / "Both";
  Tree expected = thousand_files();
  write_tree(root, expected);
  const auto [id, node] = add_folder(root, "two_way");
  ASSERT_FALSE(node.empty());
  settles("synced", root, node, expected);
  stop_agent();

  // While the agent is stopped: each side edits, adds, deletes and renames files of its own
  // (d0..d4 locally, d5..d9 at the service), so nothing conflicts.
  std::set<std::string> changed;
  auto change = [&](const std::string& path, std::optional<std::string> bytes) {
    changed.insert(path);
    if (bytes) {
      expected[path] = std::move(*bytes);
    } else {
      expected.erase(path);
    }
  };
  for (std::size_t k = 0; k < kFolders; ++k) {
    const bool local = k < kFolders / 2;
    const std::string folder = "d" + std::to_string(k);
    const std::string folder_id = local ? "" : service.child_id(node, folder);
    for (std::size_t i = 0; i < 100; i += 2) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      const std::string path = folder + "/" + name;
      const std::string file_id = local ? "" : service.child_id(folder_id, name);
      switch (i % 10) {
        case 0:
        case 2: {  // edited
          const std::string bytes = bytes_of(rng, path + " edited");
          if (local) {
            write(root / path, bytes);
          } else {
            service.drive({{"op", "edit"}, {"id", file_id}, {"content", bytes}});
          }
          change(path, bytes);
          break;
        }
        case 4: {  // deleted
          if (local) {
            fs::remove(root / path);
          } else {
            service.drive({{"op", "trash"}, {"id", file_id}});
          }
          change(path, std::nullopt);
          break;
        }
        case 6: {  // renamed
          const std::string renamed = folder + "/renamed-" + name;
          if (local) {
            fs::rename(root / path, root / renamed);
          } else {
            service.drive({{"op", "rename"}, {"id", file_id}, {"name", "renamed-" + name}});
          }
          change(renamed, *expected[path]);
          change(path, std::nullopt);
          break;
        }
        default: {  // added
          const std::string added = folder + "/new-" + name;
          const std::string bytes = bytes_of(rng, added);
          if (local) {
            write(root / added, bytes);
          } else {
            service.drive(
                {{"op", "create_file"}, {"parent", folder_id}, {"name", "new-" + name}, {"content", bytes}});
          }
          change(added, bytes);
        }
      }
    }
  }

  // Progress: the changed paths that both sides show as they should end.
  auto progress = [&] {
    const Tree here = local_tree(root);
    const Tree there = service.tree(node);
    std::size_t n = 0;
    for (const std::string& path : changed) {
      const auto want = expected.find(path);
      auto same = [&](const Tree& tree) {
        const auto got = tree.find(path);
        if (want == expected.end()) return got == tree.end();
        return got != tree.end() && got->second == want->second;
      };
      n += same(here) && same(there) ? 1 : 0;
    }
    return n;
  };
  start_agent();
  crash_at(pick_moments(rng, kMoments, changed.size()), progress, [&, &node = node] {
    return "local: " + difference(local_tree(root), expected) +
           "drive: " + difference(service.tree(node), expected) +
           "folder: " + folder(id).dump() + "\nstatus: " + result("status").dump();
  });
  converges(root, node, expected);
}

}  // namespace
}  // namespace noreth
