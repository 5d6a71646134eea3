#pragma once
// Fixtures for the state database tests: a store on a real file in a private temporary
// directory, record builders, and a way to make one chosen statement fail.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "agent/core/store/store.hpp"
#include "base/testing/files.hpp"

namespace noreth::testing {

inline Node make_node(std::string id, std::optional<std::string> parent, std::string kind = "file",
                      std::uint64_t version = 1, std::optional<std::string> head = std::nullopt) {
  Node n;
  n.id = std::move(id);
  n.parent_id = std::move(parent);
  n.name = n.id + (kind == "file" ? ".txt" : "");
  n.kind = std::move(kind);
  n.version = version;
  n.head_revision_id = std::move(head);
  if (n.kind == "file") n.size = 10;
  n.updated_at = "2024-01-01T00:00:00Z";
  n.created_at = "2024-01-01T00:00:00Z";
  return n;
}
inline Node make_folder(std::string id, std::optional<std::string> parent = std::nullopt) {
  return make_node(std::move(id), std::move(parent), "folder");
}

// An operation on `node_id` whose item sits under `parent`.
inline Operation make_op(std::string op_id, std::string node_id, std::string action,
                         std::string parent = "root", std::string kind = "file") {
  Operation op;
  op.op_id = std::move(op_id);
  op.node_id = node_id;
  op.action = std::move(action);
  op.item.id = std::move(node_id);
  op.item.parent = std::move(parent);
  op.item.name = op.item.id + ".txt";
  op.item.kind = std::move(kind);
  op.item.state = "uploading";
  op.item.version = 1;
  return op;
}

// Adds `rows` nodes rows of about 800 bytes each (filler, not records), so the file spans many
// pages.
inline void fill_nodes(sqlite::Connection& conn, int rows) {
  auto done =
      conn.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                std::to_string(rows) +
                ") INSERT INTO nodes(id,parent,remote,item) "
                "SELECT 'filler-'||i,'root',hex(randomblob(200)),hex(randomblob(200)) FROM n");
  if (!done) throw std::runtime_error("fill: " + done.error().display());
}

// Ways a closed database file gets damaged on disk.
enum class Damage {
  Truncated,   // cut to half its length
  NoisyPages,  // 100 pages in its middle half overwritten with random bytes
  NoHeader,    // its first 100 bytes overwritten with random bytes
};

inline void damage(const std::filesystem::path& file, Damage how) {
  const auto size = std::filesystem::file_size(file);
  std::mt19937 random(13);
  auto noise = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  if (how == Damage::Truncated) {
    std::filesystem::resize_file(file, size / 2);
    return;
  }
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  if (how == Damage::NoHeader) {
    f.write(noise(100).data(), 100);
    return;
  }
  unsigned char header[18];
  f.read(reinterpret_cast<char*>(header), sizeof header);
  std::size_t page = (header[16] << 8) | header[17];
  if (page == 1) page = 65536;
  const std::size_t pages = size / page;
  if (pages < 400) throw std::runtime_error("too few pages to damage: " + std::to_string(pages));
  std::vector<std::size_t> middle(pages / 2);
  std::iota(middle.begin(), middle.end(), pages / 4);
  std::shuffle(middle.begin(), middle.end(), random);
  for (std::size_t k = 0; k < 100; ++k) {
    f.seekp(static_cast<std::streamoff>(middle[k] * page));
    f.write(noise(page).data(), static_cast<std::streamsize>(page));
  }
}

// The rows a query gives as text, one line each, columns ended by '|'.
inline std::string rows_text(Store& store, const std::string& query) {
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(store.conn.handle(), query.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot prepare " + query);
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
      out += '|';
    }
    out += '\n';
  }
  sqlite3_finalize(st);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : db_path(dir.path() / "space.db"), store(open_ok()) {}

  Store open_ok(std::string account = "acct", std::string space = "space") {
    auto s = Store::open(db_path, account, space, [this] { return now; });
    if (!s) throw std::runtime_error("open failed: " + s.error().display());
    return std::move(*s);
  }

  template <class T>
  static T ok(Result<T> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::int64_t count(const std::string& sql) {
    auto st = ok(store.conn.prepare(sql));
    ok(st.step());
    return ok(st.int64(0));
  }
  void sql(const std::string& text) { ok(store.conn.exec(text)); }

  // Makes every insert into `table` that matches `when` (over NEW) fail, for this connection
  // only. Shows that a unit of several statements leaves nothing behind when one fails.
  void fail_inserts(const std::string& table, const std::string& when) {
    sql("CREATE TEMP TRIGGER fail_" + table + "_" + std::to_string(++triggers) +
        " BEFORE INSERT ON main." + table + " WHEN " + when +
        " BEGIN SELECT RAISE(ABORT,'injected failure'); END");
  }
  void fail_updates(const std::string& table, const std::string& when) {
    sql("CREATE TEMP TRIGGER fail_" + table + "_" + std::to_string(++triggers) +
        " BEFORE UPDATE ON main." + table + " WHEN " + when +
        " BEGIN SELECT RAISE(ABORT,'injected failure'); END");
  }

  // Every row of every table as text, to compare the whole database before and after.
  std::string dump() {
    std::string out;
    for (const char* table : {"meta", "nodes", "changes", "operations", "pins", "cache", "aliases",
                              "folder_roots", "folder_baseline", "folder_effects"}) {
      out += std::string("## ") + table + "\n";
      std::string q = std::string("SELECT * FROM ") + table + " ORDER BY 1,2";
      if (std::string(table) == "pins" || std::string(table) == "folder_roots") {
        q = std::string("SELECT * FROM ") + table + " ORDER BY 1";
      }
      out += rows_text(store, q);
    }
    return out;
  }

  Record rec(const std::string& id) {
    auto r = ok(store.record(id));
    if (!r) throw std::runtime_error("no row " + id);
    return *r;
  }
  std::vector<std::string> change_ids(std::int64_t after = 0) {
    auto st = ok(store.conn.prepare("SELECT id FROM changes WHERE seq>?1 ORDER BY seq"));
    ok(st.bind(1, after));
    std::vector<std::string> out;
    while (ok(st.step())) out.push_back(ok(st.text(0)));
    return out;
  }
  std::int64_t last_seq() { return count("SELECT COALESCE(MAX(seq),0) FROM changes"); }

  TempDir dir;
  std::filesystem::path db_path;
  std::chrono::system_clock::time_point now{std::chrono::milliseconds(1'700'000'000'000)};
  int triggers = 0;
  Store store;
};

}  // namespace noreth::testing
