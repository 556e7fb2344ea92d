#include "api/routers/shopfloor.h"

#include <charconv>
#include <unordered_map>

#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money_json.h"
#include "core/unicode.h"
#include "db/repository/customer_repo.h"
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
  std::optional<std::string> clock_in{};
  std::optional<std::string> clock_out{};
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
  std::optional<std::string> category{};
  std::optional<Decimal> max_price{};
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    using M = WantCreate;
    return std::tuple{field("customer_id", &M::customer_id, required),
                      field("description", &M::description, required),
                      field("category", &M::category),
                      field("max_price", &M::max_price),
                      field("notes", &M::notes)};
  }
  static WantCreate parse(Input& in) { return parse_model<WantCreate>(in); }
};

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
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void audit(const Request& req, const Employee& actor, std::string action, std::string entity_type,
           std::optional<long long> entity_id, std::string detail) {
  auth::record_audit(req, std::move(action), actor.id, std::move(entity_type), entity_id,
                     std::move(detail));
}

Names employee_names(db::Session& s) {
  Names names;
  for (db::Row r : s.exec("SELECT id, first_name, last_name FROM employees"))
    names[r["id"].int64()] = r["first_name"].text() + " " + r["last_name"].text();
  return names;
}

// ---- time clock

Json _serialize_shift(const db::TimeClockEntry& e, const Names* names = nullptr) {
  Json j = Json::object();
  j["id"] = e.id;
  j["employee_id"] = e.employee_id;
  Json who = nullptr;
  if (names)
    if (auto it = names->find(e.employee_id); it != names->end()) who = it->second;
  j["employee"] = who;
  j["clock_in"] = opt_time(e.clock_in);
  j["clock_out"] = opt_time(e.clock_out);
  j["hours"] = time_clock_repo::hours(e);
  j["open"] = !e.clock_out.has_value();
  j["notes"] = opt_text(e.notes);
  j["edit_reason"] = opt_text(e.edit_reason);
  return j;
}

std::pair<Date, Date> _range(const std::optional<std::string>& start,
                             const std::optional<std::string>& end) {
  auto parse = [](const std::string& text) {
    auto d = parse_date_lax(text);
    if (!d) throw HttpError(400, "Invalid date. Use YYYY-MM-DD.");
    return *d;
  };
  Date to = end && !end->empty() ? parse(*end) : local_today();
  Date from = start && !start->empty() ? parse(*start)
                                       : Date(std::chrono::sys_days(to) - std::chrono::days(13));
  return {from, to};
}

Response my_shift(Request& req) {
  const Employee me = auth::get_current_employee(req);
  db::Session s;
  auto open = time_clock_repo::open_entry(me.id, s);
  Json out = Json::object();
  out["on_clock"] = open.has_value();
  out["shift"] = open ? _serialize_shift(*open) : Json(nullptr);
  return json_response(out);
}

Response punch_in(Request& req) {
  const Employee me = auth::get_current_employee(req);
  db::TimeClockEntry shift = time_clock_repo::clock_in(me.id);
  audit(req, me, "timeclock.in", "employee", me.id, "Clocked in");
  return json_response(_serialize_shift(shift));
}

Response punch_out(Request& req) {
  const Employee me = auth::get_current_employee(req);
  db::TimeClockEntry shift = time_clock_repo::clock_out(me.id);
  audit(req, me, "timeclock.out", "employee", me.id,
        "Clocked out after " + float_text(time_clock_repo::hours(shift)) + "h");
  return json_response(_serialize_shift(shift));
}

Response timesheet(Request& req) {
  auth::require_manager(req);
  Input in(req);
  auto start = in.query<std::string>("start");
  auto end = in.query<std::string>("end");
  in.finish();
  auto [from, to] = _range(start, end);

  db::Session s;
  const Names names = employee_names(s);
  auto shifts = time_clock_repo::list_entries(from, to, std::nullopt, &s);
  auto sum = time_clock_repo::summary(from, to, &s);

  Json out = Json::object();
  out["start"] = to_iso(sum.start);
  out["end"] = to_iso(sum.end);
  Json lines = Json::array();
  for (const auto& l : sum.employees) {
    Json j = Json::object();
    j["employee_id"] = l.employee_id;
    j["employee"] = l.employee;
    j["shifts"] = l.shifts;
    j["hours"] = l.hours;
    j["open_shift"] = l.open_shift;
    lines.push_back(std::move(j));
  }
  out["employees"] = std::move(lines);
  out["total_hours"] = sum.total_hours;
  Json records = Json::array();
  for (const auto& e : shifts) records.push_back(_serialize_shift(e, &names));
  out["shifts"] = std::move(records);
  return json_response(out);
}

Response edit_shift(Request& req) {
  const Employee manager = auth::require_manager(req);
  Input in(req);
  long long entry_id = in.path_int("entry_id");
  auto body = ShiftEdit::parse(in);
  in.finish();

  auto parse = [](const std::optional<std::string>& text) -> std::optional<Timestamp> {
    if (!text || text->empty()) return std::nullopt;
    auto t = parse_timestamp(*text);
    if (!t) throw HttpError(400, "Invalid time: " + *text);
    return t;
  };
  auto clock_in_at = parse(body.clock_in);
  auto clock_out_at = parse(body.clock_out);
  db::TimeClockEntry shift = time_clock_repo::edit(entry_id, {.clock_in_at = clock_in_at,
                                                              .clock_out_at = clock_out_at,
                                                              .reason = body.reason,
                                                              .edited_by_id = manager.id});
  audit(req, manager, "timeclock.edit", "employee", shift.employee_id,
        "Edited shift #" + std::to_string(entry_id) + ": " + body.reason);
  return json_response(_serialize_shift(shift));
}

// ---- want list

