#pragma once
// Inserting many rows with few statements: a run of rows is written by statements of several
// rows each (VALUES (..),(..),..), which spares each row a statement of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/core/records/error.hpp"
#include "agent/core/store/sqlite.hpp"

namespace noreth::sqlite {

// The rows of one statement: a run is split into statements of 32 rows, then of 8, then of
// one, so that a table needs three statement texts at most (the connection caches a few).
inline constexpr std::size_t kRowsPerStatement[] = {32, 8, 1};
// The rows of a wide statement (RowsStatement::wide), taken before the others (a fourth
// text): a journaling batch's rows.
inline constexpr std::size_t kWideRows = 256;

// A statement of many rows: `head`, the rows (copies of `row`, separated by commas), `tail`.
// Each `?` is a parameter of its own, numbered in that order, the head's first.
struct RowsStatement {
  std::string_view head;
  std::string_view row;
  std::string_view tail = {};
  // Statements of kWideRows rows first. For a statement of many rows that may fail part way
  // (one checking a foreign key, or writing an index on an expression) SQLite keeps a statement
  // journal: it copies each page before the statement first changes it, to undo the statement
  // alone. The rows of a wide statement share those copies.
  bool wide = false;
};

// Binds the parameters of a run's statements. Texts are bound where they are, without a copy:
// a statement reads them when it runs, after all of its rows are bound, so every text bound
// must stay as it is until run_rows returns (the caller's rows hold theirs that long). A
// temporary std::string (or optional of one) is refused; a view of a temporary is not caught,
// so bind only texts that the caller holds.
class RowBinder {
 public:
  template <class T>
  Result<void> bind(int index, const T& value) {
    return st_.bind(index, value);
  }
  template <class T>
  requires std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>
      Result<void> bind(int index, const T&& value)
  = delete;

 private:
  friend Result<std::int64_t> run_rows(
      Connection& conn, const RowsStatement& statement, std::size_t count,
      const std::function<Result<void>(RowBinder& st)>& bind_head,
      const std::function<Result<void>(RowBinder& st, int first, std::size_t i)>& bind);
  explicit RowBinder(Statement& st) : st_(st) { st_.texts_in_place_ = true; }

  Statement& st_;
};

// Binds row i's parameters from number `first` on.
using BindRow = std::function<Result<void>(RowBinder& st, int first, std::size_t i)>;

// Runs the statement over `count` rows, in order, as cached statements of kRowsPerStatement
// rows (kWideRows first when wide). `bind_head` (if given) binds the head's parameters of each
// statement, `bind(st, first, i)` row i's. The rows the statements changed, summed.
Result<std::int64_t> run_rows(Connection& conn, const RowsStatement& statement, std::size_t count,
                              const std::function<Result<void>(RowBinder& st)>& bind_head,
                              const BindRow& bind);

// run_rows of `head` and `row` alone: an insert of `count` rows.
Result<std::int64_t> insert_rows(Connection& conn, std::string_view head, std::string_view row,
                                 std::size_t count, const BindRow& bind);

}  // namespace noreth::sqlite
