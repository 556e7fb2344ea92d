/*
 * Answers four GET routes, each building one receipt document from stored rows and writing nothing
 * back. A handler checks the employee, fetches the main row or throws NotFound, looks up the
 * customer and item, and fills a document that opens with the shop's header. Shared blocks carry
 * the data, and thin types derived from them select and order the JSON keys, so one template
 * serves several receipts. A customer or item that is not found does not fail the receipt. Amounts
 * are rounded as they enter the document, after the sums are made.
 */
#include "api/routers/receipts.h"

#include <vector>

#include "api/answer_values.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/routers/loans.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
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

// Finds a pawn's loan by item and customer, as the lookup uses no loan id. The latest opened comes
// first, loans without an opening time go last, and the higher id settles equal times: two loans
// opened at the same moment with ids 7 and 9 give 9.
constexpr std::string_view kLatestLoanOf =
    "SELECT * FROM loans WHERE item_id = $1 AND customer_id = $2 "
    "ORDER BY opened_at DESC NULLS LAST, id DESC LIMIT 1";
// The order matters: the row with the lowest id comes first, and get_ticket_receipt takes the
// ticket's customer, type, date, tender and tax_eaten from it.
constexpr std::string_view kTicketRows = "SELECT * FROM transactions WHERE ticket_id = $1 ORDER BY id";

// ---- value conventions

// "YYYY-MM-DD HH:MM" of the stored UTC stamp.
std::optional<std::string> stamp(const std::optional<Timestamp>& t) {
  // Cuts the text after 16 characters, so seconds are dropped and not rounded: 09:30:59 shows as
  // 09:30.
  if (!t) return std::nullopt;
  return to_db_text(*t).substr(0, 16);
}
std::string due_date(const Timestamp& t) { return to_db_text(t).substr(0, 10); }
// Null stays null. The inner call gets a plain Timestamp and so picks the overload above; it does
// not call itself.
std::optional<std::string> due_date(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return due_date(*t);
}

// ---- the documents

