#include "api/routers/store_credit.h"

#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/money_json.h"
#include "core/unicode.h"
#include "db/repository/customer_repo.h"
#include "db/repository/store_credit_repo.h"

namespace corvance::api::routers::store_credit {

namespace {

// The ledger's columns: numeric(10, 2) and varchar(40). Past them the insert
// would fail as a server error, so such requests are refused up front.
constexpr std::size_t kReasonLimit = 40;

struct CreditIssue {
  static constexpr std::string_view model_name = "CreditIssue";
  Decimal amount{};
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
  Decimal amount{};
  std::string notes{};
  static constexpr auto fields() {
    using M = CreditAdjust;
    return std::tuple{field("amount", &M::amount, required),
                      field("notes", &M::notes, required)};
  }
  static CreditAdjust parse(Input& in) { return parse_model<CreditAdjust>(in); }
};

using money::json_amount;
using money::money_text;

Decimal checked_amount(const Decimal& amount) {
  if (!money::fits_column(amount))
    throw DomainError("Store credit amounts must be below $100,000,000.00.");
  return amount;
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
  out["balance"] = json_amount(bal);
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
  // The amount as the ledger keeps it (to the even cent), which is what the
  // balance moved by.
  std::string detail = "Issued $" + money_text(entry.amount) + " store credit";
  if (body.notes && !body.notes->empty()) detail += " \xE2\x80\x94 " + *body.notes;
  detail += "; balance now $" + money_text(bal);
  auth::record_audit(req, "store_credit.issue", me.id, "customer", customer_id, detail);
  Json out = Json::object();
  out["entry_id"] = entry.id;
  out["balance"] = json_amount(bal);
  return json_response(out);
}

Response adjust_credit(Request& req) {
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long customer_id = in.path_int("customer_id");
  CreditAdjust body = CreditAdjust::parse(in);
  in.finish();
  if (unicode::strip(body.notes).empty()) throw DomainError("An adjustment needs a reason.");
  if (body.amount.is_zero()) throw DomainError("Adjustment cannot be zero.");
  const Decimal amount = checked_amount(body.amount);
  store_credit_repo::Movement m{.customer_id = customer_id,
                                .amount = amount.abs(),
                                .employee_id = me.id,
                                .reason = "adjustment",
                                .notes = body.notes};
  const db::StoreCreditEntry entry =
      amount.sign() > 0 ? store_credit_repo::issue(m) : store_credit_repo::spend(m);
  const Decimal bal = store_credit_repo::balance(customer_id);
  auth::record_audit(req, "store_credit.adjust", me.id, "customer", customer_id,
                     "Adjusted store credit by $" + money_text(entry.amount, true) + " \xE2\x80\x94 " +
                         body.notes + "; balance now $" + money_text(bal));
  Json out = Json::object();
  out["balance"] = json_amount(bal);
  return json_response(out);
}

Response outstanding(Request& req) {
  auth::get_current_employee(req);
  Json out = Json::object();
  out["outstanding"] = json_amount(store_credit_repo::outstanding_total());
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
