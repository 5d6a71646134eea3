#include "agent/core/store/row_runs.hpp"

#include <algorithm>
#include <string>

namespace noreth::sqlite {

namespace {

// The statement text for `rows` copies of `row`, its parameters numbered from 1.
std::string statement_text(std::string_view head, std::string_view row, std::size_t rows) {
  std::string text(head);
  int next = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) text += ',';
    for (const char c : row) {
      text += c;
      if (c == '?') text += std::to_string(next++);
    }
  }
  return text;
}

}  // namespace

Result<std::int64_t> insert_rows(
    Connection& conn, std::string_view head, std::string_view row, std::size_t count,
    const std::function<Result<void>(Statement& st, int first, std::size_t i)>& bind) {
  const int per_row = static_cast<int>(std::count(row.begin(), row.end(), '?'));
  std::int64_t changed = 0;
  for (std::size_t at = 0; at < count;) {
    std::size_t rows = 1;
    for (const std::size_t size : kRowsPerStatement) {
      if (size <= count - at) {
        rows = size;
        break;
      }
    }
    auto st = NORETH_TRY(conn.cached(statement_text(head, row, rows)));
    for (std::size_t r = 0; r < rows; ++r)
      NORETH_TRY(bind(st, 1 + static_cast<int>(r) * per_row, at + r));
    NORETH_TRY(st.run());
    changed += conn.changes();
    at += rows;
  }
  return changed;
}

}  // namespace noreth::sqlite
