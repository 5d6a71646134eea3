// Mirrored folders from end to end: an engine with real temporary folders, one per direction,
// against the local drive service, synced by cycles of the folder loop as the agent runs them.
// Changes on either side reach the other within one cycle (or stay, as the direction says); the
// mass-delete guard stops at its thresholds on both sides and goes on after the user's answer;
// a folder paused for a minute resumes by itself.
#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include "agent/core/store/trash_home.hpp"
#include "tests/folder_pass_fixture.hpp"

namespace noreth::testing {
namespace {

// One mirrored folder of the test: its local root and its remote folder of the same name.
struct Mirror {
  std::string id;
  std::string name;
  Direction direction;
  std::filesystem::path root;
  std::string node;
};

class FolderEndToEndTest : public FolderPassTest {
 public:
  // Adds a folder bound to a new remote folder `name` and makes it the current one of the
  // fixture's local and remote helpers.
  Mirror& mirror_folder(std::string id, std::string name, Direction direction,
                        bool keep_deleted = false) {
    Mirror m{std::move(id), name, direction, dir / ("local-" + name), ""};
    std::filesystem::create_directories(m.root);
    m.node = server->with_drive([&](devserver::Drive& d) { return d.create_folder("root", name); })
                 .value()
                 .id;
    sync();
    FolderRecord r;
    r.folder.id = m.id;
    r.folder.space = "space";
    r.folder.kind = "synced";
    r.folder.path = std::filesystem::canonical(m.root).string();
    r.folder.drive_node = m.node;
    r.folder.label = name;
    r.folder.options.direction = direction;
    r.folder.options.keep_deleted = keep_deleted;
    r.folder.state = "scanning";
    r.registered = true;
    r.snapshot_done = true;
    r.root_identity = local_tree::file_identity(m.root).value();
    EXPECT_TRUE(folders::save_folder(*engine, r));
    mirrors.push_back(m);
    use(mirrors.back());
    return mirrors.back();
  }
  void use(const Mirror& m) {
    root = m.root;
    mirror = m.node;
    tree = std::make_shared<NativeTree>(NativeTree::open(root).value());
  }
  Tree remote_of(const Mirror& m) {
    Tree out;
    const std::string prefix = m.name + "/";
    for (auto& [path, bytes] : drive_tree(*server)) {
      if (path.starts_with(prefix) && path != prefix) out[path.substr(prefix.size())] = bytes;
    }
    return out;
  }
  Tree local_of(const Mirror& m) {
    use(m);
    return local_tree();
  }
  Folder folder_of(const Mirror& m) { return folders::folder_record(*engine, m.id)->folder; }

  std::deque<Mirror> mirrors;
};

// ---- one folder per direction ----

const Tree kStart = {
    {"le.txt", "local edit"},   {"lr.txt", "local rename"},  {"lm.txt", "local move"},
    {"ld.txt", "local delete"}, {"re.txt", "remote edit"},   {"rr.txt", "remote rename"},
    {"rm.txt", "remote move"},  {"rd.txt", "remote delete"}, {"d/", kDir},
    {"d/keep.txt", "kept"}};

void change_locally(FolderEndToEndTest& t) {
  t.write("ln.txt", "local new");
  t.write("le.txt", "local edit, edited here");
  t.rename("lr.txt", "lr2.txt");
  t.rename("lm.txt", "d/lm.txt");
  t.remove("ld.txt");
}
void change_remotely(FolderEndToEndTest& t) {
  t.remote_write("rn.txt", "remote new");
  t.remote_write("re.txt", "remote edit, edited there");
  t.remote_rename("rr.txt", "rr2.txt");
  t.remote_rename("rm.txt", "d/rm.txt");
  t.remote_remove("rd.txt");
}
// What each side's changes make of the start.
const std::vector<std::pair<std::string, std::optional<std::string>>> kLocalChanges = {
    {"ln.txt", "local new"}, {"le.txt", "local edit, edited here"},
    {"lr.txt", kGone},       {"lr2.txt", "local rename"},
    {"lm.txt", kGone},       {"d/lm.txt", "local move"},
    {"ld.txt", kGone}};
const std::vector<std::pair<std::string, std::optional<std::string>>> kRemoteChanges = {
    {"rn.txt", "remote new"}, {"re.txt", "remote edit, edited there"},
    {"rr.txt", kGone},        {"rr2.txt", "remote rename"},
    {"rm.txt", kGone},        {"d/rm.txt", "remote move"},
    {"rd.txt", kGone}};

TEST_F(FolderEndToEndTest, EachDirectionCarriesTheChangesItShouldWithinOneCycle) {
  Mirror& two = mirror_folder("F-two", "Two", Direction::TwoWay);
  put_local(kStart);
  Mirror& back = mirror_folder("F-back", "Back", Direction::Backup);
  put_local(kStart);
  Mirror& down = mirror_folder("F-down", "Down", Direction::Download);
  put_remote(kStart);
  cycle();
  for (const Mirror* m : {&two, &back, &down}) {
    SCOPED_TRACE(m->name);
    ASSERT_EQ(local_of(*m), kStart);
    ASSERT_EQ(remote_of(*m), kStart);
    ASSERT_EQ(folder_of(*m).state, "idle");
  }

  for (const Mirror* m : {&two, &back, &down}) {
    use(*m);
    change_locally(*this);
    change_remotely(*this);
  }
  cycle();

  const Tree both = with(with(kStart, kLocalChanges), kRemoteChanges);
  struct Expected {
    const Mirror* mirror;
    Tree local;
    Tree remote;
  };
  const Expected expected[] = {
      {&two, both, both},
      // Local changes go up; what the drive changed stays there, but a file deleted there is
      // uploaded again.
      {&back, with(kStart, kLocalChanges),
       with(with(with(kStart, kLocalChanges), kRemoteChanges), {{"rd.txt", "remote delete"}})},
      // Drive changes come down; a new local file stays local, local edits and renames are
      // moved aside as conflict copies and the drive's items come back, deleted ones too.
      {&down,
       with(with(kStart, kRemoteChanges),
            {{"ln.txt", "local new"},
             {"le (conflict, Laptop, 7 Mar).txt", "local edit, edited here"},
             {"lr2 (conflict, Laptop, 7 Mar).txt", "local rename"},
             {"d/lm (conflict, Laptop, 7 Mar).txt", "local move"}}),
       with(kStart, kRemoteChanges)},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.mirror->name);
    EXPECT_EQ(local_of(*e.mirror), e.local);
    EXPECT_EQ(remote_of(*e.mirror), e.remote);
    const Folder f = folder_of(*e.mirror);
    EXPECT_EQ(f.state, "idle");
    EXPECT_TRUE(f.problems.empty());
    EXPECT_EQ(f.pending, 0u);
  }

