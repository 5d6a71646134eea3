#pragma once
// One two-way mirrored folder of the agent program against the local drive service program,
// with files made at the service in its drive node.
#include "tests/agent_drive_fixture.hpp"

namespace noreth::testing::agent_drive {

class AgentFolderCase : public FolderDriveTest {
 protected:
  // A file made at the service in the folder's drive node.
  json remote_file(const std::string& name, const std::string& bytes) {
    return service.drive({{"op", "create_file"}, {"parent", node}, {"name", name}, {"content", bytes}});
  }
};

}  // namespace noreth::testing::agent_drive
