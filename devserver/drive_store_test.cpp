// The drive kept on disk: a service started again over the same data directory serves the same
// drive, its change log and cursors included, and goes on numbering where it stopped.
#include "devserver/drive_store.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/testing/files.hpp"
#include "devserver/server.hpp"
#include "devserver/sign_in.hpp"

namespace noreth::devserver {
namespace {

using json = nlohmann::json;

class KeptDriveTest : public ::testing::Test {
 protected:
  void start() {
    client.reset();
    server.reset();
    auto started = Server::start({.port = 0,
                                  .tokens = {"good"},
                                  .keepalive = Millis(60'000),
                                  .drive = {},
                                  .data_dir = dir.path() / "data"});
    ASSERT_TRUE(started.has_value()) << started.error().display();
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_default_headers({{"Authorization", "Bearer good"}});
  }
  json post(const std::string& path, const json& body) {
    auto res = client->Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << " " << res->body;
    return json::parse(res->body);
  }
  json get(const std::string& path) {
    auto res = client->Get(path);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << " " << res->body;
    return json::parse(res->body);
  }
  json op(json body) { return post("/dev/drive", body); }

  testing::TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(KeptDriveTest, AServiceStartedAgainServesTheSameDrive) {
  start();
  const std::string start_cursor = server->with_drive([](Drive& d) { return d.cursor(); });
  const json folder = op({{"op", "create_folder"}, {"parent", "root"}, {"name", "Docs"}});
  const std::string folder_id = folder["id"];
  const json file =
      op({{"op", "create_file"}, {"parent", folder_id}, {"name", "a.txt"}, {"content", "one"}});
  const std::string file_id = file["id"];
  op({{"op", "edit"}, {"id", file_id}, {"content", std::string("two\0three", 9)}});
  op({{"op", "create_file"}, {"parent", "root"}, {"name", "gone.txt"}, {"content", "x"}});
  op({{"op", "trash"}, {"id", op({{"op", "list"}, {"parent", "root"}})["nodes"][1]["id"]}});
  const json device = post("/v1/drive/devices", {{"id", "6f1c2a52-8e0e-4f5b-9a43-1b2c3d4e5f60"},
                                                 {"name", "Laptop"}, {"platform", "linux"}});
  const json before = get("/v1/drive/changes?cursor=" + start_cursor);
  const json nodes_before = server->with_drive([&](Drive& d) {
    json out = json::array();
    for (const auto& id : {folder_id, file_id}) out.push_back(d.node(id)->to_json());
    return out;
  });
  const std::string cursor = before["cursor"];

  start();
  // The same nodes, revisions and bytes, the same change log, the same device.
  EXPECT_EQ(get("/v1/drive/changes?cursor=" + start_cursor), before);
  server->with_drive([&](Drive& d) {
    EXPECT_EQ(d.node(folder_id)->to_json(), nodes_before[0]);
    EXPECT_EQ(d.node(file_id)->to_json(), nodes_before[1]);
    ASSERT_EQ(d.node(file_id)->revisions.size(), 2u);
    EXPECT_EQ(d.node(file_id)->head()->bytes, std::string("two\0three", 9));
    EXPECT_EQ(d.children("root").size(), 1u);  // the trashed file stays trashed
    EXPECT_EQ(d.devices().size(), 1u);
    EXPECT_EQ(d.cursor(), cursor);
    // Names are found again, and a taken name is still refused.
    ASSERT_TRUE(d.find(folder_id, "a.txt").has_value());
    EXPECT_EQ(d.find(folder_id, "a.txt")->id, file_id);
    EXPECT_FALSE(d.create_folder("root", "Docs").has_value());
  });
  EXPECT_EQ(post("/v1/drive/devices", {{"id", "6f1c2a52-8e0e-4f5b-9a43-1b2c3d4e5f60"},
                                       {"name", "Laptop"}, {"platform", "linux"}})["device_id"],
            device["device_id"]);

  // New nodes and revisions take fresh ids, and a cursor of before the restart reads on.
  const json more = op({{"op", "create_file"}, {"parent", "root"}, {"name", "b.txt"}, {"content", "b"}});
  server->with_drive([&](Drive& d) { EXPECT_EQ(d.node(file_id)->revisions.size(), 2u); });
  const json after = get("/v1/drive/changes?cursor=" + cursor);
  ASSERT_EQ(after["changes"].size(), 1u);
  EXPECT_EQ(after["changes"][0]["nodeId"], more["id"]);
  EXPECT_NE(more["id"], folder_id);
  EXPECT_NE(more["id"], file_id);
}

// An empty file uploaded through an upload session holds no buffer at all: it used to be
// written as no bytes (NULL), which the store refuses, so that the service answered
// "store_failed" to that upload and to every change after it, and kept none of them.
TEST_F(KeptDriveTest, AnEmptyUploadedFileIsKeptAndSoAreTheChangesAfterIt) {
  start();
  const json ticket =
      post("/v1/drive/uploads",
           {{"name", "empty.txt"}, {"parent", nullptr}, {"size", 0}, {"area", "mine"}});
  ASSERT_EQ(ticket["upload"]["mode"], "empty");
  const std::string upload = ticket["upload"]["id"];
  const std::string file_id =
      post("/v1/drive/uploads/" + upload + "/complete", json::object())["node"]["id"];
  const std::string folder_id =
      op({{"op", "create_folder"}, {"parent", "root"}, {"name", "Docs"}})["id"];

  start();
  server->with_drive([&](Drive& d) {
    ASSERT_TRUE(d.node(file_id).has_value());
    ASSERT_NE(d.node(file_id)->head(), nullptr);
    EXPECT_EQ(d.node(file_id)->head()->bytes, "");
    EXPECT_TRUE(d.node(folder_id).has_value());
  });
}

// One service at a time keeps a drive in a data folder, and one listens on a port: a second
// one is refused before it reads or writes anything, and the first serves on as before.
TEST_F(KeptDriveTest, ASecondServiceIsRefusedTheFolderAndThePort) {
  start();
  op({{"op", "create_folder"}, {"parent", "root"}, {"name", "Docs"}});
  const auto db_size = std::filesystem::file_size(dir.path() / "data/drive.db");

  auto same_folder = Server::start({.port = 0, .data_dir = dir.path() / "data"});
  ASSERT_FALSE(same_folder.has_value());
  EXPECT_EQ(same_folder.error(),
            Error::invalid("the data folder " + (dir.path() / "data").string() +
                           " is in use by another drive service"));
  auto same_port = Server::start({.port = server->port(), .data_dir = dir.path() / "other"});
  ASSERT_FALSE(same_port.has_value());
  EXPECT_EQ(same_port.error().detail(),
            "127.0.0.1:" + std::to_string(server->port()) + " is in use by another program");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "data/drive.db"), db_size);
  EXPECT_EQ(op({{"op", "list"}, {"parent", "root"}})["nodes"].size(), 1u);

