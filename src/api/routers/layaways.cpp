#include "api/routers/layaways.h"

#include <cmath>

#include "api/amounts.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/tender.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/money_json.h"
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
const LayawayStatus _IN_PROGRESS[] = {LayawayStatus::active, LayawayStatus::partially_paid};

// ---- request models

struct LayawayOpen {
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
                      field("tender_type", &M::tender_type)};
  }
  static LayawayOpen parse(Input& in) { return parse_model<LayawayOpen>(in); }
};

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
                      field("tender_type", &M::tender_type)};
  }
  static LayawayPay parse(Input& in) { return parse_model<LayawayPay>(in); }
};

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
  std::optional<Decimal> amount{};
  std::optional<std::string> notes{};
  std::optional<std::string> tender_type{};
  static constexpr auto fields() {
    using M = LayawayRefund;
    return std::tuple{field("employee_id", &M::employee_id, required),
                      field("amount", &M::amount),
                      field("notes", &M::notes),
                      field("tender_type", &M::tender_type)};
  }
  static LayawayRefund parse(Input& in) { return parse_model<LayawayRefund>(in); }
};

// ---- helpers

using money::json_amount;

void check_acting(long long body_employee_id, const db::Employee& me) {
  auth::require_self(me, body_employee_id, "You can only record layaway money as yourself.");
}

Json _serialize(const Layaway& l) {
  Json days_left = nullptr;
  bool overdue = false;
  if (l.due_at) {
    const auto micros = (*l.due_at - utc_now()).count();
    days_left = static_cast<long long>(std::ceil(static_cast<double>(micros) / 86'400'000'000.0));
    for (auto s : _IN_PROGRESS)
      if (l.status == s) overdue = utc_now() > *l.due_at;
  }
  Json j = Json::object();
  j["id"] = l.id;
  j["customer_id"] = l.customer_id;
  j["item_id"] = l.item_id;
  j["employee_id"] = l.employee_id;
  j["total_price"] = json_amount(l.total_price);
  j["deposit"] = json_amount(l.deposit);
  j["amount_paid"] = json_amount(l.amount_paid);
  j["balance"] = json_amount(layaway_repo::layaway_balance(l));
  j["status"] = l.status ? Json(std::string(to_string(*l.status))) : Json(nullptr);
  j["opened_at"] = opt_time(l.opened_at);
  j["due_at"] = opt_time(l.due_at);
  j["days_left"] = days_left;
  j["overdue"] = overdue;
  j["completed_at"] = opt_time(l.completed_at);
  j["picked_up_at"] = opt_time(l.picked_up_at);
  j["cancelled_at"] = opt_time(l.cancelled_at);
  j["notes"] = l.notes ? Json(*l.notes) : Json(nullptr);
  return j;
}

Json _serialize_payment(const db::LayawayPayment& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["amount"] = json_amount(p.amount);
  j["paid_at"] = opt_time(p.paid_at);
  j["employee_id"] = p.employee_id;
  j["notes"] = p.notes ? Json(*p.notes) : Json(nullptr);
  return j;
}

// A reference to a customer, item or employee that does not exist is refused
// by the database's foreign keys; the unit of work rolls back.
template <class F>
auto refusing_missing_refs(F&& f) {
  try {
    return f();
  } catch (const db::DbError& e) {
    if (e.sqlstate() == "23503")
      throw DomainError("The customer, item or employee was not found.");
    throw;
  }
}

// ---- routes

Response layaway_defaults(Request& req) {
  auth::get_current_employee(req);
  return json_response(Json{{"term_days", settings_repo::layaway_term_days()}});
}

Response list_layaways(Request& req) {
  auth::get_current_employee(req);
  std::optional<LayawayStatus> status;
  if (auto text = req.query_param("status"); text && !text->empty()) {
    status = enum_from_string<LayawayStatus>(*text);
    if (!status) throw DomainError("Invalid status: " + *text);
  }
  Json out = Json::array();
  for (const auto& l : layaway_repo::list_layaways(status)) out.push_back(_serialize(l));
  return json_response(out);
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
  for (const auto& p : layaway_repo::get_layaway_payments(id)) out.push_back(_serialize_payment(p));
  return json_response(out);
}

Response open_layaway(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  LayawayOpen body = LayawayOpen::parse(in);
  in.finish();
  check_acting(body.employee_id, me);

  if (auto customer = customer_repo::get_customer_by_id(body.customer_id))
    if (auto reason = bans::block_reason(*customer)) throw DomainError(*reason);
  const Decimal total = amounts::positive_cents(body.total_price,
                                                "Total price must be greater than 0");
  const Decimal deposit =
      amounts::non_negative_cents(body.deposit, "Deposit cannot be negative");
  if (deposit > total) throw DomainError("Deposit cannot exceed total price");

  std::optional<Timestamp> due;
  if (body.due_at && !body.due_at->empty()) {
    due = parse_timestamp(*body.due_at);
    if (!due) throw DomainError("Invalid due_at date");
  } else if (body.term_days) {
    if (*body.term_days < 1) throw DomainError("Term must be at least 1 day");
    // Past year 9999 the stamp can't be stored (or even computed).
    if (*body.term_days > 2'900'000) throw DomainError("Term is too long");
    due = utc_now() + std::chrono::days(*body.term_days);
  }
  const db::TenderType tender = tender::coerce_tender(body.tender_type);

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
  Json payment_id = nullptr;
  long long best = 0;
  for (const auto& p : layaway_repo::get_layaway_payments(id)) best = std::max(best, p.id);
  if (best) payment_id = best;
  Json out = _serialize(*l);
  out["payment_id"] = payment_id;
  return json_response(out);
}

Response pickup_layaway(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  in.finish();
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
  if (result.status == "error") throw NotFound(result.reason);
  auth::record_audit(req, "sms.remind", me.id, "layaway", id,
                     "Manual layaway SMS reminder (" + result.status + ")");
  return json_response(result.to_json());
}

Response cancel_layaway(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  LayawayCancel body = LayawayCancel::parse(in);
  in.finish();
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
  auth::record_audit(req, "layaway.refund", me.id, "layaway", id, detail);
  return json_response(_serialize(*l));
}

}  // namespace

Router router() {
  Router r;
  r.get("/defaults", layaway_defaults);
  r.get("", list_layaways, {.query = {param<std::string>("status")}});
  r.get("/{layaway_id:int}", get_layaway);
  r.get("/{layaway_id:int}/payments", get_payments);
  r.post("", open_layaway, {.body = body<LayawayOpen>()});
  r.post("/{layaway_id:int}/payment", add_payment, {.body = body<LayawayPay>()});
  r.post("/{layaway_id:int}/pickup", pickup_layaway);
  r.post("/{layaway_id:int}/remind", remind_layaway);
  r.post("/{layaway_id:int}/cancel", cancel_layaway, {.body = body<LayawayCancel>()});
  r.post("/{layaway_id:int}/refund", refund_layaway, {.body = body<LayawayRefund>()});
  return r;
}

}  // namespace corvance::api::routers::layaways
