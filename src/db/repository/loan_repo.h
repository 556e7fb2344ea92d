#pragma once
// Pawn loans.
#include "core/decimal.h"
#include "db/schema.h"

namespace corvance::loan_repo {

// The principal still owed: principal less amount paid (none paid: 0.00),
// to the cent, half-up. Interest and fees are not part of it. Reads no
// database.
Decimal loan_balance(const db::Loan& loan);

}  // namespace corvance::loan_repo
