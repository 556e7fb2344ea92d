/*
 * Checks the two ways of rounding to cents: quantize_money sends ties away from zero,
 * money::quantize_cents_even to the even cent. Results are compared mostly as text, so that a
 * value equal to the right amount but without exactly two decimals fails.
 */
#include "core/money.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvance {
namespace {

// The call is wrapped in a function because quantize_money takes several argument types; each row
// passes its own type directly instead of converting it to Decimal first.
struct MoneyCase {
  const char* label;
  std::function<Decimal()> round;
  const char* expected;  // exact text, so the two places are checked too
};

TEST(QuantizeMoney, WorkedExamples) {
  // The float rows matter most: the double nearest to 1.005 lies slightly below it, so rounding
  // its binary value would give 1.00. Going through the shortest text, "1.005", gives a true tie
  // and 1.01. An empty optional counts as zero.
  const std::vector<MoneyCase> cases = {
      {"none", [] { return quantize_money(std::optional<Decimal>{}); }, "0.00"},
      {"residue", [] { return quantize_money(Decimal("1989.797")); }, "1989.80"},
      {"already cents", [] { return quantize_money(Decimal("1989.80")); }, "1989.80"},
      {"half up", [] { return quantize_money(Decimal("2.675")); }, "2.68"},
      {"half up, not even", [] { return quantize_money(Decimal("2.665")); }, "2.67"},
      {"0.125", [] { return quantize_money(Decimal("0.125")); }, "0.13"},
      {"half a cent", [] { return quantize_money(Decimal("0.005")); }, "0.01"},
      {"negative half a cent", [] { return quantize_money(Decimal("-0.005")); }, "-0.01"},
      {"negative", [] { return quantize_money(Decimal("-2.675")); }, "-2.68"},
      {"float 2.675", [] { return quantize_money(2.675); }, "2.68"},
      {"float 1.005", [] { return quantize_money(1.005); }, "1.01"},
      {"float 0.145", [] { return quantize_money(0.145); }, "0.15"},
      {"float sum", [] { return quantize_money(0.1 + 0.2); }, "0.30"},
      {"float tiny", [] { return quantize_money(1e-07); }, "0.00"},
      {"integer", [] { return quantize_money(5); }, "5.00"},
      {"long integer", [] { return quantize_money(-1234567890123LL); }, "-1234567890123.00"},
      {"text", [] { return quantize_money("12.345"); }, "12.35"},
      {"text view", [] { return quantize_money(std::string_view("7")); }, "7.00"},
      {"exponent form", [] { return quantize_money(Decimal("1.5E+3")); }, "1500.00"},
      {"optional with value",
       [] { return quantize_money(std::optional<Decimal>(Decimal("3.333"))); }, "3.33"},
      {"10^25", [] { return quantize_money(Decimal("1E+25")); }, "10000000000000000000000000.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Decimal r = c.round();
    EXPECT_EQ(r.to_string(), c.expected);
    EXPECT_EQ(r.exponent(), -2);
  }
}

// -0.001 is nearer to zero than to -0.01, so the amount vanishes but the two places remain.
TEST(QuantizeMoney, NegativeUnderHalfACentIsZero) {
  const Decimal r = quantize_money(Decimal("-0.001"));
  EXPECT_TRUE(r.is_zero());
  EXPECT_EQ(r, Decimal("0.00"));
  EXPECT_EQ(r.exponent(), -2);
}

TEST(QuantizeMoney, Failures) {
  EXPECT_THROW(quantize_money("abc"), InvalidOperation);
  // Empty text is an error, unlike the empty optional above.
  EXPECT_THROW(quantize_money(""), InvalidOperation);
  EXPECT_THROW(quantize_money(Decimal("1E+27")), InvalidOperation);
  // With two decimals that makes 29 digits, one more than Decimal keeps when quantizing; 1E+25
  // above just fits.
  EXPECT_THROW(quantize_money(Decimal("1E+26")), InvalidOperation);  // 27 digits before the point
  EXPECT_THROW(quantize_money(1e300), InvalidOperation);
}

TEST(QuantizeCentsEven, TiesGoToEven) {
  // 2.665 goes down to 2.66 and 2.675 up to 2.68, both even. 2.6651 is past the tie, so it rounds
  // up normally to 2.67.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2.665", "2.66"}, {"2.675", "2.68"},     {"-2.665", "-2.66"},
      {"0.125", "0.12"}, {"1.5E+3", "1500.00"}, {"2.6651", "2.67"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(money::quantize_cents_even(Decimal(in)).to_string(), out);
  }
  EXPECT_EQ(money::cents().to_string(), "0.01");
}

}  // namespace
}  // namespace corvance
