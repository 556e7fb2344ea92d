#pragma once
// JSON bodies. Everything sent uses ordered_json: key order is part of the
// interface.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "core/time.h"

namespace corvance::api {

using Json = nlohmann::ordered_json;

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
