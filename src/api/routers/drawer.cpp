#include "api/routers/drawer.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "api/amounts.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/rate_limit.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/money_json.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/drawer_repo.h"
#include "db/repository/register_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/hardware/cash_drawer.h"

namespace corvance::api::routers::drawer {

namespace {

using db::CashDrawerSession;
using db::Employee;
using Names = std::unordered_map<long long, std::string>;

// ---- request models

struct RegisterIn {
  static constexpr std::string_view model_name = "RegisterIn";
  std::string name{};
  std::optional<std::string> printer_ip{};
  std::optional<int> printer_port{};
  std::optional<std::string> location{};
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    using M = RegisterIn;
    return std::tuple{field("name", &M::name, required),
                      field("printer_ip", &M::printer_ip),
                      field("printer_port", &M::printer_port),
                      field("location", &M::location),
                      field("notes", &M::notes)};
  }
  static RegisterIn parse(Input& in) { return parse_model<RegisterIn>(in); }
};

// Null fields are left unchanged; `fields` keeps the declared order.
struct RegisterPatch {
  static constexpr std::string_view model_name = "RegisterPatch";
  std::optional<std::string> name;
  std::optional<bool> active;
  std::optional<std::string> printer_ip;
  std::optional<int> printer_port;
  std::optional<std::string> location, notes;
  static constexpr auto fields() {
    using M = RegisterPatch;
    return std::tuple{field("name", &M::name),           field("active", &M::active),
                      field("printer_ip", &M::printer_ip), field("printer_port", &M::printer_port),
                      field("location", &M::location),   field("notes", &M::notes)};
  }
  static RegisterPatch parse(Input& in) { return parse_model<RegisterPatch>(in); }

  // The fields sent with a value, in declared order.
  register_repo::FieldValues values() const {
    register_repo::FieldValues out;
    for_each_field(*this, [&](std::string_view key, const auto& v) {
      if (!v) return;
      if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, int>)
        out.emplace_back(std::string(key), static_cast<long long>(*v));
      else
        out.emplace_back(std::string(key), *v);
    });
    return out;
  }
};

struct DrawerOpen {
  static constexpr std::string_view model_name = "DrawerOpen";
  long long employee_id = 0;
  std::string pin{};
  Decimal opening_amount{};
  std::optional<long long> register_id{};
  static constexpr auto fields() {
    using M = DrawerOpen;
    return std::tuple{field("employee_id", &M::employee_id, required),
                      field("pin", &M::pin, required),
                      field("opening_amount", &M::opening_amount, required),
                      field("register_id", &M::register_id)};
  }
  static DrawerOpen parse(Input& in) { return parse_model<DrawerOpen>(in); }
};

struct DrawerClose {
  static constexpr std::string_view model_name = "DrawerClose";
  long long employee_id = 0;
  std::string pin{};
  Decimal closing_amount{};
  std::optional<std::string> count_breakdown{};
  static constexpr auto fields() {
    using M = DrawerClose;
    return std::tuple{field("employee_id", &M::employee_id, required),
                      field("pin", &M::pin, required),
                      field("closing_amount", &M::closing_amount, required),
                      field("count_breakdown", &M::count_breakdown)};
  }
  static DrawerClose parse(Input& in) { return parse_model<DrawerClose>(in); }
};

struct DrawerEventIn {
  static constexpr std::string_view model_name = "DrawerEventIn";
  std::string type{};
  Decimal amount{};
  std::optional<std::string> reason{};
  long long employee_id = 0;
  std::string pin{};
  static constexpr auto fields() {
    using M = DrawerEventIn;
    return std::tuple{field("type", &M::type, required),
                      field("amount", &M::amount, required),
                      field("reason", &M::reason),
                      field("employee_id", &M::employee_id, required),
                      field("pin", &M::pin, required)};
  }
  static DrawerEventIn parse(Input& in) { return parse_model<DrawerEventIn>(in); }
};

