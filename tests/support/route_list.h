#pragma once
// The routes an application describes in its /openapi.json, each as
// "METHOD path" with its integer path parameters written {name:int}, as
// the route tables write them.
#include <string>
#include <vector>

namespace corvance::testing {

struct ListedRoute {
  std::string method, path;
};

std::vector<ListedRoute> listed_routes(const std::string& openapi_json);

}  // namespace corvance::testing
