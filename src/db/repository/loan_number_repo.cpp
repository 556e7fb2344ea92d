/*
 * Compares the loans table with its id sequence and restarts the sequence above the highest id.
 * The check, the restart and the commit share one session, so they run under the same table lock.
 */
#include "db/repository/loan_number_repo.h"

#include <string>

#include "core/errors.h"

namespace corvance::loan_number_repo {

namespace {
constexpr std::string_view kStatusSql =
    "SELECT (SELECT coalesce(max(id), 0) FROM loans) AS max_id, "
    "       (SELECT count(*) FROM loans) AS n, "
    "       s.last_value, s.is_called FROM loans_id_seq s";
// With false as third argument the next loan gets $1 itself, not $1 + 1. PostgreSQL does not undo
// setval on a rollback, so every check must come before it.
constexpr std::string_view kRestartSql = "SELECT setval('loans_id_seq', $1, false)";
// Holds off new loans between the check against the highest id and the
// restart, so none can take a number the restart then hands out again.
constexpr std::string_view kHoldLoans = "LOCK TABLE loans IN EXCLUSIVE MODE";
}  // namespace

LoanNumberStatus loan_number_status(db::Session* db) {
  return db::with_session(db, [](db::Session& s) {
    auto res = s.exec(kStatusSql);
    auto r = res[0];
    long long last = r["last_value"].int64();
    // After a call last_value is already used: 41 means 42 comes next. After a restart at 500 it
    // is unused, so 500 comes next.
    return LoanNumberStatus{r["max_id"].int64(), r["is_called"].boolean() ? last + 1 : last,
                            r["n"].int64()};
  });
}

LoanNumberStatus set_next_loan_number(long long start, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    if (start < 1) throw DomainError("Loan numbers start at 1.");
    s.exec(kHoldLoans);
    auto st = loan_number_status(&s);
    if (start <= st.max_loan_id)
      throw DomainError("Loan #" + std::to_string(st.max_loan_id) +
                        " already exists \xE2\x80\x94 the next number must be above it, or new loans "
                        "would reuse an existing number. Try " +
                        std::to_string(st.max_loan_id + 1) + " or higher.");
    s.exec(kRestartSql, start);
    s.commit();
    return loan_number_status(&s);
  });
}

}  // namespace corvance::loan_number_repo
