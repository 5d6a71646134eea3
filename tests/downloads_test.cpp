// Downloads of a folder pass into place, against the local drive service.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/store/files.hpp"
#include "base/hash.hpp"
#include "tests/content_fixture.hpp"
#include "tests/held_tree.hpp"

namespace noreth::testing {
namespace {

using devserver::Drive;
using devserver::DriveNode;
using devserver::Fault;
using engine::mirrored::Download;
using nlohmann::json;

// Builds a scripted service answer with a JSON body. Fields it doesn't set keep their defaults, so
// a caller can still adjust the result, as evil_link does with `skip`.
Fault answer_json(int status, json body) {
  Fault f;
  f.status = status;
  f.body = body.dump();
  return f;
}

// Runs the engine's folder download against the local service and inspects the three places a
// result can show: the returned outcome, the files under the folder, and the requests the service
// received.
class DownloadsTest : public ContentDriveTest {
 protected:
  // Blocks until the whole batch has ended. Tests with several downloads match outcomes by path
  // rather than by position, since downloads run side by side.
  std::vector<Engine::Downloaded> download(std::vector<Download> downloads) {
    return run(engine->download_many(tree, "F", std::move(downloads)));
  }
  // EXPECT_EQ records a wrong count but lets the function go on, so the empty case returns an
  // error instead of indexing an empty vector.
  Result<Engine::Placed> download_one(Download d) {
    auto outcomes = download({std::move(d)});
    EXPECT_EQ(outcomes.size(), 1u);
    return outcomes.empty() ? fail(Error::invalid("none")) : outcomes[0].second;
  }
  // `expected` is the state the target had when the download was planned. Left out, it means that
  // nothing was at the path, and a file found there later counts as a change.
  Download planned(const DriveNode& n, std::string path,
                   std::optional<LocalEntry> expected = std::nullopt) {
    return Download{.expected = std::move(expected), .node = node_of(n), .path = std::move(path)};
  }
  DriveNode make_file(const std::string& name, const std::string& content) {
    return remote([&](Drive& d) { return d.create_file("root", name, content); });
  }
  std::filesystem::path at(const std::string& rel) const { return dir / "folder" / rel; }
  // Truncates an existing file in place, so it keeps its inode; OnlyTheComparedFieldsCount depends
  // on that. The temporary stream closes at the end of the statement, so the content is on disk
  // when the function returns.
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(at(rel), std::ios::binary | std::ios::trunc) << content;
  }
  // The local state as the tree reports it now. Taken before a download it serves as the planned
  // state, taken afterwards it checks the entry the engine returned.
  LocalEntry entry(const std::string& rel) {
    return engine::mirrored::local_entry(*tree, rel).value();
  }
  // A links answer with one link of `f`'s head revision to other bytes ("omega") on the
  // transfer host, without SHA-256; `skip` requests go through first.
  Fault evil_link(const DriveNode& f, std::uint64_t size, int skip = 0) {
    // "omega" has five bytes, as many as the "alpha" of the callers. With `size` 5 the size check
    // passes and only a digest can tell the two apart; with 6 the link already contradicts the
    // node.
    server->with_state([](devserver::State& s) { s.blobs["evil"] = "omega"; });
    // The four pairs form one JSON object, and the extra braces around them make it the only
    // element of the "links" array.
    Fault fault = answer_json(200, {{"links",
                                     {{{"nodeId", f.id},
                                       {"revisionId", f.head()->id},
                                       {"url", blob_url("evil")},
                                       {"size", size}}}}});
    // A batch asks for its group's links first. Skip 0 therefore replaces the group's answer,
    // while skip 1 lets that through and replaces the fresh link asked for after a refusal.
    fault.skip = skip;
    return fault;
  }
  // The path of the content request with index `n`, counted from 0 in the order the service
  // recorded them. With too few requests it is empty, so a comparison fails rather than reading
  // past the end.
  std::string content_path_of(std::size_t n) {
    std::vector<std::string> paths;
    for (const auto& r : server->requests()) {
      if (r.method == "GET" && r.path.starts_with("/transfer/content/")) paths.push_back(r.path);
    }
    return n < paths.size() ? paths[n] : std::string();
  }
};

// The outcome whenever the target no longer matches the plan, whether the change is found before
// or during the placing.
const Error kChanged = Error::api("local_changed_during_download", 409);

// "sub" doesn't exist beforehand, so the download has to create the parent folder too.
TEST_F(DownloadsTest, WritesANewFileWithItsDigestAndTime) {
  DriveNode f = make_file("a.txt", "alpha content");
  auto placed = download_one(planned(f, "sub/a.txt"));
  ASSERT_TRUE(placed) << placed.error().detail();
  EXPECT_EQ(read_file(at("sub/a.txt")), "alpha content");
  EXPECT_EQ(placed->blake3, hash::blake3_hex("alpha content"));
  EXPECT_EQ(placed->entry, entry("sub/a.txt"));
  EXPECT_EQ(placed->entry.modified_ns, engine::mirrored::ns(f.updated_at));
  // Rules out that the comparison above holds merely because both times are zero.
  EXPECT_NE(placed->entry.modified_ns, 0);
  EXPECT_EQ(part_files(), 0u);
  EXPECT_TRUE(engine->meter().items().empty());
}

// The hook before each file's rename sees the download and what it is to place while nothing
// is at the path yet, after the last check of the target; its failure is the outcome, and
// nothing is placed.
TEST_F(DownloadsTest, TheHookBeforeTheRenameSeesWhatIsPlacedAndItsFailurePlacesNothing) {
  DriveNode f = make_file("a.txt", "alpha content");
  DriveNode g = make_file("b.txt", "beta content");
  // Downloads of one batch overlap, so the lock guards `seen` in case the hook runs on more than
  // one thread.
  std::mutex mu;
  std::map<std::string, Engine::Placed> seen;
  const Error refused = Error::invalid("refused");
  Engine::BeforePlace before = [&](const Download& d, const Engine::Placed& p) -> Result<void> {
    std::lock_guard lock(mu);
    EXPECT_FALSE(std::filesystem::exists(at(d.path))) << d.path;
    // Recorded before the refusal, so that the test can also look at what b.txt would have placed.
    seen.emplace(d.path, p);
    if (d.path == "b.txt") return fail(refused);
    return {};
  };
  auto outcomes = run(engine->download_many(tree, "F", {planned(f, "a.txt"), planned(g, "b.txt")},
                                            nullptr, before));
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& [d, outcome] : outcomes) {
    if (d.path == "a.txt") {
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(seen.at("a.txt"), *outcome);
      EXPECT_EQ(outcome->entry, entry("a.txt"));
    } else {
      EXPECT_EQ(outcome, Result<Engine::Placed>(fail(refused)));
      // The digest was already known when the hook refused, so the content had been fetched and
      // hashed by then.
      EXPECT_EQ(seen.at("b.txt").blake3, hash::blake3_hex("beta content"));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(at("b.txt")));
  // The single entry is a.txt. Counting entries also catches a temporary file left beside it under
  // another name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "folder"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(part_files(), 0u);
}

TEST_F(DownloadsTest, FolderDownloadsCreateTheFolderAndItsParents) {
  DriveNode folder = remote([](Drive& d) { return d.create_folder("root", "dir"); });
  auto placed = download_one(planned(folder, "x/y/dir"));
  ASSERT_TRUE(placed);
  EXPECT_TRUE(std::filesystem::is_directory(at("x/y/dir")));
  EXPECT_EQ(placed->entry.kind, "folder");
  EXPECT_FALSE(placed->blake3);
  EXPECT_EQ(link_requests(), 0u);  // folders need no link
}

TEST_F(DownloadsTest, LinksInGroupsOfTwoHundred) {
  std::vector<Download> downloads;
  server->with_drive([&](Drive& d) {
    for (int i = 0; i < 450; ++i) {
      auto n = d.create_file("root", "f" + std::to_string(i), "c" + std::to_string(i)).value();
      downloads.push_back(Download{.node = node_of(n), .path = "f" + std::to_string(i)});
    }
  });
  auto outcomes = download(downloads);
  ASSERT_EQ(outcomes.size(), 450u);
  for (const auto& [d, outcome] : outcomes) ASSERT_TRUE(outcome) << d.path;
  std::vector<std::size_t> sizes;
  for (const auto& r : server->requests()) {
    if (r.path == "/v1/drive/content/links") sizes.push_back(json::parse(r.body)["items"].size());
  }
  // 450 downloads make two full groups of 200 and a rest of 50, asked for in that order.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  // The last file belongs to the group of 50, which shows that the short group was downloaded as
  // well.
  EXPECT_EQ(read_file(at("f449")), "c449");
}

TEST_F(DownloadsTest, AtMostEightAtOnceAndEveryOutcomeOnce) {
  std::vector<Download> downloads;
  for (int i = 0; i < 20; ++i)
    downloads.push_back(planned(make_file("f" + std::to_string(i), "x"), "f" + std::to_string(i)));
  watched->gather = 8;
  auto outcomes = download(downloads);
  // An exact match checks both sides: more than eight would break the limit, fewer would mean that
  // the engine doesn't use it fully.
  EXPECT_EQ(watched->most_in_flight, 8);
  ASSERT_EQ(outcomes.size(), 20u);
  std::set<std::string> paths;
  for (const auto& [d, outcome] : outcomes) {
    EXPECT_TRUE(outcome);
    paths.insert(d.path);
  }
  // Twenty outcomes with twenty different paths leave no room for a duplicate or a missing one.
  EXPECT_EQ(paths.size(), 20u);
  EXPECT_EQ(link_requests(), 1u);
}

TEST_F(DownloadsTest, NodesWithoutAGroupLinkFetchTheirOwn) {
  DriveNode f = make_file("a.txt", "alpha");
  // The scripted failure answers one request, the group's. The file then asks for a link by
  // itself, which makes the two requests counted below.
  server->script("POST", "/v1/drive/content/links", answer_json(500, {{"code", "boom"}}));
  ASSERT_TRUE(download_one(planned(f, "a.txt")));
  EXPECT_EQ(link_requests(), 2u);
  EXPECT_EQ(read_file(at("a.txt")), "alpha");
}

TEST_F(DownloadsTest, ARefusedLinkIsReplacedOnce) {
  DriveNode f = make_file("a.txt", "alpha");
  const Node node = node_of(f);
  // A cached link that has expired meanwhile; the group request fails, so it is used.
  ASSERT_TRUE(run(engine->content_link(node)));
  // Must follow the content_link call: the link has to be in the cache first and expire there.
  server->with_drive([](Drive& d) { d.expire_links(); });
  server->script("POST", "/v1/drive/content/links", answer_json(500, {{"code", "boom"}}));
  ASSERT_TRUE(download_one(planned(f, "a.txt")));
  // One attempt with the expired link, which is refused, and one with the fresh link.
  EXPECT_EQ(watched->downloads, 2);
  EXPECT_EQ(link_requests(), 3u);  // the cached link's, the failed group's, the fresh one's
  EXPECT_EQ(read_file(at("a.txt")), "alpha");
  {
    // The fresh link replaced the refused one in the cache.
    std::lock_guard lock(engine->link_cache.mu);
    // Links are cached per node and revision, so the lookup needs both ids. The lock is held
    // because the cache belongs to the engine.
    auto it = engine->link_cache.links.find({f.id, f.head()->id});
    ASSERT_NE(it, engine->link_cache.links.end());
    // Index 0 is the refused request, index 1 the one that used the fresh link.
    EXPECT_EQ(it->second.second.url, server->origin() + content_path_of(1));
  }
  EXPECT_EQ(part_files(), 0u);
}

TEST_F(DownloadsTest, ASecondRefusalIsTheOutcome) {
  DriveNode f = make_file("a.txt", "alpha");
  // c1 is the group's link and c2 the fresh one fetched after the refusal. Refusing both shows
  // that there is no third attempt: the second error is returned as it came.
  server->script("GET", "/transfer/content/c1", answer_json(403, {{"code", "link_expired"}}));
  server->script("GET", "/transfer/content/c2", answer_json(403, {{"code", "link_expired"}}));
  EXPECT_EQ(download_one(planned(f, "a.txt")),
            Result<Engine::Placed>(fail(Error::api("link_expired", 403))));
  EXPECT_EQ(watched->downloads, 2);
  EXPECT_FALSE(std::filesystem::exists(at("a.txt")));
  EXPECT_EQ(part_files(), 0u);
  EXPECT_TRUE(engine->meter().items().empty());
}

TEST_F(DownloadsTest, TheRetriedLinkIsCheckedLikeTheFirst) {
  DriveNode f = make_file("a.txt", "alpha");
  // The first link is refused; the fresh one lacks a SHA-256 and leads to other bytes of the
  // same size. The node's own SHA-256 catches them.
  server->script("GET", "/transfer/content/c1", answer_json(403, {{"code", "link_expired"}}));
  server->script("POST", "/v1/drive/content/links", evil_link(f, 5, /*skip the group's=*/1));
  auto placed = download_one(planned(f, "a.txt"));
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().is(Error::Kind::Verification)) << placed.error().detail();
  EXPECT_FALSE(std::filesystem::exists(at("a.txt")));
  EXPECT_EQ(part_files(), 0u);

