#pragma once
// The transaction log: buys, sales, refunds and every money movement of
// loans and layaways. One row per money movement, stamped with the acting
// register's open drawer session; a ticket is the set of rows sharing a
// ticket id.
//
// Session rule here: given a session, the writers work in it and commit it
// (the caller's pending work too) and leave it open; the two ticket writers
// also roll it back on any error. Without one they open, commit and close
// their own. Reads never commit.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "db/repository/item_repo.h"
#include "db/schema.h"
#include "db/session.h"

namespace corvance::transaction_repo {

// Cent rounding of every computed amount here (half-up).
Decimal _q(const std::optional<Decimal>& d);

// ---- line taxes

struct LineTax {
  Decimal amount;  // what the customer pays for the line, tax included
  Decimal tax;     // the tax inside it
};
// One (amount, tax) per price, in order. Absorbed lines (flag true) carry
// the tax inside their price, and the group's rounding remainder lands on
// its largest line; added lines get tax on top, each on its own. No rate,
// or a rate of zero or less: no tax.
std::vector<LineTax> compute_line_taxes(const std::vector<Decimal>& prices,
                                        const std::optional<Decimal>& rate,
                                        const std::vector<bool>& eat_flags);
std::vector<LineTax> compute_line_taxes(const std::vector<Decimal>& prices,
                                        const std::optional<Decimal>& rate, bool eat_all);

// ---- the drawer kick

// After a committed cash movement: hands the kick to whatever the server
// wired in (drawer_kick). Must run on the request's thread.
void _maybe_pop_drawer();

// ---- single-line buys and sales

struct SingleLine {
  long long customer_id = 0;
  long long item_id = 0;
  long long employee_id = 0;
  Decimal amount{};
  std::optional<std::string> notes = std::nullopt;
  db::TenderType tender_type = db::TenderType::cash;
};

// The money paid for an item already in inventory: the item becomes
// available at that cost under a fresh LEADS reporting hold.
db::Transaction create_buy_transaction(const SingleLine& buy, db::Session* db = nullptr);
// A buy of a new item: the item and its buy row in one unit of work, the
// drawer checked before the item is added, so a refused buy leaves no item
// behind. `buy.item_id` is ignored.
db::Transaction create_buy_with_item(const item_repo::NewItem& item, SingleLine buy,
                                     db::Session* db = nullptr);
// One existing item sold whole for the amount, no tax. DomainError when the
// item is not for sale or under a hold.
db::Transaction create_sale_transaction(const SingleLine& sale, db::Session* db = nullptr);

// ---- tickets

struct Ticket {
  std::string ticket_id;                 // 32 lower-case hex digits
  std::vector<db::Transaction> rows;     // in line order, as stored
};

// One bought line; the buy route has checked and normalised it. The item's
// description (db::ItemDescription) has the line's money and count between
// the description itself and its details.
struct BuyLine {
  std::string description;
  Decimal amount{};  // for the whole line, all units
  std::optional<long long> quantity = std::nullopt;
  std::optional<bool> is_stackable = std::nullopt;
  CORVANCE_ITEM_DETAIL_MEMBERS
  std::optional<std::string> shelf_location = std::nullopt;
  std::optional<std::string> notes = std::nullopt;  // goes on the transaction
};

// Every line becomes a new item under the LEADS hold and a cash buy row;
// all or nothing, one drawer kick.
Ticket create_buy_ticket(long long customer_id, long long employee_id,
                         const std::vector<BuyLine>& lines, db::Session* db = nullptr);

struct SaleLine {
  long long item_id = 0;
  std::optional<Decimal> amount = std::nullopt;     // none: asking price x quantity
  std::optional<long long> quantity = std::nullopt;  // none or 0: one
  std::optional<bool> eat_tax = std::nullopt;        // none: the ticket's flag
};

struct SaleTicket {
  long long customer_id = 0;
  long long employee_id = 0;
  std::vector<SaleLine> lines;
  db::TenderType tender_type = db::TenderType::cash;
  std::optional<std::string> notes = std::nullopt;
  std::optional<Decimal> tax_rate = std::nullopt;
  bool eat_tax = false;
  bool tax_exempt = false;
  std::optional<std::string> tax_exempt_reason = std::nullopt;
};

// Every line is checked before anything is written; one sale row per line,
// store credit drawn for a store-credit ticket, one drawer kick for cash.
Ticket create_sale_ticket(const SaleTicket& ticket, db::Session* db = nullptr);

// ---- refunds

struct Refund {
  long long sale_transaction_id = 0;
  long long employee_id = 0;
  std::optional<std::string> reason = std::nullopt;
  bool to_store_credit = false;
};

// Reverses one sale row whole, once: a refund row, the goods back in stock,
// store credit when asked (or when the sale was paid in store credit).
db::Transaction refund_sale(const Refund& refund, db::Session* db = nullptr);

// The refund row of a sale, if any.
std::optional<db::Transaction> _refund_for(long long sale_id, db::Session& db);

// The sales that a refund row points to (its original_transaction_id),
// limited to refunds of one customer when one is given. Read only.
std::set<long long> refunded_sale_ids(db::Session& db,
                                      std::optional<long long> customer_id = std::nullopt);
// The same, among the transactions `ids` only (a page of a list).
std::set<long long> refunded_among(db::Session& db, const std::set<long long>& ids);

// ---- queries

std::optional<db::Transaction> get_transaction_by_id(long long transaction_id,
                                                     db::Session* db = nullptr);
// Newest first; only one type when given.
std::vector<db::Transaction> list_transactions(
    std::optional<db::TransactionType> transaction_type = std::nullopt, db::Session* db = nullptr);

}  // namespace corvance::transaction_repo
