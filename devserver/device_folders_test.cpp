// The service's side of mirrored folders: binding, reports, removal with the drive copy kept or
// trashed, removed devices, and the space's usage.
#include "devserver/device_folders.hpp"

#include <gtest/gtest.h>

namespace noreth::devserver {
namespace {

using nlohmann::json;

// Each test gets its own fixture, so ids start over and the laptop is always "d1". Members are
// initialised in the order they are declared: `device` has to stay below `drive`, because its
// initialiser already registers with it.
struct DeviceFoldersTest : ::testing::Test {
  Drive drive;
  Uploads uploads;
  DeviceFolders folders;
  std::string device = register_device("uuid-1", "Laptop");

  std::string register_device(const std::string& uuid, const std::string& name) {
    return drive.register_device({{"id", uuid}, {"name", name}, {"platform", "linux"}})
        .value()["device_id"];
  }
  // Null for `node_id` and `parent_id` stands for "not given". Both are JSON rather than text so
  // that a case can also send a wrong type, such as the number 7.
  static json body(std::string id, std::string label, json node_id = nullptr,
                   json parent_id = nullptr) {
    return json{{"id", std::move(id)},       {"kind", "synced"},     {"label", std::move(label)},
                {"localPath", "/home/u/x"},  {"nodeId", node_id},    {"op_id", "x"},
                {"options", json::object()}, {"parentId", parent_id}};
  }
};

// The rows share one drive and build on each other, so their order matters: "Music" exists before
// the loop, which makes f2 "Music (2)", and f3 takes "Photos", which makes f4 "Photos (2)".
TEST_F(DeviceFoldersTest, BindsToTheNamedFolderOrMakesOne) {
  const std::string docs = drive.create_folder("root", "Docs")->id;
  ASSERT_TRUE(drive.create_folder(docs, "Music"));
  struct Case {
    const char* name;
    json request;
    std::string parent;  // of the bound folder; "device" for the device's top folder
    std::string folder_name;
  };
  const Case cases[] = {
      {"named drive folder", body("f1", "Ignored", docs), "root", "Docs"},
      {"new under the given parent", body("f2", "Music", nullptr, docs), docs, "Music (2)"},
      {"new under the device's folder", body("f3", "Photos"), "device", "Photos"},
      {"a second one there", body("f4", "Photos"), "device", "Photos (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = folders.add(drive, device, c.request);
    ASSERT_TRUE(answer) << answer.error().code();
    const std::string node_id = (*answer)["folder"]["nodeId"];
    EXPECT_EQ((*answer)["node"]["id"], node_id);
    auto node = drive.node(node_id);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->name, c.folder_name);
    // The top folder's id is not known when the table is written, so these rows reach it through
    // the new node's parent and check its place, name and device.
    if (c.parent == "device") {
      auto top = drive.node(node->parent);
      ASSERT_TRUE(top);
      EXPECT_EQ(top->parent, "root");
      EXPECT_EQ(top->name, "Laptop");
      EXPECT_EQ(top->device_id, device);
    } else {
      EXPECT_EQ(node->parent, c.parent);
    }
  }
  // One top folder for the device; a folder registered again answers its binding.
  int tops = 0;
  // The comparison adds 1 for a match and 0 otherwise; "Docs" has no device id and adds 0. If f4
  // had made a second top folder instead of using f3's, the sum would be 2.
  for (const DriveNode& n : drive.children("root")) tops += n.device_id == device;
  EXPECT_EQ(tops, 1);
  // Both "Photos" and "Photos (2)" are taken by now, so a new binding would show up as another
  // node id.
  auto again = folders.add(drive, device, body("f3", "Photos"));
  EXPECT_EQ((*again)["folder"]["nodeId"], folders.find(device, "f3")->node_id);
}

TEST_F(DeviceFoldersTest, RefusesWhatItCannotBind) {
  // A node that exists but is no folder must answer "invalid_request", unlike the missing "n99",
  // which answers "not_found".
  const std::string file = drive.create_file("root", "a.txt", "x")->id;
  struct Case {
    const char* name;
    std::string device;
    json request;
    std::string code;
  };
  const Case cases[] = {
      {"unknown device", "d9", body("f1", "A"), "not_found"},
      {"no id", device, json{{"label", "A"}}, "invalid_request"},
      {"empty label", device, body("f1", ""), "invalid_request"},
      {"node id not text", device, body("f1", "A", 7), "invalid_request"},
      {"missing drive folder", device, body("f1", "A", "n99"), "not_found"},
      {"a file", device, body("f1", "A", file), "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = folders.add(drive, c.device, c.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), c.code);
  }
  // A refused request must not leave a half-made binding behind.
  EXPECT_TRUE(folders.folders().empty());
}

TEST_F(DeviceFoldersTest, ReportsAndRemovals) {
  // The node ids are saved now because the bindings that hold them are gone by the time the drive
  // is checked.
  const std::string kept = (*folders.add(drive, device, body("f1", "Kept")))["folder"]["nodeId"];
  const std::string gone = (*folders.add(drive, device, body("f2", "Gone")))["folder"]["nodeId"];
  ASSERT_TRUE(folders.report(drive, device, "f1", {{"state", "idle"}}));
  EXPECT_EQ(folders.find(device, "f1")->reports, 1);
  EXPECT_EQ(folders.find(device, "f1")->report["state"], "idle");
  EXPECT_EQ(folders.report(drive, device, "f9", json::object()).error().code(), "not_found");

  // An unknown mode is refused before anything is forgotten: the "keep" removal that follows still
  // finds f1.
  EXPECT_EQ(folders.remove(drive, device, "f1", "maybe").error().code(), "invalid_request");
  ASSERT_TRUE(folders.remove(drive, device, "f1", "keep"));
  ASSERT_TRUE(folders.remove(drive, device, "f2", "trash"));
  // `node` returns trashed nodes too, so both ids still resolve and only `trashed_at` tells them
  // apart.
  EXPECT_FALSE(drive.node(kept)->trashed_at);
  EXPECT_TRUE(drive.node(gone)->trashed_at);
  EXPECT_TRUE(folders.folders().empty());
  EXPECT_EQ(folders.remove(drive, device, "f1", "keep").error().code(), "not_found");
}

TEST_F(DeviceFoldersTest, ARemovedDeviceIsRefusedUntilItRegistersAgain) {
  ASSERT_TRUE(folders.add(drive, device, body("f1", "A")));
  const std::string other = register_device("uuid-2", "Desktop");
  ASSERT_TRUE(folders.remove_device(drive, device));
  // All three calls run while the list is built, before the first check. The refused removal must
  // leave f1 in place, as the report at the end of the test needs it.
  for (auto answer : {folders.add(drive, device, body("f2", "B")),
                      folders.report(drive, device, "f1", json::object()),
                      folders.remove(drive, device, "f1", "keep")}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Error::api("device_removed", 410));
  }
  EXPECT_TRUE(folders.add(drive, other, body("f2", "B")));  // other devices go on

  // The same uuid gets the same device id back, so the binding made before the removal is found
  // under its old key.
  EXPECT_EQ(register_device("uuid-1", "Laptop"), device);
  EXPECT_TRUE(folders.report(drive, device, "f1", json::object()));
}

// Used is 5 + 3 = 8 bytes, from a nested file and one at the top; the 7 trashed bytes are left
// out. The open upload's 40 bytes count as reserved, not used.
TEST_F(DeviceFoldersTest, UsageCountsLiveFilesAndOpenUploads) {
  const std::string docs = drive.create_folder("root", "Docs")->id;
  ASSERT_TRUE(drive.create_file(docs, "a", "12345"));
  ASSERT_TRUE(drive.create_file("root", "b", "123"));
  const std::string trashed = drive.create_file("root", "c", "1234567")->id;
  ASSERT_TRUE(drive.trash(trashed));
  ASSERT_TRUE(uploads.open({{"name", "d"}, {"parent", "root"}, {"size", 40u}}, UploadSettings{}));
  EXPECT_EQ(space_usage(drive, uploads, 1000),
            (json{{"usage", {{"used", 8}, {"reserved", 40}, {"limit", 1000}}}}));
}

}  // namespace
}  // namespace noreth::devserver
