// The item and folder methods of the agent against the local drive service, called as the
// socket calls them: parameters and their errors, the source rule with the staged source, range
// reads, thumbnails and share links, folder previews and the folder state methods.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/state.hpp"
#include "base/uuid.hpp"
#include "tests/agent_fixture.hpp"

namespace noreth::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The bound given to each eventually() wait in these tests. Such a wait ends the test body, or the
// helper that made it, when the condition has not come true in time.
constexpr auto kLimit = std::chrono::milliseconds(120'000);
using devserver::AccountSpace;

// Both builders give an error of two keys, which the case loops compare whole. A case that writes
// just {"code", ...} has size 1 and is compared by its code alone.
json invalid(const std::string& text) { return json{{"code", "invalid"}, {"message", text}}; }
json api(const std::string& code) { return json{{"code", code}, {"message", code}}; }

// The tests run on one signed-in agent with the engine of "main". Files are made on the drive
// service and waited for, then methods are called through call(), which hands back either a
// "result" or an "error" object. result() is the short form for calls that must succeed.
class AgentMethodsTest : public AgentDriveTest {
 protected:
  // The agent signed in, with the engine of "main" running and through its first sync.
  void SetUp() override {
    start(session());
    // The engine can be asked for once the agent reports the space as running, so this wait comes
    // before engine("main").
    ASSERT_TRUE(eventually([&] { return agent->running("main"); }, kLimit));
    main = engine("main");
    // value() unwraps the outcome of the database read and has_value() asks whether a cursor is
    // stored yet. A stored cursor is taken as the sign that the first sync is through.
    ASSERT_TRUE(eventually([&] { return main->db()->meta("cursor").value().has_value(); },
                           kLimit));
  }

  // One method as the socket runs it: its result, or its error as the client sees it.
  json call(const std::string& method, json params) {
    // The promise carries the answer from the coroutine on ctx to the test thread. done.get()
    // blocks that thread, so ctx has to be run by another one, and a call from a thread running
    // ctx could wait on itself.
    std::promise<Result<json>> answered;
    auto done = answered.get_future();
    asio::co_spawn(ctx, agent->dispatch(method, std::move(params)),
                   [&answered](std::exception_ptr e, Result<json> r) {
                     // An exception is turned into an ordinary error with the message "threw". The
                     // promise is fulfilled either way, so a throwing method shows up as a wrong
                     // answer and not as a test that hangs.
                     if (e) r = fail(Error::invalid("threw"));
                     answered.set_value(std::move(r));
                   });
    Result<json> r = done.get();
    // The error is taken through client_code() and display(), so the expectations are written
    // against the code and text a client gets, not the internal error value.
    if (!r) return json{{"error", {{"code", r.error().client_code()}, {"message", r.error().display()}}}};
    return json{{"result", std::move(*r)}};
  }
  json result(const std::string& method, json params) {
    json answer = call(method, std::move(params));
    // A failed expectation does not stop the test here, since this function returns a value and
    // ASSERT_ macros need a void one. After an error answer, the lookup of "result" on this
    // non-const object inserts a null and returns it.
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    return answer["result"];
  }
  json with_space(json params) {
    // params is a copy, so the caller's object stays as it was. with_space({}) starts from a null
    // value, which this assignment turns into an object holding just the space.
    params["space"] = "main";
    return params;
  }
  // A file of the drive, once the engine has seen it.
  std::string remote_file(const std::string& name, const std::string& bytes) {
    // The file is made directly in the drive of the service, as if by another device. The agent
    // learns of it by syncing, which is why the id is returned only after the wait.
    const std::string id = server->with_drive([&](devserver::Drive& d) {
      return d.create_file("root", name, bytes).value().id;
    });
    seen_remotely(id);
    return id;
  }
  void seen_remotely(const std::string& id) {
    // The engine is woken on each poll so that the change is picked up without waiting for its own
    // schedule. A timeout leaves this helper alone: the test that called it goes on, with the
    // failure recorded.
    ASSERT_TRUE(eventually(
        [&] {
          main->wake();
          return main->item(id).has_value();
        },
        kLimit));
  }
  fs::path write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
    // written out and the file closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A source lying directly in this directory is removed once create has dealt with it. One in a
  // subdirectory, or elsewhere under the data directory, is copied and left in place.
  fs::path staging() const { return dir.path() / "drive" / "spool"; }
  std::string spooled(const std::string& id) {
    // The data comes back as Base64 and covers at most the first 100 bytes of the item, enough for
    // the short contents used here.
    const auto bytes = result("read_range", with_space({{"id", id}, {"offset", 0}, {"len", 100}}));
    return bytes["data"];
  }

  // A share in the engine of "main". A test that replaces the agent has to drop it first and fetch
  // it again from the new agent.
  std::shared_ptr<Engine> main;
  TempDir homes;  // folders to add live outside the agent's data directory
};

TEST_F(AgentMethodsTest, ItemMethodsNeedTheirSpaceAndTheirParameters) {
  const std::string file = remote_file("a.txt", "0123456789");
  // One id more than the 1000 that "items" takes. The ids are valid and repeated, so the count
  // alone is what gets refused.
  std::vector<std::string> too_many(1001, file);
  struct Case {
    std::string method;
    json params;
    json error;
  };
  // The limits are passed by exactly one: 1001 ids, 33 thumbnails and 2'097'153 bytes. A value of
  // the wrong kind often reads as missing: a numeric space gives "Missing string space", and an
  // offset of -1 gives "Missing number offset". Well-formed parameters that name something
  // unknown, or a version the item does not have, get an API code instead.
  const std::vector<Case> cases = {
      {"item", {{"id", file}}, invalid("Missing string space")},
      {"item", {{"id", file}, {"space", 5}}, invalid("Missing string space")},
      {"item", {{"id", file}, {"space", "elsewhere"}}, api("space_not_found")},
      {"item", with_space({}), invalid("Missing string id")},
      {"item", with_space({{"id", "nothing"}}), api("not_found")},
      {"items", with_space({{"ids", too_many}}), invalid("ids must contain at most 1000 strings")},
      {"items", with_space({{"ids", json::array({file, 5})}}), invalid("ids must be strings")},
      {"list", with_space({}), invalid("Missing string parent")},
      {"changes", with_space({{"anchor", 3}}), invalid("Missing string anchor")},
      {"web_url", with_space({}), invalid("Missing string id")},
      {"fetch", with_space({{"id", file}, {"version", "1"}}),
       invalid("version must be a content version integer or null")},
      {"fetch", with_space({{"id", "root"}}), invalid("Cannot fetch folder")},
      {"pin", with_space({}), invalid("Missing string id")},
      {"delete", with_space({{"id", file}}), json{{"code", "local_state"}}},
      {"thumbnails", with_space({{"ids", std::vector<std::string>(33, file)}}),
       invalid("ids must contain at most 32 strings")},
      {"read_range", with_space({{"id", file}, {"offset", -1}, {"len", 1}}),
       invalid("Missing number offset")},
      {"read_range", with_space({{"id", file}, {"offset", 0}}), invalid("Missing number len")},
      {"read_range", with_space({{"id", file}, {"offset", 0}, {"len", 2'097'153}}),
       invalid("len is at most 2097152 bytes per call")},
      {"read_range", with_space({{"id", "root"}, {"offset", 0}, {"len", 1}}),
       invalid("Cannot read a folder")},
      {"read_range", with_space({{"id", file}, {"offset", 0}, {"len", 1}, {"version", 99}}),
       api("version_conflict")},
      {"share_link", with_space({{"id", "nothing"}}), api("not_found")},
      {"create", with_space({{"parent", "root"}, {"name", "x"}, {"kind", "file"},
                             {"source_path", 5}, {"op_id", random_uuid()}}),
       invalid("source_path")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    json answer = call(c.method, c.params);
    // A method that succeeds by mistake ends the test here, with the trace naming the method and
    // its parameters, before the error fields are looked up.
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    if (c.error.size() == 1) {
      EXPECT_EQ(answer["error"]["code"], c.error["code"]);  // the reader's own text
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
  }
}

TEST_F(AgentMethodsTest, ItemsListsAndRangesAnswerAsTheEngineReadsThem) {
  const std::string a = remote_file("a.txt", "0123456789");
  const std::string b = remote_file("b.txt", "bee");

  // The answer keeps the order and the length of the request: an unknown id gives a null in its
  // place, so items[1] is null and b is still found at index 2.
  const json items = result("items", with_space({{"ids", {a, "missing", b}}}))["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], a);
  EXPECT_TRUE(items[1].is_null());
  EXPECT_EQ(items[2]["name"], "b.txt");
  EXPECT_EQ(result("item", with_space({{"id", a}}))["name"], "a.txt");

  // A page token that is not a text counts as none: the first page.
  EXPECT_EQ(result("list", with_space({{"parent", "root"}, {"page", 5}})),
            result("list", with_space({{"parent", "root"}})));
  EXPECT_TRUE(result("web_url", with_space({{"id", a}}))["url"].get<std::string>().ends_with(
      "/file/" + a));

  // offset and len are what is asked for, read and eof what must come back. read is smaller than
  // len when the file ends first.
  struct Range {
    std::uint64_t offset, len;
    std::string data;  // Base64
    std::uint64_t read;
    bool eof;
  };
  // The file has 10 bytes. From 8 with a length of 100 just bytes 8 and 9 are left, so "89" comes
  // back with len 2 and eof set. From 0 with a length of 10 the range stops exactly at the end,
  // which counts as eof too. A length of 0 at offset 3 is allowed and gives empty data without
  // eof.
  const Range ranges[] = {
      {0, 4, "MDEyMw==", 4, false},
      {8, 100, "ODk=", 2, true},
      {0, 10, "MDEyMzQ1Njc4OQ==", 10, true},
      {3, 0, "", 0, false},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.offset);
    EXPECT_EQ(result("read_range", with_space({{"id", a}, {"offset", r.offset}, {"len", r.len}})),
              (json{{"data", r.data}, {"eof", r.eof}, {"len", r.read}}));
  }
  // The largest range a call may ask for is taken.
  EXPECT_EQ(result("read_range", with_space({{"id", b}, {"offset", 0}, {"len", 2'097'152}}))["len"],
            3);

  // A fetch without a version takes the item's current one.
  const json fetched = result("fetch", with_space({{"id", a}}));
  EXPECT_EQ(fetched["item"]["id"], a);
  // The fetch answers with a path on the local disk and not with bytes, so the content is checked
  // by reading that file.
  EXPECT_EQ(read_file(fs::path(fetched["path"].get<std::string>())), "0123456789");

  // Pins and share links.
  EXPECT_EQ(result("pin", with_space({{"id", a}})), json::object());
  EXPECT_EQ(result("unpin", with_space({{"id", a}})), json::object());
  const std::string url = result("share_link", with_space({{"id", a}}))["url"];
  EXPECT_FALSE(url.empty());
}

TEST_F(AgentMethodsTest, ThumbnailsAnswerEveryIdInTheOrderTheyFinish) {
  const std::string a = remote_file("a.png", "picture");
  const std::string folder = server->with_drive(
      [&](devserver::Drive& d) { return d.create_folder("root", "Pictures").value().id; });
  // The folder must be known to the engine first. Otherwise its entry could fail because the id is
  // unknown and not because a folder has no thumbnail.
  seen_remotely(folder);
  // 31 copies of one picture and one folder make 32 ids, the most a call may hold. The copies are
  // not merged: each one gets its own entry.
  std::vector<std::string> ids(31, a);
  ids.push_back(folder);
  const json items = result("thumbnails", with_space({{"ids", ids}}))["items"];
  ASSERT_EQ(items.size(), 32u);
  std::size_t made = 0;
  // Entries may arrive in any order, so they are told apart by id and the pictures counted. One
  // failing id puts an error in its own entry and leaves the rest of the call intact.
  for (const json& entry : items) {
    if (entry["id"] == folder) {
      EXPECT_EQ(entry, (json{{"error", {{"code", "no_thumbnail"}}}, {"id", folder}}));
      continue;
    }
    EXPECT_TRUE(fs::exists(entry["path"].get<std::string>())) << entry.dump();
    ++made;
  }
  EXPECT_EQ(made, 31u);
  const json one = result("thumbnail", with_space({{"id", a}}));
  // The batch holds a single folder, so if it came first, entry 1 must be a picture; otherwise
  // entry 0 is. Asking for one thumbnail has to name the same file as the batch did.
  EXPECT_EQ(one["path"], items[items[0]["id"] == folder ? 1 : 0]["path"]);
}

TEST_F(AgentMethodsTest, TheSourceRuleAndTheStagedSource) {
  // This file lies beside the data directory, not in it, so the test removes it by hand at the
  // end. The random name keeps runs that share the parent directory apart.
  const fs::path outside = write(dir.path().parent_path() / ("outside-" + random_uuid()), "secret");
  // source is empty for a folder, and error is null where the create must succeed. staged_removed
  // is consulted only for sources that existed before the call.
  struct Case {
    std::string name;
    std::optional<fs::path> source;
    json error;           // null: created
    bool staged_removed;  // the source is gone afterwards
  };
  // The link itself lies inside the data directory and its target outside. It is refused for where
  // it leads, so the rule cannot be met by the place of the name alone.
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(outside, link);
  fs::create_directories(dir.path() / "folder");
  // The write() calls run while this list is built, so the sources exist before the first create.
  // A directory is refused like a file outside the container, while a path that does not exist
  // gives the code "io". Being refused does not remove a source outside the staging directory.
  const std::vector<Case> cases = {
      {"staged.txt", write(staging() / "staged.txt", "staged"), nullptr, true},
      {"nested.txt", write(staging() / "sub" / "nested.txt", "nested"), nullptr, false},
      {"kept.txt", write(dir.path() / "elsewhere" / "kept.txt", "kept"), nullptr, false},
      {"Empty", std::nullopt, nullptr, false},
      {"link.txt", link, invalid("source_path must be a file in the App Group container"), false},
      {"outside.txt", outside, invalid("source_path must be a file in the App Group container"),
       false},
      {"dir.txt", dir.path() / "folder", invalid("source_path must be a file in the App Group container"),
       false},
      {"missing.txt", dir.path() / "missing", json{{"code", "io"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a source becomes a folder and sends source_path as an explicit null. Each
    // create gets a fresh op_id, so that no two cases count as the same operation.
    json params = with_space({{"parent", "root"}, {"name", c.name},
                              {"kind", c.source ? "file" : "folder"}, {"op_id", random_uuid()}});
    params["source_path"] = c.source ? json(c.source->string()) : json(nullptr);
    // Noted before the call, because afterwards a removed source could not be told from one that
    // was never there. exists() follows links, so for link.txt it asks about the target.
    const bool existed = c.source && fs::exists(*c.source);
    const json answer = call("create", params);
    if (c.error.is_null()) {
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      EXPECT_EQ(answer["result"]["name"], c.name);
    } else if (c.error.size() == 1) {
      EXPECT_EQ(answer["error"]["code"], c.error["code"]) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
    if (existed) {
      EXPECT_EQ(fs::exists(*c.source), !c.staged_removed);
    }
  }
  // Neither refused create, through the link or by the direct path, changed the file outside.
  EXPECT_EQ(read_file(outside), "secret");
  fs::remove(outside);

  // A staged source is removed also when the engine refuses the change.
  const fs::path refused = write(staging() / "refused.txt", "no");
  const json answer = call("create", with_space({{"parent", "root"}, {"name", "r.txt"},
                                                  {"kind", "file"}, {"op_id", "not a uuid"},
                                                  {"source_path", refused.string()}}));
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_FALSE(fs::exists(refused));
}

// The source rule checks the canonical path; the engine copies that same file even when the
// link the client named is pointed elsewhere once the check has passed.
TEST_F(AgentMethodsTest, ALinkSwappedAfterTheCheckDoesNotRedirectTheCopy) {
  // Releases the test's share of the old engine before the agent stops, so that this pointer does
  // not keep the engine alive beside the new agent's.
  main.reset();
  stop_agent();
  // The two files hold different words, so the bytes of the created item tell which of them was
  // copied.
  const fs::path staged = write(staging() / "staged.txt", "inside");
  const fs::path outside = write(dir.path().parent_path() / ("swap-" + random_uuid()), "outside");
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(staged, link);
  AgentOptions options;
  options.pool = &pool;
  // An hour is far longer than the waits of this test, so a periodic pass is not expected to
  // interfere with it.
  options.discovery_period = std::chrono::hours(1);
  // Runs between the check of the source and the copy, and points the link at the outside file in
  // that gap. It holds link and outside by reference, so it must not be called after this test
  // body has ended.
  options.source_checked = [&] {
    fs::remove(link);
    fs::create_symlink(outside, link);
  };
  agent = Agent::create(config(), std::make_shared<MemoryVault>(), ctx.get_executor(), options);
  // The session is put in before discover() starts, so that discovery has a signed-in account to
  // work with from the outset.
  agent->sessions()->replace(session());
  // The new discovery needs a stop sender that has not fired yet, and it has to be in place before
  // subscribe() is called on it.
  shutdown = async::StopSender(false);
  discovery = async::testing::start(ctx, Agent::discover(agent, shutdown.subscribe()));
  ASSERT_TRUE(eventually([&] { return agent->running("main"); }, kLimit));
  main = engine("main");

  const json created = result("create", with_space({{"parent", "root"}, {"name", "c.txt"},
                                                     {"kind", "file"}, {"op_id", random_uuid()},
                                                     {"source_path", link.string()}}));
  EXPECT_EQ(spooled(created["id"]), "aW5zaWRl");  // "inside"
  // The staged file that was checked is the one removed; the link and its new target stay.
  EXPECT_FALSE(fs::exists(staged));
  // is_symlink looks at the link itself and does not follow it, so this holds for the name even
  // though its target has changed.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(outside), "outside");
  fs::remove(outside);
}

// A folder record as a folder add leaves it, saved straight into the engine.
FolderRecord folder_record(const std::string& id, const fs::path& path,
                           std::vector<FolderProblem> problems = {}) {
  // The record belongs to "main" and starts as "idle", so a later "paused" or "scanning" comes
  // from the method under test. Problems are passed in to begin with a warning already in place.
  FolderRecord r;
  r.folder.id = id;
  r.folder.space = "main";
  r.folder.kind = "synced";
  r.folder.path = path.string();
  r.folder.drive_node = "N";
  r.folder.label = id;
  r.folder.state = "idle";
  r.folder.problems = std::move(problems);
  r.root_identity = "Inode { device_id: 1, inode_number: 1 }";
  return r;
}

// The warning that blocks a folder until somebody decides. Its token is what folder_restore and
// folder_confirm_delete must present, so a decision applies to this warning and not to another
// one.
FolderProblem mass_delete(std::string token) {
  FolderProblem p = FolderProblem::make("", "mass_delete", "confirm_delete");
  p.token = std::move(token);
  p.direction = "upload";
  p.files = 11;
  return p;
}

// The records below are saved straight into the store: the agent is paused first, so that no
// folder pass acts on them.
TEST_F(AgentMethodsTest, FolderStateMethodsFindTheFolderThenReadTheirParameters) {
  EXPECT_EQ(result("pause", json::object())["paused"], true);
  ASSERT_TRUE(folders::save_folder(*main, folder_record("f1", dir.path() / "f1")));
  struct Case {
    std::string method;
    json params;
    json error;  // null: succeeds
    json paused_until = nullptr;
  };
  const json f1 = {{"id", "f1"}};
  // Adds the id of the saved folder to the parameters of a case. It works on a copy and returns
  // it.
  auto with = [&](json extra) {
    extra["id"] = "f1";
    return extra;
  };
  // The folder is looked up before the other parameters are read: "nope" with minutes 0 gives
  // folder_not_found, not a complaint about minutes. An empty id is a string, so it counts as
  // unknown and not as missing. 0 and 43201 are integers out of range and get the range message,
  // while 5.0, -1, "5" and true are refused by type. A null counts as no minutes at all, a pause
  // without an end.
  const std::vector<Case> cases = {
      {"folder_pause", json::object(), invalid("Missing string id")},
      {"folder_pause", {{"id", 7}}, invalid("Missing string id")},
      {"folder_pause", {{"id", "nope"}, {"minutes", 0}}, api("folder_not_found")},
      {"folder_remove", {{"id", ""}}, api("folder_not_found")},
      {"folder_pause", with({{"minutes", 0}}), invalid("minutes must be 1 to 43200")},
      {"folder_pause", with({{"minutes", 43201}}), invalid("minutes must be 1 to 43200")},
      {"folder_pause", with({{"minutes", 5.0}}), invalid("minutes")},
      {"folder_pause", with({{"minutes", -1}}), invalid("minutes")},
      {"folder_pause", with({{"minutes", "5"}}), invalid("minutes")},
      {"folder_pause", with({{"minutes", true}}), invalid("minutes")},
      {"folder_pause", with({{"minutes", nullptr}}), nullptr},
      {"folder_pause", f1, nullptr},
      {"folder_update", f1, invalid("options must be an object")},
      {"folder_update", with({{"options", nullptr}}), invalid("options must be an object")},
      {"folder_update", with({{"options", {{"skip", 1}}}}), invalid("skip must be an object")},
      {"folder_update", with({{"options", {{"colour", "red"}}}}), json{{"code", "local_state"}}},
      {"folder_update", with({{"options", {{"notify", "loud"}}}}),
       invalid("Folder notification or patterns")},
      {"folder_remove", with({{"move_back", true}}), api("moved_not_supported")},
      {"folder_remove", with({{"move_back", "yes"}}), invalid("keep_in_drive")},
      {"folder_remove", with({{"keep_in_drive", "true"}}), invalid("keep_in_drive")},
      {"folder_restore", f1, invalid("Missing string token")},
      {"folder_confirm_delete", with({{"token", "t"}}), api("delete_confirmation_expired")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    const json answer = call(c.method, c.params);
    // The successful cases are the two pauses without minutes, so paused_until is expected to be
    // null. The cases share one folder, and f1 stays paused for the steps after the loop.
    if (c.error.is_null()) {
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      EXPECT_EQ(answer["result"]["paused_until"], c.paused_until);
      EXPECT_TRUE(answer["result"].contains("transfer"));
    } else if (c.error.size() == 1) {
      EXPECT_EQ(answer["error"]["code"], c.error["code"]) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
  }

  // A timed pause ends at a whole second; resuming clears it.
  json paused = result("folder_pause", with({{"minutes", 43200}}));
  EXPECT_EQ(paused["state"], "paused");
  EXPECT_TRUE(paused["paused_until"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(paused["paused_until"].get<std::string>().find('.'), std::string::npos);
  json resumed = result("folder_resume", f1);
  // Resuming does not go back to "idle": the folder is due for a scan, since its files may have
  // changed during the pause.
  EXPECT_EQ(resumed["state"], "scanning");
  EXPECT_EQ(resumed["paused_until"], nullptr);

  // Options merge key by key, the snake-case spelling winning over the other.
  json updated = result("folder_update", with({{"options", {{"keepDeleted", false},
                                                            {"keep_deleted", true},
                                                            {"maxFileBytes", 1},
                                                            {"max_file_size", 2},
                                                            {"skip", {{"temp", false}}}}}}));
  EXPECT_EQ(updated["options"]["keepDeleted"], true);
  EXPECT_EQ(updated["options"]["maxFileBytes"], 2);
  // Only temp was sent, yet the other three keys are still there and true. The skip object is
  // merged into the stored one and does not replace it.
  EXPECT_EQ(updated["options"]["skip"],
            (json{{"developer", true}, {"packages", true}, {"system", true}, {"temp", false}}));
  EXPECT_EQ(updated["state"], "scanning");
  // The list must show the same options as the answer to the update, so the change was kept. It
  // also shows that "folders" accepts null parameters.
  EXPECT_EQ(result("folders", nullptr)["items"][0]["options"], updated["options"]);
}

TEST_F(AgentMethodsTest, AMassDeleteIsDecidedByItsTokenAndAFolderIsRemovedLocally) {
  EXPECT_EQ(result("pause", json::object())["paused"], true);
  ASSERT_TRUE(folders::save_folder(
      *main, folder_record("f1", dir.path() / "f1", {mass_delete("tok-1")})));
  ASSERT_TRUE(folders::save_folder(*main, folder_record("f2", dir.path() / "f2")));
  // A plain resume cannot get past the warning; it takes a decision that carries the token.
  EXPECT_EQ(call("folder_resume", {{"id", "f1"}})["error"], api("delete_confirmation_required"));
  EXPECT_EQ(call("folder_restore", {{"id", "f1"}, {"token", "tok-2"}})["error"],
            api("delete_confirmation_expired"));
  // The token is right but belongs to f1. f2 has no such warning, so the answer is the same as for
  // a wrong token.
  EXPECT_EQ(call("folder_confirm_delete", {{"id", "f2"}, {"token", "tok-1"}})["error"],
            api("delete_confirmation_expired"));
  const json restored = result("folder_restore", {{"id", "f1"}, {"token", "tok-1"}});
  EXPECT_EQ(restored["state"], "scanning");
  // The decision is recorded while the warning itself stays in the list, since the paused agent
  // runs no pass that would clear it.
  EXPECT_EQ(restored["problems"].size(), 1u);
  // The same token still works after the restore, as the warning is still there. The later
  // decision replaces the earlier one: the record then holds the approval to delete and no
  // approval to restore.
  EXPECT_EQ(result("folder_confirm_delete", {{"id", "f1"}, {"token", "tok-1"}})["state"],
            "scanning");
  auto record = folders::folder_record(*main, "f1").value();
  EXPECT_EQ(record.delete_approved, "tok-1");
  EXPECT_FALSE(record.restore_approved);
  // Until a pass replaces the warning, resuming is still refused.
  EXPECT_EQ(call("folder_resume", {{"id", "f1"}})["error"], api("delete_confirmation_required"));

  // A folder the service never knew is removed without a request, its files left alone.
  fs::create_directories(dir.path() / "f2");
  write(dir.path() / "f2" / "kept.txt", "kept");
  // Marks where the log of requests stands before the removal. The agent may send unrelated
  // requests meanwhile, so the loop looks for folder paths in the new entries and does not compare
  // counts.
  const auto requests = server->requests().size();
  EXPECT_EQ(result("folder_remove", {{"id", "f2"}, {"keep_in_drive", false}, {"move_back", false}}),
            json::object());
  for (std::size_t i = requests; i < server->requests().size(); ++i) {
    EXPECT_FALSE(server->requests()[i].path.find("/folders/") != std::string::npos);
  }
  const json listed = result("folders", json::object())["items"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "f1");
  EXPECT_EQ(read_file(dir.path() / "f2" / "kept.txt"), "kept");
  // Once removed, the folder is as unknown as one that never existed.
  EXPECT_EQ(call("folder_pause", {{"id", "f2"}})["error"], api("folder_not_found"));
}

TEST_F(AgentMethodsTest, AFolderCheckPreviewsTheDirectoryAgainstTheQuota) {
  const fs::path root = dir.path() / "check";
  // Two files of 5 and 3 bytes are to be counted, which gives files 2 and bytes 8. The 10 bytes of
  // skip.log match the pattern "*.log" and are reported under skipped instead.
  write(root / "a.txt", "12345");
  write(root / "b.txt", "123");
  write(root / "skip.log", "0123456789");
  // 25 empty node_modules directories, more than the 10 samples a reason may list. They hold no
  // files, so the developer entry counts 0 files and still names 10 directories.
  for (int i = 0; i < 25; ++i) fs::create_directories(root / "deps" / std::to_string(i) / "node_modules");
  // No space is given, which works while "main" is the single active one. The target naming node
  // "x" does not stop the preview.
  const json checked = result("folder_check", {{"path", root.string()},
                                               {"options", {{"patterns", {"*.log"}},
                                                            {"target", {{"node", "x"}}}}}});
  EXPECT_EQ(checked["files"], 2);
  EXPECT_EQ(checked["bytes"], 8);
  EXPECT_EQ(checked["fits"], true);
  EXPECT_EQ(checked["skipped"]["pattern"], (json{{"bytes", 10}, {"files", 1}, {"samples", {"skip.log"}}}));
  // checked is const, and looking up an absent key in a const object is undefined, so the presence
  // of the entry is settled before it is read.
  ASSERT_TRUE(checked["skipped"].contains("developer")) << checked.dump();
  EXPECT_EQ(checked["skipped"]["developer"]["files"], 0);
  EXPECT_EQ(checked["skipped"]["developer"]["samples"].size(), 10u);
  EXPECT_GT(checked["free"].get<std::uint64_t>(), 0u);

  struct Case {
    json params;
    json error;
  };
  // A path that is not a string counts as missing, an unknown option is refused as it is for
  // folder_update, and a directory that does not exist gives the code "io".
  const std::vector<Case> cases = {
      {{{"path", 5}}, invalid("Missing string path")},
      {{{"path", root.string()}, {"space", "other"}}, api("space_not_found")},
      {{{"path", root.string()}, {"options", {{"colour", 1}}}}, json{{"code", "local_state"}}},
      {{{"path", (root / "missing").string()}}, json{{"code", "io"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json answer = call("folder_check", c.params);
    if (c.error.size() == 1) {
      EXPECT_EQ(answer["error"]["code"], c.error["code"]) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
  }
}

// What a folder add stored: its options and where its drive folder sits.
struct Added {
  bool keep_deleted;
  std::string drive_parent;
};

TEST_F(AgentMethodsTest, AFolderAddMapsItsTargetAndKeepsDeletedFilesOfDownloads) {
  const std::string chosen = server->with_drive(
      [&](devserver::Drive& d) { return d.create_folder("root", "Chosen").value().id; });
  seen_remotely(chosen);
  // The parent is read from the drive of the service, so the test sees where the folder was really
  // created and not just what the agent answered.
  auto parent_of = [&](const std::string& node) {
    return server->with_drive([&](devserver::Drive& d) { return d.node(node)->parent; });
  };
  struct Case {
    std::string dir;
    json params;  // path added
    bool keep_deleted;
    bool under_chosen;  // else under the device's own folder
  };
  // Deleted files are kept by default when the last part of the path is "Downloads" in any case;
  // "Downloads2" does not match, and an explicit keep_deleted false wins over the name. For the
  // place, a target with a node decides, and a null target falls back to parent_id. A target that
  // has only a space still counts as a target, so parent_id is then ignored.
  const std::vector<Case> cases = {
      {"a/Downloads", {{"options", json::object()}}, true, false},
      {"b/DOWNLOADS", {{"options", nullptr}}, true, false},
      {"c/Downloads", {{"options", {{"keep_deleted", false}}}}, false, false},
      {"d/Downloads2", json::object(), false, false},
      {"e/Work", {{"options", {{"target", {{"node", chosen}, {"space", "main"}}}}}}, false, true},
      {"f/Work", {{"parent_id", chosen}, {"options", {{"target", nullptr}}}}, false, true},
      {"g/Work", {{"parent_id", chosen}, {"options", {{"target", {{"space", "main"}}}}}}, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // Each case has its own lettered directory, so names such as Downloads can repeat without the
    // added folders overlapping.
    const fs::path root = homes.path() / c.dir;
    fs::create_directories(root);
    json params = c.params;
    params["path"] = root.string();
    const json added = result("folder_add", params);
    ASSERT_TRUE(added.contains("id")) << added.dump();
    EXPECT_EQ(added["options"]["keepDeleted"], c.keep_deleted);
    EXPECT_TRUE(added.contains("transfer"));
    EXPECT_EQ(parent_of(added["drive_node"]) == chosen, c.under_chosen);
  }
}

TEST_F(AgentMethodsTest, AFolderAddRefusesOverlapsAcrossSpacesAndOtherKinds) {
  // With a second space the agent runs two engines, and methods can no longer assume which space
  // is meant. The extra pass lets discovery find "team", and the test waits until it runs.
  set_spaces("acct", {{"main", "My Drive", "drive"}, {"team", "Team", "drive"}});
  another_pass();
  ASSERT_TRUE(eventually([&] { return agent->running("team"); }, kLimit));
  const fs::path home = homes.path();
  fs::create_directories(home / "Team" / "inner");
  fs::create_directories(home / "Other");
  // Another name for Team. It has to count as the same directory, although its path shares no
  // "Team" part.
  fs::create_symlink(home / "Team", home / "via-link");
  // Team goes to the space "team", while the overlap cases below ask for "main". The refusal must
  // therefore look at the folders of both engines.
  const json team = result("folder_add", {{"path", (home / "Team").string()}, {"space", "team"}});
  ASSERT_TRUE(team.contains("id")) << team.dump();

  struct Case {
    json params;
    json error;
  };
  // The overlap is refused for a directory below Team, for its parent and for the link to it. The
  // kind is judged before the path: "moved" with a missing directory gives moved_not_supported,
  // while the same path without a kind gives "io". A space named only in the target is looked up
  // as well.
  const std::vector<Case> cases = {
      {{{"path", (home / "Other").string()}},
       invalid("space is required when multiple Drive spaces are active")},
      {{{"path", (home / "missing").string()}, {"space", "main"}, {"kind", "moved"}},
       api("moved_not_supported")},
      {{{"path", (home / "missing").string()}, {"space", "main"}}, json{{"code", "io"}}},
      {{{"path", (home / "Team" / "inner").string()}, {"space", "main"}}, api("folder_overlap")},
      {{{"path", home.string()}, {"space", "main"}}, api("folder_overlap")},
      {{{"path", (home / "via-link").string()}, {"space", "main"}}, api("folder_overlap")},
      {{{"path", (home / "Other").string()}, {"options", {{"target", {{"space", "nope"}}}}}},
       api("space_not_found")},
      {{{"path", 5}, {"space", "main"}}, json{{"code", "local_state"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json answer = call("folder_add", c.params);
    if (c.error.size() == 1) {
      EXPECT_EQ(answer["error"]["code"], c.error["code"]) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
  }
  EXPECT_EQ(call("folder_check", {{"path", (home / "Other").string()}})["error"],
            invalid("space is required when multiple Drive spaces are active"));
  // The target's space chooses where the folder goes.
  const json other = result("folder_add", {{"path", (home / "Other").string()},
                                           {"options", {{"target", {{"space", "main"}}}}}});
  EXPECT_EQ(other["space"], "main");
  // The list spans both spaces, Team in one and Other in the other. A count of 2 also shows that
  // no refused add left a record behind.
  EXPECT_EQ(result("folders", nullptr)["items"].size(), 2u);
}

}  // namespace
}  // namespace noreth::testing
