#pragma once
// Law-enforcement reporting over HTTP, mounted at /api/leads: the pool of
// pawns and buys still to report, a day's preview and its CSV file, the
// ledger of reports (list, download, confirming an upload), and the
// LeadsOnline service itself (connection, test, ticket submission,
// no-transaction days, the Do-Not-Buy check).
//
// Every route sits behind the sign-in check. Generating a CSV report and
// confirming one as submitted take a transaction out of the pool (or start
// to), so they are for managers and admins and are audited; the connection
// test is for admins.
#include <optional>
#include <string>

#include "api/json.h"
#include "api/router.h"
#include "core/time.h"
#include "db/schema.h"

namespace corvance::api::routers::leads {

Router router();

// A day as YYYY-MM-DD (month and day may have one digit); absent or empty
// is today's local date. Anything else is 400 "Invalid date. Use YYYY-MM-DD."
Date _parse_date(const std::optional<std::string>& date_str);

// The report record: id, reported_at, filename, basename, method
// ("csv"/"api"), transaction_count, status, notes.
Json _serialize_report(const db::LeadsReport& report);

}  // namespace corvance::api::routers::leads
