#pragma once
// Range checks of money and rates from request bodies, made on the value as
// it will be stored (money to the cent, rates to four places), so that 0.001
// can't pass as positive and then be stored as 0.00. Each gives the stored
// value back for the caller to use, and refuses with 400 and `refusal`.
// Money past what a money column holds is refused with 400 kTooLarge.
#include <string>

#include "core/decimal.h"

namespace corvance::api::amounts {

inline constexpr const char* kTooLarge = "Amounts must be below $100,000,000.00.";

Decimal positive_cents(const Decimal& value, const std::string& refusal);
Decimal non_negative_cents(const Decimal& value, const std::string& refusal);
Decimal non_negative_rate(const Decimal& value, const std::string& refusal);

}  // namespace corvance::api::amounts
