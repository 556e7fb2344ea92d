/*
 * Estimates an answer's memory from its row count and text size, then reserves it through
 * hold_more.
 */
#include "api/answer_hold.h"

#include "api/request_budget.h"

namespace corvance::api {

// 100 rows totalling 50,000 bytes give 200,000 + 204,800 = 404,800.
std::uint64_t answer_bytes(const db::RowsSize& size) {
  const std::uint64_t cap = UINT64_MAX / 64;  // no overflow; far past any budget
  if (size.rows > cap || size.bytes > cap) return UINT64_MAX;
  return size.bytes * kAnswerTimesText + size.rows * kAnswerPerRow;
}

// The callback keeps a reference to `req`, so it must not outlive the request.
db::BeforeRead hold_answer(const Request& req) {
  return [&req](const db::RowsSize& size) { hold_more(req, answer_bytes(size)); };
}

}  // namespace corvance::api
