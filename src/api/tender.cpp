/*
 * Turns each form a tender can arrive in into a TenderType. The pointer, optional and JSON
 * overloads settle absence as cash and pass text on to the std::string overload, the one place
 * where labels are matched.
 */
#include "api/tender.h"

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace corvance::tender {

namespace {

[[noreturn]] void refuse(const std::string& shown) {
  throw HttpError(400, "Invalid tender type: " + shown);
}

// How a non-text value reads in the message: booleans as True/False, the
// rest as JSON writes it (so the number 1 reads 1).
std::string shown(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace

db::TenderType coerce_tender(std::nullopt_t) { return db::TenderType::cash; }

db::TenderType coerce_tender(db::TenderType value) { return value; }

db::TenderType coerce_tender(const std::string& value) {
  if (value.empty()) return db::TenderType::cash;
  if (auto t = enum_from_string<db::TenderType>(value)) return *t;
  // refuse never returns, so no value has to follow it.
  refuse(value);
}

db::TenderType coerce_tender(const char* value) {
  // Null is tested first because a std::string can't be built from a null pointer.
  return value ? coerce_tender(std::string(value)) : db::TenderType::cash;
}

db::TenderType coerce_tender(const std::optional<std::string>& value) {
  return value ? coerce_tender(*value) : db::TenderType::cash;
}

db::TenderType coerce_tender(const nlohmann::ordered_json& value) {
  if (value.is_null()) return db::TenderType::cash;
  if (value.is_string()) return coerce_tender(value.get<std::string>());
  // Numbers, booleans, arrays and objects end here: false is refused as "False" and 0 as "0",
  // neither being taken for absent.
  refuse(shown(value));
}

db::TenderType coerce_tender(const nlohmann::ordered_json* value) {
  return value ? coerce_tender(*value) : db::TenderType::cash;
}

}  // namespace corvance::tender
