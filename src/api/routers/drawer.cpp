/*
 * Turns HTTP requests about cash registers and drawer sessions into repository calls, audit
 * records and JSON answers. A handler reads its path, query or body through Input and one of the
 * request models, calls finish(), and only then changes stored data or kicks the drawer. Opening,
 * closing and hand-recorded movements check an employee's PIN, while register changes and
 * force-closes rely on an admin or manager guard. Repository rows are copied into answer models
 * whose fields() tuples name the JSON keys. Whether the money of an open session is shown depends
 * on the blind-close setting and the viewer, decided in _sees_open_figures.
 */
#include "api/routers/drawer.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "api/amounts.h"
#include "api/answer_values.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/list_answer.h"
#include "api/rate_limit.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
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
  // Only the name must be sent. The printer, location and notes may be missing and reach
  // create_register as empty optionals, so a register can exist without a printer of its own.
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
    // The test on v asks whether a value was sent, not whether it is true: active=false is a real
    // change and is kept. A body of {"printer_port": 9100, "active": false} gives active first and
    // printer_port second, because the order comes from fields() and not from the request.
    for_each_field(*this, [&](std::string_view key, const auto& v) {
      if (!v) return;
      // The port is widened from int to long long before it goes into the list. The exact type
      // match leaves a bool alone, so active is still passed on as a bool.
      if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, int>)
        out.emplace_back(std::string(key), static_cast<long long>(*v));
      else
        out.emplace_back(std::string(key), *v);
    });
    return out;
  }
};

// The employee id and PIN in the body say who opens the drawer, and the audit record carries that
// id. The employee signed in on the request may be someone else and matters only for what the
// answer shows.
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

// The closing employee proves themselves by PIN, and nothing here requires them to be the one who
// opened. count_breakdown is handed to the repository unread, so its format is not checked in this
// router.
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

// The movements an employee records by hand (a no-sale comes with a pop).
constexpr std::array<std::string_view, 3> kManualEventTypes{"pay_in", "pay_out", "cash_drop"};

