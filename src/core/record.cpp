/*
 * Writes a result record as one line in the style of a Python dict, and looks fields up by
 * scanning the record in order.
 */
#include "core/record.h"

namespace corvance {

namespace {

std::string repr(const std::variant<bool, long long, std::string>& v) {
  if (auto b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (auto n = std::get_if<long long>(&v)) return std::to_string(*n);
  const auto& s = std::get<std::string>(v);
  // A text with both kinds of quote stays in single quotes, and the loop below escapes each ' in
  // it as \'.
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    if (c == '\\' || c == quote) out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    if (c == '\r') { out += "\\r"; continue; }
    if (c == '\t') { out += "\\t"; continue; }
    out += c;
  }
  return out + quote;
}

}  // namespace

std::string format_record(const ResultRecord& record) {
  std::string out = "{";
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i) out += ", ";
    out += "'" + record[i].name + "': " + repr(record[i].value);
  }
  return out + "}";
}

const std::variant<bool, long long, std::string>* record_field(const ResultRecord& record,
                                                                 const std::string& name) {
  // With duplicate names the first wins. The pointer aims into the record, so it must not outlive
  // it or a change to it.
  for (const auto& f : record)
    if (f.name == name) return &f.value;
  return nullptr;
}

}  // namespace corvance