  // A fresh link of another size is refused before any byte is fetched.
  server->script("GET", "/transfer/content/c2", answer_json(403, {{"code", "link_expired"}}));
  // The service's own links go on counting, so this group's link is c2: the fresh link of the
  // first half was scripted and took no number.
  server->script("POST", "/v1/drive/content/links", evil_link(f, 6, 1));
  EXPECT_EQ(download_one(planned(f, "a.txt")),
            Result<Engine::Placed>(fail(Error::verification("Content link size"))));
  // Two downloads come from the first half and one from the refused c2. The link of size 6 adds
  // none.
  EXPECT_EQ(watched->downloads, 3);
}

TEST_F(DownloadsTest, AGroupLinkWithoutSha256IsCheckedAgainstTheNode) {
  DriveNode f = make_file("a.txt", "alpha");
  server->script("POST", "/v1/drive/content/links", evil_link(f, 5));
  auto placed = download_one(planned(f, "a.txt"));
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().is(Error::Kind::Verification));
  EXPECT_FALSE(std::filesystem::exists(at("a.txt")));
}

TEST_F(DownloadsTest, ASaveDuringTheDownloadWins) {
  DriveNode f = make_file("a.txt", "remote content");
  write("a.txt", "old");
  const LocalEntry before = entry("a.txt");
  // Runs once the content has been fetched but before it is placed. The new text also differs from
  // "old" in length, so the entries differ even if both writes got the same modification time.
  watched->after_download = [&](const ContentLink&, const std::filesystem::path&) {
    write("a.txt", "the user's new text");
  };
  EXPECT_EQ(download_one(planned(f, "a.txt", before)), Result<Engine::Placed>(fail(kChanged)));
  EXPECT_EQ(read_file(at("a.txt")), "the user's new text");
  EXPECT_EQ(part_files(), 0u);
  EXPECT_TRUE(engine->meter().items().empty());
}

