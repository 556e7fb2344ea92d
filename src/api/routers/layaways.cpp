/*
 * Serves the layaway routes: opening, listing and reading layaways, taking payments, pickup,
 * reminders, cancelling and refunds. Each handler first identifies the employee through auth, then
 * reads its path, query or body through one Input and calls finish() before it uses any of those
 * values. Amounts and tenders are normalised here, but status changes are left to layaway_repo,
 * whose empty result a handler turns into a DomainError or NotFound. A successful change is
 * answered with the updated layaway row, run through fill_layaway_out so that it has the same form
 * as a single look-up.
 */
#include "api/routers/layaways.h"

#include <cmath>

#include "api/amounts.h"
#include "api/answer_values.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/list_answer.h"
#include "api/tender.h"
#include "api/model.h"
#include "api/routers/sms.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "db/repository/customer_repo.h"
#include "db/repository/layaway_repo.h"
#include "db/repository/settings_repo.h"
#include "db/repository/sms_repo.h"
#include "integrations/sync/bans.h"

namespace corvance::api::routers::layaways {

namespace {

using db::Layaway;
using db::LayawayStatus;

// The statuses in which a layaway can be overdue.
const LayawayStatus IN_PROGRESS[] = {LayawayStatus::active, LayawayStatus::partially_paid};

// ---- request models

struct LayawayOpen {
  // The body for opening a layaway. Only the three ids and the total are required; a missing
  // deposit stays at zero, which open_layaway accepts. The fields() table ties each JSON key to
  // its member, so a member that is not listed there is never read from the request.
  static constexpr std::string_view model_name = "LayawayOpen";
  long long customer_id = 0;
  long long item_id = 0;
  long long employee_id = 0;
  Decimal total_price{};
  Decimal deposit{};
  std::optional<std::string> due_at{};
  std::optional<long long> term_days{};
  std::optional<std::string> notes{};
  std::optional<std::string> tender_type{};
  static constexpr auto fields() {
    using M = LayawayOpen;
    return std::tuple{field("customer_id", &M::customer_id, required),
                      field("item_id", &M::item_id, required),
                      field("employee_id", &M::employee_id, required),
                      field("total_price", &M::total_price, required),
                      field("deposit", &M::deposit),
                      field("due_at", &M::due_at),
                      field("term_days", &M::term_days),
                      field("notes", &M::notes),
                      field("tender_type", &M::tender_type, {.values = EnumInfo<db::TenderType>::names})};
  }
  static LayawayOpen parse(Input& in) { return parse_model<LayawayOpen>(in); }
};

// The body for one payment. employee_id must pass check_acting, since that id, not the session's,
// is what goes to the repository with the money.
struct LayawayPay {
  static constexpr std::string_view model_name = "LayawayPay";
  long long employee_id = 0;
  Decimal amount{};
  std::optional<std::string> notes{};
  std::optional<std::string> tender_type{};
  static constexpr auto fields() {
    using M = LayawayPay;
    return std::tuple{field("employee_id", &M::employee_id, required),
                      field("amount", &M::amount, required),
                      field("notes", &M::notes),
                      field("tender_type", &M::tender_type, {.values = EnumInfo<db::TenderType>::names})};
  }
  static LayawayPay parse(Input& in) { return parse_model<LayawayPay>(in); }
};

// Both fields are optional, so a cancellation without details counts as not defaulted. It carries
// no employee id, and so cancel_layaway has no check_acting step.
struct LayawayCancel {
  static constexpr std::string_view model_name = "LayawayCancel";
  bool defaulted = false;
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    using M = LayawayCancel;
    return std::tuple{field("defaulted", &M::defaulted),
                      field("notes", &M::notes)};
  }
  static LayawayCancel parse(Input& in) { return parse_model<LayawayCancel>(in); }
};

struct LayawayRefund {
  static constexpr std::string_view model_name = "LayawayRefund";
  long long employee_id = 0;
  // Left out, this means refunding everything paid. That differs from a given zero, which
  // refund_layaway refuses, so the optional must not be collapsed into a plain Decimal with a zero
  // default.
  std::optional<Decimal> amount{};
  std::optional<std::string> notes{};
  std::optional<std::string> tender_type{};
  static constexpr auto fields() {
    using M = LayawayRefund;
    return std::tuple{field("employee_id", &M::employee_id, required),
                      field("amount", &M::amount),
                      field("notes", &M::notes),
                      field("tender_type", &M::tender_type, {.values = EnumInfo<db::TenderType>::names})};
  }
  static LayawayRefund parse(Input& in) { return parse_model<LayawayRefund>(in); }
};

// ---- answers

// Every layaway answer, alone or in a list.
struct LayawayOut {
  static constexpr std::string_view model_name = "Layaway";
  long long id = 0, customer_id = 0, item_id = 0, employee_id = 0;
  Decimal total_price, deposit, amount_paid, balance;
  // Status and times are optional so that a value the row lacks is kept apart from an empty
  // string.
  std::optional<std::string> status;
  std::optional<std::string> opened_at, due_at;
  // Unset when the layaway has no due date; zero or negative once the date has passed.
  std::optional<long long> days_left;
  bool overdue = false;
  std::optional<std::string> completed_at, picked_up_at, cancelled_at, notes;
  static constexpr auto fields() {
    using M = LayawayOut;
    return std::tuple{field("id", &M::id),
                      field("customer_id", &M::customer_id),
                      field("item_id", &M::item_id),
                      field("employee_id", &M::employee_id),
                      field("total_price", &M::total_price),
                      field("deposit", &M::deposit),
                      field("amount_paid", &M::amount_paid),
                      field("balance", &M::balance),
                      field("status", &M::status),
                      field("opened_at", &M::opened_at),
                      field("due_at", &M::due_at),
                      field("days_left", &M::days_left),
                      field("overdue", &M::overdue),
                      field("completed_at", &M::completed_at),
                      field("picked_up_at", &M::picked_up_at),
                      field("cancelled_at", &M::cancelled_at),
                      field("notes", &M::notes)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The layaway after a payment, with the id of the payment row written.
struct LayawayPaid : LayawayOut {
  static constexpr std::string_view model_name = "LayawayPaid";
  std::optional<long long> payment_id;
  // Appends payment_id to the base table, so a field added to LayawayOut shows up in payment
  // answers too without a change here.
  static constexpr auto fields() {
    return std::tuple_cat(LayawayOut::fields(),
                          std::tuple{field("payment_id", &LayawayPaid::payment_id)});
  }
};

struct LayawayPaymentOut {
  static constexpr std::string_view model_name = "LayawayPayment";
  long long id = 0;
  Decimal amount;
  std::optional<std::string> paid_at;
  long long employee_id = 0;
  std::optional<std::string> notes;
  static constexpr auto fields() {
    using M = LayawayPaymentOut;
    return std::tuple{field("id", &M::id),
                      field("amount", &M::amount),
                      field("paid_at", &M::paid_at),
                      field("employee_id", &M::employee_id),
                      field("notes", &M::notes)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LayawayDefaults {
  static constexpr std::string_view model_name = "LayawayDefaults";
  long long term_days = 0;
  static constexpr auto fields() { return std::tuple{field("term_days", &LayawayDefaults::term_days)}; }
  static constexpr ModelRules rules{.answer = true};
};

// Status is taken as plain text, not as an enum field, so that an empty value can mean no filter
// and list_layaways can refuse an unknown one with its own message.
struct LayawayFilter {
  static constexpr std::string_view model_name = "LayawayFilter";
  std::optional<std::string> status;
  static constexpr auto fields() {
    return std::tuple{field("status", &LayawayFilter::status,
                            {.description = "a layaway status; none or empty lists them all"})};
  }
};

// ---- helpers

void check_acting(long long body_employee_id, const db::Employee& me) {
  auth::require_self(me, body_employee_id, "You can only record layaway money as yourself.");
}

// Fills `out` (a LayawayOut or a model built on it).
void fill_layaway_out(LayawayOut& out, const Layaway& l) {
  // Without a due date, days_left stays unset and overdue stays false.
  if (l.due_at) {
    const auto micros = (*l.due_at - utc_now()).count();
    // Microseconds are divided by those in a day and rounded up, so a started day counts as a
    // whole one: 36 hours left gives 1.5 and shows 2. Past the date it rounds towards zero: 12
    // hours late gives -0.5 and shows 0, 36 hours late shows -1. A 0 can therefore already be
    // overdue, which is why overdue is worked out separately from the clock.
    out.days_left =
        static_cast<long long>(std::ceil(static_cast<double>(micros) / 86'400'000'000.0));
    // Only an active or partially paid layaway can be overdue; in any other status a past due date
    // leaves the flag false, though days_left is still filled in.
    for (auto s : IN_PROGRESS)
      if (l.status == s) out.overdue = utc_now() > *l.due_at;
  }
  out.id = l.id;
  out.customer_id = l.customer_id;
  out.item_id = l.item_id;
  out.employee_id = l.employee_id;
  out.total_price = quantize_money(l.total_price);
  out.deposit = quantize_money(l.deposit);
  out.amount_paid = quantize_money(l.amount_paid);
  // The balance is worked out by the repository's own function, so this answer follows its rule
  // for what is still owed and doesn't repeat the arithmetic.
  out.balance = quantize_money(layaway_repo::layaway_balance(l));
  out.status = label_or_null(l.status);
  out.opened_at = iso_or_null(l.opened_at);
  out.due_at = iso_or_null(l.due_at);
  out.completed_at = iso_or_null(l.completed_at);
  out.picked_up_at = iso_or_null(l.picked_up_at);
  out.cancelled_at = iso_or_null(l.cancelled_at);
  out.notes = l.notes;
}

// The single conversion from row to JSON, used as it stands by the handlers and as the per-row
// callback in list_layaways. add_payment calls fill_layaway_out directly instead, because it has
// to add payment_id.
Json _serialize(const Layaway& l) {
  LayawayOut o;
  fill_layaway_out(o, l);
  return to_json(o);
}

Json serialize_payment(const db::LayawayPayment& p) {
  // Designated initialisers must follow the order in which LayawayPaymentOut declares its members;
  // reordering that struct breaks this call at compile time.
  return to_json(LayawayPaymentOut{.id = p.id,
                                   .amount = quantize_money(p.amount),
                                   .paid_at = iso_or_null(p.paid_at),
                                   .employee_id = p.employee_id,
                                   .notes = p.notes});
}

// A reference to a customer, item or employee that does not exist is refused
// by the database's foreign keys; the unit of work rolls back.
template <class F>
auto refusing_missing_refs(F&& f) {
  try {
    return f();
  } catch (const db::DbError& e) {
    // 23503 is PostgreSQL's code for a foreign key violation. The message names all three
    // references because the code alone doesn't tell which one failed. Other database errors are
    // rethrown unchanged, so they don't pass for a missing record.
    if (e.sqlstate() == "23503")
      throw DomainError("The customer, item or employee was not found.");
    throw;
  }
}

// ---- routes

Response layaway_defaults(Request& req) {
  auth::get_current_employee(req);
  return json_response(to_json(LayawayDefaults{.term_days = settings_repo::layaway_term_days()}));
}

Response list_layaways(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const auto q = parse_query<LayawayFilter>(in);
  in.finish();
  std::optional<LayawayStatus> status;
  // A missing and an empty status both leave the filter unset, which lists every status. A text
  // that matches no LayawayStatus is refused rather than ignored, so a typo can't quietly return
  // the full list.
  if (q.status && !q.status->empty()) {
    status = enum_from_string<LayawayStatus>(*q.status);
    if (!status) throw DomainError("Invalid status: " + *q.status);
  }
  return array_answer<Layaway>(
      req, [&](const db::EachRow<Layaway>& each) { layaway_repo::list_layaways(status, each); }, _serialize);
}

Response get_layaway(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  in.finish();
  auto l = layaway_repo::get_layaway_by_id(id);
  if (!l) throw NotFound("Layaway not found");
  return json_response(_serialize(*l));
}

Response get_payments(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  in.finish();
  Json out = Json::array();
  // The layaway itself is not looked up first, so when the repository gives no payments the answer
  // is an empty array, not a NotFound.
  for (const auto& p : layaway_repo::get_layaway_payments(id)) out.push_back(serialize_payment(p));
  return json_response(out);
}

Response open_layaway(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  LayawayOpen body = LayawayOpen::parse(in);
  in.finish();
  check_acting(body.employee_id, me);

  // A barred customer is refused before anything is written. An id with no customer passes this
  // step and is refused later by the foreign key, through refusing_missing_refs.
  if (auto customer = customer_repo::get_customer_by_id(body.customer_id))
    if (auto reason = bans::block_reason(*customer)) throw DomainError(*reason);
  const Decimal total = amounts::positive_cents(body.total_price,
                                                "Total price must be greater than 0");
  const Decimal deposit =
      amounts::non_negative_cents(body.deposit, "Deposit cannot be negative");
  // Compared only after both amounts have been through the cents helpers, so the values checked
  // are the values stored. A deposit equal to the total is allowed: with a total of 100.00, a
  // deposit of 100.00 passes and 100.01 is refused.
  if (deposit > total) throw DomainError("Deposit cannot exceed total price");

  std::optional<Timestamp> due;
  // A non-empty due_at wins and term_days is then not looked at, not even for its range. An empty
  // due_at counts as missing and falls through to term_days. With neither, due stays unset and
  // goes to the repository that way; the settings default is not applied here.
  if (body.due_at && !body.due_at->empty()) {
    due = parse_timestamp(*body.due_at);
    if (!due) throw DomainError("Invalid due_at date");
  } else if (body.term_days) {
    // The range is checked before the addition below, as the sum for a huge term could overflow
    // the timestamp. A term of 30 gives the present moment plus 30 days, not the end of that day.
    if (*body.term_days < 1) throw DomainError("Term must be at least 1 day");
    // Past year 9999 the stamp can't be stored (or even computed).
    if (*body.term_days > 2'900'000) throw DomainError("Term is too long");
    due = utc_now() + std::chrono::days(*body.term_days);
  }
  const db::TenderType tender = tender::coerce_tender(body.tender_type);

  // Only the insert is wrapped, so the foreign key message can't cover up errors from the earlier
  // checks.
  Layaway l = refusing_missing_refs([&] {
    return layaway_repo::open_layaway({.customer_id = body.customer_id,
                                       .item_id = body.item_id,
                                       .employee_id = body.employee_id,
                                       .total_price = total,
                                       .deposit = deposit,
                                       .due_at = due,
                                       .notes = body.notes,
                                       .tender_type = tender});
  });
  return json_response(_serialize(l));
}

Response add_payment(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  LayawayPay body = LayawayPay::parse(in);
  in.finish();
  check_acting(body.employee_id, me);
  const Decimal amount =
      amounts::positive_cents(body.amount, "Payment must be greater than zero");
  const db::TenderType tender = tender::coerce_tender(body.tender_type);
  auto l = layaway_repo::add_layaway_payment(id, body.employee_id, amount, body.notes, tender);
  if (!l)
    throw DomainError(
        "Payment could not be applied (layaway already paid off, picked up, or cancelled)");
  // The payment just written is the layaway's newest row, unless another
  // payment on the same layaway lands between its commit and this read.
  LayawayPaid out;
  // Fills the inherited part through the base reference; the object stays a LayawayPaid, so
  // to_json below still writes payment_id.
  fill_layaway_out(out, *l);
  // Takes the highest id and so doesn't depend on the order of the list: ids 4, 9, 7 give 9. Zero
  // means no rows were read, and payment_id is then left unset.
  long long best = 0;
  for (const auto& p : layaway_repo::get_layaway_payments(id)) best = std::max(best, p.id);
  if (best) out.payment_id = best;
  return json_response(to_json(out));
}

Response pickup_layaway(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  in.finish();
  // The repository decides whether the layaway may be handed over; an empty result changes nothing
  // here beyond the refusal.
  auto l = layaway_repo::pickup_layaway(id);
  if (!l) throw DomainError("Item could not be picked up (layaway must be fully paid first)");
  return json_response(_serialize(*l));
}

Response remind_layaway(Request& req) {
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  in.finish();
  sms_repo::SmsResult result = sms_repo::send_layaway_reminder(id, "layaway_reminder");
  // Only the "error" status ends the request, before the audit entry. Any other outcome is audited
  // with its status in the text and returned to the caller, so an answer from this route is not by
  // itself proof that a text went out.
  if (result.status == "error") throw NotFound(result.reason);
  auth::record_audit(req, "sms.remind", me.id, "layaway", id,
                     "Manual layaway SMS reminder (" + result.status + ")");
  return json_response(sms::sms_result_json(result));
}

Response cancel_layaway(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  LayawayCancel body = LayawayCancel::parse(in);
  in.finish();
  // The body's defaulted flag goes to the repository with the notes. A layaway in a status that
  // can't be cancelled comes back empty and is refused below.
  auto l = layaway_repo::cancel_layaway(id, body.defaulted, body.notes);
  if (!l) throw DomainError("Layaway could not be cancelled (must be active or partially paid)");
  return json_response(_serialize(*l));
}

Response refund_layaway(Request& req) {
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  LayawayRefund body = LayawayRefund::parse(in);
  in.finish();
  check_acting(body.employee_id, me);
  // Stays empty when the body gives no amount, and the repository is handed that emptiness, not a
  // computed sum. The audit text further down relies on the same distinction.
  std::optional<Decimal> amount;
  if (body.amount)
    amount = amounts::positive_cents(*body.amount, "Refund amount must be greater than zero");
  const db::TenderType tender = tender::coerce_tender(body.tender_type);
  auto l = layaway_repo::refund_layaway(id, body.employee_id, amount, body.notes, tender);
  if (!l)
    throw DomainError(
        "Layaway could not be refunded (must be active, partially paid, or fully paid)");
  const std::string detail =
      amount ? "Refunded $" + money::money_text(*amount) : "Refunded full amount paid";
  // Written only after the repository has accepted the refund, so a refused one leaves no audit
  // entry. It names the signed-in manager, who by then has passed check_acting against the body's
  // employee_id.
  auth::record_audit(req, "layaway.refund", me.id, "layaway", id, detail);
  return json_response(_serialize(*l));
}

}  // namespace

// Binds each path to its handler and describes its input and answer. The placeholder name
// layaway_id must match the name the handlers pass to path_int. 403 is listed on the routes whose
// handlers call check_acting or require_manager, so a handler that gains or loses such a check
// needs its entry changed too.
Router router() {
  const RouteDoc layaway{.answer = answer<LayawayOut>()};
  Router r;
  r.get("/defaults", layaway_defaults, {.answer = answer<LayawayDefaults>()},
        "Get the layaway defaults");
  r.get("", list_layaways, {.query = query<LayawayFilter>(), .answer = answer_list<LayawayOut>()},
        "List layaways, with filters", {400});
  r.get("/{layaway_id:int}", get_layaway, layaway, "Get one layaway");
  r.get("/{layaway_id:int}/payments", get_payments, {.answer = answer_list<LayawayPaymentOut>()},
        "List a layaway's payments");
  r.post("", open_layaway, {.body = body<LayawayOpen>(), .answer = answer<LayawayOut>()},
         "Open a layaway", {403});
  r.post("/{layaway_id:int}/payment", add_payment,
         {.body = body<LayawayPay>(), .answer = answer<LayawayPaid>()}, "Take a layaway payment", {403});
  r.post("/{layaway_id:int}/pickup", pickup_layaway, layaway, "Hand over a paid layaway");
  // The text's outcome, as the SMS routes answer it.
  r.post("/{layaway_id:int}/remind", remind_layaway, {.answer = sms::sms_result_answer()},
         "Text the customer a layaway reminder", {403});
  r.post("/{layaway_id:int}/cancel", cancel_layaway,
         {.body = body<LayawayCancel>(), .answer = answer<LayawayOut>()}, "Cancel a layaway");
  r.post("/{layaway_id:int}/refund", refund_layaway,
         {.body = body<LayawayRefund>(), .answer = answer<LayawayOut>()},
         "Refund a cancelled layaway's payments", {403});
  return r;
}

}  // namespace corvance::api::routers::layaways
