#include "api/routers/audit.h"

#include <ctime>

#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "db/repository/audit_repo.h"

namespace corvance::api::routers::audit {

namespace {

constexpr long long kListCap = 1000;
constexpr long long kExportCap = 100000;

// start, end, employee_id and action_prefix, as the store takes them.
audit_repo::ListFilter read_filter(Input& in) {
  audit_repo::ListFilter f;
  if (auto s = in.query<std::string>("start")) {
    if (auto d = parse_date(*s)) f.start = *d;
    else in.add({"date_from_datetime_parsing", Input::loc("query", "start"), "Input should be a valid date", *s, nullptr});
  }
  if (auto s = in.query<std::string>("end")) {
    if (auto d = parse_date(*s)) f.end = *d;
    else in.add({"date_from_datetime_parsing", Input::loc("query", "end"), "Input should be a valid date", *s, nullptr});
  }
  f.employee_id = in.query<long long>("employee_id");
  f.action_prefix = in.query<std::string>("action_prefix");
  return f;
}

Json event_json(const audit_repo::ListedEvent& e) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"id", e.id},
              {"occurred_at", e.occurred_at ? Json(to_iso(*e.occurred_at)) : Json(nullptr)},
              {"employee_id", opt(e.employee_id)},
              {"employee_name", e.employee_name},
              {"action", e.action},
              {"entity_type", opt(e.entity_type)},
              {"entity_id", opt(e.entity_id)},
              {"detail", opt(e.detail)},
              {"ip_address", opt(e.ip_address)}};
}

Response list_audit(Request& req) {
  auth::require_manager(req);
  Input in(req);
  auto f = read_filter(in);
  // Negative limits read as 0: an empty page.
  f.limit = std::clamp(in.query_or<long long>("limit", 200), 0LL, kListCap);
  in.finish();
  Json out = Json::array();
  for (const auto& e : audit_repo::list_events(f)) out.push_back(event_json(e));
  return json_response(out);
}

Response export_audit_csv(Request& req) {
  auto manager = auth::require_manager(req);
  Input in(req);
  auto f = read_filter(in);
  in.finish();
  f.limit = kExportCap;
  auto rows = audit_repo::list_events(f);  // fetched before the event, so never in its own file

  std::string detail = "Exported " + std::to_string(rows.size()) + " audit rows";
  if (f.action_prefix && !f.action_prefix->empty()) detail += " (action_prefix=" + *f.action_prefix + ")";
  audit_repo::record({.action = "audit.export",
                      .employee_id = manager.id,
                      .entity_type = "audit_log",
                      .detail = detail,
                      .ip_address = auth::client_ip(req)});

  // Our transport sends whole bodies; the file is still written line by line.
  std::string body = csv_line({"occurred_at", "employee", "action", "entity_type", "entity_id", "detail", "ip_address"});
  for (const auto& e : rows) {
    body += csv_line({e.occurred_at ? to_iso(*e.occurred_at) : "", e.employee_name, e.action,
                      e.entity_type.value_or(""),
                      CsvCell::number(e.entity_id ? std::to_string(*e.entity_id) : ""),
                      e.detail.value_or(""), e.ip_address.value_or("")});
  }
  return csv_download(std::move(body), "audit-log-");
}

}  // namespace

const Router& router() {
  static const Router r{
      {"GET", "", list_audit,
       {.query = {param<std::string>("start"), param<std::string>("end"), param<long long>("employee_id"),
                  param<std::string>("action_prefix"), param<long long>("limit")}}},
      {"GET", "/export.csv", export_audit_csv,
       {.query = {param<std::string>("start"), param<std::string>("end"), param<long long>("employee_id"),
                  param<std::string>("action_prefix")}}},
  };
  return r;
}

Response csv_download(std::string body, const std::string& prefix) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d", &tm);
  Response r = Response::text(200, std::move(body), "text/csv; charset=utf-8");
  r.headers.set("Content-Disposition", "attachment; filename=\"" + prefix + stamp + ".csv\"");
  return r;
}

}  // namespace corvance::api::routers::audit
