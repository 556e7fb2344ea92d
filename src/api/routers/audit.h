#pragma once
// The audit trail over HTTP: a filtered list and a CSV export, managers
// and admins only. Nothing here writes, changes or deletes an event.
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"

namespace corvance::api::routers::audit {

const Router& router();

// One cell of an export: text, or a number written as it stands.
struct CsvCell {
  CsvCell(std::string text) : value(std::move(text)) {}
  CsvCell(const char* text) : value(text) {}
  explicit CsvCell(std::string_view text) : value(text) {}
  static CsvCell number(std::string text) {
    CsvCell c(std::move(text));
    c.numeric = true;
    return c;
  }
  std::string value;
  bool numeric = false;
};

// One CSV field (RFC 4180): quoted only when it holds a comma, a quote,
// CR or LF, inner quotes doubled. A text beginning with = + - @, a tab or
// CR gets a leading apostrophe first, so a spreadsheet shows it as text
// instead of running it as a formula.
std::string csv_field(const CsvCell& cell);
// One CSV record of csv_field()s, ended by CRLF.
std::string csv_line(const std::vector<CsvCell>& fields);
// A CSV file to download, named "<prefix><UTC date as YYYYMMDD>.csv".
Response csv_download(std::string body, const std::string& prefix);

}  // namespace corvance::api::routers::audit
