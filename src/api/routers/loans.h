#pragma once
// Pawn loans at the counter: listing and showing loans with all their
// figures, the loan defaults of the open-loan form, the pledge intake, and
// the actions on a loan (renew, redeem, forfeit, surrender, pay, waive
// interest). Mounted at /api/loans.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/json.h"
#include "api/model.h"
#include "api/router.h"
#include "db/schema.h"

namespace corvance::api::routers::loans {

Router router();

// The loan JSON every loan route answers with, its figures taken now. With
// no threshold the forfeit_after_days setting is read.
Json _serialize(const db::Loan& l, std::optional<long long> forfeit_after_days = std::nullopt);

// The vehicle fields of a vehicle loan as one object (the loan answers and
// the receipts carry it alike).
struct LoanVehicle {
  static constexpr std::string_view model_name = "LoanVehicle";
  std::optional<std::string> make, model, color, vin, plate;
  static constexpr auto fields() {
    using M = LoanVehicle;
    return std::tuple{field("make", &M::make), field("model", &M::model),
                      field("color", &M::color), field("vin", &M::vin),
                      field("plate", &M::plate)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The vehicle of a vehicle loan; none (null) for other loans.
std::optional<LoanVehicle> vehicle_of(const db::Loan& l);

}  // namespace corvance::api::routers::loans
