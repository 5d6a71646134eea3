// The agent program against local entries it cannot read or name: a subfolder it may not list,
// a name that is not UTF-8 and a file it may not read. Each shows as one problem of the folder
// at the entry's path with the system's reason, however many passes meet it, is logged once,
// and the folder comes in step once the entry is mended.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::Tree;

struct Unreadable {
  std::string name;
  std::function<void(const fs::path& root)> make;  // the entry the agent cannot take
  json problem;                                    // the problem the folder then shows
  std::function<void(const fs::path& root)> mend;
  Tree mended;  // what both sides hold afterwards, beside the synced files
};

void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

class AgentProblemsTest : public testing::agent_drive::FolderDriveTest,
                          public ::testing::WithParamInterface<Unreadable> {
 protected:
  AgentProblemsTest() {
    // Permissions bind root only without its power to pass them by.
    if (::geteuid() == 0)
      agent_runner = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  }
  // The log lines that name the problem.
  std::size_t logged(const json& problem) {
    const std::string line = ": problem " + problem["code"].get<std::string>() + " at " +
                             json(problem["path"]).dump() + ": " +
                             problem["message"].get<std::string>() + "\n";
    const std::string log = testing::read_file(log_file());
    std::size_t n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      ++n;
    return n;
  }
  // Asks for a pass, as the user's retry does, and waits until it has ended.
  void one_more_pass() {
    EXPECT_EQ(result("folder_resume", {{"id", folder_id}})["state"], "scanning");
    EXPECT_TRUE(eventually([&] { return folder_state(folder_id) == "error"; }))
        << folder(folder_id).dump();
  }
};

TEST_P(AgentProblemsTest, OneProblemAtItsPathWithTheReason) {
  const Tree files = {{"a.txt", "a"}, {"docs", std::nullopt}, {"docs/b.txt", "b"}};
  synced_folder(files);
  GetParam().make(root);

  const json expected = GetParam().problem;
  ASSERT_TRUE(eventually([&] {
    const json f = folder(folder_id);
    return !f.is_null() && f["state"] == "error" && f["problems"] == json::array({expected});
  })) << folder(folder_id).dump();
  // Pass after pass, the problem shows once and is logged once.
  for (int i = 0; i < 3; ++i) one_more_pass();
  EXPECT_EQ(folder(folder_id)["problems"], json::array({expected}));
  EXPECT_EQ(logged(expected), 1u) << testing::read_file(log_file());

  GetParam().mend(root);
  Tree both = files;
  both.insert(GetParam().mended.begin(), GetParam().mended.end());
  result("folder_resume", {{"id", folder_id}});
  converges("mended", both);
  EXPECT_TRUE(eventually([&] {
    const json f = folder(folder_id);
    return !f.is_null() && f["state"] == "idle" && f["problems"].empty();
  })) << folder(folder_id).dump();
  stop_agent();
}

json problem(const std::string& path, const std::string& code, const std::string& message) {
  return {{"path", path}, {"code", code}, {"fix", "retry"}, {"message", message}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentProblemsTest,
    ::testing::Values(
        Unreadable{"UnreadableFolder",
                   [](const fs::path& root) {
                     fs::create_directories(root / "private");
                     std::ofstream(root / "private" / "c.txt") << "c";
                     fs::permissions(root / "private", fs::perms::none);
                   },
                   problem("private", "io", "Permission denied"),
                   [](const fs::path& root) {
                     fs::permissions(root / "private", fs::perms::owner_all);
                   },
                   {{"private", std::nullopt}, {"private/c.txt", "c"}}},
        Unreadable{"NameNotUtf8",
                   [](const fs::path& root) {
                     std::ofstream(root / "docs" / std::string("caf\xe9.txt")) << "latin-1";
                   },
                   problem("docs/caf\uFFFD.txt", "invalid", "Folder contains a non-Unicode name"),
                   [](const fs::path& root) {
                     fs::rename(root / "docs" / std::string("caf\xe9.txt"),
                                root / "docs" / "cafe.txt");
                   },
                   {{"docs/cafe.txt", "latin-1"}}},
        Unreadable{"UnreadableFile",
                   [](const fs::path& root) {
                     std::ofstream(root / "secret.txt") << "not for the agent";
                     fs::permissions(root / "secret.txt", fs::perms::none);
                   },
                   problem("secret.txt", "io", "Permission denied"),
                   [](const fs::path& root) {
                     fs::permissions(root / "secret.txt",
                                     fs::perms::owner_read | fs::perms::owner_write);
                   },
                   {{"secret.txt", "not for the agent"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace noreth
