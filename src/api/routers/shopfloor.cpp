/*
 * Answers the requests for the time clock, the want list and review requests. A handler first
 * identifies the employee or insists on a manager, then reads any path, query and body values
 * through one Input and closes it with finish() before it goes to a repository. Changes and texts
 * are written to the audit log only after the repository call has returned, so a call that throws
 * leaves no entry. The request and answer models are also what router() hands to the route
 * descriptions, so parsing, answers and documentation share one field list. The timesheet's shifts
 * and the want list are written out while their rows are read; the other answers are built whole.
 */
#include "api/routers/shopfloor.h"

#include <charconv>
#include <unordered_map>

#include "api/auth.h"
#include "api/json.h"
#include "api/list_answer.h"
#include "api/model.h"
#include "api/routers/sms.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/unicode.h"
#include "db/repository/settings_repo.h"
#include "db/repository/sms_repo.h"
#include "db/repository/time_clock_repo.h"
#include "db/repository/want_list_repo.h"

namespace corvance::api::routers::shopfloor {

namespace {

using db::Employee;
using Names = std::unordered_map<long long, std::string>;

// ---- request models

struct ShiftEdit {
  static constexpr std::string_view model_name = "ShiftEdit";
  // Both times stay text here; edit_shift parses them and treats an empty text like an absent one.
  std::optional<std::string> clock_in{};
  std::optional<std::string> clock_out{};
  // Goes to the repository with the edit and also into the audit detail, so it is readable in both
  // places.
  std::string reason{};
  static constexpr auto fields() {
    using M = ShiftEdit;
    return std::tuple{field("clock_in", &M::clock_in),
                      field("clock_out", &M::clock_out),
                      field("reason", &M::reason, required)};
  }
  static ShiftEdit parse(Input& in) { return parse_model<ShiftEdit>(in); }
};

struct WantCreate {
  static constexpr std::string_view model_name = "WantCreate";
  long long customer_id = 0;
  std::string description{};
  // Kept as text although fields() lists the enum's names: create_want does the conversion itself,
  // so that an empty text can mean "no category".
  std::optional<std::string> category{};
  // Passed to the repository as sent; only the answer is rounded, by cents().
  std::optional<Decimal> max_price{};
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    using M = WantCreate;
    return std::tuple{field("customer_id", &M::customer_id, required),
                      field("description", &M::description, required),
                      field("category", &M::category, {.values = EnumInfo<db::ItemCategory>::names}),
                      field("max_price", &M::max_price),
                      field("notes", &M::notes)};
  }
  static WantCreate parse(Input& in) { return parse_model<WantCreate>(in); }
};

// The model lists no permitted values for the status; update_want compares the text with the
// repository's three constants before anything is written.
struct WantStatus {
  static constexpr std::string_view model_name = "WantStatus";
  std::string status{};
  static constexpr auto fields() {
    using M = WantStatus;
    return std::tuple{field("status", &M::status, required)};
  }
  static WantStatus parse(Input& in) { return parse_model<WantStatus>(in); }
};

struct WantNotify {
  static constexpr std::string_view model_name = "WantNotify";
  std::optional<long long> item_id{};  // the item the clerk was looking at; informational
  // When this is absent, or blank once stripped, notify_want composes the text from the shop's
  // name and the entry's description.
  std::optional<std::string> message{};
  static constexpr auto fields() {
    using M = WantNotify;
    return std::tuple{field("item_id", &M::item_id),
                      field("message", &M::message)};
  }
  static WantNotify parse(Input& in) { return parse_model<WantNotify>(in); }
};

struct ReviewRequest {
  static constexpr std::string_view model_name = "ReviewRequest";
  long long customer_id = 0;
  static constexpr auto fields() {
    using M = ReviewRequest;
    return std::tuple{field("customer_id", &M::customer_id, required)};
  }
  static ReviewRequest parse(Input& in) { return parse_model<ReviewRequest>(in); }
};

// ---- helpers


// A double as its shortest text, with at least one digit after the point.
std::string float_text(double v) {
  // The shortest form of a double takes at most 24 characters, so 64 is ample. to_chars writes no
  // terminating zero, which is why the string is built from the two pointers.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  // A whole number comes out of to_chars without a point: 8 becomes "8.0", while 7.25 and 1e+30
  // stay as they are. The "n" in the set keeps "inf" and "nan" from getting a ".0" too.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Takes the employee and passes on only the id, and puts the arguments in the order record_audit
// wants. Call it after the change has succeeded, as the log would otherwise tell of things that
// did not happen.
void audit(const Request& req, const Employee& actor, std::string action, std::string entity_type,
           std::optional<long long> entity_id, std::string detail) {
  auth::record_audit(req, std::move(action), actor.id, std::move(entity_type), entity_id,
                     std::move(detail));
}

// Reads all employees in one query, so that the timesheet can name each shift from memory instead
// of asking the database per row. The query has no filter, so whoever still has an employee row
// gets a name.
Names employee_names(db::Session& s) {
  Names names;
  for (db::Row r : s.exec("SELECT id, first_name, last_name FROM employees"))
    names[r["id"].int64()] = r["first_name"].text() + " " + r["last_name"].text();
  return names;
}

// A missing time stays missing in the answer instead of turning into an empty text.
std::optional<std::string> iso(const std::optional<Timestamp>& t) {
  return t ? std::optional(to_iso(*t)) : std::nullopt;
}

// ---- time clock

struct Shift {
  static constexpr std::string_view model_name = "Shift";
  long long id = 0;
  long long employee_id = 0;
  std::optional<std::string> employee{};  // the name, on the timesheet only
  std::optional<std::string> clock_in{}, clock_out{};
  double hours = 0.0;
  // Derived from the missing clock-out in _serialize_shift, so it can't disagree with clock_out.
  bool open = false;
  std::optional<std::string> notes{}, edit_reason{};
  static constexpr auto fields() {
    using M = Shift;
    return std::tuple{field("id", &M::id), field("employee_id", &M::employee_id),
                      field("employee", &M::employee, {.description = "the employee's name (timesheet only)"}),
                      field("clock_in", &M::clock_in), field("clock_out", &M::clock_out),
                      field("hours", &M::hours, {.description = "to two places; up to now while open"}),
                      field("open", &M::open), field("notes", &M::notes),
                      field("edit_reason", &M::edit_reason)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// my_shift sets both fields from one lookup, so shift is present exactly when on_clock is true.
struct ShiftState {
  static constexpr std::string_view model_name = "ShiftState";
  bool on_clock = false;
  std::optional<Shift> shift{};
  static constexpr auto fields() {
    return std::tuple{field("on_clock", &ShiftState::on_clock), field("shift", &ShiftState::shift)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// One employee's totals over the whole range, copied from the repository's summary and not added
// up again here.
struct TimesheetLine {
  static constexpr std::string_view model_name = "TimesheetLine";
  long long employee_id = 0;
  std::string employee{};
  int shifts = 0;
  double hours = 0.0;
  bool open_shift = false;
  static constexpr auto fields() {
    using M = TimesheetLine;
    return std::tuple{field("employee_id", &M::employee_id), field("employee", &M::employee),
                      field("shifts", &M::shifts), field("hours", &M::hours),
                      field("open_shift", &M::open_shift)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct Timesheet {
  static constexpr std::string_view model_name = "Timesheet";
  std::string start{}, end{};
  std::vector<TimesheetLine> employees{};
  double total_hours = 0.0;
  // The timesheet handler leaves this empty and streams the shifts under the same key. The field
  // still has to be here for the documented shape, and its name has to stay equal to the "shifts"
  // key used there.
  std::vector<Shift> shifts{};
  static constexpr auto fields() {
    using M = Timesheet;
    return std::tuple{field("start", &M::start), field("end", &M::end), field("employees", &M::employees),
                      field("total_hours", &M::total_hours), field("shifts", &M::shifts)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The timesheet's range: the last 14 days through today unless sent.
struct TimesheetQuery {
  static constexpr std::string_view model_name = "TimesheetQuery";
  // Text and not dates, so that _range can take an empty value as not sent and give its own
  // message for a malformed one.
  std::optional<std::string> start{}, end{};
  static constexpr auto fields() {
    return std::tuple{
        field("start", &TimesheetQuery::start, {.description = "YYYY-MM-DD; 13 days before the end when not sent"}),
        field("end", &TimesheetQuery::end, {.description = "YYYY-MM-DD; today when not sent"})};
  }
};

// Only the timesheet passes names. With a null pointer, or an employee id that the map lacks, the
// employee field stays unset and the rest of the shift is filled as usual.
Shift _serialize_shift(const db::TimeClockEntry& e, const Names* names = nullptr) {
  Shift out{.id = e.id,
            .employee_id = e.employee_id,
            .clock_in = iso(e.clock_in),
            .clock_out = iso(e.clock_out),
            .hours = time_clock_repo::hours(e),
            .open = !e.clock_out.has_value(),
            .notes = e.notes,
            .edit_reason = e.edit_reason};
  if (names)
    if (auto it = names->find(e.employee_id); it != names->end()) out.employee = it->second;
  return out;
}

// Turns the optional texts into a first and a last day. The end is settled first because a missing
// start is counted from it and not from today: an end of 2024-03-14 alone gives 2024-03-01 as the
// start, 14 days with both ends counted.
std::pair<Date, Date> _range(const std::optional<std::string>& start,
                             const std::optional<std::string>& end) {
  auto parse = [](const std::string& text) {
    auto d = parse_date_lax(text);
    if (!d) throw DomainError("Invalid date. Use YYYY-MM-DD.");
    return *d;
  };
  Date to = end && !end->empty() ? parse(*end) : local_today();
  // The subtraction goes through sys_days because it has to carry across month ends: 13 days
  // before 2024-03-05 is 2024-02-21.
  Date from = start && !start->empty() ? parse(*start)
                                       : Date(std::chrono::sys_days(to) - std::chrono::days(13));
  return {from, to};
}

// Being off the clock is an ordinary answer, on_clock false and no shift, and not an error. An
// employee can ask only about himself, since the id comes from the sign-in.
Response my_shift(Request& req) {
  const Employee me = auth::get_current_employee(req);
  db::Session s;
  auto open = time_clock_repo::open_entry(me.id, s);
  ShiftState out{.on_clock = open.has_value()};
  if (open) out.shift = _serialize_shift(*open);
  return json_response(to_json(out));
}

// No id is read from the request: the shift is opened for whoever is signed in, who is therefore
// both the actor and the subject of the audit entry.
Response punch_in(Request& req) {
  const Employee me = auth::get_current_employee(req);
  db::TimeClockEntry shift = time_clock_repo::clock_in(me.id);
  audit(req, me, "timeclock.in", "employee", me.id, "Clocked in");
  return json_response(to_json(_serialize_shift(shift)));
}

// The hours in the audit detail are worked out from the entry that clock_out returned, so they
// include the clock-out just made. A shift of 7.5 hours reads "Clocked out after 7.5h", one of 8
// reads "8.0h".
Response punch_out(Request& req) {
  const Employee me = auth::get_current_employee(req);
  db::TimeClockEntry shift = time_clock_repo::clock_out(me.id);
  audit(req, me, "timeclock.out", "employee", me.id,
        "Clocked out after " + float_text(time_clock_repo::hours(shift)) + "h");
  return json_response(to_json(_serialize_shift(shift)));
}

Response timesheet(Request& req) {
  // The only use made of the employee is the role check, as reading a timesheet is not audited.
  auth::require_manager(req);
  Input in(req);
  const auto q = parse_query<TimesheetQuery>(in);
  in.finish();
  auto [from, to] = _range(q.start, q.end);

  // The people's lines first, from a pass of their own; then the shifts as
  // they are read.
  db::Session s;
  ListAnswer answer(req);
  // Loaded before any shift is written, because shift_json looks the names up for each row.
  const Names names = employee_names(s);
  auto sum = time_clock_repo::summary(from, to, &s, answer.page_hold());

  // The start and end shown are those the summary reports. The shifts are left out of this object
  // and supplied by the callback further down.
  Timesheet out{.start = to_iso(sum.start), .end = to_iso(sum.end), .total_hours = sum.total_hours};
  for (const auto& l : sum.employees)
    out.employees.push_back({.employee_id = l.employee_id,
                             .employee = l.employee,
                             .shifts = l.shifts,
                             .hours = l.hours,
                             .open_shift = l.open_shift});
  // This lambda and the one below borrow names, answer and the session by reference, so they may
  // run only while this handler's locals are alive.
  const auto shift_json = [&](const db::TimeClockEntry& e) { return to_json(_serialize_shift(e, &names)); };
  // The object's other fields come from out, and the callback writes the value of "shifts" row by
  // row. It reads the same from and to as the summary, so the lines and the shifts describe one
  // period; change both together.
  answer.object(to_json(out), {{"shifts", [&] {
                                  time_clock_repo::list_entries(from, to, std::nullopt,
                                                                rows_into<db::TimeClockEntry>(answer, shift_json), &s);
                                }}});
  return answer.finish();
}

// Corrects a shift on a manager's authority. The manager's id goes to the repository as the editor
// and to the audit log as the actor.
Response edit_shift(Request& req) {
  const Employee manager = auth::require_manager(req);
  Input in(req);
  long long entry_id = in.path_int("entry_id");
  auto body = ShiftEdit::parse(in);
  in.finish();

  // Keeps "not sent" apart from "not readable": an absent or empty text gives no time, but a
  // malformed one is refused. Otherwise a typing mistake would pass for a time left out.
  auto parse = [](const std::optional<std::string>& text) -> std::optional<Timestamp> {
    if (!text || text->empty()) return std::nullopt;
    auto t = parse_timestamp(*text);
    if (!t) throw DomainError("Invalid time: " + *text);
    return t;
  };
  // Both texts are parsed before edit() is called, so a bad clock-out can't leave a shift with
  // only its clock-in corrected.
  auto clock_in_at = parse(body.clock_in);
  auto clock_out_at = parse(body.clock_out);
  db::TimeClockEntry shift = time_clock_repo::edit(entry_id, {.clock_in_at = clock_in_at,
                                                              .clock_out_at = clock_out_at,
                                                              .reason = body.reason,
                                                              .edited_by_id = manager.id});
  // Filed under the employee whose shift it is and not under the manager, with a detail such as
  // "Edited shift #12: forgot to clock out".
  audit(req, manager, "timeclock.edit", "employee", shift.employee_id,
        "Edited shift #" + std::to_string(entry_id) + ": " + body.reason);
  return json_response(to_json(_serialize_shift(shift)));
}

// ---- want list

// An item in stock that may answer a want.
struct WantMatch {
  static constexpr std::string_view model_name = "WantMatch";
  long long id = 0;
  std::string description{};
  std::optional<Decimal> asking_price{};
  std::optional<db::ItemStatus> status{};
  static constexpr auto fields() {
    using M = WantMatch;
    return std::tuple{field("id", &M::id), field("description", &M::description),
                      field("asking_price", &M::asking_price), field("status", &M::status)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The answer after creating or changing an entry, and the base of the list's rows. Only list_wants
// fills matches; elsewhere it goes out empty.
struct Want {
  static constexpr std::string_view model_name = "Want";
  long long id = 0;
  long long customer_id = 0;
  std::string description{};
  std::optional<db::ItemCategory> category{};
  std::optional<Decimal> max_price{};
  std::optional<std::string> notes{}, status{}, created_at{}, last_notified_at{};
  std::vector<WantMatch> matches{};
  static constexpr auto fields() {
    using M = Want;
    return std::tuple{field("id", &M::id), field("customer_id", &M::customer_id),
                      field("description", &M::description), field("category", &M::category),
                      field("max_price", &M::max_price), field("notes", &M::notes),
                      field("status", &M::status, {.description = "open, fulfilled or cancelled"}),
                      field("created_at", &M::created_at), field("last_notified_at", &M::last_notified_at),
                      field("matches", &M::matches, {.description = "filled in the list only"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A want as the list shows it, with how to reach its customer.
struct ListedWant : Want {
  static constexpr std::string_view model_name = "ListedWant";
  std::optional<std::string> customer_name{}, customer_phone{};
  bool sms_opt_out = false;
  std::optional<std::string> sms_blocked{};
  // Joins its own fields to those of Want, so a field added to Want's list shows up in the listed
  // rows as well, ahead of the customer's details.
  static constexpr auto fields() {
    using M = ListedWant;
    return std::tuple_cat(Want::fields(),
                          std::tuple{field("customer_name", &M::customer_name),
                                     field("customer_phone", &M::customer_phone),
                                     field("sms_opt_out", &M::sms_opt_out),
                                     field("sms_blocked", &M::sms_blocked,
                                           {.description = "why texts can't be sent, if they can't"})});
  }
  static constexpr ModelRules rules{.answer = true};
};

// The status a list request gets when it sends none, so fulfilled and cancelled entries have to be
// asked for by name.
constexpr const char* kWantsStatus = "open";

struct WantsQuery {
  static constexpr std::string_view model_name = "WantsQuery";
  std::string status = kWantsStatus;
  std::optional<long long> customer_id{};
  static constexpr auto fields() {
    return std::tuple{field("status", &WantsQuery::status, {.description = "open, fulfilled or cancelled"}),
                      field("customer_id", &WantsQuery::customer_id)};
  }
};

// Rounds an amount for the answer only; the record it came from is not changed, and no amount
// stays no amount.
std::optional<Decimal> cents(const std::optional<Decimal>& x) {
  return x ? std::optional(quantize_money(*x)) : std::nullopt;
}

// Fills what the entry itself holds. The matches and the customer's details need further queries,
// which list_wants makes.
Want _serialize_want(const db::WantListEntry& e) {
  return {.id = e.id,
          .customer_id = e.customer_id,
          .description = e.description,
          .category = e.category,
          .max_price = cents(e.max_price),
          .notes = e.notes,
          .status = e.status,
          .created_at = iso(e.created_at),
          .last_notified_at = iso(e.last_notified_at)};
}

// Cuts a stock item down to the four values the want list shows.
WantMatch match_record(const db::Item& item) {
  return {.id = item.id,
          .description = item.description,
          .asking_price = cents(item.asking_price),
          .status = item.status};
}

// Streams the entries page by page. Two callbacks share the customers map: the page callback loads
// the customers of a page, and the row callback then looks them up, so it relies on a page being
// announced before its rows.
Response list_wants(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const auto q = parse_query<WantsQuery>(in);
  in.finish();

  // Written as the entries are read, each page's customers asked at once.
  db::Session s;
  ListAnswer out(req);
  const db::PageHold hold = out.page_hold();
  // Holds the customers of the current page only. A pointer into it is good for one row and must
  // not be kept, since the next page clears the map.
  std::unordered_map<long long, db::Customer> customers;
  // Opened before the first entry is read, so a list without entries is still an array.
  out.begin_array();
  want_list_repo::list_entries(
      q.status, q.customer_id,
      {.row =
           [&](const db::WantListEntry& e) {
             ListedWant row;
             // Assigns only the Want part of the row; the customer fields declared in ListedWant
             // keep their defaults until they are set below.
             static_cast<Want&>(row) = _serialize_want(e);
             // Asked once per entry, on the session that also reads the list.
             for (const auto& item : want_list_repo::matches(e, s)) row.matches.push_back(match_record(item));
             // A customer the page did not load leaves c null, and the row goes out without name
             // or phone instead of failing the whole list.
             auto it = customers.find(e.customer_id);
             const db::Customer* c = it == customers.end() ? nullptr : &it->second;
             if (c) {
               row.customer_name = c->first_name + " " + c->last_name;
               row.customer_phone = c->phone;
               row.sms_opt_out = c->sms_opt_out;
             }
             // Called for a null customer too, so block_reason must go on accepting one.
             row.sms_blocked = sms_repo::block_reason(c);
             out.value(to_json(row));
           },
       .hold = hold,
       .page = [&](db::Session& page_s, const std::vector<db::WantListEntry>& entries) {
         // A page is held with its customers' rows beside it.
         db::PageCost held{.rows = entries.size()};
         // Counts the text lengths as an estimate of what the page holds: "gold ring" with the
         // note "14k" and the status "open" adds 9 + 3 + 4 = 16 bytes.
         for (const auto& e : entries)
           held.bytes += e.description.size() + e.notes.value_or("").size() + e.status.value_or("").size();
         // Emptied first, so that the last page's customers are gone before the next ones are
         // loaded and the two are not in memory together.
         customers.clear();
         // Gets the cost by pointer so that the customers' rows can be added to it. That is why
         // hold() comes after this call and not before.
         customers = want_list_repo::customers_of(entries, page_s, &held);
         hold(held);
       }},
      &s);
  out.end_array();
  return out.finish();
}

// Adds an entry for a customer in the name of the signed-in employee. The category is checked
// before the insert, and an unknown customer is noticed by the database itself instead of by a
// lookup beforehand.
Response create_want(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  auto body = WantCreate::parse(in);
  in.finish();

  std::optional<db::ItemCategory> category;
  // An empty category is stored as none, while a name the enum doesn't know is refused.
  if (body.category && !body.category->empty()) {
    category = enum_from_string<db::ItemCategory>(*body.category);
    if (!category) throw DomainError("Unknown category: " + *body.category);
  }
  db::WantListEntry entry;
  try {
    entry = want_list_repo::create({.customer_id = body.customer_id,
                                    .description = body.description,
                                    .category = category,
                                    .max_price = body.max_price,
                                    .notes = body.notes,
                                    .employee_id = me.id});
  } catch (const db::DbError& e) {
    // The entry references its customer; an unknown one is the caller's mistake.
    if (e.sqlstate() == "23503") throw NotFound("Customer not found");
    // Only the foreign-key violation is turned into a "not found"; other database errors go on
    // unchanged.
    throw;
  }
  audit(req, me, "want_list.create", "customer", body.customer_id,
        "Want list: " + body.description);
  return json_response(to_json(_serialize_want(entry)));
}

Response update_want(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  long long entry_id = in.path_int("entry_id");
  auto body = WantStatus::parse(in);
  in.finish();

  // Checked before the write, so a misspelt status never reaches the entry. The constants are the
  // repository's own, which keeps this list in step with their spelling.
  if (body.status != want_list_repo::OPEN && body.status != want_list_repo::FULFILLED &&
      body.status != want_list_repo::CANCELLED)
    throw DomainError("Unknown status.");
  // Comes back empty when there is no entry with this id. The returned entry also gives the
  // customer under whom the change is audited.
  auto entry = want_list_repo::set_status(entry_id, body.status);
  if (!entry) throw NotFound("Want list entry not found");
  audit(req, me, "want_list.update", "customer", entry->customer_id,
        "Want #" + std::to_string(entry_id) + " marked " + body.status);
  return json_response(to_json(_serialize_want(*entry)));
}

// Texts the customer of one entry and answers with the outcome. A text that was not accepted is no
// error here: the caller reads it from the status.
Response notify_want(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  long long entry_id = in.path_int("entry_id");
  auto body = WantNotify::parse(in);
  in.finish();

  long long customer_id = 0;
  sms_repo::SmsResult result;
  {
    // The session lives only in this block. It is closed before mark_notified and the audit, which
    // are called without it, and customer_id and result are declared outside to outlast it.
    db::Session s;
    // The one entry, not the list.
    const std::optional<db::WantListEntry> entry = want_list_repo::get_entry(entry_id, &s);
    if (!entry) throw NotFound("Want list entry not found");
    customer_id = entry->customer_id;

    std::string shop = settings_repo::get_setting("shop_name", std::string(), &s).value_or("");
    // Covers both a missing and an empty setting, so the text never starts with a bare colon.
    if (shop.empty()) shop = "the shop";
    // Stripped first, so a message of spaces alone counts as none. The text made up instead reads,
    // for example, "the shop: the gold ring you asked about is in."
    std::string message = body.message ? unicode::strip(*body.message) : std::string();
    if (message.empty())
      message = shop + ": the " + entry->description +
                " you asked about is in. Reply or call us if you'd like us to hold it.";
    result = sms_repo::send_custom(customer_id, message, "want_list", &s);
  }
  // Any other status leaves the entry unmarked, so last_notified_at doesn't claim a text that was
  // not accepted.
  if (result.status == "accepted") want_list_repo::mark_notified(entry_id);
  // Written for each status that comes back, accepted or not, so the log also shows attempts that
  // led nowhere.
  audit(req, me, "want_list.notify", "customer", customer_id,
        "Want #" + std::to_string(entry_id) + " notification: " + result.status);
  return json_response(sms::sms_result_json(result));
}

// Whether the request may be sent is left to the repository. Its status is audited and answered as
// it is, without being turned into an error.
Response review_request(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  auto body = ReviewRequest::parse(in);
  in.finish();

  sms_repo::SmsResult result = sms_repo::send_review_request(body.customer_id);
  audit(req, me, "sms.review_request", "customer", body.customer_id,
        "Review request: " + result.status);
  return json_response(sms::sms_result_json(result));
}

}  // namespace

// Ties paths to handlers. The name in a path such as {entry_id:int} has to equal the one the
// handler passes to path_int, and the body and query types have to be those the handler parses, or
// the documentation would describe another request.
Router router() {
  // Made once, because the two routes that send a text give the same kind of answer.
  const AnswerDoc sms_result = sms::sms_result_answer();
  Router r;
  r.get("/timeclock/me", my_shift, {.answer = answer<ShiftState>()},
        "Get the signed-in employee's clock status");
  r.post("/timeclock/in", punch_in, {.answer = answer<Shift>()}, "Clock in");
  r.post("/timeclock/out", punch_out, {.answer = answer<Shift>()}, "Clock out");
  r.get("/timeclock", timesheet, {.query = query<TimesheetQuery>(), .answer = answer<Timesheet>()},
        "Get the timesheet of a period", {400, 403});
  r.patch("/timeclock/{entry_id:int}", edit_shift, {.body = body<ShiftEdit>(), .answer = answer<Shift>()},
          "Correct a shift", {403});
  r.get("/wants", list_wants, {.query = query<WantsQuery>(), .answer = answer_list<ListedWant>()},
        "List want-list entries");
  r.post("/wants", create_want, {.body = body<WantCreate>(), .answer = answer<Want>()},
         "Add a want-list entry", {404});
  r.patch("/wants/{entry_id:int}", update_want, {.body = body<WantStatus>(), .answer = answer<Want>()},
          "Change a want-list entry's status");
  r.post("/wants/{entry_id:int}/notify", notify_want, {.body = body<WantNotify>(), .answer = sms_result},
         "Text the customer about a want-list match");
  r.post("/review-request", review_request, {.body = body<ReviewRequest>(), .answer = sms_result},
         "Text a customer a review request");
  return r;
}

}  // namespace corvance::api::routers::shopfloor
