#pragma once
// The management reports over HTTP, read-only: profit and cash flow, the
// per-day series, register reconciliation, the general journal (JSON and
// CSV), the loan book, the large-cash report (managers and admins: it shows
// customers' addresses and ID numbers) and sales tax (JSON and CSV).
// Mounted at /api/reports.
#include <string>
#include <optional>
#include <utility>

#include "api/json.h"
#include "api/router.h"
#include "core/time.h"
#include "db/repository/reports_repo.h"

namespace corvance::api::routers::reports {

Router router();

// A date query value: absent or empty gives `fallback`; otherwise
// "YYYY-M-D" (month and day with or without a leading zero) or 400
// "Invalid date. Use YYYY-MM-DD.".
Date _parse_date(const std::optional<std::string>& text, Date fallback);

// The report range: end defaults to today (the server's local date), start
// to 29 days before the end; 400 "start must be on or before end." when
// start is later.
std::pair<Date, Date> _range(const std::optional<std::string>& start,
                             const std::optional<std::string>& end);

// The answers of the report routes, each figure of money to the cent.
Json report_json(const reports_repo::RevenueSummary& summary);
Json report_json(const std::vector<reports_repo::DayFigures>& days);
Json report_json(const reports_repo::RegisterSummary& summary);
Json report_json(const reports_repo::LoanBook& book);
Json report_json(const reports_repo::CustomerBrief& payer);
Json report_json(const reports_repo::Form8300& report);
Json report_json(const reports_repo::SalesTaxReport& report);

}  // namespace corvance::api::routers::reports
