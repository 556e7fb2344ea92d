#include "core/decimal.h"

#include <algorithm>
#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>

namespace corvance {

namespace mp = boost::multiprecision;
// Expression templates off: every operation yields a plain value.
using BigInt = mp::number<mp::cpp_int_backend<>, mp::et_off>;

// coef * 10^exp. The coefficient carries the sign; zero has none.
struct Decimal::Impl {
  BigInt coef;
  long exp = 0;
};

using Impl = Decimal::Impl;

namespace {

constexpr long kPrec = Decimal::kPrecision;
// Exponent limits of the standard context: adjusted exponent at most Emax;
// the last digit no lower than Etiny (subnormals are rounded there).
constexpr long kEmax = 999999;
constexpr long kEmin = -999999;
constexpr long kEtiny = kEmin - kPrec + 1;
constexpr long kEtop = kEmax - kPrec + 1;

const Impl kZero{};

BigInt pow10(long n) {
  static const std::array<BigInt, 80> table = [] {
    std::array<BigInt, 80> t;
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  if (n < static_cast<long>(table.size())) return table[static_cast<std::size_t>(n)];
  return mp::pow(BigInt(10), static_cast<unsigned>(n));
}

// Number of decimal digits of |v|; zero has one.
long digits(const BigInt& v) {
  if (v.is_zero()) return 1;
  BigInt a = mp::abs(v);
  // 2^(bits-1) <= a < 2^bits, so the count is this estimate or one more.
  const unsigned long bits = mp::msb(a) + 1;
  long d = static_cast<long>(static_cast<double>(bits - 1) * 0.30102999566398119521) + 1;
  if (a >= pow10(d)) ++d;
  return d;
}

long adjusted(const Impl& d) { return d.exp + digits(d.coef) - 1; }

// Drops `shift` (> 0) low digits of `coef`, rounding what is left.
BigInt drop_digits(const BigInt& coef, long shift, Rounding mode) {
  const bool neg = coef.sign() < 0;
  BigInt mag = mp::abs(coef);
  // Every digit lies below the half-unit: the result is zero in all modes.
  if (shift > digits(mag)) return BigInt(0);
  const BigInt div = pow10(shift);
  BigInt q, r;
  mp::divide_qr(mag, div, q, r);
  if (!r.is_zero()) {
    const int half = (r * 2).compare(div);
    switch (mode) {
      case Rounding::Down:
        break;
      case Rounding::HalfUp:
        if (half >= 0) ++q;
        break;
      case Rounding::HalfEven:
        if (half > 0 || (half == 0 && mp::bit_test(q, 0))) ++q;
        break;
    }
  }
  return neg ? BigInt(-q) : q;
}

// The same value (or its rounding) with the last digit at `exp`.
BigInt rescale(const Impl& d, long exp, Rounding mode) {
  if (exp <= d.exp) return d.coef * pow10(d.exp - exp);
  return drop_digits(d.coef, exp - d.exp, mode);
}

[[noreturn]] void overflow() {
  throw InvalidOperation("The result is too large for decimal arithmetic.");
}

// Brings an exact result into the context: 28 digits, half-even, within the
// exponent limits.
Impl fix(BigInt coef, long exp) {
  if (coef.is_zero()) return Impl{BigInt(0), std::clamp(exp, kEtiny, kEmax)};
  long exp_min = digits(coef) + exp - kPrec;
  if (exp_min > kEtop) overflow();
  exp_min = std::max(exp_min, kEtiny);
  if (exp < exp_min) {
    coef = drop_digits(coef, exp_min - exp, Rounding::HalfEven);
    exp = exp_min;
    // 99...9 rounded up to 100...0: one digit too many, the last one a zero.
    if (digits(coef) > kPrec) {
      coef /= 10;
      ++exp;
      if (exp > kEtop) overflow();
    }
  }
  return Impl{std::move(coef), exp};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits], nothing
// else: no spaces, no infinities or NaNs.
bool parse_text(std::string_view s, Impl& out) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string ds;
  long frac = 0;
  while (i < n && is_digit(s[i])) ds += s[i++];
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) {
      ds += s[i++];
      ++frac;
    }
  }
  if (ds.empty()) return false;
  long e = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i >= n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) {
      // Saturate: anything this large is refused below anyway.
      if (e < 1'000'000'000'000L) e = e * 10 + (s[i] - '0');
      ++i;
    }
    if (eneg) e = -e;
  }
  if (i != n) return false;

  const std::size_t first = ds.find_first_not_of('0');
  // No leading zeros: the integer reader would take them for octal.
  ds = first == std::string::npos ? std::string("0") : ds.substr(first);
  const long exp = e - frac;
  const long adj = ds == "0" ? exp : exp + static_cast<long>(ds.size()) - 1;
  if (adj > kEmax || exp < kEtiny) return false;
  out.coef = BigInt(ds);
  if (neg) out.coef = -out.coef;
  out.exp = exp;
  return true;
}

