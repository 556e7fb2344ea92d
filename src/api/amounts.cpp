#include "api/amounts.h"

#include "core/errors.h"
#include "core/money.h"

namespace corvance::api::amounts {

namespace {

Decimal at_least(const Decimal& value, bool allow_zero, const std::string& refusal) {
  // Checked before the rounding: a thousand-digit number is too large, not a
  // failure of the rounding.
  if (!money::fits_column(value)) throw HttpError(400, kTooLarge);
  const Decimal stored = quantize_money(value);
  const bool ok = allow_zero ? stored >= Decimal(0) : stored > Decimal(0);
  if (!ok) throw HttpError(400, refusal);
  return stored;
}

}  // namespace

Decimal positive_cents(const Decimal& value, const std::string& refusal) {
  return at_least(value, false, refusal);
}

Decimal non_negative_cents(const Decimal& value, const std::string& refusal) {
  return at_least(value, true, refusal);
}

// A rate keeps its four places: 0.0325 is 3.25 % a month, not 3 %. Only
// the money rule rounds to cents.
Decimal non_negative_rate(const Decimal& value, const std::string& refusal) {
  if (!money::fits_column(value)) throw HttpError(400, kTooLarge);
  const Decimal stored = value.quantize(4, Rounding::HalfUp);
  if (stored < Decimal(0)) throw HttpError(400, refusal);
  return stored;
}

}  // namespace corvance::api::amounts
