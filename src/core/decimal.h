#pragma once
// Exact base-10 decimal: a signed integer coefficient and a power-of-ten
// exponent. Arithmetic results are rounded to 28 significant digits,
// half-even, like a standard decimal context; quantize names its rounding.
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvance {

// Raised for a text that is no number, or a quantize that needs more than
// 28 significant digits, or a result past the exponent limits (the decimal
// context's invalid operation).
class InvalidOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Division of a non-zero number by zero. An InvalidOperation, so callers that
// only catch that one see it too.
class DivisionByZero : public InvalidOperation {
 public:
  using InvalidOperation::InvalidOperation;
};

enum class Rounding { HalfUp, HalfEven, Down };

class Decimal {
 public:
  static constexpr int kPrecision = 28;

  Decimal();  // 0
  Decimal(int v);
  Decimal(long v);
  Decimal(long long v);
  Decimal(unsigned v);
  Decimal(unsigned long v);
  Decimal(unsigned long long v);
  explicit Decimal(std::string_view text);  // throws InvalidOperation
  Decimal(const Decimal&);
  Decimal(Decimal&&) noexcept;
  Decimal& operator=(const Decimal&);
  Decimal& operator=(Decimal&&) noexcept;
  ~Decimal();

  // A binary float through its shortest round-trip text (2.675 -> 2.675).
  static Decimal from_double(double v);
  static Decimal parse(std::string_view text) { return Decimal(text); }
  // Parse that returns false instead of throwing.
  static bool try_parse(std::string_view text, Decimal& out);

  // Keep exactly `places` digits after the point (places may be negative
  // for tens, hundreds...). Throws InvalidOperation past 28 digits.
  Decimal quantize(int places, Rounding mode = Rounding::HalfEven) const;

  // Text in the decimal context's scientific-string form (1.5E+3, 0.00,
  // 1E-7); `to_plain` never uses an exponent.
  std::string to_string() const;
  std::string to_plain() const;
  double to_double() const;
  // Integer part, truncated toward zero; throws when it doesn't fit.
  long long to_int64() const;

  bool is_zero() const;
  bool is_negative() const;  // strictly less than zero
  int sign() const;
  int exponent() const;  // power of ten of the last digit
  int places() const { return exponent() < 0 ? -exponent() : 0; }

  Decimal operator-() const;
  Decimal abs() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend Decimal operator/(const Decimal& a, const Decimal& b);  // throws on /0
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }
  Decimal& operator/=(const Decimal& b) { return *this = *this / b; }

  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  // Writes to_string() (also what test failure messages show).
  friend std::ostream& operator<<(std::ostream& os, const Decimal& d);

  struct Impl;

 private:
  explicit Decimal(std::unique_ptr<Impl> impl);
  // The representation; a moved-from Decimal reads as zero.
  const Impl& rep() const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvance
