/*
 * Checks that a StoreGroup serves queued writers with one transaction while each run still gets
 * its own outcome. The fixture puts the store behind a mutex; a test holds that mutex, or the
 * order lock, so that parts pile up in the queue, then lets go and drives the io_context until the
 * runs end. The rows left in `marks` tell which parts were kept, and each run's value or error
 * tells what its caller saw.
 */
#include "agent/core/engine/store_group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include "agent/core/store/store_test_support.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

// Runs of a group, queued while the store (or the order lock) is held, then served.
struct GroupCase {
  // Also becomes the suffix of the test's name, so names must stay distinct once their punctuation
  // and spaces are underscores.
  const char* name;
  int runs;
  std::vector<int> failing;    // parts that write their mark, then fail
  std::vector<int> throwing;   // parts that write their mark, then throw
  std::vector<int> cancelled;  // runs cancelled while they wait
  bool ordered;                // under an order lock (held at first instead of the store)
};

// Indices count from 0 in the order the runs start: failing {2} of 4 runs leaves the rows 0, 1 and
// 3.
const GroupCase kGroupCases[] = {
    {"one run", 1, {}, {}, {}, false},
    {"four runs, one transaction", 4, {}, {}, {}, false},
    {"a failing part among others", 4, {2}, {}, {}, false},
    {"the first and the last part fail", 4, {0, 3}, {}, {}, false},
    {"a throwing part among others", 3, {}, {1}, {}, false},
    {"runs cancelled while they wait", 4, {1}, {}, {2, 3}, false},
    {"under the order lock", 4, {1}, {}, {}, true},
    {"the run that leads cancelled while it waits for the order lock", 4, {2}, {}, {0}, true},
    {"every run cancelled", 3, {}, {}, {0, 1, 2}, true},
};

bool among(const std::vector<int>& list, int i) {
  return std::ranges::find(list, i) != list.end();
}

class StoreGroupTest : public testing::StoreTest,
                       public ::testing::WithParamInterface<GroupCase> {
 protected:
  StoreGroupTest() { sql("CREATE TABLE marks(part INTEGER)"); }

  std::vector<int> marks() {
    std::vector<int> out;
    // Sorted, so that the rows compare with a list built in ascending index whatever order the
    // parts ran in.
    auto st = ok(store.conn.prepare("SELECT part FROM marks ORDER BY part"));
    while (ok(st.step())) out.push_back(static_cast<int>(ok(st.int64(0))));
    return out;
  }

  std::mutex store_mu;
  // While a test holds `store_mu`, a transaction blocks here on the pool's thread and the test's
  // own thread stays free to drive the context.
  engine::StoreGroup::Access access = [this](const std::function<void(Store&)>& fn) {
    std::lock_guard lock(store_mu);
    fn(store);
  };
  engine::StoreGroup group;
  async::AsyncMutex order;
  asio::io_context ctx;
};

