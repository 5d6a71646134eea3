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

// A run of rows is written in order, each row once, whatever its length, with no more than
// three statement texts.
TEST(RowRunsTest, EveryRowIsInsertedInOrderWithFewTexts) {
  noreth::testing::TempDir dir;
  auto conn = Connection::open(dir.path() / "t.db", OpenOptions{}).value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(seq INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT, v)"));
  for (const std::size_t count : {0u, 1u, 2u, 7u, 8u, 9u, 31u, 32u, 33u, 41u, 71u, 100u}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(conn.exec("DELETE FROM t"));
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
    auto changed = insert_rows(conn, "INSERT INTO t(k,v) VALUES ", "(?,?),(?,7)", count,
                               [&](RowBinder& st, int first, std::size_t i) -> Result<void> {
                                 NORETH_TRY(st.bind(first, keys[i]));
                                 NORETH_TRY(st.bind(first + 1, keys[i]));
                                 return st.bind(first + 2, keys[i]);
                               });
    ASSERT_TRUE(changed.has_value()) << changed.error().display();
    EXPECT_EQ(*changed, static_cast<std::int64_t>(2 * count));
    std::vector<std::string> rows;
    auto st = conn.prepare("SELECT k||'='||coalesce(v,'') FROM t ORDER BY seq").value();
    while (st.step().value()) rows.push_back(st.text(0).value());
    std::vector<std::string> expected;
    for (const std::string& k : keys) {
      expected.push_back(k + "=" + k);
      expected.push_back(k + "=7");
    }
    EXPECT_EQ(rows, expected);
    EXPECT_LE(conn.cache_size(), 3u);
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
