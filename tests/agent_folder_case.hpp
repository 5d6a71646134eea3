#pragma once
// One two-way mirrored folder of the agent program against the local drive service program:
// the base of the scenarios that end with the folder and its drive node compared.
#include "tests/agent_drive_fixture.hpp"

namespace noreth::testing::agent_drive {

class AgentFolderCase : public AgentDriveTest {
 protected:
  // Starts and signs in the agent, writes `files` into the folder, adds it two-way and waits
  // until the drive holds them.
  void start_synced(const Tree& files) {
    start_agent();
    sign_in();
    write_tree(root, files);
    std::tie(folder_id, node) = add_folder(root, "two_way");
    ASSERT_FALSE(node.empty());
    settles("synced", root, node, files);
  }
  // Both sides hold `expected`; the queue and the spool are empty.
  void ends_with(const std::string& step, const Tree& expected) {
    settles(step, root, node, expected);
    drained(step);
  }
  // A file made at the service in the folder's drive node.
  json remote_file(const std::string& name, const std::string& bytes) {
    return service.drive({{"op", "create_file"}, {"parent", node}, {"name", name}, {"content", bytes}});
  }

  fs::path root = home() / "Folder";
  std::string folder_id, node;
};

}  // namespace noreth::testing::agent_drive
