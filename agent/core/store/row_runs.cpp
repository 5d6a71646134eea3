#include "agent/core/store/row_runs.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace noreth::sqlite {

namespace {

// The statement text for `rows` copies of the row, its parameters numbered from 1.
std::string statement_text(const RowsStatement& statement, std::size_t rows) {
  std::string text;
  int next = 1;
  const auto append = [&](std::string_view part) {
    for (const char c : part) {
      text += c;
      if (c == '?') text += std::to_string(next++);
    }
  };
  append(statement.head);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) text += ',';
    append(statement.row);
  }
  append(statement.tail);
  return text;
}

int parameters(std::string_view part) {
  return static_cast<int>(std::count(part.begin(), part.end(), '?'));
}

}  // namespace

Result<std::int64_t> run_rows(Connection& conn, const RowsStatement& statement, std::size_t count,
                              const std::function<Result<void>(RowBinder& st)>& bind_head,
                              const BindRow& bind) {
  const int in_head = parameters(statement.head);
  const int per_row = parameters(statement.row);
  // The rows of each statement shape, the wide one first; each statement text is made once a
  // run, when first needed.
  constexpr auto rows_of = [](std::size_t shape) {
    return shape == 0 ? kWideRows : kRowsPerStatement[shape - 1];
  };
  std::string texts[1 + std::size(kRowsPerStatement)];
  std::int64_t changed = 0;
  for (std::size_t at = 0; at < count;) {
    // The largest statement the rows left fill (the last one, of one row, always fits).
    std::size_t shape = std::size(texts) - 1;
    for (std::size_t k = statement.wide ? 0 : 1; k < shape; ++k) {
      if (rows_of(k) <= count - at) {
        shape = k;
        break;
      }
    }
    const std::size_t rows = rows_of(shape);
    if (texts[shape].empty()) texts[shape] = statement_text(statement, rows);
    auto st = NORETH_TRY(conn.cached(texts[shape]));
    RowBinder binder(st);
    if (bind_head) NORETH_TRY(bind_head(binder));
    for (std::size_t r = 0; r < rows; ++r)
      NORETH_TRY(bind(binder, in_head + 1 + static_cast<int>(r) * per_row, at + r));
    NORETH_TRY(st.run());
    changed += conn.changes();
    at += rows;
  }
  return changed;
}

Result<std::int64_t> insert_rows(Connection& conn, std::string_view head, std::string_view row,
                                 std::size_t count, const BindRow& bind) {
  return run_rows(conn, RowsStatement{head, row}, count, {}, bind);
}

}  // namespace noreth::sqlite