struct DrawerPop {
  static constexpr std::string_view model_name = "DrawerPop";
  std::optional<std::string> reason = "no_sale";  // absent: a No Sale; null: none
  std::optional<std::string> ip;
  std::optional<long long> port;
  static constexpr auto fields() {
    using M = DrawerPop;
    return std::tuple{field("reason", &M::reason), field("ip", &M::ip), field("port", &M::port)};
  }
  static DrawerPop parse(Input& in) { return parse_model<DrawerPop>(in); }
};

struct ForceClose {
  static constexpr std::string_view model_name = "ForceClose";
  std::optional<std::string> reason{};
  std::optional<Decimal> counted{};
  static constexpr auto fields() {
    using M = ForceClose;
    return std::tuple{field("reason", &M::reason),
                      field("counted", &M::counted)};
  }
  static ForceClose parse(Input& in) { return parse_model<ForceClose>(in); }
};

// Only the movements that carry money; a No Sale comes through /pop.
const std::unordered_map<std::string, db::DrawerEventType> _EVENT_TYPES = {
    {"pay_in", db::DrawerEventType::pay_in},
    {"pay_out", db::DrawerEventType::pay_out},
    {"cash_drop", db::DrawerEventType::cash_drop},
};

// ---- helpers

using money::json_amount;
using money::money_text;

void audit_drawer(const Request& req, std::string action, std::optional<long long> employee_id,
                  std::optional<long long> session_id, std::string detail) {
  auth::record_audit(req, std::move(action), employee_id, "drawer", session_id, std::move(detail));
}

// An opening or counted amount as the session column will hold it; below zero is no
// amount of cash a drawer can hold.
Decimal cash_count(const Decimal& amount, const std::string& refusal) {
  return amounts::non_negative_cents(amount, refusal);
}

Json pop_json(const cash_drawer::PopResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["reason"] = r.reason;
  j["detail"] = r.detail;
  if (r.printer) j["printer"] = *r.printer;
  return j;
}

// ---- registers

Json _serialize_register(const db::Register& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["active"] = r.active.value_or(false);
  j["printer_ip"] = opt_text(r.printer_ip);
  j["printer_port"] = r.printer_port ? Json(*r.printer_port) : Json(nullptr);
  j["location"] = opt_text(r.location);
  j["notes"] = opt_text(r.notes);
  return j;
}

// ---- views under blind close

// Under blind close only an admin sees the money of a register still open.
bool _sees_open_figures(const std::optional<Employee>& viewer, bool blind) {
  if (!blind) return true;
  return viewer && viewer->role == db::EmployeeRole::admin;
}

Names _employee_names(db::Session& s, const std::vector<std::optional<long long>>& ids) {
  std::set<long long> wanted;
  for (const auto& id : ids)
    if (id && *id != 0) wanted.insert(*id);
  Names names;
  if (wanted.empty()) return names;
  for (db::Row r : s.exec(
           "SELECT id, first_name, last_name FROM employees WHERE id = ANY($1::bigint[])",
           db::id_array(wanted)))
    names[r["id"].int64()] = r["first_name"].text() + " " + r["last_name"].text();
  return names;
}

Names _register_names(db::Session& s) {
  Names names;
  for (db::Row r : s.exec("SELECT id, name FROM registers")) names[r["id"].int64()] = r["name"].text();
  return names;
}

Json name_of(const Names* names, std::optional<long long> id) {
  if (!names || !id) return nullptr;
  auto it = names->find(*id);
  return it == names->end() ? Json(nullptr) : Json(it->second);
}

