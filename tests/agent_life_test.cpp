// A whole life of the noreth-drive-agent program against the noreth-drive-devserver program,
// each a process of its own, driven through the agent's socket as a client would: sign in, add
// a folder of each direction, edit on both sides, change items through the item methods, read a
// range, pause and resume, answer two mass deletions, remove two folders, sign out. After each
// step the local folders and the drive (read from the service's kept database) are compared with
// what the step should leave. The agent keeps its session in the private keyring this program
// starts for itself (base/testing/private_keyring_main.cpp).
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/uuid.hpp"
#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::kSession;
using testing::agent_drive::local_tree;
using testing::agent_drive::show;
using testing::agent_drive::Tree;
using AgentLifeTest = testing::agent_drive::AgentDriveTest;

TEST_F(AgentLifeTest, AWholeLifeThroughTheSocket) {
  start_agent();

  // ---- sign in: the space of the account starts ----
  EXPECT_EQ(result("set_session", {{"token", kSession}, {"api", service.origin()}}),
            (json{{"signed_in", true}}));
  ASSERT_TRUE(eventually([&] {
    const json spaces = result("status")["spaces"];
    return spaces.size() == 1 && spaces[0]["id"] == "main" && !spaces[0]["cursor"].is_null();
  })) << result("status").dump();

  // ---- three folders, one per direction ----
  const fs::path two_way = home() / "Work";
  const fs::path backup = home() / "Photos";
  const fs::path download = home() / "Incoming";
  write(two_way / "a.txt", "alpha");
  write(two_way / "docs" / "b.txt", "beta");
  write(backup / "p1.jpg", "pixels");
  fs::create_directories(download);
  const std::string shared =
      service.drive({{"op", "create_folder"}, {"parent", "root"}, {"name", "Shared"}})["id"];
  service.drive({{"op", "create_file"}, {"parent", shared}, {"name", "c.txt"}, {"content", "gamma"}});

  const json added_two_way =
      result("folder_add", {{"path", two_way.string()}, {"options", {{"direction", "two_way"}}}});
  const json added_backup =
      result("folder_add", {{"path", backup.string()}, {"options", {{"direction", "backup"}}}});
  const json added_download = result(
      "folder_add", {{"path", download.string()}, {"node_id", shared},
                     {"options", {{"direction", "download"}}}});
  ASSERT_TRUE(added_two_way.contains("id") && added_backup.contains("id") &&
              added_download.contains("id"));
  EXPECT_TRUE(added_two_way.contains("transfer"));
  const std::string work_id = added_two_way["id"];
  const std::string photos_id = added_backup["id"];
  const std::string incoming_id = added_download["id"];
  EXPECT_EQ(added_download["drive_node"], shared);
  EXPECT_EQ(call("folder_add", {{"path", (two_way / "docs").string()}})["error"]["code"],
            "folder_overlap");
  ASSERT_EQ(result("folders")["items"].size(), 3u);
  const std::string work_node = folder(work_id)["drive_node"];
  const std::string photos_node = folder(photos_id)["drive_node"];

  Tree work = {{"a.txt", "alpha"}, {"docs", std::nullopt}, {"docs/b.txt", "beta"}};
  Tree photos = {{"p1.jpg", "pixels"}};
  Tree incoming = {{"c.txt", "gamma"}};
  settles("added: two-way", two_way, work_node, work);
  settles("added: backup", backup, photos_node, photos);
  settles("added: download", download, shared, incoming);

  // ---- edits on both sides ----
  write(two_way / "a.txt", "alpha 2");
  write(two_way / "new.txt", "fresh");
  service.drive({{"op", "create_file"}, {"parent", work_node}, {"name", "remote.txt"},
                 {"content", "from the web"}});
  write(backup / "p2.jpg", "more pixels");
  service.drive({{"op", "create_file"}, {"parent", photos_node}, {"name", "web.jpg"},
                 {"content", "stays up"}});
  const std::string c_id = service.drive({{"op", "list"}, {"parent", shared}})["nodes"][0]["id"];
  service.drive({{"op", "edit"}, {"id", c_id}, {"content", "gamma 2"}});
  write(download / "local-only.txt", "not sent");
  work["a.txt"] = "alpha 2";
  work["new.txt"] = "fresh";
  work["remote.txt"] = "from the web";
  photos["p2.jpg"] = "more pixels";
  Tree photos_drive = photos;
  photos_drive["web.jpg"] = "stays up";
  incoming["c.txt"] = "gamma 2";
  Tree incoming_local = incoming;
  incoming_local["local-only.txt"] = "not sent";
  settles("edits: two-way", two_way, work_node, work);
  settles("edits: backup", backup, photos, photos_node, photos_drive);
  settles("edits: download", download, incoming_local, shared, incoming);

  // ---- items through the item methods ----
  const json notes = result("create", {{"space", "main"}, {"parent", "root"}, {"name", "Notes"},
                                       {"kind", "folder"}, {"op_id", random_uuid()}});
  const fs::path staged = group() / "drive" / "spool" / "n.txt";
  write(staged, "first note");
  const json note = result("create", {{"space", "main"}, {"parent", notes["id"]},
                                      {"name", "n.txt"}, {"kind", "file"},
                                      {"source_path", staged.string()}, {"op_id", random_uuid()}});
  EXPECT_FALSE(fs::exists(staged));
  std::string note_id;
  ASSERT_TRUE(eventually([&] {
    const json item = call("item", {{"space", "main"}, {"id", note["id"]}});
    if (!item.contains("result") || item["result"]["id"].get<std::string>().starts_with("local:"))
      return false;
    note_id = item["result"]["id"];
    return true;
  }));
  std::string notes_id = result("item", {{"space", "main"}, {"id", notes["id"]}})["id"];
  ASSERT_TRUE(eventually([&] { return service.tree(notes_id) == Tree{{"n.txt", "first note"}}; }))
      << show(service.tree(notes_id));
  const json range = result("read_range", {{"space", "main"}, {"id", note_id}, {"offset", 6},
                                           {"len", 100}});
  EXPECT_EQ(range, (json{{"data", base64::encode(std::string_view("note"))}, {"eof", true}, {"len", 4}}));

  const fs::path source = group() / "sources" / "n2.txt";
  write(source, "second note");
  const json current = result("item", {{"space", "main"}, {"id", note_id}});
  result("modify", {{"space", "main"}, {"id", note_id}, {"base_version", current["version"]},
                    {"name", "renamed.txt"}, {"source_path", source.string()},
                    {"op_id", random_uuid()}});
  EXPECT_TRUE(fs::exists(source));  // copied, not handed over
  ASSERT_TRUE(eventually([&] {
    return service.tree(notes_id) == Tree{{"renamed.txt", "second note"}};
  })) << show(service.tree(notes_id));
  // The drive shows the change before the agent records its new version, and a rename with new
  // bytes raises the version at the service more than once: wait until the agent holds the
  // service's version.
  json changed;
  ASSERT_TRUE(eventually([&] {
    changed = result("item", {{"space", "main"}, {"id", note_id}});
    return changed["version"] != current["version"] &&
           changed["version"] == service.version(note_id);
  })) << changed.dump() << " service version " << service.version(note_id);
  EXPECT_EQ(result("delete", {{"space", "main"}, {"id", note_id}, {"base_version", changed["version"]},
                              {"op_id", random_uuid()}}),
            json::object());
  ASSERT_TRUE(eventually([&] { return service.tree(notes_id).empty(); }));
  EXPECT_TRUE(service.trashed(note_id));

  // ---- pause and resume ----
  const json paused = result("folder_pause", {{"id", work_id}, {"minutes", 60}});
  EXPECT_EQ(paused["state"], "paused");
  EXPECT_FALSE(paused["paused_until"].is_null());
  write(two_way / "while-paused.txt", "waits");
  EXPECT_EQ(service.tree(work_node), work);  // nothing goes up while paused
  EXPECT_EQ(folder_state(work_id), "paused");
  EXPECT_EQ(result("pause", json::object())["paused"], true);
  EXPECT_EQ(result("folder_resume", {{"id", work_id}})["state"], "scanning");
  EXPECT_EQ(result("resume", json::object())["paused"], false);
  work["while-paused.txt"] = "waits";
  settles("resumed", two_way, work_node, work);

  // ---- a mass deletion confirmed ----
  for (int i = 0; i < 100; ++i) {
    const std::string name = "bulk/f" + std::to_string(i) + ".txt";
    write(two_way / name, "bulk " + std::to_string(i));
    work[name] = "bulk " + std::to_string(i);
  }
  work["bulk"] = std::nullopt;
  settles("bulk added", two_way, work_node, work);
  for (int i = 0; i < 30; ++i) {
    const std::string name = "bulk/f" + std::to_string(i) + ".txt";
    fs::remove(two_way / name);
    work.erase(name);
  }
  std::optional<std::string> token;
  ASSERT_TRUE(eventually([&] { return (token = mass_delete_token(work_id)).has_value(); }))
      << folder(work_id).dump();
  EXPECT_EQ(call("folder_resume", {{"id", work_id}})["error"]["code"],
            "delete_confirmation_required");
  EXPECT_EQ(result("folder_confirm_delete", {{"id", work_id}, {"token", *token}})["state"],
            "scanning");
  settles("deletions confirmed", two_way, work_node, work);

  // ---- a mass deletion restored ----
  Tree before_restore = work;
  for (int i = 30; i < 55; ++i) fs::remove(two_way / ("bulk/f" + std::to_string(i) + ".txt"));
  token.reset();
  ASSERT_TRUE(eventually([&] { return (token = mass_delete_token(work_id)).has_value(); }))
      << folder(work_id).dump();
  EXPECT_EQ(result("folder_restore", {{"id", work_id}, {"token", *token}})["state"], "scanning");
  settles("deletions restored", two_way, work_node, before_restore);
  ASSERT_TRUE(eventually([&] { return !mass_delete_token(work_id).has_value(); }));

  // ---- removals: the drive copy kept, then trashed; local files stay ----
  EXPECT_EQ(result("folder_remove", {{"id", photos_id}, {"keep_in_drive", true}}), json::object());
  EXPECT_EQ(result("folder_remove", {{"id", incoming_id}, {"keep_in_drive", false}}),
            json::object());
  const json left = result("folders")["items"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], work_id);
  EXPECT_EQ(local_tree(backup), photos);
  EXPECT_EQ(service.tree(photos_node), photos_drive);
  EXPECT_FALSE(service.trashed(photos_node));
  EXPECT_EQ(local_tree(download), incoming_local);
  EXPECT_TRUE(service.trashed(shared));
  // A file dropped into a removed folder stays where it is.
  write(backup / "after.jpg", "local only");
  settles("after removal", two_way, work_node, before_restore);
  EXPECT_EQ(service.tree(photos_node), photos_drive);

  // ---- sign out: no space runs, and the local folders stay as they are ----
  EXPECT_EQ(result("sign_out"), json::object());
  const json status = result("status");
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_EQ(status["spaces"], json::array());
  EXPECT_EQ(result("folders"), (json{{"items", json::array()}}));
  EXPECT_EQ(local_tree(two_way), before_restore);
  EXPECT_EQ(service.tree(work_node), before_restore);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0) << agent->stderr_text();
}

}  // namespace
}  // namespace noreth
