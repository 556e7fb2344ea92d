#include "api/routers/reports.h"

#include "api/auth.h"
#include "api/json.h"
#include "api/routers/audit.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/money_json.h"
#include "db/repository/accounting_repo.h"
#include "db/repository/reports_repo.h"

namespace corvance::api::routers::reports {

namespace {

using audit::csv_line;

std::pair<Date, Date> range_of(const Request& req) {
  return _range(req.query_param("start"), req.query_param("end"));
}

// Money in the CSV files: two decimals, a point, no grouping.
std::string money(const Decimal& x) { return money::money_text(x); }
// A figure of a report's JSON, a number to the cent, read back through its
// shortest text: exactly the decimal it was made from.
std::string money(const Json& x) { return money(Decimal::from_double(x.get<double>())); }

Response csv_download(std::string body, const std::string& disposition) {
  Response r = Response::text(200, std::move(body), "text/csv; charset=utf-8");
  r.headers.set("Content-Disposition", disposition);
  return r;
}

Json journal_json(const accounting_repo::Journal& j) {
  Json lines = Json::array();
  for (const auto& l : j.lines)
    lines.push_back(Json{{"account", l.account},
                         {"debit", money::json_amount(l.debit)},
                         {"credit", money::json_amount(l.credit)},
                         {"memo", l.memo}});
  Json accounts = Json::object();
  for (const auto& [key, name] : j.accounts) accounts[key] = name;
  return Json{{"start", to_iso(j.start)},
              {"end", to_iso(j.end)},
              {"lines", lines},
              {"total_debit", money::json_amount(j.total_debit)},
              {"total_credit", money::json_amount(j.total_credit)},
              {"balanced", j.balanced},
              {"accounts", accounts}};
}

Response summary(Request& req) {
  const auto [start, end] = range_of(req);
  return json_response(reports_repo::to_json(reports_repo::revenue_summary(start, end)));
}

Response by_day(Request& req) {
  const auto [start, end] = range_of(req);
  return json_response(reports_repo::revenue_by_day(start, end));
}

Response registers(Request& req) {
  const auto [start, end] = range_of(req);
  return json_response(reports_repo::register_summary(start, end));
}

// An unbalanced journal is a Conflict: answered 409 with its message.
Response accounting(Request& req) {
  const auto [start, end] = range_of(req);
  return json_response(journal_json(accounting_repo::journal(start, end)));
}

Response accounting_csv(Request& req) {
  const auto [start, end] = range_of(req);
  const auto j = accounting_repo::journal(start, end);
  const std::string first = to_iso(j.start), last = to_iso(j.end);
  std::string body = csv_line({"Date", "Account", "Debit", "Credit", "Memo"});
  for (const auto& l : j.lines)
    body += csv_line({last, l.account, l.debit.is_zero() ? "" : money(l.debit),
                      l.credit.is_zero() ? "" : money(l.credit), l.memo});
  body += "\r\n";
  body += csv_line({"", "TOTAL", money(j.total_debit), money(j.total_credit),
                    "Journal for " + first + " to " + last +
                        " \u2014 debits and credits agree"});
  return csv_download(std::move(body),
                      "attachment; filename=\"journal_" + first + "_to_" + last + ".csv\"");
}

Response loan_book(Request&) { return json_response(reports_repo::loan_book()); }

Response form_8300(Request& req) {
  auth::require_manager(req);
  Input in(req);
  const Decimal threshold = in.query_or<Decimal>("threshold", Decimal(10000));
  in.finish();
  const auto [start, end] = range_of(req);
  return json_response(reports_repo::form_8300(start, end, threshold));
}

Response sales_tax(Request& req) {
  const auto [start, end] = range_of(req);
  return json_response(reports_repo::sales_tax_report(start, end));
}

Response sales_tax_csv(Request& req) {
  const auto [start, end] = range_of(req);
  const Json report = reports_repo::sales_tax_report(start, end);
  const std::string first = report["start"], last = report["end"];
  auto text_or_empty = [](const Json& v) { return v.is_string() ? v.get<std::string>() : ""; };
  auto figures = [&](const std::string& label, const Json& b) {
    return csv_line({label, money(b["gross_sales"]), money(b["taxable_sales"]),
                     money(b["exempt_sales"]), money(b["tax_collected"]), money(b["tax_eaten"]),
                     money(b["tax_owed"]), std::to_string(b["count"].get<long long>())});
  };

  const std::string rate =
      (Decimal::from_double(report["rate"].get<double>()) * Decimal(100)).quantize(2).to_plain();
  std::string body = csv_line({"Sales-tax report " + first + " to " + last + " (rate " + rate + "%)"});
  body += "\r\n";
  body += csv_line({"Month", "Gross sales", "Taxable sales", "Exempt sales", "Tax collected",
                    "Tax eaten", "Tax owed", "Sales"});
  for (const auto& m : report["months"]) body += figures(m["label"], m);
  body += figures("TOTAL", report["total"]);
  body += "\r\n";
  body += csv_line({"Date", "Txn #", "Customer", "Item", "Sale (pre-tax)", "Tax", "Total",
                    "Exempt", "Exempt reason", "Tax eaten"});
  for (const auto& t : report["transactions"]) {
    const std::string date = text_or_empty(t["date"]);
    body += csv_line({date.substr(0, 10), std::to_string(t["id"].get<long long>()),
                      text_or_empty(t["customer_name"]), text_or_empty(t["item_description"]),
                      money(t["base"]), money(t["tax"]), money(t["amount"]),
                      t["exempt"].get<bool>() ? "yes" : "", text_or_empty(t["exempt_reason"]),
                      t["eaten"].get<bool>() ? "yes" : ""});
  }
  return csv_download(std::move(body), "attachment; filename=sales-tax-" + first + "-to-" + last + ".csv");
}

}  // namespace

Date _parse_date(const std::optional<std::string>& text, Date fallback) {
  if (!text || text->empty()) return fallback;
  auto d = parse_date_lax(*text);
  if (!d) throw HttpError(400, "Invalid date. Use YYYY-MM-DD.");
  return *d;
}

std::pair<Date, Date> _range(const std::optional<std::string>& start,
                             const std::optional<std::string>& end) {
  const Date today = local_today();
  const Date last = _parse_date(end, today);
  const Date first = _parse_date(start, Date(std::chrono::sys_days(last) - std::chrono::days(29)));
  if (std::chrono::sys_days(first) > std::chrono::sys_days(last))
    throw HttpError(400, "start must be on or before end.");
  return {first, last};
}

Router router() {
  return Router{
      {"GET", "/summary", summary, {.query = {param<std::string>("start"), param<std::string>("end")}}},
      {"GET", "/by-day", by_day, {.query = {param<std::string>("start"), param<std::string>("end")}}},
      {"GET", "/registers", registers, {.query = {param<std::string>("start"), param<std::string>("end")}}},
      {"GET", "/accounting", accounting, {.query = {param<std::string>("start"), param<std::string>("end")}}},
      {"GET", "/accounting/export.csv", accounting_csv, {.query = {param<std::string>("start"), param<std::string>("end")}}},
      {"GET", "/loan-book", loan_book},
      {"GET", "/form-8300", form_8300,
       {.query = {param<std::string>("start"), param<std::string>("end"), param<double>("threshold")}}},
      {"GET", "/sales-tax", sales_tax, {.query = {param<std::string>("start"), param<std::string>("end")}}},
      {"GET", "/sales-tax/export.csv", sales_tax_csv, {.query = {param<std::string>("start"), param<std::string>("end")}}},
  };
}

}  // namespace corvance::api::routers::reports
