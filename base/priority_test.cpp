#include "base/priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace noreth::priority {
namespace {

int own_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// On a thread of its own (the change cannot be undone): from nice `start`, lowered by `levels`;
// its level then and that of a thread it starts. Nothing when `start` cannot be set.
std::optional<std::pair<int, int>> lowered_from(int start, int levels) {
  std::optional<std::pair<int, int>> out;
  std::thread([&] {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), start) != 0) return;
    lower_calling_thread(levels);
    int started = 0;
    std::thread([&] { started = own_nice(); }).join();
    out.emplace(own_nice(), started);
  }).join();
  return out;
}

TEST(PriorityTest, LowersByLevelsNeverBelowTheLowestAndThreadsStartedAfterInherit) {
  const int current = own_nice();
  struct Case {
    int start;
    int levels;
    int expected;
  };
  std::vector<Case> cases = {
      {kLowestNice - 5, 5, kLowestNice},
      {kLowestNice - 2, 5, kLowestNice},
      {kLowestNice, 5, kLowestNice},
      {kLowestNice - 3, 0, kLowestNice - 3},
  };
  if (current + 5 <= kLowestNice) cases.push_back({current, 5, current + 5});
  int tried = 0;
  for (const Case& c : cases) {
    if (c.start < current) continue;  // a level this process cannot take without privilege
    SCOPED_TRACE(testing::Message() << "from nice " << c.start << " by " << c.levels);
    const auto got = lowered_from(c.start, c.levels);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, c.expected);
    EXPECT_EQ(got->second, c.expected);
    ++tried;
  }
  EXPECT_GE(tried, 1);  // the lowest level can be taken from any level
}

}  // namespace
}  // namespace noreth::priority
