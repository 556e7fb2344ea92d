/*
 * Answers two GET routes over the stored audit events, both for managers: a JSON list and a CSV
 * download. Each handler checks the role, reads the query through read_filter, and calls
 * in.finish() before it touches the store. The list then loads its page and turns each row into an
 * AuditEvent. The export instead pins a database snapshot, counts and opens a cursor on it,
 * records that the export took place, and hands on a page reader that keeps the snapshot alive
 * while lines are being made.
 */
#include "api/routers/audit.h"

#include <cstdint>

#include "api/auth.h"
#include "api/csv_export.h"
#include "api/heavy_answers.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "db/repository/audit_repo.h"

namespace corvance::api::routers::audit {

namespace {

// The list pulls a limit into 0 to 1000 rather than refusing it: 5000 gives at most 1000 rows, -3
// gives none.
constexpr long long kListCap = 1000;
constexpr long long kExportCap = 100000;

// The filter both the list and the export take.
struct AuditFilter {
  static constexpr std::string_view model_name = "AuditFilter";
  std::optional<std::string> start, end;
  std::optional<long long> employee_id;
  std::optional<std::string> action_prefix;
  static constexpr auto fields() {
    using M = AuditFilter;
    return std::tuple{field("start", &M::start, {.description = "YYYY-MM-DD, whole UTC days"}),
                      field("end", &M::end, {.description = "YYYY-MM-DD, inclusive"}),
                      field("employee_id", &M::employee_id, {.description = "0 filters nothing"}),
                      field("action_prefix", &M::action_prefix, {.description = "e.g. \"loan.\""})};
  }
};

// The base's fields are reused by tuple_cat, so a filter added to AuditFilter reaches both routes'
// queries; it must also be copied in read_filter to have an effect.
struct AuditListQuery : AuditFilter {
  static constexpr std::string_view model_name = "AuditListQuery";
  long long limit = 200;
  static constexpr auto fields() {
    return std::tuple_cat(AuditFilter::fields(),
                          std::tuple{field("limit", &AuditListQuery::limit,
                                           {.description = "newest first; 0 to 1000"})});
  }
};

// The filter as the store takes it; a start or end that is no date is a
// problem of the query.
audit_repo::ListFilter read_filter(Input& in, const AuditFilter& q) {
  audit_repo::ListFilter f;
  // A bad date returns nullopt just as an absent one does, and only the problem added to `in`
  // tells them apart. Callers must therefore run in.finish() before they use the filter, or a
  // start of "soon" would read as no bound at all.
  auto date = [&](const std::optional<std::string>& text, std::string_view name) -> std::optional<Date> {
    if (!text) return std::nullopt;
    if (auto d = parse_date(*text)) return d;
    in.add({"date_from_datetime_parsing", Input::loc("query", name), "Input should be a valid date", *text, nullptr});
    return std::nullopt;
  };
  f.start = date(q.start, "start");
  f.end = date(q.end, "end");
  f.employee_id = q.employee_id;
  f.action_prefix = q.action_prefix;
  return f;
}

// One event of the trail, with the employee's name at the time of reading.
struct AuditEvent {
  static constexpr std::string_view model_name = "AuditEvent";
  long long id = 0;
  std::optional<std::string> occurred_at;
  std::optional<long long> employee_id;
  std::string employee_name;
  std::string action;
  std::optional<std::string> entity_type;
  std::optional<long long> entity_id;
  std::optional<std::string> detail, ip_address;
  static constexpr auto fields() {
    using M = AuditEvent;
    return std::tuple{field("id", &M::id), field("occurred_at", &M::occurred_at),
                      field("employee_id", &M::employee_id), field("employee_name", &M::employee_name),
                      field("action", &M::action), field("entity_type", &M::entity_type),
                      field("entity_id", &M::entity_id), field("detail", &M::detail),
                      field("ip_address", &M::ip_address)};
  }
  static constexpr ModelRules rules{.answer = true};
};

Json event_json(const audit_repo::ListedEvent& e) {
  return to_json(AuditEvent{.id = e.id,
                            .occurred_at = e.occurred_at ? std::optional(to_iso(*e.occurred_at)) : std::nullopt,
                            .employee_id = e.employee_id,
                            .employee_name = e.employee_name,
                            .action = e.action,
                            .entity_type = e.entity_type,
                            .entity_id = e.entity_id,
                            .detail = e.detail,
                            .ip_address = e.ip_address});
}

Response list_audit(Request& req) {
  auth::require_manager(req);
  Input in(req);
  const auto q = parse_query<AuditListQuery>(in);
  auto f = read_filter(in, q);
  // Negative limits read as 0: an empty page.
  f.limit = std::clamp(q.limit, 0LL, kListCap);
  in.finish();
  Json out = Json::array();
  for (const auto& e : audit_repo::list_events(f)) out.push_back(event_json(e));
  return json_response(out);
}

// Seven cells' commas and a line's end: the least a row of the export
// takes, so its file is counted against the spool's bounds before it is
// begun.
constexpr std::uint64_t kLeastLineBytes = 8;

Response export_audit_csv(Request& req) {
  auto manager = auth::require_manager(req);
  Input in(req);
  auto f = read_filter(in, parse_query<AuditFilter>(in));
  in.finish();
  f.limit = kExportCap;
  // Taken only after the query has passed, so a bad request uses up no turn. It is moved into
  // dated_file at the end instead of ending with this function.
  auto turn = heavy_answers::take(heavy_answers::Holder::employee(manager.id), req.client_gone);
  // The file is read from one snapshot taken before the event is recorded,
  // so the event is never in its own file.
  auto snapshot = std::make_shared<db::Snapshot>();
  // Count and cursor both read through the one snapshot, so rows written in between cannot make
  // them differ.
  const long long count = audit_repo::count_events(f, snapshot->session());
  std::shared_ptr<db::Cursor> events = audit_repo::open_events(f, *snapshot);

  // With 42 rows and the prefix "loan." this gives "Exported 42 audit rows (action_prefix=loan.)";
  // dates and employee are not mentioned.
  std::string detail = "Exported " + std::to_string(count) + " audit rows";
  if (f.action_prefix && !f.action_prefix->empty()) detail += " (action_prefix=" + *f.action_prefix + ")";
  audit_repo::record({.action = "audit.export",
                      .employee_id = manager.id,
                      .entity_type = "audit_log",
                      .detail = detail,
                      .ip_address = auth::client_ip(req)});

  // Captures shared pointers because pages may be read after this function has returned. A page
  // can hold rows and still be the last: the return value says whether to ask again, not whether
  // this page is empty.
  auto next = [snapshot, events = std::move(events)](std::vector<audit_repo::ListedEvent>& page) {
    page = audit_repo::next_events(*events, *snapshot, csv_export::kPageRows);
    return !events->done();
  };
  // The order here must follow the header row's seven names below. Missing values become empty
  // cells, so an event without an entity shows a blank, not a 0.
  auto line = [](const audit_repo::ListedEvent& e) -> csv_export::Line {
    return {e.occurred_at ? to_iso(*e.occurred_at) : "", e.employee_name, e.action, e.entity_type.value_or(""),
            e.entity_id ? CsvCell::whole(*e.entity_id) : CsvCell(""), e.detail.value_or(""),
            e.ip_address.value_or("")};
  };
  return csv_export::dated_file(
      csv_export::paged_lines<audit_repo::ListedEvent>(
          {"occurred_at", "employee", "action", "entity_type", "entity_id", "detail", "ip_address"}, std::move(next),
          line),
      "audit-log-", std::move(turn), static_cast<std::uint64_t>(count) * kLeastLineBytes);
}

}  // namespace

// Built once on the first call and shared from then on, so callers hold a reference to a table
// that does not change.
const Router& router() {
  static const Router r{
      {"GET", "", list_audit, {.query = query<AuditListQuery>(), .answer = answer_list<AuditEvent>()},
       "List audit events, newest first, with filters", {403}},
      {"GET", "/export.csv", export_audit_csv,
       {.query = query<AuditFilter>(), .answer = file_answer("text/csv"), .description = heavy_answers::described()},
       "Export the filtered audit log as CSV", {403, 507}},
  };
  return r;
}

}  // namespace corvance::api::routers::audit
