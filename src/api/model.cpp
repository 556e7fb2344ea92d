#include "api/model.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <typeindex>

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

// OpenAPI 3.0's `nullable` widens only the `type` beside it (and a list of
// allowed values must name null too). A reference or a choice of models has
// no type of its own, so null becomes a choice of its own there: the model
// itself stays non-null wherever else it is used.
Json nullable(Json schema) {
  if (schema.empty()) return schema;  // any value, null included
  if (schema.contains("type")) {
    schema["nullable"] = true;
    if (schema.contains("enum") && schema["enum"].is_array()) {
      bool has_null = false;
      for (const auto& v : schema["enum"]) has_null = has_null || v.is_null();
      if (!has_null) schema["enum"].push_back(nullptr);
    }
    return schema;
  }
  const Json null_only{{"type", "object"}, {"nullable", true}, {"enum", Json::array({nullptr})}};
  if (schema.size() == 1 && schema.contains("anyOf")) {
    schema["anyOf"].push_back(null_only);
    return schema;
  }
  return Json{{"anyOf", Json::array({std::move(schema), null_only})}};
}

Json values_json(std::span<const std::string_view> values) {
  Json out = Json::array();
  for (auto v : values) out.push_back(std::string(v));
  return out;
}

void claim_model_name(std::string_view name, const std::type_info& type) {
  static std::mutex mu;
  static std::map<std::string, std::type_index, std::less<>> owners;
  std::lock_guard lock(mu);
  auto [it, added] = owners.emplace(std::string(name), std::type_index(type));
  if (!added && it->second != std::type_index(type))
    throw std::logic_error("two models are both named " + std::string(name));
}

Json default_value(const std::string& v) { return v; }
Json default_value(bool v) { return v; }
Json default_value(long long v) { return v; }
Json default_value(int v) { return v; }
Json default_value(double v) { return v; }
Json default_value(const Decimal& v) { return Json::parse(v.to_string()); }

}  // namespace corvance::api::model_detail