// A folder tree that lets a test save a file while a download is being put in place: when the
// copy starts, or between the copy and the final rename.
class SavingTree final : public DelegatingTree {
 public:
  using DelegatingTree::DelegatingTree;
  // An empty function means no save at that moment, so a test can choose either one alone.
  std::function<void()> at_copy;
  std::function<void()> at_rename;

  Result<LocalEntry> write_atomic(std::string_view rel, const std::filesystem::path& source,
                                  Nanos modified_ns,
                                  const BeforeRename& before_rename) const override {
    if (at_copy) at_copy();
    return DelegatingTree::write_atomic(
        rel, source, modified_ns, [&](const LocalEntry& placed) -> Result<void> {
          // Runs before the engine's own callback, so a check made there already sees the saved
          // file. In the other order the save would slip in after the last look at the target.
          if (at_rename) at_rename();
          return before_rename ? before_rename(placed) : Result<void>();
        });
  }
};

TEST_F(DownloadsTest, ASaveWhileTheContentIsPutInPlaceWins) {
  DriveNode f = make_file("a.txt", "remote content");
  auto saving = std::make_shared<SavingTree>(tree);
  const auto save = [&] { write("a.txt", "the user's newest text"); };
  struct Case {
    const char* name;
    // A pointer to the member to set, so that both moments share one test body.
    std::function<void()> SavingTree::*when;
  };
  for (const Case& c : {Case{"when the copy starts", &SavingTree::at_copy},
                        Case{"between the copy and the rename", &SavingTree::at_rename}}) {
    write("a.txt", "old");
    const LocalEntry before = entry("a.txt");
    // Clears the hook of the previous round; otherwise the second case would already save at the
    // copy and never test the moment before the rename.
    saving->at_copy = nullptr;
    saving->at_rename = nullptr;
    (*saving).*c.when = save;
    auto outcomes = run(engine->download_many(saving, "F", {planned(f, "a.txt", before)}));
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(outcomes[0].second, Result<Engine::Placed>(fail(kChanged))) << c.name;
    EXPECT_EQ(read_file(at("a.txt")), "the user's newest text") << c.name;
    // No temporary sibling is left beside the file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "folder"))
      ++entries;
    EXPECT_EQ(entries, 1u) << c.name;
    EXPECT_EQ(part_files(), 0u) << c.name;
  }
}

