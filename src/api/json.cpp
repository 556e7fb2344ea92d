#include "api/json.h"

namespace corvance::api {

std::optional<std::size_t> nesting_past(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

Json parse_json(std::string_view text, std::size_t max_depth) {
  if (auto at = nesting_past(text, max_depth)) throw JsonTooDeep(*at);
  return Json::parse(text);
}

std::string dump_json(const Json& body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Response json_response(const Json& body, int status) {
  Response r;
  r.status = status;
  r.set_content(dump_json(body), "application/json");
  return r;
}

}  // namespace corvance::api
