#pragma once
// Inserting many rows with few statements: a run of rows is written by statements of several
// rows each (VALUES (..),(..),..), which spares each row a statement of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "agent/core/records/error.hpp"
#include "agent/core/store/sqlite.hpp"

namespace noreth::sqlite {

// The rows of one statement: a run is split into statements of 32 rows, then of 8, then of
// one, so that a table needs three statement texts at most (the connection caches a few).
inline constexpr std::size_t kRowsPerStatement[] = {32, 8, 1};

// Runs `head` followed by `count` copies of `row` (separated by commas; each `?` in it a
// parameter of its own, numbered on), in order, as cached statements of kRowsPerStatement
// rows. `bind(st, first, i)` binds row i's parameters from number `first` on.
// The rows the statements changed, summed.
Result<std::int64_t> insert_rows(
    Connection& conn, std::string_view head, std::string_view row, std::size_t count,
    const std::function<Result<void>(Statement& st, int first, std::size_t i)>& bind);

}  // namespace noreth::sqlite
