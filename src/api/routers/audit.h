#pragma once
// The audit trail over HTTP: a filtered list and a CSV export, managers
// and admins only. Nothing here writes, changes or deletes an event.
#include <string>
#include <vector>

#include "api/router.h"

namespace corvance::api::routers::audit {

const Router& router();

// One CSV field (RFC 4180): quoted only when it holds a comma, a quote,
// CR or LF, inner quotes doubled.
std::string csv_field(const std::string& value);
// One CSV record of csv_field()s, ended by CRLF.
std::string csv_line(const std::vector<std::string>& fields);
// A CSV file to download, named "<prefix><UTC date as YYYYMMDD>.csv".
Response csv_download(std::string body, const std::string& prefix);

}  // namespace corvance::api::routers::audit
