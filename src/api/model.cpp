#include "api/model.h"

namespace corvance::api::model_detail {

Json at(const Json& base, std::string_view name) {
  Json l = base;
  l.push_back(std::string(name));
  return l;
}

Json at(const Json& base, std::size_t index) {
  Json l = base;
  l.push_back(index);
  return l;
}

// OpenAPI 3.0 marks a nullable value beside its type; a list of allowed
// values must list null too, or null is still refused.
Json nullable(Json schema) {
  schema["nullable"] = true;
  if (schema.contains("enum")) schema["enum"].push_back(nullptr);
  return schema;
}

Json default_value(const std::string& v) { return v; }
Json default_value(bool v) { return v; }
Json default_value(long long v) { return v; }
Json default_value(int v) { return v; }
Json default_value(double v) { return v; }
Json default_value(const Decimal& v) { return Json::parse(v.to_string()); }

}  // namespace corvance::api::model_detail