Json _serialize_session(const CashDrawerSession& s, bool reveal = false,
                        const Names* names = nullptr, const Names* reg_names = nullptr) {
  const auto& expected = s.expected_amount;
  std::optional<Decimal> variance, net_cash;
  if (s.closing_amount && expected) variance = *s.closing_amount - *expected;
  if (reveal && expected) net_cash = *expected - s.opening_amount;

  Json j = Json::object();
  j["id"] = s.id;
  j["register_id"] = s.register_id ? Json(*s.register_id) : Json(nullptr);
  j["register_name"] = name_of(reg_names, s.register_id);
  j["employee_id"] = s.employee_id;
  j["opened_by"] = name_of(names, s.employee_id);
  j["closed_by_id"] = s.closed_by_id ? Json(*s.closed_by_id) : Json(nullptr);
  j["closed_by"] = name_of(names, s.closed_by_id);
  j["opened_at"] = opt_time(s.opened_at);
  j["closed_at"] = opt_time(s.closed_at);
  j["opening_amount"] = json_amount(s.opening_amount);
  j["closing_amount"] = json_amount(s.closing_amount);
  j["expected_amount"] = reveal ? json_amount(expected) : Json(nullptr);
  j["variance"] = reveal ? json_amount(variance) : Json(nullptr);
  j["net_cash"] = json_amount(net_cash);
  j["unreconciled"] = s.closed_at.has_value() && !s.closing_amount.has_value();
  j["notes"] = opt_text(s.notes);
  return j;
}

Json tender_map(const std::array<Decimal, 5>& values) {
  Json j = Json::object();
  for (std::size_t i = 0; i < values.size(); ++i)
    j[std::string(EnumInfo<db::TenderType>::names[i])] = json_amount(values[i]);
  return j;
}

Json count_map(const std::array<long long, 5>& values) {
  Json j = Json::object();
  for (std::size_t i = 0; i < values.size(); ++i)
    j[std::string(EnumInfo<db::TenderType>::names[i])] = values[i];
  return j;
}

constexpr std::string_view kSessionTransactions =
    "SELECT id, type, amount, tender_type, notes, created_at FROM transactions "
    "WHERE drawer_session_id = $1 ORDER BY created_at, id";

Json _active_payload(const CashDrawerSession& session, db::Session* db = nullptr,
                     const std::optional<Employee>& viewer = std::nullopt) {
  return db::with_session(db, [&](db::Session& s) {
    const bool blind_setting = settings_repo::drawer_blind_close(&s);
    const bool shown = session.closed_at.has_value() || _sees_open_figures(viewer, blind_setting);
    const Names names = _employee_names(s, {session.employee_id, session.closed_by_id});
    const Names regs = _register_names(s);

    Json events = Json::array();
    for (const auto& e : drawer_repo::list_events(session.id, &s)) {
      Json j = Json::object();
      j["id"] = e.id;
      j["type"] = std::string(to_string(e.event_type));
      j["amount"] = shown ? json_amount(e.amount) : Json(nullptr);
      j["reason"] = opt_text(e.reason);
      j["created_at"] = opt_time(e.created_at);
      events.push_back(std::move(j));
    }
    Json transactions = Json::array();
    for (db::Row r : s.exec(kSessionTransactions, session.id)) {
      auto tender = r["tender_type"].opt_enum<db::TenderType>().value_or(db::TenderType::cash);
      Json j = Json::object();
      j["id"] = r["id"].int64();
      j["type"] = r["type"].text();
      j["amount"] = shown ? json_amount(r["amount"].opt_decimal()) : Json(nullptr);
      j["tender_type"] = std::string(to_string(tender));
      j["notes"] = shown ? opt_text(r["notes"].opt_str()) : Json(nullptr);
      j["created_at"] = opt_time(r["created_at"].opt_timestamp());
      transactions.push_back(std::move(j));
    }

    Json out = Json::object();
    out["open"] = !session.closed_at.has_value();
    out["blind"] = !shown;
    out["blind_setting"] = blind_setting;
    out["session"] = _serialize_session(session, shown, &names, &regs);
    out["expected_now"] =
        shown ? json_amount(drawer_repo::expected_cash(session, s)) : Json(nullptr);
    if (shown) {
      auto totals = drawer_repo::tender_totals(session, s);
      out["tender_totals"] = tender_map(totals.totals);
      out["tender_counts"] = count_map(totals.counts);
    } else {
      out["tender_totals"] = nullptr;
      out["tender_counts"] = nullptr;
    }
    out["events"] = std::move(events);
    out["transactions"] = std::move(transactions);
    return out;
  });
}

