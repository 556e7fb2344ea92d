#include "api/routers/leads.h"

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "api/auth.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money_json.h"
#include "core/unicode.h"
#include "db/repository/leads_repo.h"
#include "integrations/leads/api_submit.h"
#include "integrations/leads/exporter.h"
#include "integrations/leads/soap_client.h"

namespace corvance::api::routers::leads {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCustomerById = "SELECT * FROM customers WHERE id = $1";

// One submission at a time: the next one chooses its transactions only once
// the ledger holds what the previous one sent, so nothing goes out twice.
std::mutex submit_mutex;

// ---- request models

// Each of these may leave its whole body out.
struct SubmitRequest {
  static constexpr std::string_view model_name = "SubmitRequest";
  std::optional<std::vector<long long>> transaction_ids{};
  static constexpr auto fields() {
    return std::tuple{field("transaction_ids", &SubmitRequest::transaction_ids)};
  }
  static constexpr ModelRules rules{.body = BodyNeed::optional};
  static SubmitRequest parse(Input& in) { return parse_model<SubmitRequest>(in); }
};

struct NoTransactionDay {
  static constexpr std::string_view model_name = "NoTransactionDay";
  std::optional<std::string> date{};
  static constexpr auto fields() {
    return std::tuple{field("date", &NoTransactionDay::date, {.description = "YYYY-MM-DD"})};
  }
  static constexpr ModelRules rules{.body = BodyNeed::optional};
  static NoTransactionDay parse(Input& in) { return parse_model<NoTransactionDay>(in); }
};

struct SubmittedConfirm {
  static constexpr std::string_view model_name = "SubmittedConfirm";
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    return std::tuple{field("notes", &SubmittedConfirm::notes)};
  }
  static constexpr ModelRules rules{.body = BodyNeed::optional};
  static SubmittedConfirm parse(Input& in) { return parse_model<SubmittedConfirm>(in); }
};

struct DoNotBuyCheck {
  static constexpr std::string_view model_name = "DoNotBuyCheck";
  long long customer_id = 0;
  static constexpr auto fields() {
    using M = DoNotBuyCheck;
    return std::tuple{field("customer_id", &M::customer_id, required)};
  }
  static DoNotBuyCheck parse(Input& in) { return parse_model<DoNotBuyCheck>(in); }
};

// ---- records

// Transaction records of a list, with one look-up per table.
Json serialize_txns(const std::vector<db::Transaction>& txns, db::Session& s) {
  const auto [customers, items] = exporter::parties_of(txns, s);
  Json out = Json::array();
  for (const auto& t : txns) {
    const auto c = customers.find(t.customer_id);
    const auto i = items.find(t.item_id);
    const auto [date, time] =
        t.created_at ? exporter::date_and_time(*t.created_at) : std::pair<std::string, std::string>{};
    out.push_back(Json{
        {"id", t.id},
        {"date", date},
        {"time", time},
        {"type", std::string(to_string(t.type))},
        {"ticket_id", opt_text(t.ticket_id)},
        {"customer", c != customers.end() ? c->second.last_name + ", " + c->second.first_name
                                          : "#" + std::to_string(t.customer_id)},
        {"item", i != items.end() ? i->second.description : "#" + std::to_string(t.item_id)},
        {"serial_number", i != items.end() ? opt_text(i->second.serial_number) : Json(nullptr)},
        {"amount", money::json_amount(t.amount)},
    });
  }
  return out;
}

// ---- pool, preview and CSV

Response preview(Request& req) {
  Input in(req);
  auto date = in.query<std::string>("date");
  in.finish();
  const Date day = _parse_date(date);
  db::Session s;
  auto rows = exporter::get_transactions_for_date(day, &s);
  return json_response(Json{{"date", to_iso(day)},
                            {"count", rows.size()},
                            {"transactions", serialize_txns(rows, s)}});
}

Response generate(Request& req) {
  const db::Employee employee = auth::require_manager(req);
  Input in(req);
  auto date = in.query<std::string>("date");
  in.finish();
  const Date day = _parse_date(date);
  db::Session s;
  if (exporter::get_transactions_for_date(day, &s).empty())
    throw HttpError(400, "No reportable transactions on " + to_iso(day) + ".");
  const exporter::Generated g = exporter::generate_and_record(day, &s);
  auth::record_audit(req, "leads.report.generate", employee.id, "leads_report", g.report_id,
                     "Generated LEADS CSV report #" + std::to_string(g.report_id) + " for " +
                         to_iso(day) + " (" + std::to_string(g.count) + " transaction(s))");
  return json_response(Json{{"report_id", g.report_id},
                            {"filename", g.filename},
                            {"transaction_ids", g.transaction_ids},
                            {"count", g.count}});
}