TEST_F(DownloadsTest, TheTargetMustBeAsPlanned) {
  DriveNode f = make_file("a.txt", "remote");
  struct Case {
    const char* name;
    // Called just before each download, after the target has been cleared. What it leaves on disk
    // and what it returns may differ on purpose.
    std::function<std::optional<LocalEntry>()> prepare;  // makes the target; the planned entry
    bool written;
    std::optional<std::string> left;  // the file at the target afterwards; none: no file
  };
  auto mine = [&] {
    write("a.txt", "mine");
    return entry("a.txt");
  };
  const Case cases[] = {
      {"nothing planned, nothing there", [] { return std::optional<LocalEntry>(); }, true,
       "remote"},
      {"nothing planned, a file appeared",
       [&] {
         // The returned entry is dropped: the file exists, but the plan says that nothing is
         // there.
         mine();
         return std::optional<LocalEntry>();
       },
       false, "mine"},
      {"a file planned, deleted since",
       [&] {
         // The entry has to be taken before the file is removed, as it describes the state that
         // was planned.
         auto planned_entry = mine();
         std::filesystem::remove(at("a.txt"));
         return std::optional<LocalEntry>(planned_entry);
       },
       false, std::nullopt},
      {"a file planned, a folder there now",
       [&] {
         auto planned_entry = mine();
         std::filesystem::remove(at("a.txt"));
         std::filesystem::create_directory(at("a.txt"));
         return std::optional<LocalEntry>(planned_entry);
       },
       false, std::nullopt},
      {"a file planned, still the same", [&] { return std::optional<LocalEntry>(mine()); }, true,
       "remote"},
  };
  for (const Case& c : cases) {
    // remove_all because an earlier case can leave a folder at this path, not just a file.
    std::filesystem::remove_all(at("a.txt"));
    auto placed = download_one(planned(f, "a.txt", c.prepare()));
    if (c.written) {
      EXPECT_TRUE(placed) << c.name;
    } else {
      EXPECT_EQ(placed, Result<Engine::Placed>(fail(kChanged))) << c.name;
    }
    if (c.left) {
      EXPECT_EQ(read_file(at("a.txt")), *c.left) << c.name;
    } else {
      // No regular file, rather than nothing at all: in the folder case the folder stays where it
      // is.
      EXPECT_FALSE(std::filesystem::is_regular_file(at("a.txt"))) << c.name;
    }
    EXPECT_EQ(part_files(), 0u) << c.name;
  }
}

