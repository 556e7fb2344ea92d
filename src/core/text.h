#pragma once
// Small byte-wise text helpers for configuration values, file contents and
// header texts (ASCII white space only; other bytes are left as they are).
#include <optional>
#include <string>
#include <string_view>

namespace corvance::text {

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string trim(std::string_view s);
// The text with ASCII letters in lower case.
std::string lower(std::string_view s);
// The text with each %XX escape replaced by its byte; a '%' without two hex
// digits after it is kept as it is.
std::string percent_decode(std::string_view s);
// Every byte but the unreserved ASCII letters, digits and "-._~" as %XX:
// safe as one URL path segment, a query value or a form field.
std::string percent_encode(std::string_view s);
// A form field or query-string part: percent_decode, and '+' reads as a space.
std::string url_decode(std::string_view s);
// An optional text where empty counts as not given.
std::optional<std::string> empty_to_null(const std::optional<std::string>& s);

}  // namespace corvance::text
