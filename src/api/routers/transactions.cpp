/*
 * Records buys, sales and refunds, and lists or exports the transaction log. The writing routes
 * share one path: they establish the employee, parse the body, check amounts and names, hand the
 * repository a single call and turn the rows it returns into JSON. The log routes read their rows
 * twice in one database view, first for sort keys and ids, then by id in sorted order, so what
 * stays between pages is mostly keys and ids. The list and the CSV export share their filters,
 * sort keys and name look-ups. Both leave out amounts and notes for signed-in employees who are
 * neither admin nor manager.
 */
#include "api/routers/transactions.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "api/amounts.h"
#include "api/answer_values.h"
#include "api/auth.h"
#include "api/csv_export.h"
#include "api/heavy_answers.h"
#include "api/item_fields.h"
#include "api/list_answer.h"
#include "api/tender.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/customer_repo.h"
#include "db/repository/document_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/settings_repo.h"
#include "db/repository/transaction_repo.h"
#include "db/row_pages.h"
#include "db/snapshot.h"
#include "integrations/sync/bans.h"

namespace corvance::api::routers::transactions {

namespace {

using db::Employee;
using db::Transaction;
using db::TransactionType;
using text::CsvCell;
using text::empty_to_null;

// Passed to auth::require_self by the buy and sale routes, which compare the employee id in the
// body with the signed-in employee.
constexpr const char* kNotYourself = "You can only record a buy or sale as yourself.";

const std::string ID_IMAGE_REQUIRED_BUY =
    "ID scan required: this seller has no ID image on file. Capture the front of their ID "
    "(Customers → ID scans) before recording a buy.";

// ---- request models

struct BuyCreate {
  static constexpr std::string_view model_name = "BuyCreate";
  long long customer_id = 0;
  long long employee_id = 0;
  std::string description{};
  // Category and condition stay text here. The handler turns them into enum members and answers an
  // unknown name with a quoted copy of it, which a parsed enum could no longer give.
  std::string category = "other";
  std::optional<std::string> serial_number{};
  std::string condition = "good";
  // Weight and purity go through zero_to_null before they are stored, so a form that sends 0 for
  // "not measured" need not differ from one that leaves the field out.
  std::optional<Decimal> weight_grams{};
  std::optional<Decimal> purity{};
  Decimal amount{};
  std::optional<std::string> notes{};
  // An optional with a default, so the handler can meet an empty value as well as a name;
  // tender::coerce_tender settles both.
  std::optional<std::string> tender_type = "cash";
  static constexpr auto fields() {
    using M = BuyCreate;
    return std::tuple{field("customer_id", &M::customer_id, required),
                      field("employee_id", &M::employee_id, required),
                      field("description", &M::description, required),
                      field("category", &M::category, {.values = EnumInfo<db::ItemCategory>::names}),
                      field("serial_number", &M::serial_number),
                      field("condition", &M::condition, {.values = EnumInfo<db::ItemCondition>::names}),
                      field("weight_grams", &M::weight_grams),
                      field("purity", &M::purity),
                      field("amount", &M::amount, required),
                      field("notes", &M::notes),
                      field("tender_type", &M::tender_type, {.values = EnumInfo<db::TenderType>::names})};
  }
  static BuyCreate parse(Input& in) { return parse_model<BuyCreate>(in); }
};

struct SaleCreate {
  static constexpr std::string_view model_name = "SaleCreate";
  long long customer_id = 0;
  long long item_id = 0;
  long long employee_id = 0;
  Decimal amount{};
  std::optional<std::string> notes{};
  std::optional<std::string> tender_type = "cash";
  static constexpr auto fields() {
    using M = SaleCreate;
    return std::tuple{field("customer_id", &M::customer_id, required),
                      field("item_id", &M::item_id, required),
                      field("employee_id", &M::employee_id, required),
                      field("amount", &M::amount, required),
                      field("notes", &M::notes),
                      field("tender_type", &M::tender_type, {.values = EnumInfo<db::TenderType>::names})};
  }
  static SaleCreate parse(Input& in) { return parse_model<SaleCreate>(in); }
};

struct BuyTicketItem : ItemDescriptionFields<ItemForm::buy> {
  static constexpr std::string_view model_name = "BuyTicketItem";
  std::optional<std::string> shelf_location, notes;
  // Empty or 0 is read as 1 by record_buy_ticket, so a counter form may leave the box blank.
  std::optional<long long> quantity = 1;
  std::optional<bool> is_stackable = false;
  Decimal amount;
  static constexpr auto fields() {
    using M = BuyTicketItem;
    // The describing fields come from the base, in its counter order, and the members that belong
    // to a ticket line are appended after them.
    return std::tuple_cat(counter_order(),
                          std::tuple{field("shelf_location", &M::shelf_location),
                                     field("quantity", &M::quantity),
                                     field("is_stackable", &M::is_stackable),
                                     field("amount", &M::amount, required),
                                     field("notes", &M::notes)});
  }
};

struct BuyTicketCreate {
  static constexpr std::string_view model_name = "BuyTicketCreate";
  long long customer_id = 0, employee_id = 0;
  std::vector<BuyTicketItem> items;
  static constexpr auto fields() {
    using M = BuyTicketCreate;
    return std::tuple{field("customer_id", &M::customer_id, required),
                      field("employee_id", &M::employee_id, required),
                      field("items", &M::items, required)};
  }
  static BuyTicketCreate parse(Input& in) { return parse_model<BuyTicketCreate>(in); }
};

struct SaleTicketItem {
  static constexpr std::string_view model_name = "SaleTicketItem";
  long long item_id = 0;
  // Empty means the line reaches the repository without a price of its own. A given amount must be
  // above zero, so 0 is refused and is not another way of leaving it out.
  std::optional<Decimal> amount;
  std::optional<long long> quantity = 1;
  // Kept optional all the way to the repository, so that a line which says nothing can be told
  // from one that says no.
  std::optional<bool> eat_tax;
  static constexpr auto fields() {
    using M = SaleTicketItem;
    return std::tuple{field("item_id", &M::item_id, required), field("amount", &M::amount),
                      field("quantity", &M::quantity), field("eat_tax", &M::eat_tax)};
  }
};

struct SaleTicketCreate {
  static constexpr std::string_view model_name = "SaleTicketCreate";
  long long customer_id = 0, employee_id = 0;
  std::vector<SaleTicketItem> items;
  std::optional<std::string> tender_type = "cash", notes, tax_exempt_reason;
  std::optional<bool> eat_tax, tax_exempt;
  static constexpr auto fields() {
    using M = SaleTicketCreate;
    return std::tuple{field("customer_id", &M::customer_id, required),
                      field("employee_id", &M::employee_id, required),
                      field("items", &M::items, required),
                      field("tender_type", &M::tender_type, {.values = EnumInfo<db::TenderType>::names}),
                      field("notes", &M::notes),
                      field("eat_tax", &M::eat_tax),
                      field("tax_exempt", &M::tax_exempt),
                      field("tax_exempt_reason", &M::tax_exempt_reason)};
  }
  static SaleTicketCreate parse(Input& in) { return parse_model<SaleTicketCreate>(in); }
};

struct RefundIn {
  static constexpr std::string_view model_name = "RefundIn";
  std::optional<std::string> reason{};
  bool to_store_credit = false;
  static constexpr auto fields() {
    using M = RefundIn;
    return std::tuple{field("reason", &M::reason),
                      field("to_store_credit", &M::to_store_credit)};
  }
  static RefundIn parse(Input& in) { return parse_model<RefundIn>(in); }
};

// ---- answers

// What every view of a transaction row shows beside its amounts.
struct TransactionCore {
  long long id = 0;
  TransactionType type{};
  long long customer_id = 0;
  std::optional<std::string> customer_name;
  long long item_id = 0;
  std::optional<std::string> item_description;
  long long employee_id = 0;
  std::optional<std::string> employee_name;
  std::optional<long long> drawer_session_id, register_id;
  std::optional<std::string> register_name;
  long long quantity = 1;
  bool tax_eaten = false;
  db::TenderType tender_type = db::TenderType::cash;
  std::optional<std::string> created_at;
  // A row is refundable when it is a sale and is not in the set of refunded ids its view was built
  // with. Without such a set, refunded stays false.
  bool refunded = false, refundable = false;
  std::optional<long long> original_transaction_id;
};

// A transaction row as JSON, its 21 members in order; `Amount` is a
// Decimal, or an optional one in the log's view for who may not see money.
template <class Amount>
struct TransactionView : TransactionCore {
  // Amount, tax and notes live here and not in TransactionCore, because a hidden row is made by
  // copying the core alone. A member added to the core therefore reaches viewers who may not see
  // money; anything private belongs beside these three.
  Amount amount{};
  std::optional<Decimal> tax_amount;
  std::optional<std::string> notes;
  static constexpr auto fields() {
    using C = TransactionCore;
    using V = TransactionView;
    return std::tuple{field("id", &C::id),
                      field("type", &C::type),
                      field("customer_id", &C::customer_id),
                      field("customer_name", &C::customer_name),
                      field("item_id", &C::item_id),
                      field("item_description", &C::item_description),
                      field("employee_id", &C::employee_id),
                      field("employee_name", &C::employee_name),
                      field("drawer_session_id", &C::drawer_session_id),
                      field("register_id", &C::register_id),
                      field("register_name", &C::register_name),
                      field("amount", &V::amount, {.description = "a sale's amount includes its tax"}),
                      field("quantity", &C::quantity),
                      field("tax_amount", &V::tax_amount),
                      field("tax_eaten", &C::tax_eaten),
                      field("tender_type", &C::tender_type),
                      field("notes", &V::notes),
                      field("created_at", &C::created_at),
                      field("refunded", &C::refunded),
                      field("refundable", &C::refundable),
                      field("original_transaction_id", &C::original_transaction_id)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct TransactionOut : TransactionView<Decimal> {
  static constexpr std::string_view model_name = "Transaction";
};

// A log row for a viewer who may not see money: no amounts and no notes,
// and the one member more that says so.
struct TransactionHidden : TransactionView<std::optional<Decimal>> {
  static constexpr std::string_view model_name = "TransactionAmountsHidden";
  bool amounts_hidden = true;
  static constexpr auto fields() {
    // TransactionView here names this struct's own base, the one with the optional amount, so a
    // hidden row keeps the same members in the same order and gains its flag at the end.
    return std::tuple_cat(TransactionView::fields(),
                          std::tuple{field("amounts_hidden", &TransactionHidden::amounts_hidden)});
  }
};

struct BuyTicketOut {
  static constexpr std::string_view model_name = "BuyTicket";
  std::string ticket_id;
  long long count = 0;
  Decimal total;
  std::vector<TransactionOut> transactions;
  static constexpr auto fields() {
    using M = BuyTicketOut;
    return std::tuple{field("ticket_id", &M::ticket_id), field("count", &M::count),
                      field("total", &M::total), field("transactions", &M::transactions)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct SaleTicketOut {
  static constexpr std::string_view model_name = "SaleTicket";
  std::string ticket_id;
  long long count = 0;
  Decimal total, subtotal, tax, tax_rate;
  bool tax_eaten = false;
  std::vector<TransactionOut> transactions;
  static constexpr auto fields() {
    using M = SaleTicketOut;
    return std::tuple{field("ticket_id", &M::ticket_id),
                      field("count", &M::count),
                      field("total", &M::total),
                      field("subtotal", &M::subtotal),
                      field("tax", &M::tax),
                      field("tax_rate", &M::tax_rate),
                      field("tax_eaten", &M::tax_eaten, {.description = "the shop paid the tax of every line"}),
                      field("transactions", &M::transactions)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct RefundOut {
  static constexpr std::string_view model_name = "Refund";
  long long refund_id = 0, original_transaction_id = 0;
  Decimal amount;
  long long item_id = 0;
  db::TenderType tender_type = db::TenderType::cash;
  static constexpr auto fields() {
    using M = RefundOut;
    return std::tuple{field("refund_id", &M::refund_id),
                      field("original_transaction_id", &M::original_transaction_id),
                      field("amount", &M::amount), field("item_id", &M::item_id),
                      field("tender_type", &M::tender_type)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct SalesTaxRate {
  static constexpr std::string_view model_name = "SalesTaxRate";
  Decimal rate;
  static constexpr auto fields() {
    return std::tuple{field("rate", &SalesTaxRate::rate, {.description = "a fraction (0.06 for 6 %)"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// ---- helpers

TransactionOut transaction_view(const Transaction& t, const ViewMaps& maps);

std::string full_name(const std::string& first, const std::string& last) {
  return first + " " + last;
}

// A rejected name written as a string literal: single quotes, or double
// quotes when it holds a single quote and no double quote.
std::string quote_name(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Single quotes are the rule: a"b becomes 'a"b'. O'Neil holds a single quote and no double one,
  // so it becomes "O'Neil". Text with both kinds stays in single quotes and has its single quotes
  // escaped in the loop below.
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  // Read as unsigned char so that the bytes of UTF-8 letters, 0x80 and up, do not look negative
  // and fall under the control-character test below. They are copied as they are.
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) out += std::string("\\") + q;
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      // A control byte becomes four characters, such as \x1b, and the buffer has room for them and
      // the closing NUL.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + q;
}

// Gives an empty optional for a name the enum does not have, which each caller turns into its own
// error text.
template <class E>
std::optional<E> member(const std::string& name) {
  return enum_from_string<E>(name);
}

// The seller checks both buy routes share, in this order.
void _refuse_banned(const db::Customer& c, db::Session* db) {
  // A reason that is present but empty counts as no ban. The session is handed on so that this
  // look-up joins the caller's transaction.
  if (auto reason = bans::block_reason(c, db); reason && !reason->empty()) throw DomainError(*reason);
}

// Throws at the first check that fails and returns quietly otherwise. The order decides which
// message the counter sees: unknown customer, walk-in customer, ban, missing ID details, missing
// ID image. A banned seller without an ID is thus told of the ban and is not asked for papers
// first.
void check_seller(long long customer_id) {
  // The reads share one transaction (rolled back at the end): one
  // exchange each, not two.
  db::Session s;
  auto c = customer_repo::get_customer_by_id(customer_id, &s);
  if (!c) throw NotFound("Customer not found");
  if (c->is_system)
    throw DomainError(
        "Cannot record a buy against the walk-in customer — a buy requires an "
        "identified seller.");
  _refuse_banned(*c, &s);
  if (!customer_repo::customer_has_id(c))
    throw DomainError(
        "Seller ID required: this customer has no ID type/number on record. Add "
        "their ID before recording a buy.");
  // The image is looked for only when the shop's setting demands one, so shops without that rule
  // are spared the second read.
  if (settings_repo::require_id_image(&s) && !document_repo::customer_has_id_image(customer_id, &s))
    throw DomainError(ID_IMAGE_REQUIRED_BUY);
}

// The empty maps leave names and register null and refunded false. That suits rows a ticket has
// just created: the caller knows the names, and a new sale has had no refund yet.
std::vector<TransactionOut> ticket_views(const std::vector<Transaction>& rows) {
  std::vector<TransactionOut> list;
  for (const auto& t : rows) list.push_back(transaction_view(t, {}));
  return list;
}

// ---- buys

Response record_buy_ticket(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  auto data = BuyTicketCreate::parse(in);
  in.finish();
  // Placed ahead of the seller checks, so a body that names another employee is turned away before
  // any customer record is read.
  auth::require_self(me, data.employee_id, kNotYourself);
  if (data.items.empty()) throw DomainError("Add at least one item to the ticket.");
  check_seller(data.customer_id);

  std::vector<transaction_repo::BuyLine> lines;
  // The whole ticket is checked before the repository is called. One bad line refuses all of them,
  // with nothing written.
  for (std::size_t i = 0; i < data.items.size(); ++i) {
    const auto& it = data.items[i];
    // Lines are counted from 1 in messages, so the entry at index 0 is reported as "Item 1: ".
    const std::string n = "Item " + std::to_string(i + 1) + ": ";
    // The stripped text is both tested and stored: " ring " goes in as "ring", and a line of
    // blanks is refused as having no description.
    const std::string description = unicode::strip(it.description);
    if (description.empty()) throw DomainError(n + "description is required.");
    const Decimal amount = amounts::positive_cents(it.amount, n + "amount must be greater than 0.");
    auto category = member<db::ItemCategory>(it.category);
    if (!category) throw DomainError(n + "invalid " + quote_name(it.category));
    auto condition = member<db::ItemCondition>(it.condition);
    if (!condition) throw DomainError(n + "invalid " + quote_name(it.condition));
    // A quantity that is missing or 0 becomes 1, while 3 stays 3. Shelf location and notes left
    // empty are passed as null, so the stored item does not carry empty strings.
    transaction_repo::BuyLine line{
        .description = description,
        .amount = amount,
        .quantity = (it.quantity && *it.quantity != 0) ? *it.quantity : 1,
        .is_stackable = it.is_stackable.value_or(false),
        .category = category,
        .condition = condition,
        .shelf_location = empty_to_null(it.shelf_location),
        .notes = empty_to_null(it.notes)};
    // The describing fields declared by the base are put into the line by the base itself, which
    // saves naming them again here. The option asks for a measure of zero to go in as null, in
    // step with zero_to_null on the single buy.
    it.apply(line, {.zero_measure_is_null = true});
    lines.push_back(std::move(line));
  }
  auto ticket = transaction_repo::create_buy_ticket(data.customer_id, data.employee_id, lines);
  // Summed from the rows the repository returned and not from the request, so the answer states
  // what was recorded.
  Decimal total("0");
  for (const auto& t : ticket.rows) total += t.amount;
  return json_response(to_json(BuyTicketOut{.ticket_id = ticket.ticket_id,
                                            .count = static_cast<long long>(ticket.rows.size()),
                                            .total = quantize_money(total),
                                            .transactions = ticket_views(ticket.rows)}));
}

Response record_buy(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  auto data = BuyCreate::parse(in);
  in.finish();
  auth::require_self(me, data.employee_id, kNotYourself);
  // Both names are converted before check_seller runs, so a misspelt category or condition is
  // answered without reading the customer.
  auto category = member<db::ItemCategory>(data.category);
  if (!category) throw DomainError(quote_name(data.category));
  auto condition = member<db::ItemCondition>(data.condition);
  if (!condition) throw DomainError(quote_name(data.condition));
  // This one checked amount becomes both the item's cost basis and the amount of the buy row, so
  // the two cannot start out different.
  const Decimal amount = amounts::positive_cents(data.amount, "Amount must be greater than 0.");
  check_seller(data.customer_id);
  // Settled before the write, so a tender that is refused here leaves neither an item nor a buy
  // behind.
  const db::TenderType tender = tender::coerce_tender(data.tender_type);
  // The item and its buy row are one unit of work: a refused buy leaves no
  // item behind.
  auto row = transaction_repo::create_buy_with_item({.description = data.description,
                                                     .category = category,
                                                     .serial_number = data.serial_number,
                                                     .condition = condition,
                                                     .weight_grams = zero_to_null(data.weight_grams),
                                                     .purity = zero_to_null(data.purity),
                                                     .cost_basis = amount},
                                                    {.customer_id = data.customer_id,
                                                     .employee_id = data.employee_id,
                                                     .amount = amount,
                                                     .notes = data.notes,
                                                     .tender_type = tender});
  return json_response(_serialize(row));
}

// ---- sales

Response sales_tax_rate(Request&) {
  return json_response(to_json(SalesTaxRate{.rate = float_form(settings_repo::sales_tax_rate())}));
}

Response record_sale_ticket(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  auto data = SaleTicketCreate::parse(in);
  in.finish();
  auth::require_self(me, data.employee_id, kNotYourself);
  if (data.items.empty()) throw DomainError("Add at least one item to the ticket.");
  // Existence is the one thing this handler asks of the customer. Unlike a buy, it does not itself
  // turn the walk-in customer away.
  if (!customer_repo::get_customer_by_id(data.customer_id)) throw NotFound("Customer not found");
  // Read once for the request. The ticket is taxed with this value and the answer reports the same
  // one, even if the setting is changed while the sale is being recorded.
  const Decimal rate = settings_repo::sales_tax_rate();

  transaction_repo::SaleTicket ticket{.customer_id = data.customer_id,
                                      .employee_id = data.employee_id,
                                      .lines = {}};
  for (std::size_t i = 0; i < data.items.size(); ++i) {
    const auto& it = data.items[i];
    // Stays empty when the line names no price, and the repository receives it that way. Otherwise
    // it is checked to be above zero, with the line's number in the message.
    std::optional<Decimal> amount;
    if (it.amount)
      amount = amounts::positive_cents(
          *it.amount, "Item " + std::to_string(i + 1) + ": amount must be greater than 0.");
    ticket.lines.push_back({.item_id = it.item_id,
                            .amount = amount,
                            .quantity = (it.quantity && *it.quantity != 0) ? *it.quantity : 1,
                            .eat_tax = it.eat_tax});
  }
  ticket.tender_type = tender::coerce_tender(data.tender_type);
  ticket.notes = data.notes;
  ticket.tax_rate = rate;
  // An unset flag for the whole ticket falls to false, while the flag on each line is passed on
  // still optional.
  ticket.eat_tax = data.eat_tax.value_or(false);
  ticket.tax_exempt = data.tax_exempt.value_or(false);
  // Stripped first and emptied to null second, so a reason made of blanks is passed on as no
  // reason at all.
  if (data.tax_exempt_reason) ticket.tax_exempt_reason = empty_to_null(unicode::strip(*data.tax_exempt_reason));

  auto result = transaction_repo::create_sale_ticket(ticket);
  // A sale row's amount already includes its tax, so the subtotal is found by taking the tax off
  // again. Rows of 10.60 with 0.60 tax and 21.20 with 1.20 tax give a total of 31.80, tax of 1.80
  // and a subtotal of 30.00. A row without a tax amount adds zero.
  Decimal total("0"), tax("0");
  // Starts false for a ticket without rows, which would otherwise count as fully eaten. One line
  // whose tax was charged makes it false for good, and the answer also demands a rate above zero,
  // since with no tax there is nothing for the shop to pay.
  bool all_eaten = !result.rows.empty();
  for (const auto& t : result.rows) {
    total += t.amount;
    tax += t.tax_amount.value_or(Decimal(0));
    all_eaten = all_eaten && t.tax_eaten;
  }
  return json_response(to_json(SaleTicketOut{.ticket_id = result.ticket_id,
                                             .count = static_cast<long long>(result.rows.size()),
                                             .total = quantize_money(total),
                                             .subtotal = quantize_money(total - tax),
                                             .tax = quantize_money(tax),
                                             .tax_rate = float_form(rate),
                                             .tax_eaten = rate > Decimal(0) && all_eaten,
                                             .transactions = ticket_views(result.rows)}));
}

Response record_sale(Request& req) {
  const Employee me = auth::get_current_employee(req);
  Input in(req);
  auto data = SaleCreate::parse(in);
  in.finish();
  auth::require_self(me, data.employee_id, kNotYourself);
  // The amount is the one value this handler checks by itself. It looks up neither the item nor
  // the customer and leaves them to the repository call below.
  const Decimal amount = amounts::positive_cents(data.amount, "Amount must be greater than 0.");
  auto row = transaction_repo::create_sale_transaction({.customer_id = data.customer_id,
                                                        .item_id = data.item_id,
                                                        .employee_id = data.employee_id,
                                                        .amount = amount,
                                                        .notes = data.notes,
                                                        .tender_type = tender::coerce_tender(
                                                            data.tender_type)});
  return json_response(_serialize(row));
}

// ---- refund

Response refund_transaction(Request& req) {
  // The manager found here is recorded as the refund's employee and in the audit entry. The body
  // has no employee id, so it cannot name someone else.
  const Employee employee = auth::require_manager(req);
  Input in(req);
  const long long transaction_id = in.path_int("transaction_id");
  auto data = RefundIn::parse(in);
  in.finish();
  // A missing reason, an empty one and one made of blanks all end as no reason. The optional is
  // filled with the stripped text first, so reading it on the next line is valid even when the
  // request sent none.
  std::optional<std::string> reason = unicode::strip(data.reason.value_or(""));
  if (reason->empty()) reason.reset();
  auto row = transaction_repo::refund_sale({.sale_transaction_id = transaction_id,
                                            .employee_id = employee.id,
                                            .reason = reason,
                                            .to_store_credit = data.to_store_credit});
  const std::string tender(to_string(row.tender_type));
  // The audit text reads like "Refunded sale #12 → $15.00 (cash)". Amount and tender are taken
  // from the refund row, so the entry shows how the money went back and not how the sale was paid.
  std::string detail = "Refunded sale #" + std::to_string(transaction_id) + " → $" +
                       money::money_text(row.amount) +
                       " (" + tender + ")";
  // The note comes from the refund row as the repository returned it, not from the reason in the
  // request.
  if (row.notes && !row.notes->empty()) detail += " — " + *row.notes;
  // Written after the refund has succeeded, so a refused refund leaves no such entry. The entry is
  // filed under the sale's id and not the refund's.
  auth::record_audit(req, "transaction.refund", employee.id, "transaction", transaction_id, detail);

  return json_response(to_json(RefundOut{.refund_id = row.id,
                                         .original_transaction_id = transaction_id,
                                         .amount = quantize_money(row.amount),
                                         .item_id = row.item_id,
                                         .tender_type = row.tender_type}));
}

// ---- the log

// The log's filters and order; the export takes the same.
struct LogQuery {
  static constexpr std::string_view model_name = "TransactionLogQuery";
  // Kept as text so that parsing accepts whatever was sent. log_params checks these and words the
  // errors, and an empty value there counts as no filter.
  std::optional<std::string> type, date_from, date_to;
  std::string sort = "date";
  std::string order = "desc";
  std::optional<std::string> tender, register_id;
  static constexpr auto fields() {
    using M = LogQuery;
    return std::tuple{
        field("type", &M::type),
        field("date_from", &M::date_from, {.description = "YYYY-MM-DD"}),
        field("date_to", &M::date_to, {.description = "YYYY-MM-DD, included"}),
        field("sort", &M::sort,
              {.description = "id, type, customer, item, amount, employee, register, date or "
                              "created_at; anything else sorts by date"}),
        field("order", &M::order, {.description = "asc, or anything else for descending"}),
        field("tender", &M::tender, {.values = EnumInfo<db::TenderType>::names}),
        field("register", &M::register_id, {.description = "a register id, or all"})};
  }
  static LogQuery parse(Request& req) {
    Input in(req);
    LogQuery q = parse_query<LogQuery>(in);
    in.finish();
    return q;
  }
};

// A query such as ?type= carries an empty value, which is treated like a filter that was not sent.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// "YYYY-MM-DD" (month and day may drop a leading zero), a real date, else
// 400.
Timestamp _parse_day(const std::string& value) {
  auto date = parse_date_lax(value);
  if (!date) throw DomainError("Invalid date '" + value + "' — use YYYY-MM-DD.");
  // A day stands for the midnight at its start, with no time zone applied. The upper date filter
  // is built on this by adding a day.
  return Timestamp(std::chrono::sys_days(*date));
}

bool _sees_amounts(const std::optional<Employee>& viewer) {
  return !viewer || viewer->role == db::EmployeeRole::admin ||
         viewer->role == db::EmployeeRole::manager;
}

// One statement serves every mix of filters: a null parameter makes its own condition true. The
// casts are needed because PostgreSQL cannot tell a parameter's type from IS NULL alone. The
// register is found through the drawer session, so a transaction without a session matches no
// register filter. The start is included and the end is not. The numbering $1 to $5 is the order
// in which log_params returns its values.
constexpr std::string_view kLogRows =
    "SELECT * FROM transactions "
    "WHERE ($1::text IS NULL OR type::text = $1) "
    "AND ($2::text IS NULL OR tender_type::text = $2) "
    "AND ($3::bigint IS NULL OR drawer_session_id IN "
    "(SELECT id FROM cash_drawer_sessions WHERE register_id = $3)) "
    "AND ($4::timestamp IS NULL OR created_at >= $4) "
    "AND ($5::timestamp IS NULL OR created_at < $5)";
// ANY takes the ids as one array, so the text of the statement does not change with their number.
// It promises no order and skips ids that have no row, which is why the callers index what comes
// back by id.
constexpr std::string_view kLogRowsIn = "SELECT * FROM transactions WHERE id = ANY($1::bigint[])";
constexpr std::string_view kCustomersIn = "SELECT * FROM customers WHERE id = ANY($1::bigint[])";
constexpr std::string_view kItemsIn = "SELECT * FROM items WHERE id = ANY($1::bigint[])";
constexpr std::string_view kEmployeesIn = "SELECT * FROM employees WHERE id = ANY($1::bigint[])";
constexpr std::string_view kSessionsIn =
    "SELECT * FROM cash_drawer_sessions WHERE id = ANY($1::bigint[])";
constexpr std::string_view kRegistersIn = "SELECT * FROM registers WHERE id = ANY($1::bigint[])";

// What the look-ups of a page of the log read beside its rows.
struct LookedUp {
  // Added to by each look-up in turn, so one object passed through all five tables ends with the
  // total for a page.
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;  // their text
};

// Loads the rows for a set of ids with one statement and keys them by id. An id without a row is
// missing from the map, so readers have to use find and cope with its absence.
template <class Row>
std::map<long long, Row> load_by_id(db::Session& s, std::string_view sql, const std::set<long long>& ids,
                                    LookedUp* looked_up = nullptr) {
  std::map<long long, Row> out;
  // With no ids there is nothing to ask, and the trip to the database is saved. This happens when
  // no row of a page has a drawer session.
  if (ids.empty()) return out;
  const db::Result found = s.exec(sql, db::id_array(ids));
  if (looked_up) {
    // Counted on the raw result, before the rows become typed objects, because the measure is the
    // text the database sent.
    looked_up->rows += found.size();
    for (std::size_t i = 0; i < found.size(); ++i) looked_up->bytes += db::row_bytes(found, i);
  }
  for (db::Row r : found) {
    auto row = db::read_row<Row>(r);
    out.emplace(row.id, std::move(row));
  }
  return out;
}

using SortKey = std::variant<long long, Decimal, std::string>;
using KeyFn = std::function<SortKey(const TransactionOut&)>;

// A missing name sorts as empty text, so it comes first when ascending and last when descending.
std::string lowered_text(const std::optional<std::string>& v) {
  return v ? unicode::to_lower(*v) : std::string();
}

const std::vector<std::pair<std::string, KeyFn>>& SORT_KEYS() {
  using R = const TransactionOut&;
  // An entry has to give the same kind of key for every row, because a variant compares which
  // alternative it holds before it compares values. Ids and amounts stay numbers, so 9 comes
  // before 10, which text would turn round. Names are lowered so that case does not split them,
  // and dates compare as their ISO text.
  static const std::vector<std::pair<std::string, KeyFn>> keys = {
      {"id", [](R r) -> SortKey { return r.id; }},
      {"type", [](R r) -> SortKey { return std::string(to_string(r.type)); }},
      {"customer", [](R r) -> SortKey { return lowered_text(r.customer_name); }},
      {"item", [](R r) -> SortKey { return lowered_text(r.item_description); }},
      {"amount", [](R r) -> SortKey { return r.amount; }},
      {"employee", [](R r) -> SortKey { return lowered_text(r.employee_name); }},
      {"register", [](R r) -> SortKey { return lowered_text(r.register_name); }},
      {"date", [](R r) -> SortKey { return r.created_at.value_or(""); }},
      {"created_at", [](R r) -> SortKey { return r.created_at.value_or(""); }},
  };
  return keys;
}

// The log's filters as its statement takes them; a bad one is a 400.
db::Params log_params(const LogQuery& q) {
  // These start empty and are filled when a filter was given and passed its check. Left empty,
  // they become the nulls that switch off conditions in kLogRows.
  std::optional<std::string> type, tender;
  if (present(q.type)) {
    if (!enum_from_string<TransactionType>(*q.type)) throw DomainError("Invalid type: " + *q.type);
    type = q.type;
  }
  if (present(q.tender)) {
    if (!enum_from_string<db::TenderType>(*q.tender))
      throw DomainError("Invalid tender: " + *q.tender);
    tender = q.tender;
  }
  std::optional<long long> register_id;
  // The word "all" means the same as sending no register.
  if (present(q.register_id) && *q.register_id != "all") {
    const std::string t = text::trim(*q.register_id);
    std::size_t used = 0;
    long long v = 0;
    try {
      // stoll stops quietly at the first character that is no digit, so the length it used is
      // compared with the whole text: "12a" uses 2 of 3 and is refused. Text without a number, or
      // with one too large, throws and ends with a length of 0, which the same test refuses.
      v = std::stoll(t, &used, 10);
    } catch (...) {
      used = 0;
    }
    if (t.empty() || used != t.size()) throw DomainError("Invalid register: " + *q.register_id);
    // A number too large for 32 bits is well formed but cannot be a register's id. 4294967297
    // would be cut to 1 by the cast, so it is seen to differ and is replaced by kNoSuchId, and the
    // filter does not pick register 1 by accident.
    register_id = v == static_cast<std::int32_t>(v) ? v : kNoSuchId;
  }
  std::optional<Timestamp> from, to;
  if (present(q.date_from)) from = _parse_day(*q.date_from);
  // The last day is included by comparing with the next midnight: 2024-03-05 becomes "before
  // 2024-03-06 00:00", which keeps a sale made at 23:59 on the 5th.
  if (present(q.date_to)) to = _parse_day(*q.date_to) + std::chrono::days(1);
  return {db::to_param(type), db::to_param(tender), db::to_param(register_id), db::to_param(from),
          db::to_param(to)};
}

// The rows as the log shows them, each with its names read in `s`.
std::vector<TransactionOut> log_views(db::Session& s, const std::vector<Transaction>& txs,
                                      const std::set<long long>& refunded, LookedUp* looked_up = nullptr) {
  std::vector<TransactionOut> rows;
  // Sets, so a customer with twenty rows on the page is fetched once. Names then cost at most one
  // statement for each table, however many rows there are.
  std::set<long long> customer_ids, item_ids, employee_ids, session_ids, register_ids;
  for (const auto& t : txs) {
    customer_ids.insert(t.customer_id);
    item_ids.insert(t.item_id);
    employee_ids.insert(t.employee_id);
    if (t.drawer_session_id) session_ids.insert(*t.drawer_session_id);
  }
  const auto customers = load_by_id<db::Customer>(s, kCustomersIn, customer_ids, looked_up);
  const auto items = load_by_id<db::Item>(s, kItemsIn, item_ids, looked_up);
  const auto employees = load_by_id<db::Employee>(s, kEmployeesIn, employee_ids, looked_up);
  const auto sessions = load_by_id<db::CashDrawerSession>(s, kSessionsIn, session_ids, looked_up);
  // A transaction knows its session but not its register, so the register ids can be gathered only
  // after the sessions are loaded. The register look-up has to stay below this.
  for (const auto& [id, ds] : sessions)
    if (ds.register_id) register_ids.insert(*ds.register_id);
  const auto registers = load_by_id<db::Register>(s, kRegistersIn, register_ids, looked_up);
  std::map<long long, std::pair<std::optional<long long>, std::optional<std::string>>> reg_by_session;
  // A session without a register still gets an entry, with both parts empty. One whose register
  // row is not found keeps the id and has no name.
  for (const auto& [id, ds] : sessions) {
    std::optional<std::string> name;
    if (ds.register_id)
      if (auto it = registers.find(*ds.register_id); it != registers.end()) name = it->second.name;
    reg_by_session[id] = {ds.register_id, name};
  }
  // Holds pointers to the local maps above and to the caller's refunded set. The views copy the
  // names they need, so nothing they return points back into these maps once the function ends.
  const ViewMaps maps{&customers, &items, &employees, &refunded, &reg_by_session};
  rows.reserve(txs.size());
  for (const auto& t : txs) rows.push_back(transaction_view(t, maps));
  return rows;
}

KeyFn sort_key(const LogQuery& q) {
  // The position of "date" in SORT_KEYS, used for any sort name the table does not hold. An entry
  // added before it or taken away would quietly change this default.
  KeyFn key = SORT_KEYS()[7].second;  // "date"
  for (const auto& [name, fn] : SORT_KEYS())
    if (name == q.sort) key = fn;
  return key;
}

// Ascending, or descending with equal keys kept in the order they came.
template <class Keyed>
void sort_keyed(std::vector<Keyed>& keyed, bool asc) {
  // Descending swaps the two operands instead of reversing the finished list, since a reversal
  // would also turn equal keys round. The pairs (a,1), (b,2), (a,3) come out as (b,2), (a,1),
  // (a,3). The id is not compared.
  std::stable_sort(keyed.begin(), keyed.end(), [asc](const auto& a, const auto& b) {
    return asc ? a.first < b.first : b.first < a.first;
  });
}

// A page of the log with the rows its names were looked up in: what it
// holds while its rows become JSON.
db::PageCost with_names(const db::Result& page, const LookedUp& names) {
  // Starts from the rows and text of the look-ups and adds the page's own, since both are in
  // memory together while the views are built.
  db::PageCost c{.rows = page.size() + names.rows, .bytes = names.bytes};
  for (std::size_t i = 0; i < page.size(); ++i) c.bytes += db::row_bytes(page, i);
  return c;
}

// What the log keeps of each row between reading it for its order and
// writing it: its sort key and id.
using LogEntry = std::pair<SortKey, long long>;

// The one view of the log both readings take.
constexpr std::string_view kOneView = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";

// The log written into `out`, each row as `row_json` makes it. The rows
// are read a page at a time twice, in one view: first for their sort keys
// and ids, kept in the order the database gives them so that equal keys
// keep it when sorted (as the rows did when the log was sorted whole); then
// by id, a page at a time in the sorted order, to be written. What is held
// is a page with the rows its names are looked up in, and the keys,
// reserved as they grow.
void write_log(const LogQuery& q, ListAnswer& out, const std::function<Json(const TransactionOut&)>& row_json) {
  // Built before the session is opened, so a bad filter ends the request without a query.
  const db::Params params = log_params(q);
  const KeyFn key = sort_key(q);
  const db::PageHold hold = out.page_hold();
  db::Session s;
  // PostgreSQL accepts an isolation level only ahead of the transaction's first query, so this has
  // to precede the reads. Both readings then see the same rows. Without it, a row deleted between
  // them would be missing from the second, and the look-up by id there would throw.
  s.defer(kOneView, {});
  std::vector<LogEntry> keyed;
  // The text size of the widest row met in the first reading. It decides how many rows a page of
  // the second reading may take.
  std::uint64_t widest = 0;
  {
    db::RowPages pages(s, kLogRows, params, hold);
    for (const db::Result* page = &pages.next(); !page->empty(); page = &pages.next()) {
      for (std::size_t i = 0; i < page->size(); ++i) widest = std::max(widest, db::row_bytes(*page, i));
      if (keyed.size() + page->size() > keyed.capacity()) {
        // The sort takes as much again for its buffer.
        const std::size_t grown = std::max(keyed.size() + page->size(), 2 * keyed.capacity());
        // Held before the memory is taken, and for the growth alone. With room for 1000 keys, all
        // used, and a page of 200, the new capacity is the larger of 1200 and 2000, so room for
        // 1000 more entries is held, doubled for the sort. Doubling keeps the keys from being
        // moved at every page.
        out.hold(2 * (grown - keyed.capacity()) * sizeof(LogEntry));
        keyed.reserve(grown);
      }
      std::uint64_t text = 0;
      LookedUp names;
      // The refunded set is left empty in this reading because no sort key depends on it. The
      // second reading asks for it.
      for (const auto& v : log_views(s, db::read_rows<Transaction>(*page), {}, &names)) {
        keyed.emplace_back(key(v), v.id);
        // The characters of a text key are stored apart from its entry, so they are counted on top
        // of the entry sizes held above. Short texts that fit inside the string object are counted
        // as well, which errs on the high side.
        if (const auto* t = std::get_if<std::string>(&keyed.back().first)) text += t->capacity();
      }
      hold(with_names(*page, names));
      out.hold(text);
    }
  }
  // The order's case does not matter, and any word but "asc" sorts descending.
  sort_keyed(keyed, text::lower(q.order) == "asc");

  // Fits as many rows as the byte budget allows if each were as wide as the widest: were the
  // budget 1,000,000 and the widest row 4,000, a page would take 250. The inner 1 avoids dividing
  // by zero when the log is empty. The lower limit of 1 lets a row wider than the whole budget
  // still be written, and the upper limit stops narrow rows from making a huge page.
  const std::size_t rows = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(db::PAGE_BYTES / std::max<std::uint64_t>(widest, 1), 1, db::MAX_PAGE_ROWS));
  for (std::size_t at = 0; at < keyed.size(); at += rows) {
    const std::size_t end = std::min(keyed.size(), at + rows);
    std::set<long long> ids;
    for (std::size_t i = at; i < end; ++i) ids.insert(keyed[i].second);
    // None of the rows is wider than the widest the first reading saw.
    hold({.rows = end - at, .bytes = (end - at) * widest});
    const db::Result page = s.exec(kLogRowsIn, db::id_array(ids));
    const auto txs = db::read_rows<Transaction>(page);
    LookedUp names;
    // Whether a sale was refunded is asked for this page's ids alone, in the same view, so the
    // full list of refunds is not loaded.
    const auto views = log_views(s, txs, transaction_repo::refunded_among(s, ids), &names);
    // Follows the estimate held before the read with the page's measured size, now that the rows
    // its names came from are known too.
    hold(with_names(page, names));
    // The rows arrive in whatever order the database chose, so this finds each one's place by its
    // id, and the loop below writes them in the sorted order.
    std::map<long long, std::size_t> by_id;
    for (std::size_t i = 0; i < views.size(); ++i) by_id[views[i].id] = i;
    for (std::size_t i = at; i < end; ++i) out.value(row_json(views[by_id.at(keyed[i].second)]));
  }
}

// The log for a file, from one snapshot, a page at a time: a first pass
// keeps each row's sort key and id only, the second reads the rows again
// by id, a page at a time in the sorted order.
class LogPages {
 public:
  LogPages(LogQuery q, bool amounts) : q_(std::move(q)), amounts_(amounts), snapshot_(std::make_shared<db::Snapshot>()) {
    // Checked here as well as in the list route, because the export passes its query on unchanged.
    // A file ordered by a hidden amount would give away which sales were larger.
    if (!amounts_ && q_.sort == "amount") q_.sort = "date";
    const db::Params params = log_params(q_);
    db::Session& s = snapshot_->session();
    // Read once from the snapshot and kept for both passes, so every page of the file agrees on
    // which sales were refunded.
    refunded_ = transaction_repo::refunded_sale_ids(s);
    const KeyFn key = sort_key(q_);
    // Equal keys come in id order.
    db::Cursor all(*snapshot_, std::string(kLogRows) + " ORDER BY id", params);
    // The whole first pass runs inside the constructor. When it returns, the order is final and
    // the smallest file size is known, before any line is produced.
    while (!all.done()) {
      const auto txs = db::read_rows<Transaction>(all.fetch(csv_export::kPageRows));
      for (const auto& v : log_views(s, txs, refunded_)) {
        keyed_.emplace_back(key(v), v.id);
        least_bytes_ += least_line_bytes(v);
      }
    }
    // The sort is stable and the rows came in id order, so rows with equal keys run by rising id
    // in both directions.
    sort_keyed(keyed_, text::lower(q_.order) == "asc");
  }

  // The least the file's lines take: their cells' text as it stands
  // (quoting only adds), known before the file is begun.
  std::uint64_t least_bytes() const { return least_bytes_; }

  // Appends the next rows in sorted order and tells whether more are left. Five rows with pages of
  // two give 2, 2 and 1 rows and return true, true and false. An empty log makes no query, adds
  // nothing and returns false at once. The page is added to and not cleared, so emptying it is up
  // to the caller.
  bool next(std::vector<Json>& page) {
    const std::size_t end = std::min(keyed_.size(), at_ + static_cast<std::size_t>(csv_export::kPageRows));
    std::set<long long> ids;
    for (std::size_t i = at_; i < end; ++i) ids.insert(keyed_[i].second);
    if (!ids.empty()) {
      db::Session& s = snapshot_->session();
      const auto txs = db::read_rows<Transaction>(s.exec(kLogRowsIn, db::id_array(ids)));
      auto views = log_views(s, txs, refunded_);
      std::map<long long, std::size_t> by_id;
      for (std::size_t i = 0; i < views.size(); ++i) by_id[views[i].id] = i;
      for (std::size_t i = at_; i < end; ++i) {
        // The database returns a page in no set order, so the row is fetched by id. The snapshot
        // shared with the first pass is what keeps every id findable; at() throws if one is
        // missing.
        const TransactionOut& v = views[by_id.at(keyed_[i].second)];
        if (amounts_) {
          page.push_back(to_json(v));
        } else {
          TransactionHidden h;
          // Copies the shared core across and nothing else. Amount, tax and notes keep their empty
          // defaults, so they reach the JSON as null without being cleared one by one.
          static_cast<TransactionCore&>(h) = v;
          page.push_back(to_json(h));
        }
      }
    }
    at_ = end;
    return at_ < keyed_.size();
  }

 private:
  LogQuery q_;
  bool amounts_;
  // Kept as a member because next() goes on reading from it after the constructor has returned.
  // Both passes depend on it being the same snapshot.
  std::shared_ptr<db::Snapshot> snapshot_;
  std::set<long long> refunded_;
  std::vector<std::pair<SortKey, long long>> keyed_;
  std::uint64_t least_bytes_ = 0;
  // The place in keyed_ of the first row not yet handed out. It only moves forward, so one
  // LogPages object writes one file.
  std::size_t at_ = 0;

  // Eleven cells and their commas, a line's end; a name, or "#" and its
  // id; money as "0.00" at the least, and the notes, only where seen.
  std::uint64_t least_line_bytes(const TransactionOut& v) const {
    auto text = [](const std::optional<std::string>& t) -> std::uint64_t { return t ? t->size() : 0; };
    auto ref = [](const std::optional<std::string>& name, long long id) -> std::uint64_t {
      return name && !name->empty() ? name->size() : 1 + std::to_string(id).size();
    };
    // The 12 is ten commas between eleven cells and two bytes for the line's end. Type and tender
    // are not counted, which keeps the sum a lower bound. For id 7, a date of 19 characters,
    // customer "Ann Lee", an unnamed item 42 written "#42", employee "Bo Day" and no register it
    // is 12+1+19+7+3+6 = 48. Where amounts are seen and there are no notes, it is 52.
    std::uint64_t n = 12 + std::to_string(v.id).size() + text(v.created_at) + ref(v.customer_name, v.customer_id) +
                      ref(v.item_description, v.item_id) + ref(v.employee_name, v.employee_id) +
                      text(v.register_name);
    if (amounts_) n += 4 + text(v.notes);
    return n;
  }
};

// The log as the viewer may see it: no money for associates, and no sort
// by amount that would give it away.
Response get_transactions(Request& req) {
  auto viewer = auth::get_current_employee_optional(req);
  LogQuery q = LogQuery::parse(req);
  const bool amounts = _sees_amounts(viewer);
  if (!amounts && q.sort == "amount") q.sort = "date";
  ListAnswer out(req);
  out.begin_array();
  // The rows are handed to this function one at a time while the pages are read, so the choice
  // between the full and the hidden form is made per row and the list is not gathered first.
  write_log(q, out, [amounts](const TransactionOut& v) {
    if (amounts) return to_json(v);
    // Amounts and notes null, marked hidden.
    TransactionHidden h;
    static_cast<TransactionCore&>(h) = v;
    return to_json(h);
  });
  out.end_array();
  return out.finish();
}

// The customer, item or employee cell: the name, or "#42" when the name is null or empty.
// LogPages::least_line_bytes measures the same rule, so a change here has to be made there as
// well.
std::string or_ref(const Json& name, const Json& id) {
  if (name.is_string() && !name.get<std::string>().empty()) return name.get<std::string>();
  return "#" + std::to_string(id.get<long long>());
}

// A money figure of the log's JSON (a number to the cent), read back
// through its shortest text.
std::string two_places(const Json& v) {
  // Null gives an empty cell. That covers hidden amounts and rows without a tax figure, and keeps
  // them apart from a true 0.00.
  if (!v.is_number()) return "";
  return money::money_text(Decimal::from_double(v.get<double>()));
}

Response export_transactions_csv(Request& req) {
  // Checked and read through once here, so a bad filter is answered before
  // the file starts; the body reads the rows again as it writes them out.
  auto viewer = auth::get_current_employee_optional(req);
  LogQuery q = LogQuery::parse(req);
  // Called for its checks, with the result dropped. A bad filter is thereby refused before a turn
  // is taken and a snapshot opened; LogPages builds the parameters again for itself.
  log_params(q);
  // Taken before LogPages is made, because its constructor already reads the whole log once. The
  // turn is later moved along with the file and not given up when this function ends.
  auto turn = heavy_answers::take(heavy_answers::Holder::employee(auth::get_current_employee(req).id), req.client_gone);
  // Shared ownership lets the callback below keep the pages and their snapshot alive after this
  // function has returned.
  auto pages = std::make_shared<LogPages>(std::move(q), _sees_amounts(viewer));
  auto text_or_empty = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  // Turns one JSON row into cells. Their order has to match the list of column names below, since
  // nothing but position ties a cell to its heading. For a viewer without amounts, the money and
  // notes cells come out empty and the columns stay.
  auto line = [text_or_empty](const Json& r) -> csv_export::Line {
    return {CsvCell::whole(r["id"].get<long long>()), r["created_at"].get<std::string>(),
            r["type"].get<std::string>(), r["tender_type"].get<std::string>(),
            or_ref(r["customer_name"], r["customer_id"]), or_ref(r["item_description"], r["item_id"]),
            CsvCell::number(two_places(r["amount"])), CsvCell::number(two_places(r["tax_amount"])),
            or_ref(r["employee_name"], r["employee_id"]), text_or_empty(r["register_name"]),
            text_or_empty(r["notes"])};
  };
  return csv_export::dated_file(
      csv_export::paged_lines<Json>({"id", "date", "type", "tender", "customer", "item", "amount", "tax", "employee",
                                     "drawer", "notes"},
                                    [pages](std::vector<Json>& page) { return pages->next(page); }, line),
      "transactions-", std::move(turn), pages->least_bytes());
}

}  // namespace

// Stands outside the unnamed namespace so that other files can link to it. It goes through the
// same view as the log, so a row looks alike wherever it is shown.
Json _serialize(const Transaction& t, const ViewMaps& maps) { return to_json(transaction_view(t, maps)); }

namespace {

// Builds the view of a row from the row itself and whichever maps the caller supplies. A map that
// was not given and an id the map does not hold have the same result: the name stays null and the
// id is still shown.
TransactionOut transaction_view(const Transaction& t, const ViewMaps& maps) {
  TransactionOut o;
  if (maps.customers)
    if (auto it = maps.customers->find(t.customer_id); it != maps.customers->end())
      o.customer_name = full_name(it->second.first_name, it->second.last_name);
  if (maps.items)
    if (auto it = maps.items->find(t.item_id); it != maps.items->end())
      o.item_description = it->second.description;
  if (maps.employees)
    if (auto it = maps.employees->find(t.employee_id); it != maps.employees->end())
      o.employee_name = full_name(it->second.first_name, it->second.last_name);
  // False when no refunded set was supplied, so this flag is only as good as what the caller
  // looked up.
  const bool refunded = maps.refunded_ids && maps.refunded_ids->count(t.id) > 0;
  // A session id of 0 is treated like none, and the register is then left empty.
  if (maps.reg_by_session && t.drawer_session_id && *t.drawer_session_id != 0)
    if (auto it = maps.reg_by_session->find(*t.drawer_session_id); it != maps.reg_by_session->end()) {
      o.register_id = it->second.first;
      o.register_name = it->second.second;
    }

  o.id = t.id;
  o.type = t.type;
  o.customer_id = t.customer_id;
  o.item_id = t.item_id;
  o.employee_id = t.employee_id;
  o.drawer_session_id = t.drawer_session_id;
  o.amount = quantize_money(t.amount);
  // A stored quantity of 0 is shown as 1, in line with the ticket routes, which read 0 as 1 on the
  // way in.
  o.quantity = t.quantity == 0 ? 1 : t.quantity;
  o.tax_amount = money_or_null(t.tax_amount);
  o.tax_eaten = t.tax_eaten;
  o.tender_type = t.tender_type;
  o.notes = t.notes;
  o.created_at = iso_or_null(t.created_at);
  o.refunded = refunded;
  // Buys and other rows that are not sales get false here, whether or not their id is in the
  // refunded set.
  o.refundable = t.type == TransactionType::sale && !refunded;
  o.original_transaction_id = t.original_transaction_id;
  return o;
}

}  // namespace

// Builds a new table at each call and hands it over by value. The paths are relative to where the
// router is mounted, and the empty one is the log itself.
Router router() {
  Router r;
  r.get("/sales-tax-rate", sales_tax_rate, {.answer = answer<SalesTaxRate>()},
        "Get the sales-tax rate");
  // Rows of who may not see money carry no amounts, no notes and the one
  // member more that says so.
  r.get("", get_transactions,
        {.query = query<LogQuery>(), .answer = answer_list_either<TransactionOut, TransactionHidden>()},
        "List transactions, with filters", {400});
  r.get("/export.csv", export_transactions_csv,
        {.query = query<LogQuery>(), .answer = file_answer("text/csv"), .description = heavy_answers::described()},
        "Export transactions as CSV", {400, 507});
  r.post("/buy", record_buy, {.body = body<BuyCreate>(), .answer = answer<TransactionOut>()},
         "Record a buy of one item", {403, 404});
  r.post("/buy-ticket", record_buy_ticket,
         {.body = body<BuyTicketCreate>(), .answer = answer<BuyTicketOut>()},
         "Record a buy ticket of several items", {403, 404});
  r.post("/sale", record_sale, {.body = body<SaleCreate>(), .answer = answer<TransactionOut>()},
         "Record a sale of one item", {403});
  r.post("/sale-ticket", record_sale_ticket,
         {.body = body<SaleTicketCreate>(), .answer = answer<SaleTicketOut>()},
         "Record a sale ticket of several items", {403, 404});
  // The name in the braces has to be the one refund_transaction passes to path_int, since that is
  // how the handler finds the sale's id.
  r.post("/{transaction_id:int}/refund", refund_transaction,
         {.body = body<RefundIn>(), .answer = answer<RefundOut>()}, "Refund a transaction", {403});
  return r;
}

}  // namespace corvance::api::routers::transactions