// ---- routes: registers

Response list_registers(Request& req) {
  Input in(req);
  bool all = in.query_or<bool>("all", false);
  in.finish();
  Json out = Json::array();
  for (const auto& r : register_repo::list_registers(!all)) out.push_back(_serialize_register(r));
  return json_response(out);
}

Response create_register(Request& req) {
  json_body(req);  // malformed JSON is refused before the guard
  const Employee employee = auth::require_admin(req);
  Input in(req);
  auto body = RegisterIn::parse(in);
  in.finish();

  std::string name = unicode::strip(body.name);
  if (name.empty()) throw HttpError(400, "Register name is required.");
  db::Register reg = register_repo::create_register({.name = name,
                                                     .printer_ip = body.printer_ip,
                                                     .printer_port = body.printer_port,
                                                     .location = body.location,
                                                     .notes = body.notes});
  auth::record_audit(req, "register.create", employee.id, "register", reg.id,
                     "Created register '" + reg.name + "'");
  return json_response(_serialize_register(reg));
}

Response update_register(Request& req) {
  json_body(req);
  const Employee employee = auth::require_admin(req);
  Input in(req);
  long long register_id = in.path_int("register_id");
  auto body = RegisterPatch::parse(in);
  in.finish();

  const auto changes = body.values();
  auto reg = register_repo::update_register(register_id, changes);
  if (!reg) throw HttpError(404, "Register not found");
  std::string applied;
  for (const auto& [name, value] : changes) applied += (applied.empty() ? "" : ", ") + name;
  auth::record_audit(req, "register.update", employee.id, "register", register_id,
                     "Updated register '" + reg->name + "': " + applied);
  return json_response(_serialize_register(*reg));
}

// ---- routes: opening and closing

Response open_drawer(Request& req) {
  json_body(req);
  const auto viewer = auth::get_current_employee_optional(req);
  Input in(req);
  auto body = DrawerOpen::parse(in);
  in.finish();

  // Before the PIN, so a mistyped opening amount costs no PIN attempt.
  const Decimal opening = cash_count(body.opening_amount, "The opening amount cannot be negative.");
  rate_limit::check_employee_pin(body.employee_id, body.pin);
  CashDrawerSession session;
  try {
    session = drawer_repo::open_drawer(body.employee_id, opening, body.register_id);
  } catch (const DomainError& e) {
    throw HttpError(409, e.what());
  }
  audit_drawer(req, "drawer.open", body.employee_id, session.id,
               "Opened register with $" + money_text(session.opening_amount));
  return json_response(_active_payload(session, nullptr, viewer));
}

Response close_drawer(Request& req) {
  json_body(req);
  Input in(req);
  long long session_id = in.path_int("session_id");
  auto body = DrawerClose::parse(in);
  in.finish();

  auto current = drawer_repo::get_session_by_id(session_id);
  if (!current) throw HttpError(404, "Session not found");
  if (current->closed_at) throw HttpError(400, "Register is already closed");
  const Decimal counted = cash_count(body.closing_amount, "The closing count cannot be negative.");
  rate_limit::check_employee_pin(body.employee_id, body.pin);

  auto closing = drawer_repo::close_drawer_once(session_id, counted, body.employee_id,
                                                body.count_breakdown);
  // Another close got there first: nothing of ours was stored, so no audit.
  if (!closing.closed_here || !closing.session) throw HttpError(400, "Register is already closed");
  const auto& closed = closing.session;

  std::string detail = "Closed register \u2014 counted $" + money_text(*closed->closing_amount);
  if (auto variance = drawer_repo::calculate_variance(*closed))
    detail += ", expected $" + money_text(*closed->expected_amount) + ", variance $" +
              money_text(*variance, true);
  audit_drawer(req, "drawer.close", body.employee_id, session_id, detail);

  Json out = _serialize_session(*closed, true);
  {
    db::Session s;
    out["tender_totals"] = tender_map(drawer_repo::tender_totals(*closed, s).totals);
  }
  return json_response(out);
}

