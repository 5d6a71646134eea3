#include "agent/daemon/log.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/files.hpp"

namespace noreth::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Vars = std::map<std::string, std::string, std::less<>>;

// 2024-05-06T07:08:09Z plus the given nanoseconds.
Clock fixed_clock(std::int64_t nanos = 0) {
  const sys_seconds at = sys_days(year{2024} / 5 / 6) + hours(7) + minutes(8) + seconds(9);
  return [=] { return system_clock::time_point(at) + nanoseconds(nanos); };
}

std::unique_ptr<LogFile> open_log(const fs::path& dir, Clock clock = fixed_clock()) {
  auto log = LogFile::open(dir, std::move(clock));
  if (!log) throw std::runtime_error(log.error().display());
  return std::move(*log);
}

// A file of `size` bytes without writing them (a hole).
void sized_file(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

TEST(LogFileTest, StampsEachLineInUtc) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "2024-05-06T07:08:09Z msg\n"},
      {120'000'000, "2024-05-06T07:08:09.12Z msg\n"},
      {5'000'000, "2024-05-06T07:08:09.005Z msg\n"},
      {123'456'789, "2024-05-06T07:08:09.123456789Z msg\n"},
      {1, "2024-05-06T07:08:09.000000001Z msg\n"},
  };
  for (const auto& [nanos, expected] : cases) {
    TempDir dir;
    open_log(dir.path(), fixed_clock(nanos))->write("msg");
    EXPECT_EQ(read_file(dir / "agent.log"), expected);
  }
}

TEST(LogFileTest, MessagesAreWrittenAsGivenAndAppended) {
  TempDir dir;
  write_file(dir / "agent.log", "earlier\n");
  auto log = open_log(dir.path());
  EXPECT_EQ(log->bytes(), 8u);
  log->write("space s1: two\nlines");
  log->write("");
  EXPECT_EQ(read_file(dir / "agent.log"),
            "earlier\n2024-05-06T07:08:09Z space s1: two\nlines\n2024-05-06T07:08:09Z \n");
  EXPECT_EQ(log->bytes(), fs::file_size(dir / "agent.log"));
}

TEST(LogFileTest, PrivateFolderAndFile) {
  TempDir dir;
  // Missing parents are created; an existing logs folder is narrowed to 0700.
  open_log(dir / "a/b/logs");
  EXPECT_EQ(testing::mode_of(dir / "a/b/logs"), 0700u);
  EXPECT_EQ(testing::mode_of(dir / "a/b/logs/agent.log"), 0600u);

  fs::create_directories(dir / "wide");
  fs::permissions(dir / "wide", fs::perms(0755));
  write_file(dir / "wide/agent.log", "");
  fs::permissions(dir / "wide/agent.log", fs::perms(0644));
  open_log(dir / "wide");
  EXPECT_EQ(testing::mode_of(dir / "wide"), 0700u);
  EXPECT_EQ(testing::mode_of(dir / "wide/agent.log"), 0600u);

  // A file where the folder should be.
  write_file(dir / "plain", "x");
  auto refused = LogFile::open(dir / "plain");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(Error::Kind::Io));
}

TEST(LogFileTest, RotatesOnlyPastTheLimit) {
  const std::string line = "2024-05-06T07:08:09Z msg\n";
  TempDir dir;
  sized_file(dir / "agent.log", kRotateAt - line.size());
  write_file(dir / "agent.1.log", "older generation");
  auto log = open_log(dir.path());
  EXPECT_EQ(log->bytes(), kRotateAt - line.size());

  // Exactly at the limit: still written to the same file.
  log->write("msg");
  EXPECT_EQ(fs::file_size(dir / "agent.log"), kRotateAt);
  EXPECT_EQ(read_file(dir / "agent.1.log"), "older generation");

  // The next line of any length rotates first and opens the new file.
  log->write("x");
  EXPECT_EQ(fs::file_size(dir / "agent.1.log"), kRotateAt);
  EXPECT_EQ(read_file(dir / "agent.log"), "2024-05-06T07:08:09Z x\n");
  EXPECT_EQ(testing::mode_of(dir / "agent.log"), 0600u);
  EXPECT_EQ(log->bytes(), 23u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(LogFileTest, LineLongerThanTheLimitRotatesAndIsWrittenWhole) {
  TempDir dir;
  auto log = open_log(dir.path());
  const std::string huge(kRotateAt + 10, 'h');
  log->write(huge);
  EXPECT_EQ(fs::file_size(dir / "agent.1.log"), 0u);
  EXPECT_EQ(fs::file_size(dir / "agent.log"), 21 + huge.size() + 1);
  // The next line rotates again, since the new file is already past the limit.
  log->write("after");
  EXPECT_EQ(read_file(dir / "agent.log"), "2024-05-06T07:08:09Z after\n");
}

// A line that meets the end of the room a file may take (as on a full disk, where a write stops
// part way) is taken back whole; the next line that fits follows the last whole one.
TEST(LogFileTest, ALineThatDoesNotFitLeavesNoPart) {
  TempDir dir;
  auto log = open_log(dir.path());
  log->write("first");
  const std::string kept = read_file(dir / "agent.log");
  // The file may grow by 10 bytes only: the next line is cut there by the system.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = kept.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  log->write("a line longer than the room that is left");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(read_file(dir / "agent.log"), kept);
  log->write("after");
  EXPECT_EQ(read_file(dir / "agent.log"), kept + "2024-05-06T07:08:09Z after\n");
}

TEST(LogFileTest, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  auto log = open_log(dir.path(), {});
  constexpr int kThreads = 4, kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        log->write("sync: thread " + std::to_string(t) + " line " + std::to_string(i) +
                   std::string(100, 'p'));
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string content = read_file(dir / "agent.log");
  const std::regex whole(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z sync: thread \d line \d+p{100})");
  std::size_t count = 0, start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(content.substr(start, end - start), whole));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST(LogTest, HideReplacesEveryConcealedText) {
  struct Case {
    std::string message;
    std::vector<std::string> secrets;
    std::string shown;
  };
  const Case cases[] = {
      {"session: token tok-123 kept", {"tok-123"}, "session: token [hidden] kept"},
      {"tok-123tok-123", {"tok-123"}, "[hidden][hidden]"},
      {"no secret here", {"tok-123"}, "no secret here"},
      // One secret holding another is hidden whole.
      {"a abc-long b", {"abc", "abc-long"}, "a [hidden] b"},
      {"x", {""}, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide(c.message, c.secrets), c.shown);
}

TEST(LogTest, DebugSwitchIsOnOnlyForExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},   {"0", false},  {"yes", false}, {"true", false}, {"11", false},
      {"1 ", false}, {" 1", false}, {"", false},    {"\xff", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    Vars vars;
    if (value) vars["NORETH_DRIVE_DEBUG_TIMING"] = *value;
    EXPECT_EQ(debug_switch(Environment(vars)), on) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace noreth::log
