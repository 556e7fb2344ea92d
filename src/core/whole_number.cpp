#include "core/whole_number.h"

#include <limits>

#include "core/text.h"

namespace corvance {

std::optional<long long> whole_number(std::string_view s) {
  const std::string t = text::trim(s);
  std::size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
  if (i == t.size()) return std::nullopt;
  // Accumulated below zero so that the most negative value still fits.
  long long v = 0;
  constexpr long long kMin = std::numeric_limits<long long>::min();
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const int d = t[i] - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    return -v;
  }
  return v;
}

}  // namespace corvance