Response force_close_session(Request& req) {
  json_body(req);
  const Employee manager = auth::require_manager(req);
  Input in(req);
  long long session_id = in.path_int("session_id");
  auto body = ForceClose::parse(in);
  in.finish();

  auto current = drawer_repo::get_session_by_id(session_id);
  if (!current) throw HttpError(404, "Session not found");
  if (current->closed_at) throw HttpError(400, "That register session is already closed.");

  std::optional<Decimal> counted;
  if (body.counted) counted = cash_count(*body.counted, "The counted amount cannot be negative.");
  auto closing = drawer_repo::force_close_once(session_id, manager.id, body.reason, counted);
  if (!closing.session) throw HttpError(404, "Session not found");
  if (!closing.closed_here) throw HttpError(400, "That register session is already closed.");
  const auto& closed = closing.session;

  std::string detail = "Force-closed register session #" + std::to_string(session_id);
  detail += counted ? " \u2014 counted $" + money_text(*counted)
                   : std::string(" without a count (unreconciled)");
  if (body.reason && !body.reason->empty()) detail += " \u2014 " + *body.reason;
  audit_drawer(req, "drawer.force_close", manager.id, session_id, detail);
  return json_response(_serialize_session(*closed, true));
}

// ---- routes: views

Response active_register(Request& req) {
  const auto viewer = auth::get_current_employee_optional(req);
  db::Session s;
  auto session = drawer_repo::get_active_session(&s);
  if (!session) {
    const bool blind_setting = settings_repo::drawer_blind_close(&s);
    Json out = Json::object();
    out["open"] = false;
    out["blind"] = !_sees_open_figures(viewer, blind_setting);
    out["blind_setting"] = blind_setting;
    return json_response(out);
  }
  return json_response(_active_payload(*session, &s, viewer));
}

Response can_cover(Request& req) {
  Input in(req);
  const Decimal amount = in.query_required<Decimal>("amount");
  in.finish();
  if (amount.is_negative()) throw HttpError(400, "amount must be >= 0");
  auto answer = drawer_repo::can_cover(amount);
  Json out = Json::object();
  out["no_register"] = answer.no_register;
  out["sufficient"] = answer.sufficient;
  return json_response(out);
}

Response list_drawer_sessions(Request& req) {
  auth::require_manager(req);
  Input in(req);
  long long limit = in.query_or<long long>("limit", 20);
  in.finish();
  const auto n = static_cast<std::size_t>(std::max(1LL, std::min(limit, 100LL)));

  db::Session s;
  auto sessions = drawer_repo::list_sessions(&s);
  if (sessions.size() > n) sessions.resize(n);
  std::vector<std::optional<long long>> ids;
  for (const auto& x : sessions) {
    ids.push_back(x.employee_id);
    ids.push_back(x.closed_by_id);
  }
  const Names names = _employee_names(s, ids);
  const Names regs = _register_names(s);
  Json out = Json::array();
  for (const auto& x : sessions) out.push_back(_serialize_session(x, true, &names, &regs));
  return json_response(out);
}

Response get_drawer_session(Request& req) {
  const Employee viewer = auth::require_manager(req);
  Input in(req);
  long long session_id = in.path_int("session_id");
  in.finish();
  auto session = drawer_repo::get_session_by_id(session_id);
  if (!session) throw HttpError(404, "Session not found");
  return json_response(_active_payload(*session, nullptr, viewer));
}

// ---- routes: events and the drawer pop

