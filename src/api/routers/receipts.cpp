#include "api/routers/receipts.h"

#include <vector>

#include "api/auth.h"
#include "api/json.h"
#include "api/routers/loans.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money_json.h"
#include "db/repository/customer_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/layaway_repo.h"
#include "db/repository/loan_repo.h"
#include "db/repository/settings_repo.h"
#include "db/repository/transaction_repo.h"

namespace corvance::api::routers::receipts {

namespace {

using db::Customer;
using db::Item;
using db::Loan;
using db::Transaction;

constexpr std::string_view kLatestLoanOf =
    "SELECT * FROM loans WHERE item_id = $1 AND customer_id = $2 "
    "ORDER BY opened_at DESC NULLS LAST, id DESC LIMIT 1";
constexpr std::string_view kTicketRows = "SELECT * FROM transactions WHERE ticket_id = $1 ORDER BY id";

// ---- value conventions

// "YYYY-MM-DD HH:MM" of the stored UTC stamp.
Json stamp(const std::optional<Timestamp>& t) {
  return t ? Json(to_db_text(*t).substr(0, 16)) : Json(nullptr);
}
Json due_date(const std::optional<Timestamp>& t) {
  return t ? Json(to_db_text(*t).substr(0, 10)) : Json(nullptr);
}
// Rates and weights: the stored decimal as a number.
Json number(const Decimal& d) { return d.to_double(); }
Json opt_number(const std::optional<Decimal>& d) { return d ? number(*d) : Json(nullptr); }
// Money: a number to the cent.
using money::json_amount;
template <class E>
Json opt_enum(const std::optional<E>& e) {
  return e ? Json(std::string(to_string(*e))) : Json(nullptr);
}

Json _shop_header() {
  Json h = Json::object();
  auto value = [](const char* key, const char* fallback) {
    std::string v = settings_repo::get_setting(key).value_or("");
    return v.empty() ? std::string(fallback) : v;
  };
  h["shop_name"] = value("shop_name", "Corvance");
  h["shop_address"] = value("shop_address", "");
  h["shop_phone"] = value("shop_phone", "");
  return h;
}

// Copies the header's keys first, then the receipt's own.
Json document(Json&& body) {
  Json out = _shop_header();
  for (auto& [k, v] : body.items()) out[k] = std::move(v);
  return out;
}

using Keys = std::vector<const char*>;
// The blocks' keys each receipt shows, in their fixed order.
const Keys CUSTOMER_ALL = {"id", "name", "phone", "address", "id_type", "id_number"};
const Keys CUSTOMER_NO_ADDRESS = {"id", "name", "phone", "id_type", "id_number"};
const Keys CUSTOMER_CONTACT = {"id", "name", "phone"};
const Keys ITEM_ALL = {"id",           "description",   "category", "condition",
                       "serial_number", "weight_grams", "purity"};
const Keys ITEM_BRIEF = {"id", "description", "category", "condition", "serial_number"};

Json customer_block(const std::optional<Customer>& c, const Keys& keys) {
  if (!c) return nullptr;
  Json all = Json::object();
  all["id"] = c->id;
  all["name"] = c->first_name + " " + c->last_name;
  all["phone"] = opt_text(c->phone);
  all["address"] = opt_text(c->address);
  all["id_type"] = opt_enum(c->id_type);
  all["id_number"] = opt_text(c->id_number);
  Json out = Json::object();
  for (const char* k : keys) out[k] = all[k];
  return out;
}

Json non_zero(const std::optional<Decimal>& d) {
  return d && !d->is_zero() ? number(*d) : Json(nullptr);
}

Json item_block(const std::optional<Item>& i, const Keys& keys) {
  if (!i) return nullptr;
  Json all = Json::object();
  all["id"] = i->id;
  all["description"] = i->description;
  all["category"] = opt_enum(i->category);
  all["condition"] = opt_enum(i->condition);
  all["serial_number"] = opt_text(i->serial_number);
  all["weight_grams"] = non_zero(i->weight_grams);
  all["purity"] = non_zero(i->purity);
  Json out = Json::object();
  for (const char* k : keys) out[k] = all[k];
  return out;
}

// One month's interest on the principal plus one month's storage fee.
Decimal monthly_payment(const Loan& l) {
  return loan_repo::calculate_interest(l.principal, l.interest_rate) +
         l.storage_fee.value_or(Decimal(0));
}

// ---- routes

Response get_transaction_receipt(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("transaction_id");
  in.finish();
  auto t = transaction_repo::get_transaction_by_id(id);
  if (!t) throw NotFound("Transaction not found");
  auto customer = customer_repo::get_customer_by_id(t->customer_id);
  auto item = item_repo::get_item_by_id(t->item_id);

  Json body = Json::object();
  body["transaction_id"] = t->id;
  body["transaction_type"] = std::string(to_string(t->type));
  body["date"] = stamp(t->created_at);
  body["customer"] = customer_block(customer, CUSTOMER_ALL);
  body["item"] = item_block(item, ITEM_ALL);
  body["amount"] = json_amount(t->amount);
  body["notes"] = opt_text(t->notes);
  if (t->type == db::TransactionType::pawn) {
    db::Session s;
    auto rows = s.exec(kLatestLoanOf, t->item_id, t->customer_id);
    if (!rows.empty()) {
      const Loan l = db::read_row<Loan>(rows[0]);
      Json loan = Json::object();
      loan["id"] = l.id;
      loan["principal"] = json_amount(l.principal);
      loan["interest_rate"] = opt_number(l.interest_rate);
      loan["storage_fee"] = json_amount(l.storage_fee);
      loan["due_at"] = due_date(l.due_at);
      loan["monthly_payment"] = json_amount(monthly_payment(l));
      loan["vehicle"] = loans::vehicle_json(l);
      body["loan"] = std::move(loan);
    }
  }
  return json_response(document(std::move(body)));
}

Response get_ticket_receipt(Request& req) {
  auth::get_current_employee(req);
  const std::string ticket_id = req.path_param("ticket_id");
  std::vector<Transaction> rows;
  {
    db::Session s;
    rows = db::read_rows<Transaction>(s.exec(kTicketRows, ticket_id));
  }
  if (rows.empty()) throw NotFound("Ticket not found");
  const Transaction& first = rows.front();
  auto customer = customer_repo::get_customer_by_id(first.customer_id);

  Json lines = Json::array();
  Decimal total(0), tax_total(0);
  for (const auto& r : rows) {
    auto item = item_repo::get_item_by_id(r.item_id);
    const Decimal pre_tax = r.amount - r.tax_amount.value_or(Decimal(0));
    const int quantity = r.quantity > 0 ? r.quantity : 1;
    Json line = Json::object();
    line["item_id"] = r.item_id;
    line["description"] = item ? Json(item->description) : Json(nullptr);
    line["category"] = item ? opt_enum(item->category) : Json(nullptr);
    line["condition"] = item ? opt_enum(item->condition) : Json(nullptr);
    line["serial_number"] = item ? opt_text(item->serial_number) : Json(nullptr);
    line["amount"] = json_amount(pre_tax);
    line["quantity"] = quantity;
    // A unit's share of the line: a tie goes to the even cent.
    line["unit_amount"] = json_amount((pre_tax / Decimal(quantity)).quantize(2, Rounding::HalfEven));
    lines.push_back(std::move(line));
    total += r.amount;
    if (r.tax_amount) tax_total += *r.tax_amount;
  }

  Json body = Json::object();
  body["ticket_id"] = ticket_id;
  body["transaction_type"] = std::string(to_string(first.type));
  body["date"] = stamp(first.created_at);
  body["tender_type"] = std::string(to_string(first.tender_type));
  body["customer"] = customer_block(customer, CUSTOMER_NO_ADDRESS);
  body["items"] = std::move(lines);
  body["subtotal"] = json_amount(total - tax_total);
  body["tax"] = json_amount(tax_total);
  body["tax_eaten"] = first.tax_eaten;
  body["total"] = json_amount(total);
  body["count"] = static_cast<long long>(rows.size());
  return json_response(document(std::move(body)));
}

Response get_loan_receipt(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("loan_id");
  in.finish();
  auto l = loan_repo::get_loan_by_id(id);
  if (!l) throw NotFound("Loan not found");
  auto customer = customer_repo::get_customer_by_id(l->customer_id);
  auto item = item_repo::get_item_by_id(l->item_id);
  const Json monthly = json_amount(monthly_payment(*l));

  Json body = Json::object();
  body["loan_id"] = l->id;
  body["date"] = stamp(l->opened_at);
  body["due_at"] = due_date(l->due_at);
  body["customer"] = customer_block(customer, CUSTOMER_NO_ADDRESS);
  body["item"] = item_block(item, ITEM_BRIEF);
  body["principal"] = json_amount(l->principal);
  body["interest_rate"] = opt_number(l->interest_rate);
  body["storage_fee"] = json_amount(l->storage_fee);
  body["monthly_payment"] = monthly;
  body["renewal_count"] = l->renewal_count.value_or(0);
  body["status"] = opt_enum(l->status);
  body["vehicle"] = loans::vehicle_json(*l);
  Json loan = Json::object();
  loan["id"] = l->id;
  loan["principal"] = body["principal"];
  loan["interest_rate"] = body["interest_rate"];
  loan["storage_fee"] = body["storage_fee"];
  loan["monthly_payment"] = monthly;
  loan["due_at"] = body["due_at"];
  loan["vehicle"] = body["vehicle"];
  body["loan"] = std::move(loan);
  return json_response(document(std::move(body)));
}

Response get_layaway_receipt(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  const auto payment_id = in.query<long long>("payment_id");
  in.finish();
  auto l = layaway_repo::get_layaway_by_id(id);
  if (!l) throw NotFound("Layaway not found");
  auto customer = customer_repo::get_customer_by_id(l->customer_id);
  auto item = item_repo::get_item_by_id(l->item_id);
  const auto payments = layaway_repo::get_layaway_payments(id);

  const db::LayawayPayment* chosen = nullptr;
  if (payment_id) {
    for (const auto& p : payments)
      if (p.id == *payment_id) chosen = &p;
    if (!chosen) throw NotFound("Payment not found on this layaway");
  }

  const Decimal total_price = l->total_price;
  Decimal amount = l->deposit;
  Decimal paid_to_date = amount;
  if (chosen) {
    amount = chosen->amount;
    paid_to_date = Decimal(0);
    // Rows through this one: not paid later and not written after it.
    for (const auto& p : payments)
      if (p.id <= chosen->id && !(p.paid_at && chosen->paid_at && *p.paid_at > *chosen->paid_at))
        paid_to_date += p.amount;
  }

  Json block = Json::object();
  block["total_price"] = json_amount(total_price);
  block["deposit"] = json_amount(l->deposit);
  block["amount"] = json_amount(amount);
  block["amount_label"] = chosen ? "Payment" : "Deposit";
  block["paid_to_date"] = json_amount(paid_to_date);
  block["balance"] = json_amount(total_price - paid_to_date);
  block["payments_count"] = static_cast<long long>(payments.size());
  block["balance_now"] = json_amount(total_price - l->amount_paid);

  Json body = Json::object();
  body["receipt_kind"] = chosen ? "layaway_payment" : "layaway_open";
  body["layaway_id"] = l->id;
  body["payment_id"] = chosen ? Json(chosen->id) : Json(nullptr);
  body["date"] = stamp(chosen ? chosen->paid_at : l->opened_at);
  body["due_at"] = due_date(l->due_at);
  body["status"] = opt_enum(l->status);
  body["customer"] = customer_block(customer, CUSTOMER_CONTACT);
  body["item"] = item_block(item, ITEM_BRIEF);
  body["layaway"] = std::move(block);
  body["amount"] = json_amount(amount);
  return json_response(document(std::move(body)));
}

}  // namespace

Router router() {
  Router r;
  r.get("/transaction/{transaction_id:int}", get_transaction_receipt);
  r.get("/ticket/{ticket_id}", get_ticket_receipt);
  r.get("/loan/{loan_id:int}", get_loan_receipt);
  r.get("/layaway/{layaway_id:int}", get_layaway_receipt, {.query = {param<long long>("payment_id")}});
  return r;
}

}  // namespace corvance::api::routers::receipts
