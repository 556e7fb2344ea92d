#pragma once
// Values the database refused: which column a value was meant for, and what
// to tell the client instead of the server's own wording.
#include <optional>
#include <string>
#include <string_view>

#include "db/session.h"

namespace corvance::db {

// For a statement refused because a value did not fit its column (too long
// a text, too large a number): the column, told from the statement's text
// and values; "" when it can't be told.
std::string overflowing_column(std::string_view sql, const Params& params, const DbError& err);

// What a refusal means for the client; nullopt when the error is not about
// a value that was sent (a lost connection, a bug).
struct Refusal {
  enum Kind {
    bad_value,  // does not fit its column, or is not in its column's form
    bad_text,   // not text the database can hold (NUL, invalid UTF-8)
    missing,    // names a row that does not exist
    in_use,     // the row is still referred to
  } kind;
  std::string message;
};
std::optional<Refusal> refusal_of(const DbError& err);

}  // namespace corvance::db