// A type has to be listed in kManualEventTypes, which declares the permitted values of the field,
// and in EVENT_TYPES, which maps it to the stored enum. A new kind of movement needs an entry in
// both.
struct DrawerEventIn {
  static constexpr std::string_view model_name = "DrawerEventIn";
  std::string type{};
  Decimal amount{};
  std::optional<std::string> reason{};
  long long employee_id = 0;
  std::string pin{};
  static constexpr auto fields() {
    using M = DrawerEventIn;
    return std::tuple{field("type", &M::type, {.required = true, .values = kManualEventTypes}),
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

// There is no employee id or PIN, because the manager guard already says who is acting. A missing
// or null count closes the session unreconciled, whereas a count of 0 is a real count of an empty
// drawer.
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
const std::unordered_map<std::string, db::DrawerEventType> EVENT_TYPES = {
    {"pay_in", db::DrawerEventType::pay_in},
    {"pay_out", db::DrawerEventType::pay_out},
    {"cash_drop", db::DrawerEventType::cash_drop},
};

// ---- answers

struct RegisterOut {
  static constexpr std::string_view model_name = "Register";
  long long id = 0;
  std::string name;
  bool active = false;
  std::optional<std::string> printer_ip;
  std::optional<long long> printer_port;
  std::optional<std::string> location, notes;
  static constexpr auto fields() {
    using M = RegisterOut;
    return std::tuple{field("id", &M::id),
                      field("name", &M::name),
                      field("active", &M::active),
                      field("printer_ip", &M::printer_ip),
                      field("printer_port", &M::printer_port),
                      field("location", &M::location),
                      field("notes", &M::notes)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A session's header; the expected figures only where they may be shown.
struct DrawerSessionOut {
  static constexpr std::string_view model_name = "DrawerSession";
  long long id = 0;
  std::optional<long long> register_id;
  std::optional<std::string> register_name;
  long long employee_id = 0;
  std::optional<std::string> opened_by;
  std::optional<long long> closed_by_id;
  std::optional<std::string> closed_by, opened_at, closed_at;
  Decimal opening_amount;
  // closing_amount is filled whenever a count was stored. The other three come from what the
  // system expected and stay null unless the session is serialized with reveal set.
  std::optional<Decimal> closing_amount, expected_amount, variance, net_cash;
  bool unreconciled = false;
  std::optional<std::string> notes;
  static constexpr auto fields() {
    using M = DrawerSessionOut;
    return std::tuple{field("id", &M::id),
                      field("register_id", &M::register_id),
                      field("register_name", &M::register_name),
                      field("employee_id", &M::employee_id),
                      field("opened_by", &M::opened_by),
                      field("closed_by_id", &M::closed_by_id),
                      field("closed_by", &M::closed_by),
                      field("opened_at", &M::opened_at),
                      field("closed_at", &M::closed_at),
                      field("opening_amount", &M::opening_amount),
                      field("closing_amount", &M::closing_amount, {.description = "the counted cash"}),
                      field("expected_amount", &M::expected_amount),
                      field("variance", &M::variance, {.description = "counted less expected"}),
                      field("net_cash", &M::net_cash),
                      field("unreconciled", &M::unreconciled,
                            {.description = "closed without a count"}),
                      field("notes", &M::notes)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Every tender's figure, in the tenders' own order.
template <class V>
struct TenderFigures {
  // V is Decimal for the sums and long long for the number of transactions, so both answers share
  // the same keys in the same order.
  V cash{}, card{}, check{}, other{}, store_credit{};
  static constexpr auto fields() {
    using M = TenderFigures;
    return std::tuple{field("cash", &M::cash), field("card", &M::card), field("check", &M::check),
                      field("other", &M::other), field("store_credit", &M::store_credit)};
  }
  static constexpr ModelRules rules{.answer = true};
  // Position alone decides the label: values[0] becomes cash and values[4] becomes store_credit.
  // The assert stops the build when a tender type is added or removed, but it compares only the
  // number of names. Anyone reordering the enum has to reorder these members as well.
  static TenderFigures from(const std::array<V, 5>& values) {
    static_assert(EnumInfo<db::TenderType>::names.size() == 5);
    return {values[0], values[1], values[2], values[3], values[4]};
  }
};
struct TenderTotalsOut : TenderFigures<Decimal> {
  static constexpr std::string_view model_name = "DrawerTenderTotals";
};
struct TenderCountsOut : TenderFigures<long long> {
  static constexpr std::string_view model_name = "DrawerTenderCounts";
};

// A closed session with what each tender took.
struct DrawerSessionClosed : DrawerSessionOut {
  static constexpr std::string_view model_name = "DrawerSessionClosed";
  TenderTotalsOut tender_totals;
  // fields() is static, so the type known at compile time selects it. The closed session has to be
  // passed on as DrawerSessionClosed; through a reference to its base, the base's tuple would be
  // used and tender_totals left out.
  static constexpr auto fields() {
    return std::tuple_cat(DrawerSessionOut::fields(),
                          std::tuple{field("tender_totals", &DrawerSessionClosed::tender_totals)});
  }
};

// A null amount has two causes, a hidden figure or an event without money such as a No Sale. The
// blind flag of the surrounding view tells a client which one applies.
struct DrawerEventOut {
  static constexpr std::string_view model_name = "DrawerActivityEvent";
  long long id = 0;
  db::DrawerEventType type{};
  std::optional<Decimal> amount;
  std::optional<std::string> reason, created_at;
  static constexpr auto fields() {
    using M = DrawerEventOut;
    return std::tuple{field("id", &M::id),
                      field("type", &M::type),
                      field("amount", &M::amount,
                            {.description = "null when hidden or when the event moved none"}),
                      field("reason", &M::reason),
                      field("created_at", &M::created_at)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Under blind close the id, type, tender and time are still sent, and only the amount and the
// notes are withheld.
struct DrawerTransactionOut {
  static constexpr std::string_view model_name = "DrawerActivityTransaction";
  long long id = 0;
  std::string type;
  std::optional<Decimal> amount;
  db::TenderType tender_type = db::TenderType::cash;
  std::optional<std::string> notes, created_at;
  static constexpr auto fields() {
    using M = DrawerTransactionOut;
    return std::tuple{field("id", &M::id),
                      field("type", &M::type, {.description = "the transaction's type"}),
                      field("amount", &M::amount, {.description = "null when hidden"}),
                      field("tender_type", &M::tender_type),
                      field("notes", &M::notes, {.description = "null when hidden"}),
                      field("created_at", &M::created_at)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// GET /active when no register is open.
struct DrawerIdle {
  static constexpr std::string_view model_name = "DrawerIdle";
  // blind is about this viewer and blind_setting about the shop. With the setting on, an admin
  // gets blind=false and blind_setting=true, while a cashier gets true for both.
  bool open = false, blind = false, blind_setting = false;
  static constexpr auto fields() {
    using M = DrawerIdle;
    return std::tuple{field("open", &M::open),
                      field("blind", &M::blind,
                            {.description = "whether the figures are hidden from this viewer"}),
                      field("blind_setting", &M::blind_setting)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A session in full, its figures null when hidden from the viewer.
struct DrawerView : DrawerIdle {
  static constexpr std::string_view model_name = "DrawerView";
  DrawerSessionOut session;
  std::optional<Decimal> expected_now;
  std::optional<TenderTotalsOut> tender_totals;
  std::optional<TenderCountsOut> tender_counts;
  // _active_answer leaves both vectors empty and writes their rows straight to the response. They
  // are declared so that the model describes the complete answer.
  std::vector<DrawerEventOut> events;
  std::vector<DrawerTransactionOut> transactions;
  static constexpr auto fields() {
    using M = DrawerView;
    return std::tuple_cat(DrawerIdle::fields(),
                          std::tuple{field("session", &M::session),
                                     field("expected_now", &M::expected_now),
                                     field("tender_totals", &M::tender_totals),
                                     field("tender_counts", &M::tender_counts),
                                     field("events", &M::events),
                                     field("transactions", &M::transactions)});
  }
};

// Carries two flags and no amount, so a till can ask about a payout without being told how much
// the drawer holds.
struct CanCoverOut {
  static constexpr std::string_view model_name = "DrawerCanCover";
  bool no_register = false, sufficient = false;
  static constexpr auto fields() {
    return std::tuple{field("no_register", &CanCoverOut::no_register),
                      field("sufficient", &CanCoverOut::sufficient)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The drawer kick's outcome; only one that was sent names its printer.
struct DrawerKick {
  static constexpr std::string_view model_name = "DrawerKick";
  bool ok = false;
  std::string reason, detail;
  static constexpr auto fields() {
    return std::tuple{field("ok", &DrawerKick::ok),
                      field("reason", &DrawerKick::reason,
                            {.description = "sent, no_printer or unreachable"}),
                      field("detail", &DrawerKick::detail)};
  }
  static constexpr ModelRules rules{.answer = true};
};
// Repeats the base's keys and adds the printer. Build one by assigning the DrawerKick part first
// and then setting printer, as pop_json and add_drawer_event do.
struct DrawerKickSent : DrawerKick {
  static constexpr std::string_view model_name = "DrawerKickSent";
  std::string printer;
  static constexpr auto fields() {
    return std::tuple_cat(DrawerKick::fields(),
                          std::tuple{field("printer", &DrawerKickSent::printer,
                                           {.description = "where the printer's address came from"})});
  }
};

// A cash movement recorded, with the kick that followed it and the session.
template <class Kick>
struct MovementOut {
  bool ok = true;
  // The kind of kick is a template parameter because the two outcomes have different keys. Each
  // instance gets its own named model below, and add_drawer_event picks between them at run time.
  Kick pop;
  std::optional<DrawerSessionOut> session;
  static constexpr auto fields() {
    using M = MovementOut;
    return std::tuple{field("ok", &M::ok), field("pop", &M::pop), field("session", &M::session)};
  }
  static constexpr ModelRules rules{.answer = true};
};
struct DrawerMovement : MovementOut<DrawerKick> {
  static constexpr std::string_view model_name = "DrawerMovement";
};
struct DrawerMovementKickSent : MovementOut<DrawerKickSent> {
  static constexpr std::string_view model_name = "DrawerMovementKickSent";
};

// ---- query models

struct RegisterListQuery {
  static constexpr std::string_view model_name = "RegisterListQuery";
  bool all = false;
  static constexpr auto fields() {
    return std::tuple{field("all", &RegisterListQuery::all,
                            {.description = "inactive registers too"})};
  }
};

struct CanCoverQuery {
  static constexpr std::string_view model_name = "CanCoverQuery";
  Decimal amount;
  static constexpr auto fields() { return std::tuple{field("amount", &CanCoverQuery::amount, required)}; }
};

struct SessionListQuery {
  static constexpr std::string_view model_name = "SessionListQuery";
  // A limit outside the range is not refused; list_drawer_sessions pulls it to the nearest end.
  long long limit = 20;
  static constexpr auto fields() {
    return std::tuple{field("limit", &SessionListQuery::limit,
                            {.description = "newest first; taken between 1 and 100"})};
  }
};

// ---- helpers

using money::money_text;

// Files the record under the kind "drawer" with the session id as its subject. Both ids may be
// empty: a pop can come from a request with nobody signed in, or happen while no register is open.
void audit_drawer(const Request& req, std::string action, std::optional<long long> employee_id,
                  std::optional<long long> session_id, std::string detail) {
  auth::record_audit(req, std::move(action), employee_id, "drawer", session_id, std::move(detail));
}

// An opening or counted amount as the session column will hold it; below zero is no
// amount of cash a drawer can hold.
Decimal cash_count(const Decimal& amount, const std::string& refusal) {
  // The caller supplies the refusal text, so opening, closing and force-closing share one rule and
  // still name the amount that was wrong.
  return amounts::non_negative_cents(amount, refusal);
}

// Leaves the printer out on purpose of the type: DrawerKick has no place for it, and callers that
// have one add it through DrawerKickSent.
DrawerKick kick_of(const cash_drawer::PopResult& r) {
  return {.ok = r.ok, .reason = r.reason, .detail = r.detail};
}

// The kick's outcome as its own model: the printer only when it was sent.
Json pop_json(const cash_drawer::PopResult& r) {
  // The presence of a printer, not the ok flag, selects the shape of the answer.
  if (!r.printer) return to_json(kick_of(r));
  DrawerKickSent sent;
  static_cast<DrawerKick&>(sent) = kick_of(r);
  sent.printer = *r.printer;
  return to_json(sent);
}

// ---- registers

Json _serialize_register(const db::Register& r) {
  RegisterOut o;
  o.id = r.id;
  o.name = r.name;
  // A register whose active column is null is reported as inactive.
  o.active = r.active.value_or(false);
  o.printer_ip = r.printer_ip;
  if (r.printer_port) o.printer_port = *r.printer_port;
  o.location = r.location;
  o.notes = r.notes;
  return to_json(o);
}

// ---- views under blind close

// Under blind close only an admin sees the money of a register still open.
bool _sees_open_figures(const std::optional<Employee>& viewer, bool blind) {
  // With blind close off everyone sees the figures, even a request with no signed-in employee.
  // With it on, a missing viewer is treated like any employee who is not an admin, managers
  // included.
  if (!blind) return true;
  return viewer && viewer->role == db::EmployeeRole::admin;
}

// Looks up all the names with one query instead of one per session. Nulls and zeros are dropped
// and the set removes repeats, so the ids 4, null, 4, 7 ask for 4 and 7. When nothing is left, the
// database is not asked at all.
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

// Reads every register without filtering on active, so sessions of a register that has since been
// switched off still get its name.
Names _register_names(db::Session& s) {
  Names names;
  for (db::Row r : s.exec("SELECT id, name FROM registers")) names[r["id"].int64()] = r["name"].text();
  return names;
}

// Gives null for three cases alike: no name table was passed, the id is empty, or the id is not in
// the table. An unknown employee therefore never fails the answer.
std::optional<std::string> name_of(const Names* names, std::optional<long long> id) {
  if (!names || !id) return std::nullopt;
  auto it = names->find(*id);
  if (it == names->end()) return std::nullopt;
  return it->second;
}

// Both name tables are optional, and without them opened_by, closed_by and register_name are null
// while the ids are still sent. reveal defaults to false, so a caller that forgets it hides the
// expected figures instead of showing them.
DrawerSessionOut _serialize_session(const CashDrawerSession& s, bool reveal = false,
                                    const Names* names = nullptr,
                                    const Names* reg_names = nullptr) {
  const auto& expected = s.expected_amount;
  std::optional<Decimal> variance, net_cash;
  // Counted less expected, so a short drawer is negative: $195.00 counted against $200.00 expected
  // gives -5.00. Without a count or an expected amount there is no variance, which is different
  // from a variance of zero.
  if (s.closing_amount && expected) variance = *s.closing_amount - *expected;
  // What the session added to its opening cash: $200.00 expected after opening with $150.00 gives
  // 50.00. It is worked out only under reveal, because the opening amount is always sent and
  // adding the two would give the expected amount away.
  if (reveal && expected) net_cash = *expected - s.opening_amount;

  DrawerSessionOut o;
  o.id = s.id;
  o.register_id = s.register_id;
  o.register_name = name_of(reg_names, s.register_id);
  o.employee_id = s.employee_id;
  o.opened_by = name_of(names, s.employee_id);
  o.closed_by_id = s.closed_by_id;
  o.closed_by = name_of(names, s.closed_by_id);
  o.opened_at = iso_or_null(s.opened_at);
  o.closed_at = iso_or_null(s.closed_at);
  o.opening_amount = quantize_money(s.opening_amount);
  o.closing_amount = money_or_null(s.closing_amount);
  if (reveal) {
    o.expected_amount = money_or_null(expected);
    o.variance = money_or_null(variance);
  }
  o.net_cash = money_or_null(net_cash);
  // An open session also lacks a count, so closed_at has to be set as well before the session is
  // called unreconciled.
  o.unreconciled = s.closed_at.has_value() && !s.closing_amount.has_value();
  o.notes = s.notes;
  return o;
}

// Takes the array by value, so rounding the figures to money does not alter the totals the caller
// still holds.
TenderTotalsOut tender_map(std::array<Decimal, 5> values) {
  for (auto& v : values) v = quantize_money(v);
  return {TenderFigures<Decimal>::from(values)};
}

// The id settles the order of tickets with the same created_at, which keeps the order fixed from
// one read to the next.
constexpr std::string_view kSessionTransactions =
    "SELECT id, type, amount, tender_type, notes, created_at FROM transactions "
    "WHERE drawer_session_id = $1 ORDER BY created_at, id";

// A session's view written as it is read: its figures first, then every
// event and ticket of it (a session left open for weeks has many) as they
// come, a page at a time.
Response _active_answer(Request& req, const CashDrawerSession& session, db::Session* db = nullptr,
                        const std::optional<Employee>& viewer = std::nullopt) {
  return db::with_session(db, [&](db::Session& s) {
    const bool blind_setting = settings_repo::drawer_blind_close(&s);
    // Blind close hides only a session that is still open. A manager looking at one under blind
    // close gets no figures, and the same manager sees them all once it is closed. This one flag
    // governs the header, the totals, the events and the tickets below, so a new money field has
    // to obey it too.
    const bool shown = session.closed_at.has_value() || _sees_open_figures(viewer, blind_setting);
    const Names names = _employee_names(s, {session.employee_id, session.closed_by_id});
    const Names regs = _register_names(s);

    DrawerView view;
    view.open = !session.closed_at.has_value();
    view.blind = !shown;
    view.blind_setting = blind_setting;
    view.session = _serialize_session(session, shown, &names, &regs);
    // For a hidden view the expected cash and tender totals are not even computed. The optionals
    // stay empty and appear as null.
    if (shown) {
      view.expected_now = quantize_money(drawer_repo::expected_cash(session, s));
      auto totals = drawer_repo::tender_totals(session, s);
      view.tender_totals = tender_map(totals.totals);
      view.tender_counts = TenderCountsOut{TenderFigures<long long>::from(totals.counts)};
    }
    ListAnswer out(req);
    // The same hold is given to both the event listing and the ticket pages, so take it once,
    // before the object is started.
    const db::PageHold hold = out.page_hold();
    // The figures in view are complete at this point. The two callbacks then supply the lists, and
    // their names have to match the events and transactions keys of DrawerView. They capture local
    // variables by reference, so they must run before this lambda returns.
    out.object(to_json(view),
               {{"events",
                 [&] {
                   drawer_repo::list_events(session.id,
                                            {.row =
                                                 [&](const db::DrawerEvent& e) {
                                                   out.value(to_json(DrawerEventOut{
                                                       .id = e.id,
                                                       .type = e.event_type,
                                                       .amount = shown ? money_or_null(e.amount) : std::nullopt,
                                                       .reason = e.reason,
                                                       .created_at = iso_or_null(e.created_at)}));
                                                 },
                                             .hold = hold},
                                            &s);
                 }},
                {"transactions", [&] {
                   // Pages are fetched until an empty one comes back, so a session without tickets
                   // ends the loop at once and gives an empty list.
                   db::RowPages pages(s, kSessionTransactions, {db::to_param(session.id)}, hold);
                   for (const db::Result* page = &pages.next(); !page->empty(); page = &pages.next())
                     for (db::Row r : *page) {
                       DrawerTransactionOut t;
                       t.id = r["id"].int64();
                       t.type = r["type"].text();
                       if (shown) {
                         t.amount = money_or_null(r["amount"].opt_decimal());
                         t.notes = r["notes"].opt_str();
                       }
                       // A transaction stored without a tender is shown as cash, since the
                       // answer's tender_type cannot be null.
                       t.tender_type = r["tender_type"].opt_enum<db::TenderType>().value_or(db::TenderType::cash);
                       t.created_at = iso_or_null(r["created_at"].opt_timestamp());
                       out.value(to_json(t));
                     }
                 }}});
    return out.finish();
  });
}

// ---- routes: registers

Response list_registers(Request& req) {
  Input in(req);
  const bool all = parse_query<RegisterListQuery>(in).all;
  in.finish();
  Json out = Json::array();
  // The argument is the reverse of the query flag: by default all is false and true is passed,
  // which leaves the inactive registers out.
  for (const auto& r : register_repo::list_registers(!all)) out.push_back(_serialize_register(r));
  return json_response(out);
}

Response create_register(Request& req) {
  json_body(req);  // malformed JSON is refused before the guard
  const Employee employee = auth::require_admin(req);
  Input in(req);
  auto body = RegisterIn::parse(in);
  in.finish();

  // Stripped before the emptiness test, so a name made only of spaces is refused and "  Front  "
  // is stored as "Front".
  std::string name = unicode::strip(body.name);
  if (name.empty()) throw DomainError("Register name is required.");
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
  // An empty result means there is no such register. The check comes before the audit, so a failed
  // update leaves no record.
  if (!reg) throw NotFound("Register not found");
  std::string applied;
  // The audit text names the fields that were sent, for example "name, printer_port", and not
  // their new values.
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
  // Has to stay ahead of the repository call, since nothing after it checks who is opening the
  // drawer.
  rate_limit::check_employee_pin(body.employee_id, body.pin);
  CashDrawerSession session;
  try {
    session = drawer_repo::open_drawer(body.employee_id, opening, body.register_id);
  } catch (const DomainError& e) {
    // A refusal by the repository is about the state of the registers and not about the request's
    // form, so it is answered as a conflict. Other kinds of exception pass through unchanged.
    throw Conflict(e.what());
  }
  audit_drawer(req, "drawer.open", body.employee_id, session.id,
               "Opened register with $" + money_text(session.opening_amount));
  // The view is drawn for the signed-in viewer, not for the employee whose PIN was given. Under
  // blind close, an opener on a request without a signed-in admin gets the new session with its
  // expected figures hidden.
  return _active_answer(req, session, nullptr, viewer);
}

Response close_drawer(Request& req) {
  json_body(req);
  Input in(req);
  long long session_id = in.path_int("session_id");
  auto body = DrawerClose::parse(in);
  in.finish();

  // An early look that gives a clear refusal before a PIN attempt is spent. It does not settle the
  // matter, since another request may close the session between this read and the close below.
  auto current = drawer_repo::get_session_by_id(session_id);
  if (!current) throw NotFound("Session not found");
  if (current->closed_at) throw DomainError("Register is already closed");
  const Decimal counted = cash_count(body.closing_amount, "The closing count cannot be negative.");
  rate_limit::check_employee_pin(body.employee_id, body.pin);

  // The deciding step: closed_here tells whether this very call closed the session. Everything
  // after it, the audit included, relies on that being true.
  auto closing = drawer_repo::close_drawer_once(session_id, counted, body.employee_id,
                                                body.count_breakdown);
  // Another close got there first: nothing of ours was stored, so no audit.
  if (!closing.closed_here || !closing.session) throw DomainError("Register is already closed");
  const auto& closed = closing.session;

  std::string detail = "Closed register \u2014 counted $" + money_text(*closed->closing_amount);
  // The expected amount is read only inside this branch, where a variance exists. Without one the
  // audit text ends after the counted cash.
  if (auto variance = drawer_repo::calculate_variance(*closed))
    detail += ", expected $" + money_text(*closed->expected_amount) + ", variance $" +
              money_text(*variance, true);
  audit_drawer(req, "drawer.close", body.employee_id, session_id, detail);

  DrawerSessionClosed out;
  // Copies the shared header into the base part, and the tender totals follow separately. The
  // figures may be revealed because the session is now closed. No name tables are passed, so the
  // answer identifies people by id only.
  static_cast<DrawerSessionOut&>(out) = _serialize_session(*closed, true);
  {
    // The block ends this database session as soon as the totals are read, before the answer is
    // built.
    db::Session s;
    out.tender_totals = tender_map(drawer_repo::tender_totals(*closed, s).totals);
  }
  return json_response(to_json(out));
}

Response force_close_session(Request& req) {
  json_body(req);
  const Employee manager = auth::require_manager(req);
  Input in(req);
  long long session_id = in.path_int("session_id");
  auto body = ForceClose::parse(in);
  in.finish();

  auto current = drawer_repo::get_session_by_id(session_id);
  if (!current) throw NotFound("Session not found");
  if (current->closed_at) throw DomainError("That register session is already closed.");

  std::optional<Decimal> counted;
  // Checked before the session is touched, so a negative count leaves it open. No count stays an
  // empty optional and must not be turned into zero, which would record an empty drawer.
  if (body.counted) counted = cash_count(*body.counted, "The counted amount cannot be negative.");
  auto closing = drawer_repo::force_close_once(session_id, manager.id, body.reason, counted);
  // Both outcomes are checked again after the write because the session may have changed since the
  // first read. A missing session is tested first, as closed_here says nothing useful without one.
  if (!closing.session) throw NotFound("Session not found");
  if (!closing.closed_here) throw DomainError("That register session is already closed.");
  const auto& closed = closing.session;

  std::string detail = "Force-closed register session #" + std::to_string(session_id);
  detail += counted ? " \u2014 counted $" + money_text(*counted)
                   : std::string(" without a count (unreconciled)");
  if (body.reason && !body.reason->empty()) detail += " \u2014 " + *body.reason;
  audit_drawer(req, "drawer.force_close", manager.id, session_id, detail);
  return json_response(to_json(_serialize_session(*closed, true)));
}

// ---- routes: views

Response active_register(Request& req) {
  const auto viewer = auth::get_current_employee_optional(req);
  // One database session serves the lookup, the setting and, when a register is open, the whole
  // view, which receives it by pointer.
  db::Session s;
  auto session = drawer_repo::get_active_session(&s);
  if (!session) {
    const bool blind_setting = settings_repo::drawer_blind_close(&s);
    // Even with no open register the client learns whether figures would be hidden from this
    // viewer, so it can lay out its screen beforehand.
    return json_response(to_json(DrawerIdle{.open = false,
                                            .blind = !_sees_open_figures(viewer, blind_setting),
                                            .blind_setting = blind_setting}));
  }
  return _active_answer(req, *session, &s, viewer);
}

Response can_cover(Request& req) {
  Input in(req);
  const Decimal amount = parse_query<CanCoverQuery>(in).amount;
  in.finish();
  // Only amounts below zero are refused; a question about exactly zero goes through to the
  // repository.
  if (amount.is_negative()) throw DomainError("amount must be >= 0");
  auto answer = drawer_repo::can_cover(amount);
  return json_response(
      to_json(CanCoverOut{.no_register = answer.no_register, .sufficient = answer.sufficient}));
}

Response list_drawer_sessions(Request& req) {
  auth::require_manager(req);
  Input in(req);
  const long long limit = parse_query<SessionListQuery>(in).limit;
  in.finish();
  // A limit of 0 or -3 becomes 1, 500 becomes 100, and 20 stays as it is. Clamping before the cast
  // matters, because a negative number cast to size_t would become a huge one.
  const auto n = static_cast<std::size_t>(std::max(1LL, std::min(limit, 100LL)));

  db::Session s;
  auto sessions = drawer_repo::list_sessions(&s);
  // The list is cut before the ids are gathered, so names are looked up only for the sessions that
  // are returned.
  if (sessions.size() > n) sessions.resize(n);
  std::vector<std::optional<long long>> ids;
  for (const auto& x : sessions) {
    ids.push_back(x.employee_id);
    // Null for a session nobody has closed yet; _employee_names skips it.
    ids.push_back(x.closed_by_id);
  }
  const Names names = _employee_names(s, ids);
  const Names regs = _register_names(s);
  Json out = Json::array();
  for (const auto& x : sessions) out.push_back(to_json(_serialize_session(x, true, &names, &regs)));
  return json_response(out);
}

Response get_drawer_session(Request& req) {
  const Employee viewer = auth::require_manager(req);
  Input in(req);
  long long session_id = in.path_int("session_id");
  in.finish();
  auto session = drawer_repo::get_session_by_id(session_id);
  if (!session) throw NotFound("Session not found");
  // The manager is passed on as the viewer, so the guard alone does not open the figures: under
  // blind close a manager who is not an admin still gets an open session without them.
  return _active_answer(req, *session, nullptr, viewer);
}

// ---- routes: events and the drawer pop

Response add_drawer_event(Request& req) {
  Input in(req);
  auto body = DrawerEventIn::parse(in);
  in.finish();

  // Before the PIN, so a mistyped type costs no PIN attempt.
  auto type = EVENT_TYPES.find(body.type);
  if (type == EVENT_TYPES.end()) throw DomainError("Invalid event type: " + body.type);
  rate_limit::check_employee_pin(body.employee_id, body.pin);
  const Decimal amount = amounts::positive_cents(body.amount, "Amount must be greater than zero");
  // The movement goes to whichever session is open now. The request does not name one, and with no
  // open session nothing is stored and the drawer is not kicked.
  auto session = drawer_repo::get_active_session();
  if (!session) throw DomainError("No register is open. Open the register first.");

  // Stored and audited before the drawer is kicked, so a printer that cannot be reached does not
  // lose the movement. The answer then has ok=true for the record while pop.ok tells how the kick
  // went.
  drawer_repo::add_event(session->id, type->second, amount, body.employee_id, body.reason);
  std::string detail = body.type + " $" + money_text(amount);
  if (body.reason && !body.reason->empty()) detail += " \u2014 " + *body.reason;
  audit_drawer(req, "drawer." + body.type, body.employee_id, session->id, detail);

  auto kick = cash_drawer::pop_drawer();
  // Closed in the meantime: show the session the event went to.
  auto now_open = drawer_repo::get_active_session();
  if (!now_open) now_open = drawer_repo::get_session_by_id(session->id);
  std::optional<DrawerSessionOut> shown;
  // Serialized without reveal or name tables, so the expected figures stay null here whoever
  // recorded the movement, whatever the blind-close setting.
  if (now_open) shown = _serialize_session(*now_open);
  if (!kick.printer)
    return json_response(to_json(DrawerMovement{{.ok = true, .pop = kick_of(kick), .session = shown}}));
  DrawerMovementKickSent out;
  out.session = shown;
  // Assigns only the base part of pop; the printer is added on the next line, which is allowed
  // because kick.printer was tested above.
  static_cast<DrawerKick&>(out.pop) = kick_of(kick);
  out.pop.printer = *kick.printer;
  return json_response(to_json(out));
}

Response pop_drawer(Request& req) {
  json_body(req);
  const auto employee = auth::get_current_employee_optional(req);
  Input in(req);
  auto body = DrawerPop::parse(in);
  in.finish();

  // A printer test may name a printer, but only one an admin configured (at
  // its configured port): the route never connects where a request points.
  // An address sent empty (or blank) names no printer: nothing is kicked,
  // and the register's or the shop's printer is not asked in its place.
  // Only an absent or null address means "the configured one".
  cash_drawer::PopArgs args;
  if (body.ip && text::trim(*body.ip).empty()) {
    args.ip = "";
  } else if (body.ip) {
    auto printer = cash_drawer::configured_printer(*body.ip);
    if (!printer)
      throw DomainError(
          "That printer address isn't configured. Save it as the shop's receipt "
          "printer or a register's printer first.");
    // The address and port are taken from the stored configuration, not from the request, even
    // though the request's address was what found it.
    args.ip = printer->ip;
    args.port = printer->port;
  }
  // The kick comes first: no other body field can stop it.
  auto kick = cash_drawer::pop_drawer(args);
  // Two forms are kept: the lower-case one is compared, so "No_Sale" counts as a No Sale, and the
  // one sent goes into the audit text. A null reason becomes empty and is audited as "manual"
  // under drawer.pop.
  const std::string sent_reason = body.reason.value_or("");
  const std::string reason = text::lower(sent_reason);
  // A printer test ends here, after the kick but before any session lookup, so it adds neither a
  // drawer event nor an audit record.
  if (reason == "test") return json_response(pop_json(kick));

  std::optional<long long> employee_id;
  if (employee) employee_id = employee->id;
  // A No Sale without an open register has no session to be recorded in, but it is still audited,
  // with an empty session id. Nobody being signed in is handled likewise, with an empty employee
  // id.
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

// Binds each path to its handler together with the models that describe it. The placeholder names
// must equal those the handlers read with path_int, so renaming session_id or register_id means
// changing both. Routes that check a PIN list 401 and 429, and those behind an admin or manager
// guard list 403. Where a handler can return two shapes, as for /active, /events and /pop, both
// are declared with answer_either.
Router router() {
  Router r;
  r.get("/registers", list_registers,
        {.query = query<RegisterListQuery>(), .answer = answer_list<RegisterOut>()},
        "List the registers");
  r.post("/registers", create_register, {.body = body<RegisterIn>(), .answer = answer<RegisterOut>()},
         "Create a register", {403});
  r.patch("/registers/{register_id:int}", update_register,
          {.body = body<RegisterPatch>(), .answer = answer<RegisterOut>()},
          "Rename or change a register", {403});
  r.post("/open", open_drawer, {.body = body<DrawerOpen>(), .answer = answer<DrawerView>()},
         "Open a drawer session on a register", {401, 429});
  r.post("/{session_id:int}/close", close_drawer,
         {.body = body<DrawerClose>(), .answer = answer<DrawerSessionClosed>()},
         "Close a drawer session with the counted cash", {401, 429});
  r.post("/sessions/{session_id:int}/force-close", force_close_session,
         {.body = body<ForceClose>(), .answer = answer<DrawerSessionOut>()},
         "Force-close another employee's drawer session", {403});
  r.get("/active", active_register, {.answer = answer_either<DrawerIdle, DrawerView>()},
        "Get the open drawer session of the request's register");
  r.get("/can-cover", can_cover, {.query = query<CanCoverQuery>(), .answer = answer<CanCoverOut>()},
        "Tell whether the drawer holds enough cash for a payout", {400});
  r.post("/events", add_drawer_event,
         {.body = body<DrawerEventIn>(),
          .answer = answer_either<DrawerMovement, DrawerMovementKickSent>()},
          "Record a pay-in, pay-out, cash drop or no-sale", {401, 429});
  r.post("/pop", pop_drawer,
         {.body = body<DrawerPop>(), .answer = answer_either<DrawerKick, DrawerKickSent>()},
         "Open the cash drawer through the receipt printer");
  r.get("/sessions", list_drawer_sessions,
        {.query = query<SessionListQuery>(), .answer = answer_list<DrawerSessionOut>()},
        "List recent drawer sessions", {403});
  r.get("/sessions/{session_id:int}", get_drawer_session, {.answer = answer<DrawerView>()},
        "Get one drawer session with its events", {403});
  return r;
}

}  // namespace corvance::api::routers::drawer