int compare(const Impl& a, const Impl& b) {
  const int sa = a.coef.sign();
  const int sb = b.coef.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int m;
  const long adja = adjusted(a);
  const long adjb = adjusted(b);
  if (adja != adjb) {
    m = adja < adjb ? -1 : 1;
  } else {
    // Same leading position: the exponents differ by at most the digits.
    const BigInt ma = mp::abs(a.coef);
    const BigInt mb = mp::abs(b.coef);
    if (a.exp >= b.exp)
      m = (ma * pow10(a.exp - b.exp)).compare(mb);
    else
      m = ma.compare(mb * pow10(b.exp - a.exp));
    m = m < 0 ? -1 : (m > 0 ? 1 : 0);
  }
  return sa > 0 ? m : -m;
}

Impl add(const Impl& a, const Impl& b) {
  long exp = std::min(a.exp, b.exp);
  if (a.coef.is_zero() && b.coef.is_zero()) return fix(BigInt(0), exp);
  if (a.coef.is_zero() || b.coef.is_zero()) {
    const Impl& o = a.coef.is_zero() ? b : a;
    // A zero with a far smaller exponent only adds trailing zeros that the
    // rounding would take off again.
    exp = std::max(exp, o.exp - kPrec - 1);
    return fix(rescale(o, exp, Rounding::HalfEven), exp);
  }
  const Impl& hi = a.exp < b.exp ? b : a;
  const Impl& lo = a.exp < b.exp ? a : b;
  BigInt lc = lo.coef;
  long le = lo.exp;
  // An operand wholly below the rounding position acts only as a sticky
  // digit: stand in a single unit for it so alignment stays small.
  const long lim = hi.exp + std::min(-1L, digits(hi.coef) - kPrec - 2);
  if (digits(lc) + le - 1 < lim) {
    lc = lc.sign();
    le = lim;
  }
  BigInt sum = hi.coef * pow10(hi.exp - le) + lc;
  return fix(std::move(sum), le);
}

Impl negate(const Impl& a) { return Impl{-a.coef, a.exp}; }

Impl multiply(const Impl& a, const Impl& b) { return fix(a.coef * b.coef, a.exp + b.exp); }

Impl divide(const Impl& a, const Impl& b) {
  if (b.coef.is_zero()) {
    if (a.coef.is_zero()) throw InvalidOperation("Zero divided by zero is undefined.");
    throw DivisionByZero("Division by zero.");
  }
  const long ideal = a.exp - b.exp;
  if (a.coef.is_zero()) return fix(BigInt(0), ideal);
  // A quotient of 29 or 30 digits, so the rounding to 28 is correct.
  const long shift = digits(b.coef) - digits(a.coef) + kPrec + 1;
  long exp = ideal - shift;
  const BigInt ma = mp::abs(a.coef);
  const BigInt mb = mp::abs(b.coef);
  BigInt q, r;
  if (shift >= 0)
    mp::divide_qr(BigInt(ma * pow10(shift)), mb, q, r);
  else
    mp::divide_qr(ma, BigInt(mb * pow10(-shift)), q, r);
  if (!r.is_zero()) {
    // Inexact: a last digit of 0 or 5 would look like an exact tie.
    if ((q % 5).is_zero()) ++q;
  } else {
    // Exact: come as close to the ideal exponent as the digits allow.
    while (exp < ideal && (q % 10).is_zero()) {
      q /= 10;
      ++exp;
    }
  }
  if (a.coef.sign() != b.coef.sign()) q = -q;
  return fix(std::move(q), exp);
}

}  // namespace

