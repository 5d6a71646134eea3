#include "agent/core/store/row_runs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/store/store_test_support.hpp"

namespace noreth::sqlite {
namespace {

// A run of rows is written in order, each row once, whatever its length, by the largest
// statements the rows left fill: at most three statement texts, four for a wide run, whose
// statements of kWideRows rows come first.
TEST(RowRunsTest, EveryRowIsInsertedInOrderWithFewTexts) {
  noreth::testing::TempDir dir;
  struct Case {
    std::size_t count;
    bool wide;
    std::size_t texts;  // statement texts the run takes
  };
  const Case cases[] = {
      {0, false, 0},  {1, false, 1},   {2, false, 1},   {7, false, 1},  {8, false, 1},
      {9, false, 2},  {31, false, 2},  {32, false, 1},  {33, false, 2}, {41, false, 3},
      {71, false, 2}, {100, false, 2}, {300, false, 3}, {0, true, 0},   {31, true, 2},
      {100, true, 2}, {255, true, 3},  {256, true, 1},  {257, true, 2}, {300, true, 4},
      {384, true, 2}, {513, true, 2}, {553, true, 4},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << (c.wide ? " wide" : ""));
    auto conn =
        Connection::open(dir.path() / (std::to_string(file++) + ".db"), OpenOptions{}).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE t(seq INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT, v)"));
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.count; ++i) keys.push_back("k" + std::to_string(i));
    auto changed =
        run_rows(conn, {.head = "INSERT INTO t(k,v) VALUES ", .row = "(?,?),(?,7)", .wide = c.wide},
                 c.count, {}, [&](RowBinder& st, int first, std::size_t i) -> Result<void> {
                   NORETH_TRY(st.bind(first, keys[i]));
                   NORETH_TRY(st.bind(first + 1, keys[i]));
                   return st.bind(first + 2, keys[i]);
                 });
    ASSERT_TRUE(changed.has_value()) << changed.error().display();
    EXPECT_EQ(*changed, static_cast<std::int64_t>(2 * c.count));
    std::vector<std::string> rows;
    auto st = conn.prepare("SELECT k||'='||coalesce(v,'') FROM t ORDER BY seq").value();
    while (st.step().value()) rows.push_back(st.text(0).value());
    std::vector<std::string> expected;
    for (const std::string& k : keys) {
      expected.push_back(k + "=" + k);
      expected.push_back(k + "=7");
    }
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(conn.cache_size(), c.texts);
  }
}

// Texts are bound in place, so a text made on the spot, gone before the statement runs, must
// not be bindable; the caller's own texts and other values are.
template <class T>
concept Bindable = requires(RowBinder& b, T&& value) {
  b.bind(1, std::forward<T>(value));
};
static_assert(Bindable<const std::string&>);
static_assert(Bindable<std::string&>);
static_assert(Bindable<const std::optional<std::string>&>);
static_assert(Bindable<std::string_view>);
static_assert(Bindable<std::optional<std::string_view>>);
static_assert(Bindable<std::int64_t>);
static_assert(Bindable<std::nullopt_t>);
static_assert(!Bindable<std::string>);
static_assert(!Bindable<std::string&&>);
static_assert(!Bindable<const std::string&&>);
static_assert(!Bindable<std::optional<std::string>>);

std::vector<std::string> table_rows(Connection& conn) {
  std::vector<std::string> rows;
  auto st = conn.prepare("SELECT k||'='||coalesce(v,'null') FROM t ORDER BY seq").value();
  while (st.step().value()) rows.push_back(st.text(0).value());
  return rows;
}

// The rows hold the texts as they were during the call: changing or dropping them afterwards
// changes no row, and a later run of the same cached statements that leaves a parameter unbound
// writes NULL there, not what an earlier run bound (whose texts are gone by then).
TEST(RowRunsTest, RowsHoldTheTextsOfTheCallAlone) {
  noreth::testing::TempDir dir;
  auto conn = Connection::open(dir.path() / "t.db", OpenOptions{}).value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(seq INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT, v)"));
  constexpr std::size_t kCount = 41;  // statements of 32, 8 and 1 rows
  std::vector<std::string> expected;
  {
    std::vector<std::string> keys, values;
    for (std::size_t i = 0; i < kCount; ++i) {
      keys.push_back("key-" + std::to_string(i));
      values.push_back(std::string(100, static_cast<char>('a' + i % 26)));
      expected.push_back(keys.back() + "=" + values.back());
    }
    auto changed = insert_rows(conn, "INSERT INTO t(k,v) VALUES ", "(?,?)", kCount,
                               [&](RowBinder& st, int first, std::size_t i) -> Result<void> {
                                 NORETH_TRY(st.bind(first, keys[i]));
                                 return st.bind(first + 1, values[i]);
                               });
    ASSERT_TRUE(changed.has_value()) << changed.error().display();
    for (std::string& v : values) v.assign(v.size(), 'X');
    for (std::string& k : keys) k.clear();
    EXPECT_EQ(table_rows(conn), expected);
  }
  std::vector<std::string> later;
  for (std::size_t i = 0; i < kCount; ++i) later.push_back("later-" + std::to_string(i));
  auto changed = insert_rows(conn, "INSERT INTO t(k,v) VALUES ", "(?,?)", kCount,
                             [&](RowBinder& st, int first, std::size_t i) -> Result<void> {
                               return st.bind(first, later[i]);
                             });
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  for (const std::string& k : later) expected.push_back(k + "=null");
  EXPECT_EQ(table_rows(conn), expected);
}

}  // namespace
}  // namespace noreth::sqlite
