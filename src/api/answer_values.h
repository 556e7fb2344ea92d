#pragma once
// Filling answer models (api/model.h) so that their JSON reads as these
// answers always have: amounts to the cent or null, optional instants as
// ISO text, figures that were always sent as floating numbers, and the
// description of an answer that takes one of two shapes.
#include <optional>
#include <string>

#include "api/json.h"
#include "api/model.h"
#include "core/decimal.h"
#include "core/money.h"
#include "core/time.h"

namespace corvance::api {

// An amount to the cent (half-up), or null when there is none.
inline std::optional<Decimal> money_or_null(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return money::quantize_money(*d);
}

inline std::optional<std::string> iso_or_null(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return to_iso(*t);
}

// An enumeration's label, or null. (A nullable member is kept as text: the
// schema of a nullable enumeration would have to list null among its
// values, which the model's schema writer doesn't do.)
template <class E>
std::optional<std::string> label_or_null(const std::optional<E>& e) {
  if (!e) return std::nullopt;
  return std::string(to_string(*e));
}

// A figure (a rate, a weight) with its own digits, written with a point
// when it has none (6 -> 6.0), so a whole value still reads as the
// floating number these answers have always carried.
inline Decimal float_form(const Decimal& d) {
  if (d.exponent() < 0) return d;
  try {
    return d.quantize(1);
  } catch (const InvalidOperation&) {
    return d;  // past 28 digits the JSON reader takes it as a float anyway
  }
}
inline std::optional<Decimal> float_form(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return float_form(*d);
}

// A stored figure (a weight, a purity) as float_form gives it, or null when
// there is none or it is zero.
inline std::optional<Decimal> number_or_null(const std::optional<Decimal>& d) {
  if (!d || d->is_zero()) return std::nullopt;
  return float_form(*d);
}

// The answer of a route that sends one of several models (an idle or a
// full view, a document with or without an optional block, a result whose
// members depend on its outcome): the client gets exactly one of the
// shapes, each described once.
template <DescribedModel... Ms>
Json either_schema(Json& components) {
  return model_detail::one_of_schema<Ms...>(components);
}
template <DescribedModel... Ms>
AnswerDoc answer_either() {
  return {&either_schema<Ms...>, false};
}
template <DescribedModel... Ms>
AnswerDoc answer_list_either() {
  return {&either_schema<Ms...>, true};
}

// The answer of a route that sends a plain value or a list of them.
template <class V>
AnswerDoc answer_value() {
  return {&model_detail::schema_of<V>, false};
}

}  // namespace corvance::api
