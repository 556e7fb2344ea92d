#pragma once
// What a read will bring before it is read: how many rows a statement
// answers and the bytes of their text, as the database counts them. A
// handler that answers every row a filter finds reserves what building
// its answer holds from this, before the rows come (see api/answer_hold.h).
#include <cstdint>
#include <functional>
#include <string_view>

#include "db/session.h"

namespace corvance::db {

struct RowsSize {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;  // the rows as text, every column
};

// The size of what `select_sql` (one SELECT, an ORDER BY allowed) answers
// with `params`, read by the database without sending the rows.
RowsSize rows_size(Session& s, std::string_view select_sql, const Params& params = {});

// Told the size of a read before it is made; may throw to stop it.
using BeforeRead = std::function<void(const RowsSize&)>;

// Tells `before` (when set) the size of `select_sql`'s rows.
inline void tell_size(const BeforeRead& before, Session& s, std::string_view select_sql,
                      const Params& params = {}) {
  if (before) before(rows_size(s, select_sql, params));
}

}  // namespace corvance::db
