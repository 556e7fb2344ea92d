#pragma once
// Pawn loans at the counter: listing and showing loans with all their
// figures, the loan defaults of the open-loan form, the pledge intake, and
// the actions on a loan (renew, redeem, forfeit, surrender, pay, waive
// interest). Mounted at /api/loans.
#include <optional>

#include "api/json.h"
#include "api/router.h"
#include "db/schema.h"

namespace corvance::api::routers::loans {

Router router();

// The loan JSON every loan route answers with, its figures taken now. With
// no threshold the forfeit_after_days setting is read.
Json _serialize(const db::Loan& l, std::optional<long long> forfeit_after_days = std::nullopt);

// The vehicle fields of a vehicle loan as one object; null for other loans.
Json vehicle_json(const db::Loan& l);

}  // namespace corvance::api::routers::loans
