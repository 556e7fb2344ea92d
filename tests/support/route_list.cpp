/*
 * Parses an OpenAPI document and turns each path and operation pair into one entry, with the
 * method in capitals.
 */
#include "support/route_list.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace corvance::testing {

std::vector<ListedRoute> listed_routes(const std::string& openapi_json) {
  using Json = nlohmann::json;
  std::vector<ListedRoute> out;
  const Json doc = Json::parse(openapi_json);
  for (const auto& [path, ops] : doc["paths"].items())
    for (const auto& [method, op] : ops.items()) {
      std::string m = method;
      for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string typed = path;
      for (const auto& p : op.value("parameters", Json::array()))
        if (p["in"] == "path" && p["schema"].value("type", "") == "integer") {
          // The name is matched with its braces, so {id} is not found inside {item_id}. With an
          // integer id, /items/{id} becomes /items/{id:int}; other types keep the plain form.
          const std::string name = "{" + p["name"].get<std::string>() + "}";
          typed.replace(typed.find(name), name.size(), "{" + p["name"].get<std::string>() + ":int}");
        }
      out.push_back({m, typed});
    }
  return out;
}

}  // namespace corvance::testing