Response add_drawer_event(Request& req) {
  Input in(req);
  auto body = DrawerEventIn::parse(in);
  in.finish();

  // Before the PIN, so a mistyped type costs no PIN attempt.
  auto type = _EVENT_TYPES.find(body.type);
  if (type == _EVENT_TYPES.end()) throw HttpError(400, "Invalid event type: " + body.type);
  rate_limit::check_employee_pin(body.employee_id, body.pin);
  const Decimal amount = amounts::positive_cents(body.amount, "Amount must be greater than zero");
  auto session = drawer_repo::get_active_session();
  if (!session) throw HttpError(400, "No register is open. Open the register first.");

  drawer_repo::add_event(session->id, type->second, amount, body.employee_id, body.reason);
  std::string detail = body.type + " $" + money_text(amount);
  if (body.reason && !body.reason->empty()) detail += " \u2014 " + *body.reason;
  audit_drawer(req, "drawer." + body.type, body.employee_id, session->id, detail);

  auto kick = cash_drawer::pop_drawer();
  // Closed in the meantime: show the session the event went to.
  auto now_open = drawer_repo::get_active_session();
  if (!now_open) now_open = drawer_repo::get_session_by_id(session->id);
  Json out = Json::object();
  out["ok"] = true;
  out["pop"] = pop_json(kick);
  out["session"] = now_open ? _serialize_session(*now_open) : Json(nullptr);
  return json_response(out);
}

Response pop_drawer(Request& req) {
  json_body(req);
  const auto employee = auth::get_current_employee_optional(req);
  Input in(req);
  auto body = DrawerPop::parse(in);
  in.finish();

  // A printer test may name a printer, but only one an admin configured (at
  // its configured port): the route never connects where a request points.
  cash_drawer::PopArgs args;
  if (body.ip && !text::trim(*body.ip).empty()) {
    auto printer = cash_drawer::configured_printer(*body.ip);
    if (!printer)
      throw HttpError(400,
                      "That printer address isn't configured. Save it as the shop's receipt "
                      "printer or a register's printer first.");
    args.ip = printer->ip;
    args.port = printer->port;
  }
  // The kick comes first: no other body field can stop it.
  auto kick = cash_drawer::pop_drawer(args);
  const std::string sent_reason = body.reason.value_or("");
  const std::string reason = text::lower(sent_reason);
  if (reason == "test") return json_response(pop_json(kick));

  std::optional<long long> employee_id;
  if (employee) employee_id = employee->id;
  auto session = drawer_repo::get_active_session();
  if (session && reason == "no_sale")
    drawer_repo::add_event(session->id, db::DrawerEventType::no_sale, std::nullopt, employee_id,
                           "No Sale");
  const std::string action = reason == "no_sale" ? "drawer.no_sale" : "drawer.pop";
  const std::string detail = "Drawer pop (" + (sent_reason.empty() ? "manual" : sent_reason) +
                             ") \u2014 " + kick.reason + ": " + kick.detail;
  audit_drawer(req, action, employee_id,
               session ? std::optional<long long>(session->id) : std::nullopt, detail);
  return json_response(pop_json(kick));
}

}  // namespace

Router router() {
  Router r;
  r.get("/registers", list_registers, {.query = {param<bool>("all")}});
  r.post("/registers", create_register, {.body = body<RegisterIn>()});
  r.patch("/registers/{register_id:int}", update_register, {.body = body<RegisterPatch>()});
  r.post("/open", open_drawer, {.body = body<DrawerOpen>()});
  r.post("/{session_id:int}/close", close_drawer, {.body = body<DrawerClose>()});
  r.post("/sessions/{session_id:int}/force-close", force_close_session, {.body = body<ForceClose>()});
  r.get("/active", active_register);
  r.get("/can-cover", can_cover, {.query = {param<Decimal>("amount", true)}});
  r.post("/events", add_drawer_event, {.body = body<DrawerEventIn>()});
  r.post("/pop", pop_drawer, {.body = body<DrawerPop>()});
  r.get("/sessions", list_drawer_sessions, {.query = {param<long long>("limit")}});
  r.get("/sessions/{session_id:int}", get_drawer_session);
  return r;
}

}  // namespace corvance::api::routers::drawer
