/*
 * Table-driven checks of Decimal, a number that keeps its exponent as well as its value. Each
 * table row goes in as text, through one operation, and comes out as exact text, since == treats
 * 1.0 and 1.00 as equal and would miss a wrong exponent. Other tests pin the failures: bad input,
 * overflow and results too long for 28 digits throw InvalidOperation or a class derived from it.
 * SCOPED_TRACE names the failing row in the loops.
 */
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvance {
namespace {

// One input with both printed forms. They part when the exponent is above zero or the first digit
// lies past the sixth decimal place: 0.000001 prints the same in both, 0.0000001 becomes 1E-7 in
// to_string.
struct TextCase {
  const char* in;
  const char* sci;    // to_string
  const char* plain;  // to_plain
};

TEST(Decimal, ParsesAndPrintsInBothForms) {
  // For example, -12.5e2 is 125 with exponent 1: to_string gives -1.25E+3, which keeps that
  // exponent, while to_plain fills in the zero and gives -1250.
  const std::vector<TextCase> cases = {
      {"0", "0", "0"},
      {"0.00", "0.00", "0.00"},
      {"1989.80", "1989.80", "1989.80"},
      {"1.5E+3", "1.5E+3", "1500"},
      {"-12.5e2", "-1.25E+3", "-1250"},
      {"1E-7", "1E-7", "0.0000001"},
      {"0.0000001", "1E-7", "0.0000001"},
      {"0.000001", "0.000001", "0.000001"},
      {"-0.000001", "-0.000001", "-0.000001"},
      {"0E+3", "0E+3", "0"},
      {"+.5", "0.5", "0.5"},
      {"5.", "5", "5"},
      {"00012", "12", "12"},  // not octal
      {"-0", "0", "0"},
      // Parsing is exact: more than 28 digits are kept.
      {"123456789012345678901234567890123", "123456789012345678901234567890123",
       "123456789012345678901234567890123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Decimal d(c.in);
    EXPECT_EQ(d.to_string(), c.sci);
    EXPECT_EQ(d.to_plain(), c.plain);
    EXPECT_EQ(Decimal(d.to_string()).to_string(), c.sci);  // round trip
  }
}

TEST(Decimal, RefusesWhatIsNoNumber) {
  // Blanks, infinities and NaN are refused along with malformed text. 1E+1000000 is well formed,
  // but its exponent is out of range.
  for (const char* bad :
       {"",  "abc", "1.2.3", "inf", "-Infinity", "nan",  "NaN",   " 1",  "1 ",  "+",
        "-", ".",   "1e",    "1e+", "e5",        "0x10", "1_000", "1,5", "--1", "1E+1000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Decimal{std::string_view(bad)}, InvalidOperation);
    // Starts at 7 so that a failed parse which cleared or half filled the target would show.
    Decimal out(7);
    EXPECT_FALSE(Decimal::try_parse(bad, out));
    EXPECT_EQ(out, Decimal(7));  // untouched on failure
  }
  Decimal out;
  ASSERT_TRUE(Decimal::try_parse("-2.50", out));
  EXPECT_EQ(out.to_string(), "-2.50");
}

// An operator and its operands. The switch in the test treats any op other than +, - and * as
// division.
struct OpCase {
  const char* a;
  char op;
  const char* b;
  const char* result;  // to_string, exponent included
};

TEST(Decimal, ArithmeticRoundsTo28DigitsAndKeepsExponents) {
  // Sums take the smaller exponent (5 - 5.000 = 0.000) and products add them (1.10 * 2 = 2.20). An
  // exact quotient aims for the difference: 1.000 / 0.5 has -3 - -1 = -2, so 2.00; 10 / 4 needs
  // one digit more and gives 2.5. In the two tie rows the dropped digit is 5: after an 8 it is
  // cut, after a 7 it rounds up, so both end in 678. The last row's clamp is -999999 - 27 =
  // -1000026.
  const std::vector<OpCase> cases = {
      {"0.1", '+', "0.2", "0.3"},
      {"1.10", '*', "2", "2.20"},
      {"1.00", '-', "1.00", "0.00"},
      {"5", '-', "5.000", "0.000"},
      {"-2.5", '*', "0.4", "-1.00"},
      {"1", '/', "3", "0.3333333333333333333333333333"},
      {"2", '/', "3", "0.6666666666666666666666666667"},
      {"10", '/', "4", "2.5"},
      {"100", '/', "10", "10"},
      {"6.0", '/', "2", "3.0"},
      {"1.000", '/', "0.5", "2.00"},
      {"-7", '/', "2.0", "-3.5"},
      {"1", '/', "8", "0.125"},
      {"1234567890.123456789", '*', "9876543210.987654321", "12193263113702179522.37463801"},
      // Carry past the 28th digit.
      {"9999999999999999999999999999", '+', "1", "1.000000000000000000000000000E+28"},
      // Half-even ties at the 29th digit.
      {"12345678901234567890123456785", '+', "0", "1.234567890123456789012345678E+28"},
      {"12345678901234567890123456775", '+', "0", "1.234567890123456789012345678E+28"},
      // Operands far apart: the small one only steers the rounding.
      {"1E+100", '+', "1E-100", "1.000000000000000000000000000E+100"},
      {"1", '-', "1E-40", "1.000000000000000000000000000"},
      {"0.5", '-', "1E-30", "0.5000000000000000000000000000"},
      {"0E-50", '+', "1", "1.000000000000000000000000000"},
      // Below the smallest exponent the result becomes a clamped zero.
      {"1E-999999", '/', "1E+999999", "0E-1000026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.op + " " + c.b);
    const Decimal a(c.a), b(c.b);
    Decimal r;
    switch (c.op) {
      case '+':
        r = a + b;
        break;
      case '-':
        r = a - b;
        break;
      case '*':
        r = a * b;
        break;
      default:
        r = a / b;
        break;
    }
    EXPECT_EQ(r.to_string(), c.result);
  }
}

TEST(Decimal, DivisionByZeroAndOverflowFail) {
  EXPECT_THROW(Decimal(1) / Decimal(0), DivisionByZero);
  EXPECT_THROW(Decimal(1) / Decimal("0.00"), InvalidOperation);  // the base class catches it too
  EXPECT_THROW(Decimal(0) / Decimal(0), InvalidOperation);
  // Overflow throws, unlike underflow, which the table above shows ending as zero. The product
  // here would need 9E+1000000.
  EXPECT_THROW(Decimal("9E+999999") * Decimal(10), InvalidOperation);
}

TEST(Decimal, ComparesByValue) {
  EXPECT_EQ(Decimal("1.0"), Decimal("1.00"));
  EXPECT_EQ(Decimal("1E+2"), Decimal(100));
  // Neither the exponent nor the minus sign of a zero counts.
  EXPECT_EQ(Decimal("0.00"), Decimal("-0E+5"));
  // Ascending, with neighbours that differ only far down or in exponent.
  const std::vector<const char*> ascending = {
      "-1E+30", "-100.5", "-100.4999999999999999999999999999999", "-0.001", "0",  "1E-40", "0.0999",
      "0.1",    "1",      "1.0000000000000000000000000000001",    "9.99",   "10", "1E+30"};
  // Compares every pair in both directions and each value with itself, so the order of the indexes
  // is the expected answer. A new entry must go in its strictly ascending place, without an equal
  // neighbour.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      EXPECT_EQ(Decimal(ascending[i]) <=> Decimal(ascending[j]), i <=> j);
    }
  }
}

// A negative number of places rounds to the left of the point, so -2 means whole hundreds.
struct QuantizeCase {
  const char* in;
  int places;
  Rounding mode;
  const char* out;
};

TEST(Decimal, QuantizeRoundsByTheNamedMode) {
  // HalfUp sends ties away from zero (-2.675 to -2.68), HalfEven to the even digit, and Down cuts
  // towards zero. With -2 places, 1250 is 12.5 hundreds: HalfEven gives 12, printed 1.2E+3, and
  // HalfUp gives 13.
  const std::vector<QuantizeCase> cases = {
      {"2.665", 2, Rounding::HalfUp, "2.67"},     {"2.665", 2, Rounding::HalfEven, "2.66"},
      {"2.675", 2, Rounding::HalfEven, "2.68"},   {"2.669", 2, Rounding::Down, "2.66"},
      {"-2.675", 2, Rounding::HalfUp, "-2.68"},   {"-2.665", 2, Rounding::HalfEven, "-2.66"},
      {"-2.669", 2, Rounding::Down, "-2.66"},     {"99.995", 2, Rounding::HalfUp, "100.00"},
      {"5", 2, Rounding::HalfEven, "5.00"},       {"1.5E+3", 2, Rounding::HalfUp, "1500.00"},
      {"0.004", 2, Rounding::HalfUp, "0.00"},     {"1E-40", 2, Rounding::HalfUp, "0.00"},
      {"1250", -2, Rounding::HalfEven, "1.2E+3"}, {"1350", -2, Rounding::HalfEven, "1.4E+3"},
      {"1250", -2, Rounding::HalfUp, "1.3E+3"},   {"0", 3, Rounding::HalfEven, "0.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " @" + std::to_string(c.places));
    const Decimal q = Decimal(c.in).quantize(c.places, c.mode);
    EXPECT_EQ(q.to_string(), c.out);
    // The exponent is fixed by the places even where digits must be padded: 5 becomes 5.00.
    EXPECT_EQ(q.exponent(), -c.places);
  }
}

TEST(Decimal, QuantizePast28DigitsFails) {
  // 1E+25 has 26 digits before the point, and two decimals make exactly 28. 1E+26 would need 29,
  // so it throws instead of losing cents.
  EXPECT_EQ(Decimal("1E+25").quantize(2).to_plain(), "10000000000000000000000000.00");
  EXPECT_THROW(Decimal("1E+26").quantize(2), InvalidOperation);
  // Only the rounding adds the 29th digit.
  EXPECT_THROW(Decimal("99999999999999999999999999.995").quantize(2, Rounding::HalfUp),
               InvalidOperation);
  // One digit before the point and 28 after it make 29.
  EXPECT_THROW(Decimal("1").quantize(28), InvalidOperation);
}

TEST(Decimal, FromDoubleUsesTheShortestText) {
  // The text is the shortest that reads back as the same double, so 2.675 doesn't turn into its
  // long binary expansion. Whole values keep a ".0", and 1e16 switches to exponent form.
  const std::vector<std::pair<double, const char*>> cases = {
      {2.675, "2.675"}, {1.005, "1.005"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e-07, "1E-7"},  {100.0, "100.0"}, {-3.0, "-3.0"},
      {0.0, "0.0"},     {1e16, "1E+16"},  {123456.789, "123456.789"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Decimal::from_double(v).to_string(), text);
  }
  EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::infinity()), InvalidOperation);
  EXPECT_THROW(Decimal::from_double(std::nan("")), InvalidOperation);
}

TEST(Decimal, Conversions) {
  // to_int64 drops the fraction towards zero, for negative values too.
  EXPECT_EQ(Decimal("12.9").to_int64(), 12);
  EXPECT_EQ(Decimal("-12.9").to_int64(), -12);
  EXPECT_EQ(Decimal("1.5E+3").to_int64(), 1500);
  // The lowest long long is one further from zero than the highest, so these digits fit only with
  // the minus sign.
  EXPECT_EQ(Decimal("-9223372036854775808").to_int64(), std::numeric_limits<long long>::min());
  EXPECT_THROW(Decimal("9223372036854775808").to_int64(), InvalidOperation);
  EXPECT_THROW(Decimal("1E+30").to_int64(), InvalidOperation);
  EXPECT_DOUBLE_EQ(Decimal("2.675").to_double(), 2.675);
  // Past the range of a double the result is infinity, whereas to_int64 throws when the value
  // doesn't fit.
  EXPECT_EQ(Decimal("1E+400").to_double(), std::numeric_limits<double>::infinity());
  // This is 2^64 - 1; passing through a signed 64-bit type would turn it into -1.
  EXPECT_EQ(Decimal(18446744073709551615ULL).to_string(), "18446744073709551615");

  EXPECT_EQ(Decimal("-0.50").abs().to_string(), "0.50");
  EXPECT_EQ((-Decimal("2.50")).to_string(), "-2.50");
  EXPECT_EQ(Decimal("-0.50").sign(), -1);
  EXPECT_EQ(Decimal("0.00").places(), 2);
  // places() stops at zero: a positive exponent doesn't give a negative count.
  EXPECT_EQ(Decimal("1E+3").places(), 0);

  Decimal a("4.20");
  Decimal b(std::move(a));
  EXPECT_TRUE(a.is_zero());  // NOLINT: a moved-from value stays usable
  // Assigning must give a an independent value: the addition that follows may not change b.
  a = b;
  a += Decimal("0.80");
  EXPECT_EQ(a.to_string(), "5.00");
  EXPECT_EQ(b.to_string(), "4.20");
}

}  // namespace
}  // namespace corvance
