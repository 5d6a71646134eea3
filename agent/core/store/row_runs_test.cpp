#include "agent/core/store/row_runs.hpp"

#include <gtest/gtest.h>

#include <string>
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
                               [&](Statement& st, int first, std::size_t i) -> Result<void> {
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

}  // namespace
}  // namespace noreth::sqlite
