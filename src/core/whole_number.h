#pragma once
// The one reader of whole numbers that settings and environment variables
// hold.
#include <optional>
#include <string_view>

namespace corvance {

// A whole decimal number as a setting or an environment variable writes it:
// ASCII white space around it, one sign and leading zeros allowed ("0090"
// is 90). None for any other text (empty, a fraction, a word) or for a
// value past 64 bits.
std::optional<long long> whole_number(std::string_view s);

}  // namespace corvance
