// Names that differ only in letter case or only in Unicode normalisation, made in the folder and
// at the service: the folder's names are compared byte for byte, so every one of them is a file
// of its own on both sides; nothing is dropped, nothing overwritten, and nothing is renamed
// back and forth once both sides agree.
#include <gtest/gtest.h>

#include "tests/agent_folder_case.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::difference;
using testing::agent_drive::local_tree;
using testing::agent_drive::Tree;

// "é" composed (NFC) and decomposed (NFD), and "Å" both ways.
const std::string kNfcE = "\xc3\xa9";
const std::string kNfdE = "e\xcc\x81";
const std::string kNfcA = "\xc3\x85";
const std::string kNfdA = "A\xcc\x8a";

struct Named {
  std::string path;  // '/' separated; a folder when `bytes` is empty
  std::optional<std::string> bytes;
  bool remote;  // made at the service, else in the folder
};

// Pairs of names made on either side or both on one side, files and folders.
const std::vector<Named> kNames = {
    {"Report.txt", "report: upper, local", false},
    {"report.txt", "report: lower, remote", true},
    {"caf" + kNfcE + ".txt", "cafe: composed, local", false},
    {"caf" + kNfdE + ".txt", "cafe: decomposed, remote", true},
    {"CASE.md", "case: upper, local", false},
    {"case.md", "case: lower, local", false},
    {kNfcA + "ngstr" + kNfcE + "m", "angstrom: composed, remote", true},
    {kNfdA + "ngstr" + kNfdE + "m", "angstrom: decomposed, remote", true},
    {"Docs", std::nullopt, false},
    {"Docs/a.txt", "in Docs, local", false},
    {"docs", std::nullopt, true},
    {"docs/a.txt", "in docs, remote", true},
    {"r" + kNfcE + "sum" + kNfcE, std::nullopt, true},
    {"r" + kNfcE + "sum" + kNfcE + "/cv.txt", "in composed folder, remote", true},
    {"r" + kNfdE + "sum" + kNfdE, std::nullopt, false},
    {"r" + kNfdE + "sum" + kNfdE + "/cv.txt", "in decomposed folder, local", false},
};

class AgentNamesTest : public testing::agent_drive::AgentFolderCase,
                       public ::testing::WithParamInterface<bool> {
 protected:
  // Makes the names of one side: files in the folder, or nodes below the drive folder.
  void make(bool remote) {
    std::map<std::string, std::string> ids = {{"", node}};
    for (const Named& n : kNames) {
      if (n.remote != remote) continue;
      if (!remote) {
        if (n.bytes) {
          write(root / n.path, *n.bytes);
        } else {
          fs::create_directories(root / n.path);
        }
        continue;
      }
      const auto slash = n.path.rfind('/');
      const std::string parent = ids.at(slash == std::string::npos ? "" : n.path.substr(0, slash));
      const std::string name = slash == std::string::npos ? n.path : n.path.substr(slash + 1);
      const json made = n.bytes ? service.drive({{"op", "create_file"}, {"parent", parent},
                                                  {"name", name}, {"content", *n.bytes}})
                                : service.drive({{"op", "create_folder"}, {"parent", parent},
                                                  {"name", name}});
      ASSERT_TRUE(made.is_object()) << n.path;
      ids[n.path] = made["id"];
    }
  }
  // The drive's nodes below the folder with their versions, by path.
  std::map<std::string, std::uint64_t> versions() {
    std::map<std::string, std::uint64_t> out;
    const auto drive = service.load();
    std::function<void(const std::string&, const std::string&)> walk =
        [&](const std::string& id, const std::string& prefix) {
          for (const auto& child : drive.children(id)) {
            out[prefix + child.name] = child.version;
            if (child.kind == "folder") walk(child.id, prefix + child.name + "/");
          }
        };
    walk(node, "");
    return out;
  }
};

// true: the names exist on both sides before the folder is added (its first pass merges
// them); false: they are made on both sides while the folder is in step.
TEST_P(AgentNamesTest, EveryNameIsKeptOnBothSides) {
  const bool before_add = GetParam();
  Tree expected = {{"base.txt", "base"}};
  for (const Named& n : kNames) expected[n.path] = n.bytes;

  if (before_add) {
    start_agent();
    sign_in();
    const json folder = service.drive({{"op", "create_folder"}, {"parent", "root"}, {"name", "Folder"}});
    node = folder["id"];
    write(root / "base.txt", "base");
    make(false);
    make(true);
    std::string drive_node;
    std::tie(folder_id, drive_node) = add_folder(root, "two_way", node);
    ASSERT_EQ(drive_node, node);
  } else {
    synced_folder({{"base.txt", "base"}});
    make(true);
    make(false);
  }
  converges("both sides", expected);
  EXPECT_TRUE(problem_codes(folder_id).empty()) << folder(folder_id).dump();

  // Once in step nothing moves: a later change goes through a pass of its own and leaves
  // every other node as it was.
  const auto settled = versions();
  write(root / "later.txt", "later");
  expected["later.txt"] = "later";
  converges("after a later change", expected);
  auto now = versions();
  now.erase("later.txt");
  EXPECT_EQ(now, settled);
  EXPECT_EQ(local_tree(root), expected) << difference(local_tree(root), expected);
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(When, AgentNamesTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("BeforeTheFolderIsAdded") : std::string("WhileInStep");
});

}  // namespace
}  // namespace noreth