Decimal::Decimal() : impl_(std::make_unique<Impl>()) {}
Decimal::Decimal(int v) : impl_(std::make_unique<Impl>(Impl{BigInt(v), 0})) {}
Decimal::Decimal(long v) : impl_(std::make_unique<Impl>(Impl{BigInt(v), 0})) {}
Decimal::Decimal(long long v) : impl_(std::make_unique<Impl>(Impl{BigInt(v), 0})) {}
Decimal::Decimal(unsigned v) : impl_(std::make_unique<Impl>(Impl{BigInt(v), 0})) {}
Decimal::Decimal(unsigned long v) : impl_(std::make_unique<Impl>(Impl{BigInt(v), 0})) {}
Decimal::Decimal(unsigned long long v) : impl_(std::make_unique<Impl>(Impl{BigInt(v), 0})) {}

Decimal::Decimal(std::string_view text) : impl_(std::make_unique<Impl>()) {
  if (!parse_text(text, *impl_))
    throw InvalidOperation("'" + std::string(text) + "' is not a valid decimal number.");
}

Decimal::Decimal(const Decimal& o) : impl_(std::make_unique<Impl>(o.rep())) {}
Decimal::Decimal(Decimal&& o) noexcept = default;
Decimal& Decimal::operator=(const Decimal& o) {
  if (this != &o) impl_ = std::make_unique<Impl>(o.rep());
  return *this;
}
Decimal& Decimal::operator=(Decimal&& o) noexcept = default;
Decimal::~Decimal() = default;

Decimal::Decimal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const Impl& Decimal::rep() const { return impl_ ? *impl_ : kZero; }

Decimal Decimal::from_double(double v) {
  if (!std::isfinite(v)) throw InvalidOperation("Infinity and NaN are not decimal numbers.");
  // Shortest digits that read back as the same double, laid out as a float's
  // usual text: plain notation from 1e-4 up to 1e16, where a whole number
  // still shows one place (100.0), else scientific (1e-07).
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Impl d;
  parse_text(text, d);
  const std::size_t e = text.find('e');
  long point = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), point);
  if (!d.coef.is_zero() && point >= -4 && point < 16 && d.exp >= 0) {
    d.coef *= pow10(d.exp + 1);
    d.exp = -1;
  } else if (d.coef.is_zero()) {
    d.exp = -1;  // 0.0
  }
  return Decimal(std::make_unique<Impl>(std::move(d)));
}

bool Decimal::try_parse(std::string_view text, Decimal& out) {
  Impl d;
  if (!parse_text(text, d)) return false;
  out = Decimal(std::make_unique<Impl>(std::move(d)));
  return true;
}

Decimal Decimal::quantize(int places, Rounding mode) const {
  const Impl& d = rep();
  const long target = -static_cast<long>(places);
  if (target < kEtiny || target > kEmax)
    throw InvalidOperation("The number of places is out of range.");
  if (d.coef.is_zero()) return Decimal(std::make_unique<Impl>(fix(BigInt(0), target)));
  const long adj = adjusted(d);
  if (adj > kEmax || adj - target + 1 > kPrec)
    throw InvalidOperation("The quantized result would need more than 28 digits.");
  BigInt coef = rescale(d, target, mode);
  // Rounding up can still add a digit (99.995 -> 100.00).
  if (digits(coef) > kPrec)
    throw InvalidOperation("The quantized result would need more than 28 digits.");
  return Decimal(std::make_unique<Impl>(Impl{std::move(coef), target}));
}