  // A further cycle finds nothing to do.
  server->clear_log();
  cycle();
  EXPECT_TRUE(logged("POST", "/v1/drive/uploads").empty());
  EXPECT_TRUE(logged("POST", "/v1/drive/nodes/").empty());
  for (const Expected& e : expected) {
    EXPECT_EQ(local_of(*e.mirror), e.local);
    EXPECT_EQ(remote_of(*e.mirror), e.remote);
  }
}

// ---- the mass-delete guard ----

Tree files(std::size_t n) {
  Tree t;
  for (std::size_t i = 0; i < n; ++i)
    t["f" + std::to_string(1000 + i) + ".txt"] = "file " + std::to_string(i);
  return t;
}

enum class Side : std::uint8_t { Local, Remote };  // where the user deletes
enum class Answer : std::uint8_t { None, Confirm, Restore };

struct GuardCase {
  const char* name;
  std::size_t total;
  std::size_t deleted;
  Side side;
  bool stops;
  Answer answer = Answer::None;
};
void PrintTo(const GuardCase& c, std::ostream* os) {
  *os << c.name;
}

class GuardEndToEndTest : public FolderEndToEndTest,
                          public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardEndToEndTest, StopsAtItsThresholdsAndGoesOnAfterTheAnswer) {
  const GuardCase& c = GetParam();
  Mirror& m = mirror_folder("F1", "Guarded", Direction::TwoWay);
  const Tree start = files(c.total);
  put_local(start);
  cycle();
  // Setting up: the local service closes a kept-alive connection after a second idle, and a
  // batch request that meets that close cannot safely be sent again by the client; its files stay
  // queued with an "offline" problem for the next cycle, which sends them.
  for (int again = 0; again < 3 && remote_of(m) != start; ++again) {
    const Folder f = folder_of(m);
    const bool offline_only = !f.problems.empty() &&
        std::ranges::all_of(f.problems, [](const FolderProblem& p) { return p.code == "offline"; });
    if (!offline_only) break;
    cycle();
  }
  ASSERT_EQ(remote_of(m), start) << folders::to_value(folder_of(m)).value().dump();

  Tree after = start;
  std::size_t n = 0;
  for (const auto& [path, bytes] : start) {
    if (n++ == c.deleted) break;
    if (c.side == Side::Local) {
      remove(path);
    } else {
      remote_remove(path);
    }
    after.erase(path);
  }
  cycle();

  Folder f = folder_of(m);
  if (!c.stops) {
    EXPECT_EQ(local_of(m), after);
    EXPECT_EQ(remote_of(m), after);
    EXPECT_EQ(f.state, "idle") << folders::to_value(f).value().dump();
    return;
  }
  // Stopped: nothing deleted on the other side, the folder paused with the warning.
  EXPECT_EQ(f.state, "paused");
  ASSERT_EQ(f.problems.size(), 1u);
  const FolderProblem warning = f.problems[0];
  EXPECT_EQ(warning.code, "mass_delete");
  EXPECT_EQ(warning.fix, "confirm_delete");
  EXPECT_EQ(warning.direction, c.side == Side::Local ? "upload" : "download");
  EXPECT_EQ(warning.files, c.deleted);
  ASSERT_TRUE(warning.token);
  EXPECT_EQ(c.side == Side::Local ? remote_of(m) : local_of(m), start);

  // Passes stop at the pause until the user answers; the same situation gives the same token.
  cycle();
  EXPECT_EQ(folder_of(m).problems, std::vector{warning});
  EXPECT_TRUE(
      run(folders::folder_resume(*engine, m.id)).error().is_api("delete_confirmation_required"));

  if (c.answer == Answer::Confirm) {
    ASSERT_TRUE(run(folders::folder_confirm_delete(*engine, m.id, *warning.token)));
    cycle();
    EXPECT_EQ(local_of(m), after);
    EXPECT_EQ(remote_of(m), after);
  } else {
    ASSERT_TRUE(run(folders::folder_restore(*engine, m.id, *warning.token)));
    cycle();
    EXPECT_EQ(local_of(m), start);
    EXPECT_EQ(remote_of(m), start);
  }
  f = folder_of(m);
  EXPECT_EQ(f.state, "idle") << folders::to_value(f).value().dump();
  EXPECT_TRUE(f.problems.empty());
  const FolderRecord r = record();
  EXPECT_FALSE(r.delete_approved);
  EXPECT_FALSE(r.restore_approved);
  EXPECT_FALSE(r.paused);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, GuardEndToEndTest,
    ::testing::Values(
        GuardCase{"LocalAllOf39", 39, 39, Side::Local, false},
        GuardCase{"Local10Of40", 40, 10, Side::Local, false},
        GuardCase{"Local11Of40Confirmed", 40, 11, Side::Local, true, Answer::Confirm},
        GuardCase{"Local11Of40Restored", 40, 11, Side::Local, true, Answer::Restore},
        GuardCase{"RemoteAllOf39", 39, 39, Side::Remote, false},
        GuardCase{"Remote10Of40", 40, 10, Side::Remote, false},
        GuardCase{"Remote11Of40Confirmed", 40, 11, Side::Remote, true, Answer::Confirm},
        GuardCase{"Remote11Of40Restored", 40, 11, Side::Remote, true, Answer::Restore}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderEndToEndTest, AnAnswerGivenForOneSituationIsNotAppliedToAnother) {
  Mirror& m = mirror_folder("F1", "Guarded", Direction::TwoWay);
  const Tree start = files(40);
  put_local(start);
  cycle();
  std::size_t n = 0;
  for (const auto& [path, bytes] : start) {
    if (n++ == 11) break;
    remove(path);
  }
  cycle();
  const FolderProblem first = folder_of(m).problems.at(0);
  ASSERT_TRUE(run(folders::folder_confirm_delete(*engine, m.id, *first.token)));
  remove("f1020.txt");  // one more before the next pass
  cycle();
  const Folder f = folder_of(m);
  EXPECT_EQ(f.state, "paused");
  ASSERT_EQ(f.problems.size(), 1u);
  EXPECT_EQ(f.problems[0].files, 12u);
  EXPECT_NE(f.problems[0].token, first.token);
  EXPECT_EQ(remote_of(m), start);
}

// ---- pausing ----

TEST_F(FolderEndToEndTest, AFolderPausedForAMinuteResumesByItself) {
  Mirror& m = mirror_folder("F1", "Paused", Direction::TwoWay);
  cycle();
  ASSERT_TRUE(run(folders::folder_pause(*engine, m.id, 1)));
  write("a.txt", "alpha");
  remote_write("b.txt", "beta");
  cycle();
  EXPECT_EQ(folder_of(m).state, "paused");
  EXPECT_EQ(local_of(m), (Tree{{"a.txt", "alpha"}}));
  EXPECT_EQ(remote_of(m), (Tree{{"b.txt", "beta"}}));

  wall.store(wall.load() + std::chrono::minutes(1));
  cycle();
  const Folder f = folder_of(m);
  EXPECT_EQ(f.state, "idle");
  EXPECT_FALSE(f.paused_until);
  EXPECT_EQ(local_of(m), (Tree{{"a.txt", "alpha"}, {"b.txt", "beta"}}));
  EXPECT_EQ(remote_of(m), local_of(m));
}

}  // namespace
}  // namespace noreth::testing
