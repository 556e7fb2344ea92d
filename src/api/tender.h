#pragma once
// The tender of a money route's body (`tender_type`) as a TenderType.
// Absent or "" gives cash; otherwise the text must equal a member's label
// exactly (case and spaces count). Anything else: 400 "Invalid tender type: "
// followed by the value as sent.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "db/schema.h"

namespace corvance::tender {

db::TenderType coerce_tender(std::nullopt_t);
db::TenderType coerce_tender(db::TenderType value);
db::TenderType coerce_tender(const std::optional<std::string>& value);
db::TenderType coerce_tender(const std::string& value);
db::TenderType coerce_tender(const char* value);
// A raw body value: null, a text, or anything else (refused, written out).
db::TenderType coerce_tender(const nlohmann::ordered_json& value);
// For a field that may be missing from the body (nullptr = missing).
db::TenderType coerce_tender(const nlohmann::ordered_json* value);

}  // namespace corvance::tender
