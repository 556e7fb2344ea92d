#pragma once
// Reads a CSV file back (RFC 4180, CR LF records, quoted fields
// unquoted), so an export's cells can be set beside the JSON they came from.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace corvance::testing {

using CsvRecord = std::vector<std::string>;

inline std::vector<CsvRecord> csv_records(std::string_view text) {
  std::vector<CsvRecord> out;
  CsvRecord record;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      record.push_back(std::move(field));
      field.clear();
      out.push_back(std::move(record));
      record.clear();
      ++i;
    } else {
      field += c;
    }
  }
  if (!field.empty() || !record.empty()) {
    record.push_back(std::move(field));
    out.push_back(std::move(record));
  }
  return out;
}

// A JSON money figure as the exports write it: two places, a leading minus.
inline std::string two_places(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

}  // namespace corvance::testing