TEST_P(StoreGroupTest, EachRunGetsItsOwnOutcomeFromOneTransaction) {
  const GroupCase& c = GetParam();
  std::unique_lock held_store(store_mu, std::defer_lock);
  std::optional<async::AsyncMutex::Guard> held_order;
  // The order lock can only be awaited, so a small coroutine takes it and its guard is moved out;
  // the lock then stays held until `held_order` is reset.
  if (c.ordered) {
    auto locking = async::testing::start(ctx, order.lock());
    async::testing::settle(ctx);
    ASSERT_TRUE(locking->done);
    held_order = std::move(*locking->value);
  } else {
    held_store.lock();
  }

  // Sized once, because each run is given a pointer to its element.
  std::vector<asio::cancellation_signal> cancels(static_cast<std::size_t>(c.runs));
  std::vector<std::shared_ptr<async::testing::Spawned<Result<void>>>> runs;
  for (int i = 0; i < c.runs; ++i) {
    // The mark is written before the part fails or throws, so a row that survives would show that
    // the part's work was not undone.
    Store::Part part = [i, &c](Store& s) -> Result<void> {
      NORETH_TRY(s.conn.execute("INSERT INTO marks VALUES (?1)", i));
      if (among(c.failing, i)) return fail(Error::invalid("Part " + std::to_string(i)));
      if (among(c.throwing, i)) throw std::runtime_error("part " + std::to_string(i));
      return {};
    };
    runs.push_back(async::testing::start(
        ctx, group.run(access, std::move(part), c.ordered ? &order : nullptr),
        &cancels[static_cast<std::size_t>(i)]));
  }
  // Every part is queued: the store (or the order lock) keeps them from being taken up.
  ctx.restart();
  // run_one returns 0 when the context has no work left, which ends the loop; the assertion after
  // it then reports the shortfall.
  while (group.waiting() < static_cast<std::size_t>(c.runs) && ctx.run_one() > 0) {
  }
  ASSERT_EQ(group.waiting(), static_cast<std::size_t>(c.runs));
  // Run 0 started first and leads. When it is cancelled, another queued run has to take the lead
  // over, or the rest would never be served.
  for (int i : c.cancelled) cancels[static_cast<std::size_t>(i)].emit(asio::cancellation_type::terminal);
  async::testing::settle(ctx);
  for (int i : c.cancelled) {
    ASSERT_TRUE(runs[static_cast<std::size_t>(i)]->done) << i;
    EXPECT_TRUE(runs[static_cast<std::size_t>(i)]->aborted()) << i;
  }
  // Cancelled runs leave the queue while the lock is still held: 4 runs with 2 cancelled leave 2
  // waiting.
  EXPECT_EQ(group.waiting(), static_cast<std::size_t>(c.runs) - c.cancelled.size());

  if (held_store.owns_lock()) held_store.unlock();
  held_order.reset();
  // The context may have stopped for want of work; without a restart, run would return at once.
  ctx.restart();
  ctx.run();

  std::vector<int> kept;
  for (int i = 0; i < c.runs; ++i) {
    const auto& run = *runs[static_cast<std::size_t>(i)];
    ASSERT_TRUE(run.done) << i;
    if (among(c.cancelled, i)) continue;
    if (among(c.throwing, i)) {
      ASSERT_TRUE(run.error) << i;
      EXPECT_THROW(std::rethrow_exception(run.error), std::runtime_error) << i;
      continue;
    }
    ASSERT_FALSE(run.error) << i;
    if (among(c.failing, i)) {
      EXPECT_EQ(run.value->error(), Error::invalid("Part " + std::to_string(i))) << i;
    } else {
      EXPECT_TRUE(run.value->has_value()) << i;
      kept.push_back(i);
    }
  }
  EXPECT_EQ(marks(), kept);
  // With every run cancelled nobody is left to lead, so no transaction is counted.
  EXPECT_EQ(group.transactions(), c.cancelled.size() == static_cast<std::size_t>(c.runs) ? 0u : 1u);
  EXPECT_EQ(group.waiting(), 0u);
  // Autocommit is on only outside a transaction, so this fails if one was left open.
  EXPECT_TRUE(sqlite3_get_autocommit(store.conn.handle()));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreGroupTest, ::testing::ValuesIn(kGroupCases),
                         [](const ::testing::TestParamInfo<GroupCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// Parts queued while a transaction runs are served by the next one, which one of their runs
// leads: none waits for ever.
TEST_F(StoreGroupTest, PartsQueuedDuringATransactionGetTheNext) {
  std::unique_lock held_store(store_mu);
  std::vector<std::shared_ptr<async::testing::Spawned<Result<void>>>> runs;
  auto start = [&](int i) {
    runs.push_back(async::testing::start(
        ctx, group.run(access, [i](Store& s) {
          return s.conn.execute("INSERT INTO marks VALUES (?1)", i);
        })));
  };
  start(0);
  while (group.waiting() < 1 && ctx.run_one() > 0) {
  }
  held_store.unlock();
  // The first transaction takes part 0 up; the others queue behind it.
  while (group.transactions() < 1) ctx.poll();
  start(1);
  start(2);
  ctx.restart();
  ctx.run();
  for (const auto& run : runs) {
    ASSERT_TRUE(run->done);
    EXPECT_TRUE(run->value->has_value());
  }
  EXPECT_EQ(marks(), (std::vector<int>{0, 1, 2}));
  // An upper bound, as the grouping depends on timing: part 0 takes one transaction, parts 1 and 2
  // share another or take one each.
  EXPECT_LE(group.transactions(), 3u);
}

}  // namespace
}  // namespace noreth