TEST_F(DownloadsTest, OnlyTheComparedFieldsCount) {
  // New content of the same size, modification time and inode passes the re-check.
  DriveNode f = make_file("a.txt", "remote");
  write("a.txt", "aaaa");
  const LocalEntry planned_entry = entry("a.txt");
  write("a.txt", "bbbb");
  struct stat st {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0);
  // The access time is left alone. The modification time is split into seconds and the remaining
  // nanoseconds: 1'500'000'002 becomes 1 s and 500'000'002 ns.
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(planned_entry.modified_ns / 1'000'000'000),
                              static_cast<long>(planned_entry.modified_ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), times, 0), 0);
  // Makes sure that the two states really compare equal, as otherwise the download would be
  // refused and the test would show nothing about the compared fields.
  ASSERT_EQ(entry("a.txt"), planned_entry);
  ASSERT_TRUE(download_one(planned(f, "a.txt", planned_entry)));
  EXPECT_EQ(read_file(at("a.txt")), "remote");
}

TEST_F(DownloadsTest, ASymlinkAtTheTargetIsRefused) {
  DriveNode f = make_file("a.txt", "remote");
  write("other", "x");
  std::filesystem::create_symlink("other", at("a.txt"));
  // Nothing was planned at the path, yet the outcome is the symlink error and not kChanged. The
  // link's target keeps its content, so nothing was written through the link.
  EXPECT_EQ(download_one(planned(f, "a.txt")),
            Result<Engine::Placed>(fail(Error::invalid("Refusing symlink"))));
  EXPECT_EQ(read_file(at("other")), "x");
  EXPECT_EQ(part_files(), 0u);
}

}  // namespace
}  // namespace noreth::testing
