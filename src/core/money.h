#pragma once
// Bringing computed amounts of money to whole cents.
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.h"

namespace corvance::money {

// The cent: the quantum of every amount quantize_money rounds.
Decimal cents();

// Two places, half-up (ties away from zero). Absent gives 0.00; a float is
// read through its shortest text; a text is parsed (InvalidOperation when
// it is no number, or when the cent form needs more than 28 digits).
Decimal quantize_money(const std::optional<Decimal>& value);
Decimal quantize_money(const Decimal& value);
Decimal quantize_money(double value);
Decimal quantize_money(long long value);
Decimal quantize_money(int value);
Decimal quantize_money(std::string_view text);
Decimal quantize_money(const char* text);

// Two places, half-even: the rounding of store credit, the journal and the
// spot-price offer.
Decimal quantize_cents_even(const Decimal& value);

// An amount as texts write it (audit details, messages): two places,
// half-up, no thousands separator. With `sign`, always "+" or "-" in front
// (+0.00 for zero).
std::string money_text(const Decimal& amount, bool sign = false);

// The largest amount a money column (numeric(10,2)) holds: 99,999,999.99.
// Anything a drawer session, a ledger or a row must store stays within
// plus or minus this.
const Decimal& column_limit();
bool fits_column(const Decimal& amount);

}  // namespace corvance::money

namespace corvance {
using money::quantize_money;
}
