#include "agent/core/store/sqlite.hpp"

#include <gtest/gtest.h>

#include "agent/core/store/store_test_support.hpp"

namespace noreth::sqlite {
namespace {

using noreth::testing::TempDir;

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() {
    auto c = Connection::open(dir.path() / "t.db", OpenOptions{});
    EXPECT_TRUE(c.has_value());
    conn.emplace(std::move(*c));
    EXPECT_TRUE(conn->exec("CREATE TABLE t(k TEXT PRIMARY KEY, v)").has_value());
  }
  std::int64_t rows() {
    auto st = *conn->prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(*st.step());
    return *st.int64(0);
  }

  TempDir dir;
  std::optional<Connection> conn;
};

TEST_F(SqliteTest, CacheKeepsSixteenAndDropsLeastRecentlyUsed) {
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(conn->cached(sql(i)).has_value());
  EXPECT_EQ(conn->cache_size(), 16u);
  // Using statement 0 again makes statement 1 the least recently used one.
  {
    auto st = conn->cached(sql(0));
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(conn->cache_holds(sql(0)));  // out of the cache while in use
  }
  ASSERT_TRUE(conn->cached(sql(16)).has_value());
  EXPECT_EQ(conn->cache_size(), 16u);
  EXPECT_TRUE(conn->cache_holds(sql(0)));
  EXPECT_FALSE(conn->cache_holds(sql(1)));
  EXPECT_TRUE(conn->cache_holds(sql(2)));
  EXPECT_TRUE(conn->cache_holds(sql(16)));
  // Fresh statements never enter the cache.
  ASSERT_TRUE(conn->prepare("SELECT 99").has_value());
  EXPECT_FALSE(conn->cache_holds("SELECT 99"));
}

TEST_F(SqliteTest, SameCachedTextTwiceAtOnceAndBindingsCleared) {
  auto a = *conn->cached("SELECT ?1");
  auto b = *conn->cached("SELECT ?1");  // the first is in use: a second preparation
  ASSERT_TRUE(a.bind(1, "x").has_value());
  ASSERT_TRUE(b.bind(1, std::int64_t{7}).has_value());
  ASSERT_TRUE(*a.step());
  ASSERT_TRUE(*b.step());
  EXPECT_EQ(*a.text(0), "x");
  EXPECT_EQ(*b.int64(0), 7);
  { auto drop = std::move(a); }
  { auto drop = std::move(b); }
  EXPECT_EQ(conn->cache_size(), 1u);
  auto again = *conn->cached("SELECT ?1");
  ASSERT_TRUE(*again.step());
  EXPECT_TRUE(again.is_null(0));  // handed back reset, with its bindings cleared
}

TEST_F(SqliteTest, TransactionRollsBackWhenDroppedAndCommitsOnCommit) {
  {
    auto tx = conn->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1,?2)", "a", 1).has_value());
  }
  EXPECT_EQ(rows(), 0);
  {
    auto tx = *conn->begin();
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1,?2)", "a", 1).has_value());
    ASSERT_TRUE(tx.commit().has_value());
  }
  EXPECT_EQ(rows(), 1);
  // A transaction inside a transaction is refused rather than silently merged.
  auto tx = *conn->begin();
  auto nested = conn->begin();
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind(), Error::Kind::Database);
}

TEST_F(SqliteTest, FailedCommitRollsBack) {
  ASSERT_TRUE(conn->exec("CREATE TABLE p(id INTEGER PRIMARY KEY);"
                         "CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
                         "PRAGMA foreign_keys=ON")
                  .has_value());
  auto tx = *conn->begin();
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES ('a',1)").has_value());
  ASSERT_TRUE(conn->execute("INSERT INTO c VALUES (5)").has_value());  // checked at commit
  auto r = tx.commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Database);
  EXPECT_EQ(rows(), 0);
  // The connection is usable again: no transaction was left open.
  EXPECT_TRUE(conn->begin().has_value());
}

TEST_F(SqliteTest, ColumnsAreTypedAndTextBytesExact) {
  const std::string bytes("a\xff\xfe\0b", 5);
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1,?2)", bytes, std::optional<std::string>())
                  .has_value());
  auto st = *conn->prepare("SELECT k,v,length(CAST(k AS BLOB)),1.5 FROM t WHERE k=?1");
  ASSERT_TRUE(st.bind(1, bytes).has_value());
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(*st.text(0), bytes);
  EXPECT_EQ(*st.text_view(0), bytes);
  EXPECT_EQ(*st.optional_text(1), std::nullopt);
  EXPECT_EQ(*st.int64(2), 5);
  EXPECT_FALSE(st.text(1).has_value());   // NULL is not text
  EXPECT_FALSE(st.text_view(1).has_value());
  EXPECT_FALSE(st.int64(0).has_value());  // text is not an integer
  EXPECT_FALSE(st.int64(3).has_value());  // nor is a real
  EXPECT_EQ(st.boolean(3).error().kind(), Error::Kind::Database);
}

TEST_F(SqliteTest, ErrorsCarrySqliteCodeAndMessage) {
  auto bad = conn->prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Database);
  EXPECT_EQ(bad.error().client_code(), "local_state");
  EXPECT_NE(bad.error().display().find("syntax error"), std::string::npos);

  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES ('a',1)").has_value());
  auto dup = conn->execute("INSERT INTO t VALUES ('a',2)");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().number() & 0xff, 19);  // SQLITE_CONSTRAINT

  auto missing = Connection::open(dir.path() / "no" / "such" / "dir.db", OpenOptions{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Database);
}

}  // namespace
}  // namespace noreth::sqlite
