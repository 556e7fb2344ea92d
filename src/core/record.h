#pragma once
// A result record: named fields in a fixed order, as a pass or a poll
// reports what it did, and how such a record reads in log lines and audit
// details: {'ran': True, 'sent': 2, 'reason': 'text'}.
#include <string>
#include <variant>
#include <vector>

namespace corvance {

struct RecordField {
  std::string name;
  std::variant<bool, long long, std::string> value;
};
using ResultRecord = std::vector<RecordField>;

// Flags read True or False, whole numbers in decimal, texts in single
// quotes (double quotes when the text holds a single quote and no double
// quote).
std::string format_record(const ResultRecord& record);
// The field's value, or nullptr when the record has no such field.
const std::variant<bool, long long, std::string>* record_field(const ResultRecord& record,
                                                                 const std::string& name);

}  // namespace corvance
