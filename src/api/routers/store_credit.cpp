#include "api/routers/store_credit.h"

#include <cmath>
#include <cstdio>

#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/unicode.h"
#include "db/repository/customer_repo.h"
#include "db/repository/store_credit_repo.h"

namespace corvance::api::routers::store_credit {

namespace {

// The ledger's columns: numeric(10, 2) and varchar(40). Past them the insert
// would fail as a server error, so such requests are refused up front.
const Decimal kAmountLimit = Decimal("100000000");
constexpr std::size_t kReasonLimit = 40;

struct CreditIssue {
  static constexpr std::string_view model_name = "CreditIssue";
  double amount = 0;
  std::optional<std::string> reason{};
  std::optional<std::string> notes{};
  static constexpr auto fields() {
    using M = CreditIssue;
    return std::tuple{field("amount", &M::amount, required),
                      field("reason", &M::reason),
                      field("notes", &M::notes)};
  }
  static CreditIssue parse(Input& in) { return parse_model<CreditIssue>(in); }
};

struct CreditAdjust {
  static constexpr std::string_view model_name = "CreditAdjust";
  double amount = 0;
  std::string notes{};
  static constexpr auto fields() {
    using M = CreditAdjust;
    return std::tuple{field("amount", &M::amount, required),
                      field("notes", &M::notes, required)};
  }
  static CreditAdjust parse(Input& in) { return parse_model<CreditAdjust>(in); }
};

std::string two_places(double v, bool sign = false) {
  char buf[64];
  std::snprintf(buf, sizeof buf, sign ? "%+.2f" : "%.2f", v);
  return buf;
}

Decimal checked_amount(double amount) {
  if (!std::isfinite(amount)) throw DomainError("The amount must be a finite number.");
  Decimal d = Decimal::from_double(amount);
  if (money::quantize_cents_even(d).abs() >= kAmountLimit)
    throw DomainError("Store credit amounts must be below $100,000,000.00.");
  return d;
}

Response get_balance(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  in.finish();
  if (!customer_repo::get_customer_by_id(customer_id)) throw NotFound("Customer not found");
  const Decimal bal = store_credit_repo::balance(customer_id);
  Json out = Json::object();
  out["customer_id"] = customer_id;
  out["balance"] = bal.to_double();
  out["entries"] = store_credit_repo::history(customer_id);
  return json_response(out);
}

Response issue_credit(Request& req) {
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  CreditIssue body = CreditIssue::parse(in);
  in.finish();
  const std::string reason = body.reason && !body.reason->empty() ? *body.reason : "manual";
  if (unicode::decode_utf8(reason).size() > kReasonLimit)
    throw DomainError("The reason must be at most 40 characters.");
  auto entry = store_credit_repo::issue({.customer_id = customer_id,
                                         .amount = checked_amount(body.amount),
                                         .employee_id = me.id,
                                         .reason = reason,
                                         .notes = body.notes});
  const Decimal bal = store_credit_repo::balance(customer_id);
  std::string detail = "Issued $" + two_places(body.amount) + " store credit";
  if (body.notes && !body.notes->empty()) detail += " \xE2\x80\x94 " + *body.notes;
  detail += "; balance now $" + bal.quantize(2).to_plain();
  auth::record_audit(req, "store_credit.issue", me.id, "customer", customer_id, detail);
  Json out = Json::object();
  out["entry_id"] = entry.id;
  out["balance"] = bal.to_double();
  return json_response(out);
}

Response adjust_credit(Request& req) {
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  CreditAdjust body = CreditAdjust::parse(in);
  in.finish();
  if (unicode::strip(body.notes).empty()) throw DomainError("An adjustment needs a reason.");
  if (body.amount == 0) throw DomainError("Adjustment cannot be zero.");
  const Decimal amount = checked_amount(body.amount);
  store_credit_repo::Movement m{.customer_id = customer_id,
                                .amount = amount.abs(),
                                .employee_id = me.id,
                                .reason = "adjustment",
                                .notes = body.notes};
  if (body.amount > 0)
    store_credit_repo::issue(m);
  else
    store_credit_repo::spend(m);
  const Decimal bal = store_credit_repo::balance(customer_id);
  auth::record_audit(req, "store_credit.adjust", me.id, "customer", customer_id,
                     "Adjusted store credit by $" + two_places(body.amount, true) + " \xE2\x80\x94 " +
                         body.notes + "; balance now $" + bal.quantize(2).to_plain());
  Json out = Json::object();
  out["balance"] = bal.to_double();
  return json_response(out);
}

Response outstanding(Request& req) {
  auth::get_current_employee(req);
  Json out = Json::object();
  out["outstanding"] = store_credit_repo::outstanding_total().to_double();
  return json_response(out);
}

}  // namespace

Router router() {
  Router r;
  r.get("/{customer_id:int}", get_balance);
  r.post("/{customer_id:int}/issue", issue_credit, {.body = body<CreditIssue>()});
  r.post("/{customer_id:int}/adjust", adjust_credit, {.body = body<CreditAdjust>()});
  r.get("", outstanding);
  return r;
}

}  // namespace corvance::api::routers::store_credit