Response unreported(Request&) {
  db::Session s;
  auto rows = exporter::get_unreported_transactions(&s);
  return json_response(Json{{"count", rows.size()}, {"transactions", serialize_txns(rows, s)}});
}

Response unreported_count(Request&) {
  return json_response(Json{{"count", exporter::get_unreported_transactions().size()}});
}

// ---- the ledger

Response list_reports(Request&) {
  Json out = Json::array();
  for (const auto& r : leads_repo::list_reports()) out.push_back(_serialize_report(r));
  return json_response(out);
}

Response download(Request& req) {
  Input in(req);
  const long long report_id = in.path_int("report_id");
  in.finish();
  auto report = leads_repo::get_report(report_id);
  if (!report) throw HttpError(404, "Report not found");
  // Only files of the export folder are served, whatever a row names.
  auto file = exporter::file_in_output_dir(report->filename.value_or(""));
  std::ifstream f;
  if (file) f.open(*file, std::ios::binary);
  if (!file || !f) throw HttpError(404, "Report file is missing on disk");
  std::ostringstream content;
  content << f.rdbuf();
  Response r = Response::text(200, content.str(), "text/csv; charset=utf-8");
  r.headers.set("Content-Disposition",
                "attachment; filename=\"" + fs::path(*report->filename).filename().string() + "\"");
  return r;
}

Response mark_submitted(Request& req) {
  const db::Employee employee = auth::require_manager(req);
  Input in(req);
  const long long report_id = in.path_int("report_id");
  const SubmittedConfirm data = SubmittedConfirm::parse(in);
  in.finish();
  auto report = leads_repo::mark_submitted(report_id, data.notes);
  if (!report) throw HttpError(404, "Report not found");
  auth::record_audit(req, "leads.report.submitted", employee.id, "leads_report", report->id,
                     "Marked LEADS report #" + std::to_string(report->id) + " submitted (" +
                         std::to_string(leads_repo::stored_id_count(report->transaction_ids)) +
                         " transaction(s))");
  return json_response(_serialize_report(*report));
}

// ---- the LeadsOnline service

Response api_status(Request&) {
  const auto creds = soap_client::resolve_creds();
  return json_response(Json{{"configured", soap_client::is_configured(creds)},
                            {"environment", creds.environment},
                            {"store_id", creds.store_id},
                            {"username", creds.username},
                            {"endpoint", creds.endpoint}});
}

Response api_test(Request& req) {
  const db::Employee employee = auth::require_admin(req);
  Json r = soap_client::check_login();
  const std::string error = soap_client::result_text(r, "error");
  auth::record_audit(req, "leads.api.test", employee.id, "settings", std::nullopt,
                     std::string("Tested LeadsOnline API login: ") +
                         (r.value("ok", false) ? "ok" : "failed") + " (" +
                         (error.empty() ? "errorCode 0" : error) + ")");
  return json_response(r);
}

Response api_submit_transactions(Request& req) {
  const db::Employee employee = auth::get_current_employee(req);
  Input in(req);
  const SubmitRequest data = SubmitRequest::parse(in);
  in.finish();

  std::lock_guard lock(submit_mutex);
  db::Session s;
  std::vector<long long> ids;
  if (data.transaction_ids && !data.transaction_ids->empty()) {
    ids = *data.transaction_ids;
  } else {
    for (const auto& t : exporter::get_unreported_transactions(&s)) ids.push_back(t.id);
  }
  if (ids.empty()) throw HttpError(400, "No transactions to submit.");

  Json result = api_submit::submit_and_record(ids, s);
  if (!result.value("configured", false)) throw HttpError(400, soap_client::result_text(result, "error"));
  auth::record_audit(req, "leads.api.submit", employee.id, "leads_report",
                     result["report_id"].is_null() ? std::nullopt
                                                   : std::optional(result["report_id"].get<long long>()),
                     "Reported " + result["submitted"].dump() + " transaction(s) to LeadsOnline (" +
                         soap_client::result_text(result, "environment") + "); " + result["failed"].dump() +
                         " ticket(s) failed.");
  return json_response(result);
}