std::string Decimal::to_string() const {
  const Impl& d = rep();
  const std::string ds = mp::abs(d.coef).str();
  const long len = static_cast<long>(ds.size());
  const long leftdigits = d.exp + len;
  const long dotplace = (d.exp <= 0 && leftdigits > -6) ? leftdigits : 1;
  std::string out = d.coef.sign() < 0 ? "-" : "";
  if (dotplace <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dotplace), '0');
    out += ds;
  } else if (dotplace >= len) {
    out += ds;
    out.append(static_cast<std::size_t>(dotplace - len), '0');
  } else {
    out += ds.substr(0, static_cast<std::size_t>(dotplace));
    out += '.';
    out += ds.substr(static_cast<std::size_t>(dotplace));
  }
  if (leftdigits != dotplace) {
    const long e = leftdigits - dotplace;
    out += e < 0 ? "E-" : "E+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

std::string Decimal::to_plain() const {
  const Impl& d = rep();
  if (d.coef.is_zero()) {
    if (d.exp >= 0) return "0";
    return "0." + std::string(static_cast<std::size_t>(-d.exp), '0');
  }
  const std::string ds = mp::abs(d.coef).str();
  std::string out = d.coef.sign() < 0 ? "-" : "";
  if (d.exp >= 0) {
    out += ds;
    out.append(static_cast<std::size_t>(d.exp), '0');
    return out;
  }
  const std::size_t places = static_cast<std::size_t>(-d.exp);
  if (ds.size() <= places) {
    out += "0.";
    out.append(places - ds.size(), '0');
    out += ds;
  } else {
    out += ds.substr(0, ds.size() - places);
    out += '.';
    out += ds.substr(ds.size() - places);
  }
  return out;
}

double Decimal::to_double() const {
  const std::string text = to_string();
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    const double mag = adjusted(rep()) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return is_negative() ? -mag : mag;
  }
  return v;
}

long long Decimal::to_int64() const {
  const Impl& d = rep();
  if (d.coef.is_zero()) return 0;
  if (adjusted(d) >= 19) throw InvalidOperation("The number is too large for an integer.");
  BigInt v = d.exp >= 0 ? BigInt(d.coef * pow10(d.exp)) : BigInt(d.coef / pow10(-d.exp));
  if (v > std::numeric_limits<long long>::max() || v < std::numeric_limits<long long>::min())
    throw InvalidOperation("The number is too large for an integer.");
  return v.convert_to<long long>();
}

bool Decimal::is_zero() const { return rep().coef.is_zero(); }
bool Decimal::is_negative() const { return rep().coef.sign() < 0; }
int Decimal::sign() const { return rep().coef.sign(); }
int Decimal::exponent() const { return static_cast<int>(rep().exp); }

Decimal Decimal::operator-() const {
  const Impl& d = rep();
  return Decimal(std::make_unique<Impl>(Impl{-d.coef, d.exp}));
}

Decimal Decimal::abs() const { return is_negative() ? -*this : *this; }

Decimal operator+(const Decimal& a, const Decimal& b) {
  return Decimal(std::make_unique<Impl>(add(a.rep(), b.rep())));
}
Decimal operator-(const Decimal& a, const Decimal& b) {
  return Decimal(std::make_unique<Impl>(add(a.rep(), negate(b.rep()))));
}
Decimal operator*(const Decimal& a, const Decimal& b) {
  return Decimal(std::make_unique<Impl>(multiply(a.rep(), b.rep())));
}
Decimal operator/(const Decimal& a, const Decimal& b) {
  return Decimal(std::make_unique<Impl>(divide(a.rep(), b.rep())));
}

bool operator==(const Decimal& a, const Decimal& b) { return compare(a.rep(), b.rep()) == 0; }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int c = compare(a.rep(), b.rep());
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::ostream& operator<<(std::ostream& os, const Decimal& d) { return os << d.to_string(); }

}  // namespace corvance