// The shop header every receipt opens with.
struct ShopHeader {
  std::string shop_name, shop_address, shop_phone;
  // Named apart from fields() because the derived documents define their own fields(), which would
  // hide one declared here. They put this list first with tuple_cat.
  static constexpr auto header_fields() {
    using M = ShopHeader;
    return std::tuple{field("shop_name", &M::shop_name), field("shop_address", &M::shop_address),
                      field("shop_phone", &M::shop_phone)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The customer as a receipt shows them; each receipt shows its own keys.
struct CustomerBlock {
  // customer_block fills these members whichever receipt is built; a derived type's fields()
  // decides which of them are shown. To keep a value off a receipt, leave it out of that list.
  long long id = 0;
  std::string name;
  std::optional<std::string> phone, address;
  std::optional<std::string> id_type;
  std::optional<std::string> id_number;
  static constexpr ModelRules rules{.answer = true};
};
struct ReceiptCustomer : CustomerBlock {
  static constexpr std::string_view model_name = "ReceiptCustomer";
  static constexpr auto fields() {
    using M = CustomerBlock;
    return std::tuple{field("id", &M::id),           field("name", &M::name),
                      field("phone", &M::phone),     field("address", &M::address),
                      field("id_type", &M::id_type), field("id_number", &M::id_number)};
  }
};
struct ReceiptCustomerNoAddress : CustomerBlock {
  static constexpr std::string_view model_name = "ReceiptCustomerNoAddress";
  static constexpr auto fields() {
    using M = CustomerBlock;
    return std::tuple{field("id", &M::id), field("name", &M::name), field("phone", &M::phone),
                      field("id_type", &M::id_type), field("id_number", &M::id_number)};
  }
};
struct ReceiptCustomerContact : CustomerBlock {
  static constexpr std::string_view model_name = "ReceiptCustomerContact";
  static constexpr auto fields() {
    using M = CustomerBlock;
    return std::tuple{field("id", &M::id), field("name", &M::name), field("phone", &M::phone)};
  }
};

struct ItemBlock {
  long long id = 0;
  std::string description;
  std::optional<std::string> category, condition;
  std::optional<std::string> serial_number;
  std::optional<Decimal> weight_grams, purity;
  static constexpr ModelRules rules{.answer = true};
};
struct ReceiptItemBrief : ItemBlock {
  static constexpr std::string_view model_name = "ReceiptItemBrief";
  static constexpr auto fields() {
    using M = ItemBlock;
    return std::tuple{field("id", &M::id), field("description", &M::description),
                      field("category", &M::category), field("condition", &M::condition),
                      field("serial_number", &M::serial_number)};
  }
};
// Extends the brief list, so a key added to ReceiptItemBrief shows up here too, ahead of
// weight_grams and purity.
struct ReceiptItem : ItemBlock {
  static constexpr std::string_view model_name = "ReceiptItem";
  static constexpr auto fields() {
    using M = ItemBlock;
    return std::tuple_cat(ReceiptItemBrief::fields(),
                          std::tuple{field("weight_grams", &M::weight_grams,
                                           {.description = "null when not weighed"}),
                                     field("purity", &M::purity)});
  }
};

// A loan's terms; the transaction receipt and the loan receipt order the
// keys each their own way.
struct LoanTermsBlock {
  long long id = 0;
  Decimal principal;
  std::optional<Decimal> interest_rate, storage_fee;
  std::string due_at;
  Decimal monthly_payment;
  std::optional<loans::LoanVehicle> vehicle;
  static constexpr ModelRules rules{.answer = true};
};
struct ReceiptLoanTerms : LoanTermsBlock {
  static constexpr std::string_view model_name = "ReceiptLoanTerms";
  static constexpr auto fields() {
    using M = LoanTermsBlock;
    return std::tuple{field("id", &M::id),
                      field("principal", &M::principal),
                      field("interest_rate", &M::interest_rate),
                      field("storage_fee", &M::storage_fee),
                      field("due_at", &M::due_at, {.description = "YYYY-MM-DD"}),
                      field("monthly_payment", &M::monthly_payment),
                      field("vehicle", &M::vehicle)};
  }
};
// Same members as ReceiptLoanTerms, with monthly_payment ahead of due_at; a new term has to be
// added to both lists.
struct LoanReceiptTerms : LoanTermsBlock {
  static constexpr std::string_view model_name = "LoanReceiptTerms";
  static constexpr auto fields() {
    using M = LoanTermsBlock;
    return std::tuple{field("id", &M::id),
                      field("principal", &M::principal),
                      field("interest_rate", &M::interest_rate),
                      field("storage_fee", &M::storage_fee),
                      field("monthly_payment", &M::monthly_payment),
                      field("due_at", &M::due_at, {.description = "YYYY-MM-DD"}),
                      field("vehicle", &M::vehicle)};
  }
};

struct TransactionReceipt : ShopHeader {
  static constexpr std::string_view model_name = "TransactionReceipt";
  long long transaction_id = 0;
  db::TransactionType transaction_type{};
  std::optional<std::string> date;
  std::optional<ReceiptCustomer> customer;
  std::optional<ReceiptItem> item;
  Decimal amount;
  std::optional<std::string> notes;
  static constexpr auto fields() {
    using M = TransactionReceipt;
    return std::tuple_cat(
        header_fields(),
        std::tuple{field("transaction_id", &M::transaction_id),
                   field("transaction_type", &M::transaction_type),
                   field("date", &M::date, {.description = "YYYY-MM-DD HH:MM"}),
                   field("customer", &M::customer), field("item", &M::item),
                   field("amount", &M::amount), field("notes", &M::notes)});
  }
};
// A pawn's receipt adds the terms of its loan when the loan is found.
struct PawnReceipt : TransactionReceipt {
  static constexpr std::string_view model_name = "PawnReceipt";
  // Not optional, although a loan may be missing: get_transaction_receipt then answers with the
  // base type, which leaves the key out where an optional would give null.
  ReceiptLoanTerms loan;
  static constexpr auto fields() {
    return std::tuple_cat(TransactionReceipt::fields(),
                          std::tuple{field("loan", &PawnReceipt::loan)});
  }
};

// The four descriptive members are optional because the line is kept even when its item is not
// found. unit_amount is rounded by itself, so times quantity it may miss amount: 10.00 for 3 units
// gives 3.33 each, or 9.99.
struct TicketLine {
  static constexpr std::string_view model_name = "TicketReceiptLine";
  long long item_id = 0;
  std::optional<std::string> description;
  std::optional<std::string> category, condition;
  std::optional<std::string> serial_number;
  Decimal amount;
  long long quantity = 1;
  Decimal unit_amount;
  static constexpr auto fields() {
    using M = TicketLine;
    return std::tuple{field("item_id", &M::item_id),
                      field("description", &M::description),
                      field("category", &M::category),
                      field("condition", &M::condition),
                      field("serial_number", &M::serial_number),
                      field("amount", &M::amount, {.description = "before tax"}),
                      field("quantity", &M::quantity),
                      field("unit_amount", &M::unit_amount)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// subtotal is derived by taking tax from total, not by adding up the lines. count is the number of
// lines and not of units: a line of 3 and a line of 1 give count 2.
struct TicketReceipt : ShopHeader {
  static constexpr std::string_view model_name = "TicketReceipt";
  std::string ticket_id;
  db::TransactionType transaction_type{};
  std::optional<std::string> date;
  db::TenderType tender_type = db::TenderType::cash;
  std::optional<ReceiptCustomerNoAddress> customer;
  std::vector<TicketLine> items;
  Decimal subtotal, tax;
  bool tax_eaten = false;
  Decimal total;
  long long count = 0;
  static constexpr auto fields() {
    using M = TicketReceipt;
    return std::tuple_cat(
        header_fields(),
        std::tuple{field("ticket_id", &M::ticket_id),
                   field("transaction_type", &M::transaction_type),
                   field("date", &M::date, {.description = "YYYY-MM-DD HH:MM"}),
                   field("tender_type", &M::tender_type), field("customer", &M::customer),
                   field("items", &M::items), field("subtotal", &M::subtotal),
                   field("tax", &M::tax), field("tax_eaten", &M::tax_eaten),
                   field("total", &M::total), field("count", &M::count)});
  }
};

// The terms appear twice, as keys of the document and again under loan. The handler copies the
// outer ones from the inner block, so the two cannot disagree.
struct LoanReceipt : ShopHeader {
  static constexpr std::string_view model_name = "LoanReceipt";
  long long loan_id = 0;
  std::optional<std::string> date;
  std::string due_at;
  std::optional<ReceiptCustomerNoAddress> customer;
  std::optional<ReceiptItemBrief> item;
  Decimal principal;
  std::optional<Decimal> interest_rate, storage_fee;
  Decimal monthly_payment;
  long long renewal_count = 0;
  std::optional<std::string> status;
  std::optional<loans::LoanVehicle> vehicle;
  LoanReceiptTerms loan;
  static constexpr auto fields() {
    using M = LoanReceipt;
    return std::tuple_cat(
        header_fields(),
        std::tuple{field("loan_id", &M::loan_id),
                   field("date", &M::date, {.description = "YYYY-MM-DD HH:MM"}),
                   field("due_at", &M::due_at, {.description = "YYYY-MM-DD"}),
                   field("customer", &M::customer), field("item", &M::item),
                   field("principal", &M::principal), field("interest_rate", &M::interest_rate),
                   field("storage_fee", &M::storage_fee),
                   field("monthly_payment", &M::monthly_payment),
                   field("renewal_count", &M::renewal_count), field("status", &M::status),
                   field("vehicle", &M::vehicle), field("loan", &M::loan)});
  }
};

// paid_to_date and balance stand as of the slip's own event, while payments_count and balance_now
// describe the layaway at the time of the request. An old slip fetched again can therefore show a
// new balance_now beside an unchanged balance.
struct LayawaySlipBlock {
  static constexpr std::string_view model_name = "LayawaySlipFigures";
  Decimal total_price, deposit, amount;
  std::string amount_label;
  Decimal paid_to_date, balance;
  long long payments_count = 0;
  Decimal balance_now;
  static constexpr auto fields() {
    using M = LayawaySlipBlock;
    return std::tuple{field("total_price", &M::total_price),
                      field("deposit", &M::deposit),
                      field("amount", &M::amount),
                      field("amount_label", &M::amount_label, {.description = "\"Payment\" or \"Deposit\""}),
                      field("paid_to_date", &M::paid_to_date),
                      field("balance", &M::balance),
                      field("payments_count", &M::payments_count),
                      field("balance_now", &M::balance_now)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LayawaySlip : ShopHeader {
  static constexpr std::string_view model_name = "LayawaySlip";
  std::string receipt_kind;
  long long layaway_id = 0;
  std::optional<long long> payment_id;
  std::optional<std::string> date, due_at;
  std::optional<std::string> status;
  std::optional<ReceiptCustomerContact> customer;
  std::optional<ReceiptItemBrief> item;
  LayawaySlipBlock layaway;
  Decimal amount;
  static constexpr auto fields() {
    using M = LayawaySlip;
    return std::tuple_cat(
        header_fields(),
        std::tuple{field("receipt_kind", &M::receipt_kind,
                         {.description = "\"layaway_open\" or \"layaway_payment\""}),
                   field("layaway_id", &M::layaway_id), field("payment_id", &M::payment_id),
                   field("date", &M::date, {.description = "YYYY-MM-DD HH:MM"}),
                   field("due_at", &M::due_at, {.description = "YYYY-MM-DD"}),
                   field("status", &M::status), field("customer", &M::customer),
                   field("item", &M::item), field("layaway", &M::layaway),
                   field("amount", &M::amount)});
  }
};

struct LayawaySlipQuery {
  static constexpr std::string_view model_name = "LayawaySlipQuery";
  std::optional<long long> payment_id;
  static constexpr auto fields() {
    return std::tuple{field("payment_id", &LayawaySlipQuery::payment_id,
                            {.description = "the payment's slip; none gives the opening slip"})};
  }
};

// Takes the base type by reference, so it fills the header of whichever document derives from it.
// A setting that is absent and one stored as an empty text both give the fallback.
void _shop_header(ShopHeader& h) {
  auto value = [](const char* key, const char* fallback) {
    std::string v = settings_repo::get_setting(key).value_or("");
    return v.empty() ? std::string(fallback) : v;
  };
  h.shop_name = value("shop_name", "Corvance");
  h.shop_address = value("shop_address", "");
  h.shop_phone = value("shop_phone", "");
}

// B is one of the types derived from CustomerBlock. With no customer the result is nullopt, and
// the receipt is still answered.
template <class B>
std::optional<B> customer_block(const std::optional<Customer>& c) {
  if (!c) return std::nullopt;
  B b;
  b.id = c->id;
  b.name = c->first_name + " " + c->last_name;
  b.phone = c->phone;
  b.address = c->address;
  b.id_type = label_or_null(c->id_type);
  b.id_number = c->id_number;
  return b;
}

template <class B>
std::optional<B> item_block(const std::optional<Item>& i) {
  if (!i) return std::nullopt;
  B b;
  b.id = i->id;
  b.description = i->description;
  b.category = label_or_null(i->category);
  b.condition = label_or_null(i->condition);
  b.serial_number = i->serial_number;
  b.weight_grams = number_or_null(i->weight_grams);
  b.purity = number_or_null(i->purity);
  return b;
}

// One month's interest on the principal plus one month's storage fee.
Decimal monthly_payment(const Loan& l) {
  // Not rounded here; loan_terms rounds the sum. If the interest comes to 20.00 and the fee is
  // 5.00 the result is 25.00, and with no fee it is 20.00.
  return loan_repo::calculate_interest(l.principal, l.interest_rate) +
         l.storage_fee.value_or(Decimal(0));
}

// A null storage fee stays null in the document although monthly_payment counts it as zero, so a
// reader can tell a fee that was not stored from a fee of 0.00.
template <class B>
B loan_terms(const Loan& l) {
  B b;
  b.id = l.id;
  b.principal = quantize_money(l.principal);
  b.interest_rate = float_form(l.interest_rate);
  b.storage_fee = money_or_null(l.storage_fee);
  b.due_at = due_date(l.due_at);
  b.monthly_payment = quantize_money(monthly_payment(l));
  b.vehicle = loans::vehicle_of(l);
  return b;
}

// ---- routes

Response get_transaction_receipt(Request& req) {
  // Comes first so that nothing is looked up for a request that fails it. The employee returned is
  // not needed.
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("transaction_id");
  in.finish();
  auto t = transaction_repo::get_transaction_by_id(id);
  if (!t) throw NotFound("Transaction not found");
  auto customer = customer_repo::get_customer_by_id(t->customer_id);
  auto item = item_repo::get_item_by_id(t->item_id);

  // Built as the larger type from the start and narrowed at the end: r is serialized whole when a
  // loan was found, and as its TransactionReceipt base otherwise. The static type passed to
  // to_json makes the choice, so the cast on the last line is needed; without it a receipt with no
  // loan would show a default one.
  PawnReceipt r;
  _shop_header(r);
  r.transaction_id = t->id;
  r.transaction_type = t->type;
  r.date = stamp(t->created_at);
  r.customer = customer_block<ReceiptCustomer>(customer);
  r.item = item_block<ReceiptItem>(item);
  r.amount = quantize_money(t->amount);
  r.notes = t->notes;
  if (t->type == db::TransactionType::pawn) {
    db::Session s;
    auto rows = s.exec(kLatestLoanOf, t->item_id, t->customer_id);
    if (!rows.empty()) {
      r.loan = loan_terms<ReceiptLoanTerms>(db::read_row<Loan>(rows[0]));
      return json_response(to_json(r));
    }
  }
  // No loan found (or none to look for): the document has no loan key.
  return json_response(to_json(static_cast<const TransactionReceipt&>(r)));
}

// A ticket's rows are the transactions that share its ticket_id. The id is text and goes to the
// query as a bound parameter, and one that matches no row gives NotFound.
Response get_ticket_receipt(Request& req) {
  auth::get_current_employee(req);
  const std::string ticket_id = req.path_param("ticket_id");
  // Declared outside the inner block so that the session ends as soon as the rows are read, before
  // the customer and item lookups run.
  std::vector<Transaction> rows;
  {
    db::Session s;
    rows = db::read_rows<Transaction>(s.exec(kTicketRows, ticket_id));
  }
  if (rows.empty()) throw NotFound("Ticket not found");
  const Transaction& first = rows.front();
  auto customer = customer_repo::get_customer_by_id(first.customer_id);

  TicketReceipt r;
  _shop_header(r);
  Decimal total(0), tax_total(0);
  for (const auto& row : rows) {
    auto item = item_repo::get_item_by_id(row.item_id);
    // A row's amount includes its tax: 107.00 with 7.00 tax gives 100.00 before tax. No stored tax
    // counts as zero.
    const Decimal pre_tax = row.amount - row.tax_amount.value_or(Decimal(0));
    // A quantity of zero or less is read as 1, which also keeps the division below from dividing
    // by zero.
    const int quantity = row.quantity > 0 ? row.quantity : 1;
    TicketLine line;
    line.item_id = row.item_id;
    // Without the item the line keeps its id and amounts and leaves the description null, so the
    // money in the totals still has its line.
    if (item) {
      line.description = item->description;
      line.category = label_or_null(item->category);
      line.condition = label_or_null(item->condition);
      line.serial_number = item->serial_number;
    }
    line.amount = quantize_money(pre_tax);
    // The rounding to even is done before quantize_money gets the value: 10.01 for 2 units is
    // 5.005 and gives 5.00, while 10.03 is 5.015 and gives 5.02.
    line.quantity = quantity;
    // A unit's share of the line: a tie goes to the even cent.
    line.unit_amount =
        quantize_money((pre_tax / Decimal(quantity)).quantize(2, Rounding::HalfEven));
    r.items.push_back(std::move(line));
    total += row.amount;
    if (row.tax_amount) tax_total += *row.tax_amount;
  }

  r.ticket_id = ticket_id;
  r.transaction_type = first.type;
  r.date = stamp(first.created_at);
  r.tender_type = first.tender_type;
  r.customer = customer_block<ReceiptCustomerNoAddress>(customer);
  // With rows of 107.00 (tax 7.00) and 50.00 (no tax) total is 157.00, tax 7.00 and subtotal
  // 150.00. The sums use the rows' own values, and rounding waits until here.
  r.subtotal = quantize_money(total - tax_total);
  r.tax = quantize_money(tax_total);
  r.tax_eaten = first.tax_eaten;
  r.total = quantize_money(total);
  r.count = static_cast<long long>(rows.size());
  return json_response(to_json(r));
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

  LoanReceipt r;
  _shop_header(r);
  // Must be filled before the lines below, which copy their terms from it already rounded and
  // formatted.
  r.loan = loan_terms<LoanReceiptTerms>(*l);
  r.loan_id = l->id;
  r.date = stamp(l->opened_at);
  r.due_at = r.loan.due_at;
  r.customer = customer_block<ReceiptCustomerNoAddress>(customer);
  r.item = item_block<ReceiptItemBrief>(item);
  r.principal = r.loan.principal;
  r.interest_rate = r.loan.interest_rate;
  r.storage_fee = r.loan.storage_fee;
  r.monthly_payment = r.loan.monthly_payment;
  r.renewal_count = l->renewal_count.value_or(0);
  r.status = label_or_null(l->status);
  r.vehicle = r.loan.vehicle;
  return json_response(to_json(r));
}

// Gives two kinds of slip: without payment_id the opening slip, built on the deposit, and with it
// the slip of that payment.
Response get_layaway_receipt(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long id = in.path_int("layaway_id");
  const auto payment_id = parse_query<LayawaySlipQuery>(in).payment_id;
  in.finish();
  auto l = layaway_repo::get_layaway_by_id(id);
  if (!l) throw NotFound("Layaway not found");
  auto customer = customer_repo::get_customer_by_id(l->customer_id);
  auto item = item_repo::get_item_by_id(l->item_id);
  const auto payments = layaway_repo::get_layaway_payments(id);

  // Points into payments, so that vector must outlive it. The search covers this layaway's
  // payments alone, so the id of a payment made on another layaway gives NotFound and not its
  // figures.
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
    // Starts again from zero, so the deposit counts here if it is itself a payment row. Say ids 1,
    // 2 and 3 are 50.00 on May 1, 30.00 on May 10 and 20.00 on May 5. The slip for 3 counts ids 1
    // and 3, as 2 was paid later, and gives 70.00; the slip for 2 counts 1 and 2 and gives 80.00.
    // When either time is null the ids alone decide.
    paid_to_date = Decimal(0);
    // Rows through this one: not paid later and not written after it.
    for (const auto& p : payments)
      if (p.id <= chosen->id && !(p.paid_at && chosen->paid_at && *p.paid_at > *chosen->paid_at))
        paid_to_date += p.amount;
  }

  LayawaySlip r;
  _shop_header(r);
  r.receipt_kind = chosen ? "layaway_payment" : "layaway_open";
  r.layaway_id = l->id;
  if (chosen) r.payment_id = chosen->id;
  r.date = stamp(chosen ? chosen->paid_at : l->opened_at);
  r.due_at = due_date(l->due_at);
  r.status = label_or_null(l->status);
  r.customer = customer_block<ReceiptCustomerContact>(customer);
  r.item = item_block<ReceiptItemBrief>(item);
  // With a price of 200.00, the slip for payment 3 above has paid_to_date 70.00 and balance
  // 130.00. balance_now uses the stored amount_paid instead: if that is 100.00 it shows 100.00 on
  // whichever slip is fetched. payments_count covers the whole list, later payments included.
  r.layaway = {.total_price = quantize_money(total_price),
               .deposit = quantize_money(l->deposit),
               .amount = quantize_money(amount),
               .amount_label = chosen ? "Payment" : "Deposit",
               .paid_to_date = quantize_money(paid_to_date),
               .balance = quantize_money(total_price - paid_to_date),
               .payments_count = static_cast<long long>(payments.size()),
               .balance_now = quantize_money(total_price - l->amount_paid)};
  r.amount = r.layaway.amount;
  return json_response(to_json(r));
}

}  // namespace

// The transaction route declares two answer types because its handler picks between them at run
// time. Ids marked :int are read as numbers by the handlers, while ticket_id stays text.
Router router() {
  Router r;
  r.get("/transaction/{transaction_id:int}", get_transaction_receipt,
        {.answer = answer_either<TransactionReceipt, PawnReceipt>()},
        "Get a transaction's receipt");
  r.get("/ticket/{ticket_id}", get_ticket_receipt, {.answer = answer<TicketReceipt>()},
        "Get a ticket's receipt");
  r.get("/loan/{loan_id:int}", get_loan_receipt, {.answer = answer<LoanReceipt>()},
        "Get a loan's pawn ticket");
  r.get("/layaway/{layaway_id:int}", get_layaway_receipt,
        {.query = query<LayawaySlipQuery>(), .answer = answer<LayawaySlip>()},
        "Get a layaway slip");
  return r;
}

}  // namespace corvance::api::routers::receipts