  // Once the first has stopped, the folder and the port serve again.
  const int port = server->port();
  client.reset();
  server.reset();
  auto next = Server::start({.port = port, .tokens = {"good"}, .data_dir = dir.path() / "data"});
  ASSERT_TRUE(next.has_value()) << next.error().display();
  (*next)->with_drive([](Drive& d) { EXPECT_EQ(d.children("root").size(), 1u); });
}

// The devices' mirrored folders and the devices the service removed are kept with the drive.
TEST_F(KeptDriveTest, TheFoldersOfDevicesAreKeptToo) {
  start();
  const json device = post("/v1/drive/devices", {{"id", "6f1c2a52-8e0e-4f5b-9a43-1b2c3d4e5f60"},
                                                 {"name", "Laptop"}, {"platform", "linux"}});
  const std::string id = device["device_id"];
  const json body = {{"id", "f1"}, {"kind", "synced"}, {"label", "Demo"},
                     {"localPath", "/home/u/Demo"}, {"op_id", "op-1"}, {"options", json::object()}};
  const json added = post("/v1/drive/devices/" + id + "/folders", body);
  post("/v1/drive/devices/" + id + "/folders",
       {{"id", "f2"}, {"kind", "synced"}, {"label", "Gone"}, {"localPath", "/home/u/Gone"},
        {"op_id", "op-2"}, {"options", json::object()}});
  auto res = client->Delete("/v1/drive/devices/" + id + "/folders/f2?files=keep");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  const auto folders = [&] {
    return server->with_state([](State& s) {
      json out = json::array();
      for (const auto& [key, folder] : s.device_folders.folders()) out.push_back(folder.to_json());
      return out;
    });
  };
  const json kept = folders();
  ASSERT_EQ(kept.size(), 1u);

  start();
  EXPECT_EQ(folders(), kept);
  // Registering the same folder again answers the folder the service knew.
  EXPECT_EQ(post("/v1/drive/devices/" + id + "/folders", body)["folder"], added["folder"]);

  // A device the service removed stays removed after a restart.
  post("/dev/devices/" + id + "/remove", json::object());
  start();
  auto again = client->Patch("/v1/drive/devices/" + id + "/folders/f1", json::object().dump(),
                             "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 410) << again->body;
}

// The space tokens that switches handed out serve the drive requests after a restart, and
// what each serves is known again; an unknown or revoked token is still refused.
TEST_F(KeptDriveTest, HandedOutSpaceTokensOutliveARestart) {
  start();
  const auto sign_in = [&] { server->with_state([](State& s) { allow_session(s, "sess", "acct"); }); };
  sign_in();
  const auto status_as = [&](const std::string& token) {
    auto res = client->Get("/v1/drive/space", {{"Authorization", "Bearer " + token}});
    return res ? res->status : 0;
  };
  const auto switched = [&] {
    auto res = client->Post("/v1/spaces/main/switch", {{"Authorization", "Bearer sess"}}, "{}",
                            "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? json::parse(res->body).value("token", "") : "";
  };
  const std::string kept = switched();
  const std::string revoked = switched();
  ASSERT_FALSE(kept.empty());
  server->revoke_token(revoked);

  start();
  sign_in();  // session tokens are given to the program at every start
  struct Case {
    std::string token;
    int status;
  };
  for (const Case& c : {Case{kept, 200}, Case{revoked, 401}, Case{"space-token-999", 401},
                        Case{"sess", 401}}) {
    EXPECT_EQ(status_as(c.token), c.status) << c.token;
  }
  server->with_state([&](State& s) {
    EXPECT_EQ(s.accounts.space_tokens().at(kept), (Accounts::SpaceToken{"acct", "main"}));
    EXPECT_FALSE(s.accounts.space_tokens().contains(revoked));
    EXPECT_EQ(s.accounts.exchanges("main"), 2u);
    EXPECT_EQ(s.accounts.last_space_token("main"), revoked);
  });
  // A new switch hands out a token never handed out before.
  const std::string fresh = switched();
  EXPECT_NE(fresh, kept);
  EXPECT_NE(fresh, revoked);
  EXPECT_EQ(status_as(fresh), 200);
}

// A session that the browser sign-in handed out still works after a restart: the desktop
// application keeps its token and hands it to the agent at every start.
TEST_F(KeptDriveTest, ASessionFromTheBrowserSignInOutlivesARestart) {
  start();
  const std::string verifier(43, 'v');
  auto posted = client->Post(
      "/login",
      httplib::Params{{"app", "drive"}, {"challenge", s256_challenge(verifier)}, {"to", "/"}});
  ASSERT_TRUE(posted && posted->status == 303);
  const std::string marker = "auth#code=";
  const auto at = posted->body.find(marker);
  ASSERT_NE(at, std::string::npos) << posted->body;
  const std::string code = posted->body.substr(at + marker.size(), 64);
  const std::string token =
      post("/v1/auth/handoff/exchange", {{"code", code}, {"verifier", verifier}})["token"];
  const auto me_as = [&](const std::string& bearer) {
    auto res = client->Get("/v1/me", {{"Authorization", "Bearer " + bearer}});
    return res ? res->status : 0;
  };
  ASSERT_EQ(me_as(token), 200);

  start();
  EXPECT_EQ(me_as(token), 200);
  EXPECT_EQ(me_as("session-1-0000000000000000"), 401);
  // Signed out at the service: gone after a restart as well.
  server->with_state([&](State& s) { s.accounts.remove_session(token); });
  post("/dev/drive", {{"op", "list"}, {"parent", "root"}});  // a request that saves the drive
  start();
  EXPECT_EQ(me_as(token), 401);
}

// Clients ignore hints they have seen: a service started again, also over an older copy of
// its drive, announces above anything it announced before, and a new stream hears it at once.
TEST_F(KeptDriveTest, AServiceStartedAgainAnnouncesAboveItsEarlierHints) {
  const auto hint = [&] { return server->with_state([](State& s) { return s.hint_seq; }); };
  int made = 0;
  const auto change = [&] {
    for (int i = 0; i < 3; ++i)
      op({{"op", "create_folder"}, {"parent", "root"}, {"name", std::to_string(++made)}});
  };
  start();
  EXPECT_EQ(hint(), 0u);  // a new drive: nothing announced yet
  change();
  const std::filesystem::path copy = dir.path() / "copy";
  server.reset();
  std::filesystem::copy(dir.path() / "data", copy, std::filesystem::copy_options::recursive);

  start();
  change();
  const std::uint64_t before = hint();
  start();
  const std::uint64_t restarted = hint();
  EXPECT_GT(restarted, before);
  server.reset();
  std::filesystem::remove_all(dir.path() / "data");
  std::filesystem::copy(copy, dir.path() / "data", std::filesystem::copy_options::recursive);
  start();
  EXPECT_GT(hint(), restarted);
}

// A save writes every node changed since the last one, wherever its id sorts among the saved
// ("n10" before "n2"), with several changed by one save or changed again by the next.
TEST_F(KeptDriveTest, EveryChangedNodeIsKeptWhereverItsIdSorts) {
  start();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(op({{"op", "create_file"},
                      {"parent", "root"},
                      {"name", "f" + std::to_string(i) + ".txt"},
                      {"content", "one"}})["id"]);
  }
  start();  // what is saved is now what was loaded
  const std::string start_cursor = server->with_drive([](Drive& d) { return d.cursor(); });
  // Changed outside a request, then saved together by the next one.
  server->with_drive([&](Drive& d) {
    ASSERT_TRUE(d.rename(ids[9], "renamed.txt").has_value());
    ASSERT_TRUE(d.trash(ids[1]).has_value());
  });
  for (const std::size_t i : {0u, 5u, 11u, 0u}) {
    op({{"op", "edit"}, {"id", ids[i]}, {"content", "two " + std::to_string(i)}});
  }
  const json before = get("/v1/drive/changes?cursor=" + start_cursor);
  const auto nodes = [&] {
    return server->with_drive([&](Drive& d) {
      json out = json::array();
      for (const std::string& id : ids) out.push_back(d.node(id)->to_json());
      return out;
    });
  };
  const json nodes_before = nodes();

  start();
  EXPECT_EQ(nodes(), nodes_before);
  EXPECT_EQ(get("/v1/drive/changes?cursor=" + start_cursor), before);
  server->with_drive([&](Drive& d) {
    EXPECT_EQ(d.node(ids[0])->revisions.size(), 3u);
    EXPECT_EQ(d.node(ids[11])->head()->bytes, "two 11");
    EXPECT_EQ(d.children("root").size(), 11u);
  });
}

TEST_F(KeptDriveTest, WithoutADataDirectoryNothingIsWritten) {
  auto started = Server::start({.port = 0, .tokens = {"good"}, .keepalive = Millis(60'000)});
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

}  // namespace
}  // namespace noreth::devserver
