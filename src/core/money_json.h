#pragma once
// Money in JSON answers. Amounts go out as JSON numbers; a number built here
// is the decimal amount to the cent, so its text in the answer is exactly
// that decimal (9.21, 150.0), never a binary neighbour such as
// 9.210000000000036. Every figure of money a route answers goes through
// these.
#include <optional>

#include <nlohmann/json.hpp>

#include "core/decimal.h"

namespace corvance::money {

// The amount to the cent (half-up) as a JSON number.
nlohmann::ordered_json json_amount(const Decimal& amount);
// The same, or null when there is no amount.
nlohmann::ordered_json json_amount(const std::optional<Decimal>& amount);

}  // namespace corvance::money
