#include "core/money_json.h"

#include "core/money.h"

namespace corvance::money {

// A decimal of at most 15 significant digits reads back from its double
// unchanged, and the JSON writer prints a double's shortest round-trip
// text, so the cent amount is what the client reads. Every amount the
// columns hold (and any sum of them a report makes) is far inside that.
nlohmann::ordered_json json_amount(const Decimal& amount) {
  return nlohmann::ordered_json(quantize_money(amount).to_double());
}

nlohmann::ordered_json json_amount(const std::optional<Decimal>& amount) {
  return amount ? json_amount(*amount) : nlohmann::ordered_json(nullptr);
}

}  // namespace corvance::money
