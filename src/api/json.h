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
#include "core/time.h"

namespace corvance::api {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects we open from a client or a store
// (core/json_nesting.h): walking or printing a value recurses once per
// level, so a deeper text is refused before it is parsed.
using corvance::kMaxJsonDepth;

class JsonTooDeep : public std::runtime_error {
 public:
  explicit JsonTooDeep(std::size_t at)
      : std::runtime_error("JSON nested too deep"), at_(at) {}
  std::size_t at() const { return at_; }

 private:
  std::size_t at_;
};

// Json::parse with the nesting cap: JsonTooDeep when the text nests deeper
// than `max_depth`, nlohmann's own exceptions for text that is not JSON.
Json parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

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