Response no_transaction_day(Request& req) {
  const db::Employee employee = auth::get_current_employee(req);
  Input in(req);
  const NoTransactionDay data = NoTransactionDay::parse(in);
  in.finish();
  const Date day = _parse_date(data.date);

  long long pending = 0;
  {
    db::Session s;
    for (const auto& t : exporter::get_unreported_transactions(&s))
      if (t.created_at && utc_date(*t.created_at) == day) ++pending;
  }
  if (pending > 0)
    throw HttpError(400, std::to_string(pending) + " transaction(s) from " + to_iso(day) +
                             " have not been reported yet. Submit them instead \xE2\x80\x94 a "
                             "no-transaction day would be wrong.");

  const auto creds = soap_client::resolve_creds();
  if (!soap_client::is_configured(creds))
    throw HttpError(400, "LeadsOnline is not connected (Settings \xE2\x86\x92 Integrations).");

  Json r = soap_client::set_no_transaction_day(soap_client::mm_dd_yyyy(day), creds);
  const bool ok = r.value("ok", false);
  const std::string error = soap_client::result_text(r, "error");
  // Audited before the outcome is looked at: a refused declaration too.
  auth::record_audit(req, "leads.api.no_transaction_day", employee.id, "leads_report", std::nullopt,
                     "Declared " + to_iso(day) + " a no-transaction day (" + creds.environment +
                         "): " + (ok ? "ok" : error));
  if (!ok) throw HttpError(502, error.empty() ? "LeadsOnline rejected the request." : error);
  return json_response(Json{{"ok", true}, {"date", to_iso(day)}, {"environment", creds.environment}});
}

Response do_not_buy_check(Request& req) {
  const db::Employee employee = auth::get_current_employee(req);
  Input in(req);
  const DoNotBuyCheck data = DoNotBuyCheck::parse(in);
  in.finish();

  const auto creds = soap_client::resolve_creds();
  auto unchecked = [](bool configured, const std::string& reason) {
    return json_response(Json{{"configured", configured},
                              {"checked", false},
                              {"matches", Json::array()},
                              {"reason", reason}});
  };
  if (!soap_client::is_configured(creds)) return unchecked(false, "LeadsOnline is not connected.");

  std::string name, dob, id_number;
  long long customer_id = 0;
  {
    db::Session s;
    auto r = s.exec(kCustomerById, data.customer_id);
    if (r.empty()) throw HttpError(404, "Customer not found");
    const auto c = db::read_row<db::Customer>(r[0]);
    customer_id = c.id;
    name = unicode::strip(c.first_name + " " + c.last_name);
    if (c.date_of_birth) dob = soap_client::mm_dd_yyyy(utc_date(*c.date_of_birth));
    id_number = c.id_number.value_or("");
  }
  if (id_number.empty() && (name.empty() || dob.empty()))
    return unchecked(true, "Needs an ID number, or a name plus date of birth, to check.");

  Json r = soap_client::check_do_not_buy2(id_number, name, dob, creds);
  if (!r.value("ok", false)) {
    const std::string error = soap_client::result_text(r, "error");
    return unchecked(true, error.empty() ? "Could not reach LeadsOnline." : error);
  }
  Json matches = r.contains("matches") && r["matches"].is_array() ? r["matches"] : Json::array();
  if (!matches.empty())
    auth::record_audit(req, "leads.api.do_not_buy_hit", employee.id, "customer", data.customer_id,
                       "Do-Not-Buy list matched #" + std::to_string(customer_id) + " " + name + " (" +
                           std::to_string(matches.size()) + " record(s))");
  return json_response(Json{{"configured", true}, {"checked", true}, {"matches", std::move(matches)}});
}

}  // namespace

Date _parse_date(const std::optional<std::string>& date_str) {
  if (!date_str || date_str->empty()) return local_today();
  auto d = parse_date_lax(*date_str);
  if (!d) throw HttpError(400, "Invalid date. Use YYYY-MM-DD.");
  return *d;
}

Json _serialize_report(const db::LeadsReport& report) {
  const bool has_file = report.filename && !report.filename->empty();
  return Json{
      {"id", report.id},
      {"reported_at", opt_time(report.reported_at)},
      {"filename", opt_text(report.filename)},
      {"basename", has_file ? Json(fs::path(*report.filename).filename().string()) : Json(nullptr)},
      {"method", has_file ? "csv" : "api"},
      {"transaction_count", leads_repo::stored_id_count(report.transaction_ids)},
      {"status", report.status ? Json(std::string(to_string(*report.status))) : Json(nullptr)},
      {"notes", opt_text(report.notes)},
  };
}

Router router() {
  Router r;
  r.get("/preview", preview, {.query = {param<std::string>("date")}});
  r.post("/generate", generate, {.query = {param<std::string>("date")}});
  r.get("", list_reports);
  r.get("/unreported/count", unreported_count);
  r.get("/{report_id:int}/download", download);
  r.post("/{report_id:int}/submitted", mark_submitted, {.body = body<SubmittedConfirm>()});
  r.get("/connection", api_status);
  r.post("/connection/test", api_test);
  r.get("/unreported", unreported);
  r.post("/submit", api_submit_transactions, {.body = body<SubmitRequest>()});
  r.post("/no-transaction-day", no_transaction_day, {.body = body<NoTransactionDay>()});
  r.post("/do-not-buy-check", do_not_buy_check, {.body = body<DoNotBuyCheck>()});
  return r;
}

}  // namespace corvance::api::routers::leads
