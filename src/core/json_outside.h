#pragma once
// JSON answered by an outside service (marketplace, SMS gateway, AI, metal
// prices, release lists, the relay service). Such a reply is untrusted: a
// text nesting deeper than kMaxJsonDepth is refused before it is parsed,
// since copying, printing or freeing a parsed value recurses per level.
// Include only where nlohmann/json.hpp is already needed.
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_nesting.h"

namespace corvance {

class OutsideJsonTooDeep : public std::runtime_error {
 public:
  OutsideJsonTooDeep() : std::runtime_error("the reply's JSON nests too deep") {}
};

// The parsed reply; a discarded value (is_discarded()) when the text is not
// JSON or nests too deep.
template <class J = nlohmann::ordered_json>
J parse_outside_json(std::string_view text) {
  if (nesting_past(text, kMaxJsonDepth)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

// The parsed reply; throws OutsideJsonTooDeep, or nlohmann's parse_error for
// text that is not JSON.
template <class J = nlohmann::ordered_json>
J parse_outside_json_or_throw(std::string_view text) {
  if (nesting_past(text, kMaxJsonDepth)) throw OutsideJsonTooDeep();
  return J::parse(text);
}

}  // namespace corvance
