#pragma once
// Where loan numbering stands, and moving the number the next new loan
// gets (the loans_id_seq sequence).
#include "db/session.h"

namespace corvance::loan_number_repo {

struct LoanNumberStatus {
  long long max_loan_id = 0;       // 0 when there is no loan
  long long next_loan_number = 1;  // what the next new loan will get
  long long loan_count = 0;
};

LoanNumberStatus loan_number_status(db::Session* db = nullptr);
// Throws DomainError below 1, or when `start` is not above the highest
// existing loan id (new loans would reuse a number); commits.
LoanNumberStatus set_next_loan_number(long long start, db::Session* db = nullptr);

}  // namespace corvance::loan_number_repo
