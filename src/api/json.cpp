/*
 * Parses JSON text and prints every answer through one dump_json.
 */
#include "api/json.h"

namespace corvance::api {

Json parse_json(std::string_view text, const JsonLimits& limits) { return parse_json_text(text, limits); }

std::string dump_json(const Json& body) {
  // -1 asks for no line breaks or indentation, and false leaves non-ASCII unescaped.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Response json_response(const Json& body, int status) {
  Response r;
  r.status = status;
  r.set_content(dump_json(body), "application/json");
  return r;
}

}  // namespace corvance::api
