// The agent program against demanding local clients: folder paths it must refuse.
#include "tests/agent_drive_fixture.hpp"

namespace noreth::testing::agent_drive {
namespace {

class AgentClientsTest : public FolderDriveTest {};

TEST_F(AgentClientsTest, FolderPathsThatAreRelativeOrHoldANulAreRefused) {
  // The agent's working directory holds a folder of the relative name, and the absolute path
  // cut at its NUL names a real folder: neither may be taken for the path sent.
  agent_cwd = dir.path() / "cwd";
  fs::create_directories(agent_cwd / "Rel");
  fs::create_directories(home() / "Good");
  start_agent();
  sign_in();
  const std::string with_nul = (home() / "Good").string() + std::string("\0/x", 3);
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Rel", "Folder path must be absolute"},
      {"./Rel", "Folder path must be absolute"},
      {with_nul, "Folder path must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    for (const std::string method : {"folder_add", "folder_check"}) {
      SCOPED_TRACE(method + " " + json(c.path).dump());
      const json answer = call(method, {{"path", c.path}});
      EXPECT_EQ(answer.value("error", json()), (json{{"code", "invalid"}, {"message", c.message}}))
          << answer.dump();
    }
  }
  EXPECT_EQ(result("folders")["items"], json::array());
}

}  // namespace
}  // namespace noreth::testing::agent_drive
