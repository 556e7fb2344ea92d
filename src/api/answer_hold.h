#pragma once
// What a handler holds while it answers stored rows as JSON, reserved from
// the request's share before the rows are read: the rows as the database
// sends them, as the repository's rows, as a JSON document and as its
// text. A list that answers every row a filter finds (a year of a shop's
// tickets, every customer) is then taken only while there is room for it.
#include <cstdint>

#include "db/rows_size.h"

namespace corvance::api {

struct Request;

// Measured over a year of rows (tests/route_sweep): a customer's answer
// holds about 3.3 times its rows' text while it is built, a loan's, whose
// JSON adds computed figures to a short row, about 2.7 KiB a row.
inline constexpr std::uint64_t kAnswerTimesText = 4;
inline constexpr std::uint64_t kAnswerPerRow = 2048;
std::uint64_t answer_bytes(const db::RowsSize& size);

// A BeforeRead that reserves answer_bytes() for `req` (503 with
// Retry-After when the budget can't give them now).
db::BeforeRead hold_answer(const Request& req);

}  // namespace corvance::api
