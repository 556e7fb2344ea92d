#pragma once
// JSON bodies. Everything sent uses ordered_json: key order is part of the
// interface.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "core/json_nesting.h"
#include "core/json_parse.h"
#include "core/time.h"

namespace corvance::api {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects we open from a client or a store
// (core/json_nesting.h): walking or printing a value recurses once per
// level, so a deeper text is refused before it is parsed.
using corvance::kMaxJsonDepth;
using corvance::JsonLimits;
using corvance::JsonTooDeep;
using corvance::JsonTooLarge;

// JSON from a client or a store, parsed in linear time (core/json_parse.h):
// JsonTooDeep or JsonTooLarge past `limits`, nlohmann's own exceptions for
// text that is not JSON.
Json parse_json(std::string_view text, const JsonLimits& limits = {});
// A JSON answer, compact (",", ":"), UTF-8 kept as is; invalid UTF-8 in a
// text is replaced rather than failing the answer.
Response json_response(const Json& body, int status = 200);
std::string dump_json(const Json& body);

// Null-or-value fields of an answer: the text as is, the instant in ISO form.
inline Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
inline Json opt_time(const std::optional<Timestamp>& t) {
  return t ? Json(to_iso(*t)) : Json(nullptr);
}

}  // namespace corvance::api