Json _serialize_want(const db::WantListEntry& e, Json matches = Json::array()) {
  Json j = Json::object();
  j["id"] = e.id;
  j["customer_id"] = e.customer_id;
  j["description"] = e.description;
  j["category"] = e.category ? Json(std::string(to_string(*e.category))) : Json(nullptr);
  j["max_price"] = money::json_amount(e.max_price);
  j["notes"] = opt_text(e.notes);
  j["status"] = opt_text(e.status);
  j["created_at"] = opt_time(e.created_at);
  j["last_notified_at"] = opt_time(e.last_notified_at);
  j["matches"] = std::move(matches);
  return j;
}

Json match_record(const db::Item& item) {
  Json j = Json::object();
  j["id"] = item.id;
  j["description"] = item.description;
  j["asking_price"] = money::json_amount(item.asking_price);
  j["status"] = item.status ? Json(std::string(to_string(*item.status))) : Json(nullptr);
  return j;
}

Response list_wants(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  std::string status = in.query_or<std::string>("status", "open");
  auto customer_id = in.query<long long>("customer_id");
  in.finish();

  db::Session s;
  auto entries = want_list_repo::list_entries(status, customer_id, &s);
  std::unordered_map<long long, db::Customer> customers;
  for (auto& c : customer_repo::list_customers()) customers.emplace(c.id, std::move(c));

  Json rows = Json::array();
  for (const auto& e : entries) {
    Json matches = Json::array();
    for (const auto& item : want_list_repo::matches(e, s)) matches.push_back(match_record(item));
    Json row = _serialize_want(e, std::move(matches));
    auto it = customers.find(e.customer_id);
    const db::Customer* c = it == customers.end() ? nullptr : &it->second;
    row["customer_name"] = c ? Json(c->first_name + " " + c->last_name) : Json(nullptr);
    row["customer_phone"] = c ? opt_text(c->phone) : Json(nullptr);
    row["sms_opt_out"] = c ? c->sms_opt_out : false;
    row["sms_blocked"] = opt_text(sms_repo::block_reason(c));
    rows.push_back(std::move(row));
  }
  return json_response(rows);
}

Response create_want(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  auto body = WantCreate::parse(in);
  in.finish();

  std::optional<db::ItemCategory> category;
  if (body.category && !body.category->empty()) {
    category = enum_from_string<db::ItemCategory>(*body.category);
    if (!category) throw HttpError(400, "Unknown category: " + *body.category);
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
    if (e.sqlstate() == "23503") throw HttpError(404, "Customer not found");
    throw;
  }
  audit(req, me, "want_list.create", "customer", body.customer_id,
        "Want list: " + body.description);
  return json_response(_serialize_want(entry));
}

Response update_want(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  long long entry_id = in.path_int("entry_id");
  auto body = WantStatus::parse(in);
  in.finish();

  if (body.status != want_list_repo::OPEN && body.status != want_list_repo::FULFILLED &&
      body.status != want_list_repo::CANCELLED)
    throw HttpError(400, "Unknown status.");
  auto entry = want_list_repo::set_status(entry_id, body.status);
  if (!entry) throw HttpError(404, "Want list entry not found");
  audit(req, me, "want_list.update", "customer", entry->customer_id,
        "Want #" + std::to_string(entry_id) + " marked " + body.status);
  return json_response(_serialize_want(*entry));
}

Response notify_want(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  long long entry_id = in.path_int("entry_id");
  auto body = WantNotify::parse(in);
  in.finish();

  long long customer_id = 0;
  sms_repo::SmsResult result;
  {
    db::Session s;
    std::optional<db::WantListEntry> entry;
    for (auto& e : want_list_repo::list_entries(std::nullopt, std::nullopt, &s))
      if (e.id == entry_id) entry = std::move(e);
    if (!entry) throw HttpError(404, "Want list entry not found");
    customer_id = entry->customer_id;

    std::string shop = settings_repo::get_setting("shop_name", std::string(), &s).value_or("");
    if (shop.empty()) shop = "the shop";
    std::string message = body.message ? unicode::strip(*body.message) : std::string();
    if (message.empty())
      message = shop + ": the " + entry->description +
                " you asked about is in. Reply or call us if you'd like us to hold it.";
    result = sms_repo::send_custom(customer_id, message, "want_list", &s);
  }
  if (result.status == "accepted") want_list_repo::mark_notified(entry_id);
  audit(req, me, "want_list.notify", "customer", customer_id,
        "Want #" + std::to_string(entry_id) + " notification: " + result.status);
  return json_response(result.to_json());
}

Response review_request(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  auto body = ReviewRequest::parse(in);
  in.finish();

  sms_repo::SmsResult result = sms_repo::send_review_request(body.customer_id);
  audit(req, me, "sms.review_request", "customer", body.customer_id,
        "Review request: " + result.status);
  return json_response(result.to_json());
}

}  // namespace

Router router() {
  Router r;
  r.get("/timeclock/me", my_shift);
  r.post("/timeclock/in", punch_in);
  r.post("/timeclock/out", punch_out);
  r.get("/timeclock", timesheet, {.query = {param<std::string>("start"), param<std::string>("end")}});
  r.patch("/timeclock/{entry_id:int}", edit_shift, {.body = body<ShiftEdit>()});
  r.get("/wants", list_wants,
        {.query = {param<std::string>("status"), param<long long>("customer_id")}});
  r.post("/wants", create_want, {.body = body<WantCreate>()});
  r.patch("/wants/{entry_id:int}", update_want, {.body = body<WantStatus>()});
  r.post("/wants/{entry_id:int}/notify", notify_want, {.body = body<WantNotify>()});
  r.post("/review-request", review_request, {.body = body<ReviewRequest>()});
  return r;
}

}  // namespace corvance::api::routers::shopfloor
