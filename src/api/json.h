#pragma once
// JSON bodies. Everything sent uses ordered_json: key order is part of the
// interface.
#include <nlohmann/json.hpp>

#include "api/http.h"

namespace corvance::api {

using Json = nlohmann::ordered_json;

// A JSON answer, compact (",", ":"), UTF-8 kept as is; invalid UTF-8 in a
// text is replaced rather than failing the answer.
Response json_response(const Json& body, int status = 200);
std::string dump_json(const Json& body);

}  // namespace corvance::api
