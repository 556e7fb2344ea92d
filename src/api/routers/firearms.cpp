/*
 * Puts the firearms book behind admin-only routes, apart from the status route, and leaves storage
 * of entries to firearm_repo. A request passes the role check, then its own parsing, then the
 * check that the book is switched on, and only then are dates read or data touched. Repository
 * entries become JSON through one to_json(), which the listing, the answer to a new entry and the
 * CSV export share, so a change to its keys reaches all three. Recording an entry commits the
 * item's identity first and writes the entry as a separate step.
 */
#include "api/routers/firearms.h"

#include <array>
#include <string_view>

#include "api/answer_values.h"
#include "api/auth.h"
#include "api/csv_export.h"
#include "api/heavy_answers.h"
#include "api/json.h"
#include "api/list_answer.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "db/repository/firearm_repo.h"
#include "db/repository/settings_repo.h"

namespace corvance::api::routers::firearms {

namespace {

using db::Employee;
using firearm_repo::ADEventOut;

constexpr std::string_view kDisabled =
    "The firearms A&D bound book is disabled. An admin can enable it in Settings (it's an FFL "
    "feature pending legal review).";

// One list for two uses: the request model publishes it as the allowed values and create_event()
// checks against it.
constexpr std::array<std::string_view, 3> kEventTypes = {"acquisition", "disposition",
                                                         "correction"};

constexpr std::string_view kSelectItem = "SELECT * FROM items WHERE id = $1";
// Sets all five columns each time, so the caller has to pass the current value of any column that
// should stay as it is.
constexpr std::string_view kUpdateIdentity =
    "UPDATE items SET firearm_manufacturer = $2, firearm_importer = $3, firearm_model = $4, "
    "firearm_type = $5, firearm_caliber = $6, updated_at = $7 WHERE id = $1";

// PostgreSQL's codes for a text longer than its column and a missing
// referenced row.
constexpr std::string_view kTooLong = "22001";
constexpr std::string_view kNoSuchRow = "23503";

// ---- request model

struct ADEventIn {
  // Just the item and the event type are required. The five identity fields describe the item and
  // are written to it by apply_identity(); the rest goes into the entry.
  static constexpr std::string_view model_name = "ADEventIn";
  long long item_id = 0;
  std::string event_type{};
  // Kept as text and turned into a time in create_event(), where absent or empty means now.
  std::optional<std::string> occurred_at{};
  std::optional<std::string> manufacturer{};
  std::optional<std::string> importer{};
  std::optional<std::string> model{};
  std::optional<std::string> type{};
  std::optional<std::string> caliber{};
  std::optional<std::string> source_name{};
  std::optional<std::string> source_address{};
  std::optional<std::string> source_ffl{};
  std::optional<std::string> transferee_name{};
  std::optional<std::string> transferee_address{};
  std::optional<std::string> transferee_ffl{};
  std::optional<std::string> form_4473_serial{};
  std::optional<std::string> nics_reference{};
  // Not looked up beforehand. The database's foreign key rejects an unknown id, and create_event()
  // turns that into a readable message.
  std::optional<long long> corrects_event_id{};
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    using M = ADEventIn;
    return std::tuple{field("item_id", &M::item_id, required),
                      field("event_type", &M::event_type, {.required = true, .values = kEventTypes}),
                      field("occurred_at", &M::occurred_at),
                      field("manufacturer", &M::manufacturer),
                      field("importer", &M::importer),
                      field("model", &M::model),
                      field("type", &M::type),
                      field("caliber", &M::caliber),
                      field("source_name", &M::source_name),
                      field("source_address", &M::source_address),
                      field("source_ffl", &M::source_ffl),
                      field("transferee_name", &M::transferee_name),
                      field("transferee_address", &M::transferee_address),
                      field("transferee_ffl", &M::transferee_ffl),
                      field("form_4473_serial", &M::form_4473_serial),
                      field("nics_reference", &M::nics_reference),
                      field("corrects_event_id", &M::corrects_event_id),
                      field("notes", &M::notes)};
  }
  // Leaves in.finish() to the caller.
  static ADEventIn parse(Input& in) { return parse_model<ADEventIn>(in); }
};

// ---- answers

// One entry of the book as listed, with the item's identity as it stands.
struct ADEvent {
  static constexpr std::string_view model_name = "FirearmADEvent";
  long long id = 0, item_id = 0;
  std::string event_type;
  bool is_correction = false;
  std::optional<long long> corrects_event_id;
  std::optional<std::string> occurred_at, recorded_at, description, manufacturer, importer, model,
      type, caliber, serial_number, source_name, source_address, source_ffl, transferee_name,
      transferee_address, transferee_ffl, form_4473_serial, nics_reference, employee, notes;
  // These names are also the keys export_csv() looks up from kCsvColumns. Renaming one here
  // without the other leaves that CSV column empty.
  static constexpr auto fields() {
    using M = ADEvent;
    return std::tuple{field("id", &M::id),
                      field("item_id", &M::item_id),
                      field("event_type", &M::event_type,
                            {.description = "acquisition, disposition or correction"}),
                      field("is_correction", &M::is_correction),
                      field("corrects_event_id", &M::corrects_event_id),
                      field("occurred_at", &M::occurred_at),
                      field("recorded_at", &M::recorded_at),
                      field("description", &M::description),
                      field("manufacturer", &M::manufacturer),
                      field("importer", &M::importer),
                      field("model", &M::model),
                      field("type", &M::type),
                      field("caliber", &M::caliber),
                      field("serial_number", &M::serial_number),
                      field("source_name", &M::source_name),
                      field("source_address", &M::source_address),
                      field("source_ffl", &M::source_ffl),
                      field("transferee_name", &M::transferee_name),
                      field("transferee_address", &M::transferee_address),
                      field("transferee_ffl", &M::transferee_ffl),
                      field("form_4473_serial", &M::form_4473_serial),
                      field("nics_reference", &M::nics_reference),
                      field("employee", &M::employee, {.description = "who recorded it"}),
                      field("notes", &M::notes)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct BookStatus {
  static constexpr std::string_view model_name = "FirearmBookStatus";
  bool enabled = false;
  static constexpr auto fields() { return std::tuple{field("enabled", &BookStatus::enabled)}; }
  static constexpr ModelRules rules{.answer = true};
};

// ---- query models: the book's filter (the export takes no item filter)

struct BookQuery {
  static constexpr std::string_view model_name = "FirearmBookQuery";
  // The dates stay text here so that read_filter() can check the book's switch before it judges
  // them.
  std::optional<std::string> start, end, query;
  std::string view = "all";
  static constexpr FieldRules kStart{.description = "YYYY-MM-DD: entries on or after this day"};
  static constexpr FieldRules kEnd{.description = "YYYY-MM-DD: entries up to the end of this day"};
  static constexpr FieldRules kView{.description = "originals, corrections, or anything else for all"};
  static constexpr auto fields() {
    using M = BookQuery;
    return std::tuple{field("start", &M::start, kStart), field("end", &M::end, kEnd),
                      field("query", &M::query), field("view", &M::view, kView)};
  }
};

// Its fields() hides the one in BookQuery, so the inherited fields have to be listed again; one
// left out would not be part of this query.
struct EventQuery : BookQuery {
  static constexpr std::string_view model_name = "FirearmEventQuery";
  std::optional<long long> item_id;
  static constexpr auto fields() {
    using M = BookQuery;
    return std::tuple{field("start", &M::start, kStart), field("end", &M::end, kEnd),
                      field("item_id", &EventQuery::item_id), field("query", &M::query),
                      field("view", &M::view, kView)};
  }
};

// ---- helpers

Json to_json(const ADEventOut& e) {
  // Copied by hand, member by member, with just the two times converted to text. A new column of
  // the book needs a member and a field in ADEvent as well as a line here.
  ADEvent o;
  o.id = e.id;
  o.item_id = e.item_id;
  o.event_type = e.event_type;
  o.is_correction = e.is_correction;
  o.corrects_event_id = e.corrects_event_id;
  o.occurred_at = iso_or_null(e.occurred_at);
  o.recorded_at = iso_or_null(e.recorded_at);
  o.description = e.description;
  o.manufacturer = e.manufacturer;
  o.importer = e.importer;
  o.model = e.model;
  o.type = e.type;
  o.caliber = e.caliber;
  o.serial_number = e.serial_number;
  o.source_name = e.source_name;
  o.source_address = e.source_address;
  o.source_ffl = e.source_ffl;
  o.transferee_name = e.transferee_name;
  o.transferee_address = e.transferee_address;
  o.transferee_ffl = e.transferee_ffl;
  o.form_4473_serial = e.form_4473_serial;
  o.nics_reference = e.nics_reference;
  o.employee = e.employee;
  o.notes = e.notes;
  // The namespace is spelled out because the overloads in this scope hide api::to_json, and they
  // take ADEventOut, not ADEvent.
  return api::to_json(o);
}

Json to_json(const std::vector<ADEventOut>& events) {
  // Starting from an array makes an item without entries answer [] rather than null.
  Json out = Json::array();
  for (const auto& e : events) out.push_back(to_json(e));
  return out;
}

void _require_enabled() {
  if (!settings_repo::firearm_ad_enabled()) throw HttpError(403, std::string(kDisabled));
}

// Shared by the filter dates and an entry's occurred_at, so both refuse a bad day with the same
// message.
Date parse_day_or_400(const std::string& s) {
  auto d = parse_date_lax(s);
  if (!d) throw DomainError("Invalid date '" + s + "' \u2014 use YYYY-MM-DD.");
  return *d;
}

// 00:00:00 of the given day, as written: no zone shift.
Timestamp _dt(const std::string& s) { return Timestamp(std::chrono::sys_days(parse_day_or_400(s))); }

// Writes the request's identity fields onto the item: null leaves a column,
// empty text clears it, anything else is stored as sent.
void apply_identity(db::Session& s, db::Item& item, const ADEventIn& data) {
  // Set when a column really gets a different value. Sending what is already stored leaves the row
  // and its updated_at untouched.
  bool changed = false;
  auto apply = [&](const std::optional<std::string>& given, std::optional<std::string>& column) {
    if (!given) return;
    // Empty text becomes NULL before the comparison: "" over "9mm" is a change, "" over NULL is
    // not, and "9mm" over "9mm" is not.
    std::optional<std::string> next = given->empty() ? std::nullopt : given;
    if (next != column) {
      column = std::move(next);
      changed = true;
    }
  };
  apply(data.manufacturer, item.firearm_manufacturer);
  apply(data.importer, item.firearm_importer);
  apply(data.model, item.firearm_model);
  apply(data.type, item.firearm_type);
  apply(data.caliber, item.firearm_caliber);
  if (!changed) return;
  try {
    // The values come from the item, where unsent fields still hold what was read, and not from
    // the request, whose nulls would wipe them.
    s.exec(kUpdateIdentity, item.id, item.firearm_manufacturer, item.firearm_importer,
           item.firearm_model, item.firearm_type, item.firearm_caliber, utc_now());
  } catch (const db::DbError& e) {
    // Just the length error has an explanation for the user; any other database error is passed on
    // unchanged.
    if (e.sqlstate() == kTooLong)
      throw DomainError(
          "A firearm detail is too long: manufacturer, importer and model hold 120 "
          "characters, type and caliber 40. Shorten it and try again.");
    throw;
  }
}

// ---- routes

Response status(Request& req) {
  // Called for its sign-in check alone; the employee is not used. The book's switch is not
  // enforced here, since reporting that it is off is the point of this route.
  auth::get_current_employee(req);
  return json_response(api::to_json(BookStatus{.enabled = settings_repo::firearm_ad_enabled()}));
}

// The book's filter from the query string; the dates are read once the
// book is known to be enabled. The export takes no item filter.
firearm_repo::ListFilter read_filter(Request& req, bool by_item) {
  Input in(req);
  BookQuery q;
  std::optional<long long> item_id;
  if (by_item) {
    EventQuery e = parse_query<EventQuery>(in);
    item_id = e.item_id;
    // Copies just the BookQuery part; item_id was taken out on the line before.
    q = e;
  } else {
    q = parse_query<BookQuery>(in);
  }
  in.finish();

  // Comes before the dates are parsed, so while the book is off a malformed day gets the 403 and
  // not a 400.
  _require_enabled();
  // Absent and empty both leave that side of the range open. The end is passed on as the plain day
  // given.
  auto from = _d(q.start);
  auto to = _d(q.end);
  return {.start = from, .end = to, .item_id = item_id, .query = q.query, .view = q.view};
}

Response list_events(Request& req) {
  // Ahead of read_filter(), so someone who is not an admin is turned away before the query or the
  // book's switch is looked at.
  auth::require_admin(req);
  const firearm_repo::ListFilter filter = read_filter(req, true);
  // Written into the answer as the book is read, a page at a time.
  return array_answer<ADEventOut>(
      req, [&](const db::EachRow<ADEventOut>& each) { firearm_repo::list_events(filter, each); },
      [](const ADEventOut& e) { return to_json(e); });
}

// The order matters: role, body, switch and event type are checked before the database is opened,
// the item must exist before its identity is written, and the audit record follows once the entry
// has been accepted.
Response create_event(Request& req) {
  const Employee employee = auth::require_admin(req);
  Input in(req);
  ADEventIn data = ADEventIn::parse(in);
  in.finish();

  _require_enabled();
  // Compared exactly, so "Acquisition" with a capital is refused.
  bool known = false;
  for (auto t : kEventTypes) known = known || data.event_type == t;
  if (!known) throw DomainError("event_type must be acquisition, disposition, or correction.");

  db::Session s;
  // Read in full because apply_identity() compares the request with the stored columns and writes
  // all five back.
  auto found = s.exec(kSelectItem, data.item_id);
  if (found.empty()) throw NotFound("Item not found");
  db::Item item = db::read_row<db::Item>(found[0]);

  apply_identity(s, item, data);
  // The identity stands on its own: it is kept even when the entry below
  // is refused.
  s.commit();

  // A day means midnight at its start: "2026-03-05" is stored as 2026-03-05 00:00:00. A malformed
  // day throws here, after the commit above, so the identity change remains.
  Timestamp occurred = data.occurred_at && !data.occurred_at->empty() ? _dt(*data.occurred_at)
                                                                       : utc_now();
  try {
    firearm_repo::record_event(data.item_id, data.event_type,
                               {.occurred_at = occurred,
                                .source_name = data.source_name,
                                .source_address = data.source_address,
                                .source_ffl = data.source_ffl,
                                .transferee_name = data.transferee_name,
                                .transferee_address = data.transferee_address,
                                .transferee_ffl = data.transferee_ffl,
                                .form_4473_serial = data.form_4473_serial,
                                .nics_reference = data.nics_reference,
                                .corrects_event_id = data.corrects_event_id,
                                .notes = data.notes},
                               employee.id, &s);
  } catch (const db::DbError& e) {
    // Which field was too long is not worked out, so the message stays general.
    if (e.sqlstate() == kTooLong)
      throw DomainError("An entry field is too long for the book. Shorten it and try again.");
    // The item was found above and the employee is signed in, which leaves corrects_event_id as
    // the reference that can be missing.
    if (e.sqlstate() == kNoSuchRow)
      throw DomainError(
          "The corrected entry was not found. Check corrects_event_id and try again.");
    throw;
  }

  auth::record_audit(req, "firearm.ad_event", employee.id, "item", data.item_id,
                     "A&D " + data.event_type + " recorded for item #" + std::to_string(data.item_id));
  // Answers with the item's list of entries and not just the new one, read through the same
  // session.
  return json_response(to_json(firearm_repo::list_events({.item_id = data.item_id}, &s)));
}

// The export's columns: header texts and the listed entry's keys alike.
constexpr std::array<std::string_view, 21> kCsvColumns = {
    "occurred_at",     "event_type",       "is_correction",      "corrects_event_id",
    "manufacturer",    "importer",         "model",              "type",
    "caliber",         "serial_number",    "source_name",        "source_address",
    "source_ffl",      "transferee_name",  "transferee_address", "transferee_ffl",
    "form_4473_serial", "nics_reference",  "recorded_at",        "employee",
    "notes"};

// Takes the values of the JSON form: null gives an empty cell, true gives "True", text is used as
// it is. Whatever is left is treated as a number, so 42 becomes a numeric cell "42".
text::CsvCell csv_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>();
  return text::CsvCell::number(v.dump());  // integers
}

Response export_csv(Request& req) {
  const Employee employee = auth::require_admin(req);
  auto filter = read_filter(req, false);
  // Taken before the book is opened and handed on to the answer at the end, so the turn outlives
  // this function while the file is being sent.
  auto turn = heavy_answers::take(heavy_answers::Holder::employee(employee.id), req.client_gone);
  // Shared because the page callback below keeps its own reference and may run after this function
  // has returned. The count and the pages come from one snapshot, so entries added during the
  // download do not make the audited number differ from the rows.
  auto events = std::make_shared<firearm_repo::EventPages>(std::move(filter), std::make_shared<db::Snapshot>(),
                                                           csv_export::kPageRows);

  // Recorded before any of the book leaves the server.
  auth::record_audit(req, "firearm.ad_export", employee.id, "firearm_ad", std::nullopt,
                     "Exported " + std::to_string(events->count()) + " A&D rows");

  auto line = [](const auto& e) {
    const Json j = to_json(e);
    csv_export::Line fields;
    fields.reserve(kCsvColumns.size());
    for (auto col : kCsvColumns) {
      auto it = j.find(std::string(col));
      // A key that is missing still yields an empty cell; skipping it would shift the later cells
      // under the wrong headers.
      fields.push_back(it == j.end() ? std::string() : csv_text(*it));
    }
    return fields;
  };
  return csv_export::dated_file(
      csv_export::paged_lines<firearm_repo::ADEventOut>(
          csv_export::Line(kCsvColumns.begin(), kCsvColumns.end()),
          [events](std::vector<firearm_repo::ADEventOut>& page) { return events->next(page); }, line),
      "firearms-AD-", std::move(turn));
}

}  // namespace

// Tells "no day given" from a bad one: null and "" give nothing, "2026-3-5" gives a day, and
// "soon" throws.
std::optional<Date> _d(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return parse_day_or_400(*s);
}

Router router() {
  Router r;
  r.get("/status", status, {.answer = answer<BookStatus>()},
        "Tell whether the firearms book is on");
  r.get("/events", list_events, {.query = query<EventQuery>(), .answer = answer_list<ADEvent>()},
        "List firearms book entries", {400, 403});
  r.post("/events", create_event, {.body = body<ADEventIn>(), .answer = answer_list<ADEvent>()},
         "Add a firearms book entry", {403, 404});
  r.get("/export.csv", export_csv,
        {.query = query<BookQuery>(), .answer = file_answer("text/csv"), .description = heavy_answers::described()},
        "Export the firearms book as CSV", {400, 403, 507});
  return r;
}

}  // namespace corvance::api::routers::firearms
