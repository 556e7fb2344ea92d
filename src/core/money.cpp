#include "core/money.h"

namespace corvance::money {

namespace {
// Half a cent or more goes away from zero, for both signs.
Decimal to_cents(const Decimal& value) { return value.quantize(2, Rounding::HalfUp); }
}  // namespace

Decimal cents() {
  static const Decimal kCents("0.01");
  return kCents;
}

Decimal quantize_money(const std::optional<Decimal>& value) {
  // Absent is zero at two places, without any rounding step.
  if (!value) return Decimal("0.00");
  return to_cents(*value);
}

Decimal quantize_money(const Decimal& value) { return to_cents(value); }
// Through the shortest text that reads back as the same double, so 2.675
// rounds as 2.675 and not as its binary neighbour just below.
Decimal quantize_money(double value) { return to_cents(Decimal::from_double(value)); }
Decimal quantize_money(long long value) { return to_cents(Decimal(value)); }
Decimal quantize_money(int value) { return to_cents(Decimal(value)); }
Decimal quantize_money(std::string_view text) { return to_cents(Decimal(text)); }
Decimal quantize_money(const char* text) {
  if (!text) return Decimal("0.00");
  return to_cents(Decimal(std::string_view(text)));
}

Decimal quantize_cents_even(const Decimal& value) { return value.quantize(2, Rounding::HalfEven); }

std::string money_text(const Decimal& amount, bool sign) {
  const Decimal cents = to_cents(amount);
  std::string text = cents.abs().to_plain();
  if (cents.is_negative()) return "-" + text;
  return sign ? "+" + text : text;
}

const Decimal& column_limit() {
  static const Decimal kLimit("99999999.99");
  return kLimit;
}

// Compared before any rounding, so an amount of a thousand digits is simply
// too large rather than an error of the rounding.
bool fits_column(const Decimal& amount) {
  static const Decimal kRoundsPast("99999999.995");
  return amount.abs() < kRoundsPast;
}

}  // namespace corvance::money
