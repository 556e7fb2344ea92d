/*
 * Stores buys, sales and refunds as transaction rows and keeps item stock and store credit in step
 * with them. A writer runs its work in one database session: it requires an open drawer session,
 * inserts the money rows, updates the items, moves any store credit, and then commits. Order
 * matters twice: the item or sale row is locked before it is checked, and the drawer is kicked
 * only once the commit has succeeded. Ticket writers wrap this in a rollback guard and put one
 * ticket id on all their rows. Refunds find their sale through `original_transaction_id`, which is
 * also what the refund queries read.
 */
#include "db/repository/transaction_repo.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/errors.h"
#include "core/log.h"
#include "core/money.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/repository/drawer_kick.h"
#include "db/repository/drawer_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/settings_repo.h"
#include "db/repository/store_credit_repo.h"

namespace corvance::transaction_repo {

namespace {

using db::Item;
using db::ItemStatus;
using db::TenderType;
using db::Transaction;
using db::TransactionType;

// A null $1 switches the customer filter off, so one statement serves both calls. Null sale ids
// are left out because the reader takes the column as a plain int64.
constexpr std::string_view kRefundedSales =
    "SELECT DISTINCT original_transaction_id FROM transactions "
    "WHERE type = 'refund' AND original_transaction_id IS NOT NULL "
    "AND ($1::bigint IS NULL OR customer_id = $1)";
// Needs no null check: a null `original_transaction_id` never equals an array member, so such
// refund rows drop out.
constexpr std::string_view kRefundedAmong =
    "SELECT DISTINCT original_transaction_id FROM transactions "
    "WHERE type = 'refund' AND original_transaction_id = ANY($1::bigint[])";
constexpr std::string_view kById = "SELECT * FROM transactions WHERE id = $1";
// The sale row is locked while the once-only refund rule is checked, so two
// refunds of one sale can't both pass it.
constexpr std::string_view kByIdForUpdate = "SELECT * FROM transactions WHERE id = $1 FOR UPDATE";
constexpr std::string_view kRefundOf =
    "SELECT * FROM transactions WHERE type = 'refund' AND original_transaction_id = $1 LIMIT 1";
// The type is compared as text so that the parameter can be a plain string, and null lists every
// type.
constexpr std::string_view kList =
    "SELECT * FROM transactions WHERE ($1::text IS NULL OR type::text = $1) "
    "ORDER BY created_at DESC";
// Items are locked from their sale check to their update, so two sales of
// one item can't both find it available.
constexpr std::string_view kItemForUpdate = "SELECT * FROM items WHERE id = $1 FOR UPDATE";
constexpr std::string_view kItemById = "SELECT * FROM items WHERE id = $1";
// A ticket locks all its items at once, in ascending id order, so two tickets
// naming the same items queue instead of deadlocking.
constexpr std::string_view kItemsForUpdate =
    "SELECT * FROM items WHERE id = ANY($1::bigint[]) ORDER BY id FOR UPDATE";
// Leaves `quantity` alone: a buy of an existing item changes its cost, hold and status, not its
// count.
constexpr std::string_view kItemBought =
    "UPDATE items SET status = 'available', cost_basis = $2, hold_until = $3, updated_at = $4 "
    "WHERE id = $1";
constexpr std::string_view kItemStatus =
    "UPDATE items SET status = $2, updated_at = $3 WHERE id = $1";
// Writes a final quantity, not a difference. The caller must therefore hold the item's row lock
// from reading the old quantity until the commit, or a concurrent change would be overwritten.
constexpr std::string_view kItemStock =
    "UPDATE items SET quantity = $2, status = $3, updated_at = $4 WHERE id = $1";

// With `lock` the row stays locked until the session commits or rolls back. A missing item gives
// nullopt and no error, so the caller decides what that means.
std::optional<Item> load_item(db::Session& s, long long item_id, bool lock) {
  auto res = s.exec(lock ? kItemForUpdate : kItemById, item_id);
  if (res.empty()) return std::nullopt;
  return db::read_row<Item>(res[0]);
}

std::string item_ref(long long id) { return "Item #" + std::to_string(id); }

// A UUID's 36 characters without its four hyphens, which leaves 32 hex digits.
std::string new_ticket_id() {
  std::string id;
  for (char c : uuid4())
    if (c != '-') id += c;
  return id;
}

// Runs a ticket's work: any error rolls the session back (a caller's too)
// before it goes on.
template <class F>
auto guarded(db::Session& s, F&& work) {
  try {
    return work();
  } catch (...) {
    s.rollback();
    // Rethrows the same exception, so a DomainError raised in the work reaches the caller with its
    // own type and text.
    throw;
  }
}

// The row of a single-line buy or sale, in the open drawer session.
// The row as stored (the insert returns it): what the answer shows, with
// nothing to read after the commit.
Transaction insert_single(db::Session& s, TransactionType type, const SingleLine& line,
                          int quantity = 1) {
  // Asked for before the insert, so a refusal here leaves no money row behind.
  const auto session_id = drawer_repo::require_active_session_id(s);
  return db::insert(s, Transaction{.type = type,
                                   .customer_id = line.customer_id,
                                   .item_id = line.item_id,
                                   .employee_id = line.employee_id,
                                   .amount = line.amount,
                                   .tender_type = line.tender_type,
                                   .drawer_session_id = session_id,
                                   .quantity = quantity,
                                   .notes = line.notes});
}

// The store-credit side of a single-line buy or sale paid in credit.
store_credit_repo::Movement single_credit(const SingleLine& line, const char* reason,
                                          const char* label, long long id) {
  // The movement carries the row's id both as a link and in its note, for example "Buy #17". The
  // money row must therefore be inserted first.
  return {.customer_id = line.customer_id,
          .amount = line.amount,
          .employee_id = line.employee_id,
          .reason = reason,
          .notes = label + std::to_string(id),
          .transaction_id = id};
}

}  // namespace

Decimal _q(const std::optional<Decimal>& d) { return quantize_money(d); }

// ---- line taxes

std::vector<LineTax> compute_line_taxes(const std::vector<Decimal>& prices,
                                        const std::optional<Decimal>& rate, bool eat_all) {
  return compute_line_taxes(prices, rate, std::vector<bool>(prices.size(), eat_all));
}

// Works in two passes. The first settles the added lines completely and only notes the absorbed
// ones; the second splits the tax out of the absorbed group. `out` keeps the order of `prices`
// throughout, so an index means the same line in both.
std::vector<LineTax> compute_line_taxes(const std::vector<Decimal>& prices,
                                        const std::optional<Decimal>& rate,
                                        const std::vector<bool>& eat_flags) {
  std::vector<LineTax> out;
  out.reserve(prices.size());
  // Leaving here for rates of zero or less also keeps the divisor `1 + rate` below greater than
  // one.
  if (!rate || *rate <= Decimal(0)) {
    for (const auto& p : prices) out.push_back({_q(p), Decimal("0.00")});
    return out;
  }
  // The share of a tax-included price that is tax. At a rate of 0.10 it is 0.10 / 1.10, so a price
  // of 11.00 holds 1.00 of tax.
  const Decimal factor = *rate / (Decimal(1) + *rate);
  std::vector<std::size_t> absorbed;
  for (std::size_t i = 0; i < prices.size(); ++i) {
    // A line beyond the end of `eat_flags` counts as not absorbed, so its tax is added on top.
    const bool eat = i < eat_flags.size() && eat_flags[i];
    if (eat) {
      absorbed.push_back(i);
      out.push_back({_q(prices[i]), Decimal("0.00")});
    } else {
      // The price is rounded before it is taxed, so amount and tax are both whole cents and their
      // sum needs no further rounding. 19.99 at 0.0825 gives 1.649175, stored as 1.65, and the
      // customer pays 21.64.
      const Decimal base = _q(prices[i]);
      const Decimal tax = _q(base * *rate);
      out.push_back({base + tax, tax});
    }
  }
  if (absorbed.empty()) return out;

  // The tax inside the absorbed group as a whole; each line's own share is
  // rounded separately, and the difference goes to the largest line.
  Decimal subtotal("0.00");
  for (auto i : absorbed) subtotal += out[i].amount;
  // Two absorbed lines of 5.00 at 0.10 hold 0.91 together (10.00 / 11), but 0.45 each when rounded
  // alone. The missing 0.01 goes to one line, giving 0.46 and 0.45.
  const Decimal tax_total = _q(subtotal * factor);
  Decimal line_sum("0.00");
  std::size_t largest = absorbed.front();
  for (auto i : absorbed) {
    out[i].tax = _q(out[i].amount * factor);
    line_sum += out[i].tax;
    // The strict comparison keeps the earliest line when several share the largest amount.
    if (out[i].amount > out[largest].amount) largest = i;
  }
  // Can be negative too: two lines of 6.00 at 0.10 round to 0.55 each, but the group holds 1.09,
  // so the first line drops to 0.54. Only the tax moves; the amounts the customer pays stay as
  // they are.
  const Decimal delta = tax_total - line_sum;
  if (!delta.is_zero()) out[largest].tax += delta;
  return out;
}

// ---- the drawer kick

// Best effort, after the commit: whatever goes wrong here, the money row is
// stored and the answer must say so, or a clerk rings it up again.
void _maybe_pop_drawer() {
  // The second handler takes exceptions not derived from std::exception, so no throw from the kick
  // gets past this function and replaces the caller's stored row.
  try {
    drawer_kick::cash_moved();
  } catch (const std::exception& e) {
    log_line("drawer", std::string("auto-pop skipped: ") + e.what());
  } catch (...) {
    log_line("drawer", "auto-pop skipped: unknown error");
  }
}

// ---- single-line buys and sales

Transaction create_buy_transaction(const SingleLine& buy, db::Session* db) {
  Transaction row = db::with_session(db, [&](db::Session& s) {
    const Transaction stored = insert_single(s, TransactionType::buy, buy);
    const long long id = stored.id;
    if (load_item(s, buy.item_id, true)) {
      const Timestamp now = utc_now();
      // Counted in whole days from the moment of the buy: with a setting of 7, an item bought on
      // the 1st at 10:00 UTC is held until the 8th at 10:00 UTC.
      const Timestamp hold_end = now + std::chrono::days(settings_repo::leads_hold_days(&s));
      s.exec(kItemBought, buy.item_id, buy.amount, hold_end, now);
    }
    // Paying a seller in store credit puts it on their account.
    if (buy.tender_type == TenderType::store_credit) {
      store_credit_repo::issue(single_credit(buy, "buy", "Buy #", id), &s);
    }
    // One commit covers the buy row, the item update and the credit, so an error in any of them
    // comes before anything is stored.
    s.commit();
    return stored;
  });
  if (row.tender_type == TenderType::cash) _maybe_pop_drawer();
  return row;
}

Transaction create_buy_with_item(const item_repo::NewItem& item, SingleLine buy,
                                 db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    drawer_repo::require_active_session_id(s);
    // Overwrites the by-value copy of `buy`, so the caller's struct is untouched. The new item is
    // not yet committed at this point.
    buy.item_id = item_repo::insert_item(item, s);
    // Works in the same session, so the commit inside this call stores the new item together with
    // its buy row. The drawer kick happens in there as well.
    return create_buy_transaction(buy, &s);
  });
}

Transaction create_sale_transaction(const SingleLine& sale, db::Session* db) {
  Transaction row = db::with_session(db, [&](db::Session& s) {
    // Locked before the check, so the quantity and status that are judged are still the current
    // ones when the update is written.
    auto item = load_item(s, sale.item_id, true);
    if (item) item_repo::check_sellable(*item);
    // A stack goes whole: the row says how many units left, so a refund
    // puts back exactly those.
    const int units = item && item->is_stackable ? std::max(1, item->quantity) : 1;
    const Transaction stored = insert_single(s, TransactionType::sale, sale, units);
    const long long id = stored.id;
    // A stack drops to zero, while a single item keeps its stored quantity; for that one the
    // status alone marks the sale.
    if (item) s.exec(kItemStock, sale.item_id, item->is_stackable ? 0 : item->quantity,
                     ItemStatus::sold, utc_now());
    // A sale paid in store credit draws the customer's balance down, as a
    // ticket does.
    if (sale.tender_type == TenderType::store_credit) {
      store_credit_repo::spend(single_credit(sale, "sale", "Sale #", id), &s);
    }
    s.commit();
    return stored;
  });
  if (row.tender_type == TenderType::cash) _maybe_pop_drawer();
  return row;
}

// ---- tickets

Ticket create_buy_ticket(long long customer_id, long long employee_id,
                         const std::vector<BuyLine>& lines, db::Session* db) {
  Ticket ticket = db::with_session(db, [&](db::Session& s) {
    return guarded(s, [&] {
      Ticket t{.ticket_id = new_ticket_id(), .rows = {}};
      // Worked out once, so all items of the ticket come off hold at the same moment.
      const Timestamp hold_end =
          utc_now() + std::chrono::days(settings_repo::leads_hold_days(&s));
      const auto session_id = drawer_repo::require_active_session_id(s);
      for (const auto& line : lines) {
        item_repo::QuantityValue qv;
        if (line.quantity) qv = *line.quantity;
        auto [qty, stackable] =
            item_repo::normalize_quantity(qv, line.is_stackable, line.category, line.serial_number);
        // `amount` pays for the whole line while the item stores a cost per unit: 10.00 for 3
        // units gives 3.33 each. The transaction row below keeps the full 10.00, so the rounding
        // loss touches only the item's cost.
        const Decimal unit_cost = qty > 1 ? _q(line.amount / Decimal(qty)) : line.amount;
        item_repo::NewItem item{.cost_basis = unit_cost,
                                .shelf_location = line.shelf_location,
                                .quantity = static_cast<long long>(qty),
                                .is_stackable = stackable,
                                .hold_until = hold_end};
        db::ItemDescription::copy(line, item);
        // The item goes in first because the buy row needs its id.
        const long long item_id = item_repo::insert_item(item, s);
        t.rows.push_back(db::insert(s, Transaction{.type = TransactionType::buy,
                                                .customer_id = customer_id,
                                                .item_id = item_id,
                                                .employee_id = employee_id,
                                                .amount = line.amount,
                                                .tender_type = TenderType::cash,
                                                .drawer_session_id = session_id,
                                                .ticket_id = t.ticket_id,
                                                .quantity = qty,
                                                .notes = line.notes}));
      }
      // Reached only when all lines went in; an error in a later line makes `guarded` undo the
      // earlier ones.
      s.commit();
      return t;
    });
  });
  _maybe_pop_drawer();  // a buy ticket is always paid in cash
  return ticket;
}

Ticket create_sale_ticket(const SaleTicket& in, db::Session* db) {
  Ticket ticket = db::with_session(db, [&](db::Session& s) {
    return guarded(s, [&] {
      if (in.lines.empty()) throw DomainError("Add at least one item to the ticket.");
      {
        // Each line computes its remaining stock from the same locked copy of the item. With 5 on
        // hand, lines of 2 and 1 for one item would write 3 and then 4, where 2 should remain, so
        // duplicates are refused first.
        std::set<long long> seen;
        for (const auto& l : in.lines)
          if (!seen.insert(l.item_id).second)
            throw DomainError("The same item appears twice on the ticket.");
      }
      struct Checked {
        Item item;
        Decimal price;
        long long quantity;
      };
      // Keyed by id, so rows can be locked in id order and still be checked in the ticket's line
      // order. An id without a row is simply absent, and the loop below reports it.
      std::map<long long, Item> locked;
      {
        std::set<long long> ids;
        for (const auto& l : in.lines) ids.insert(l.item_id);
        for (auto& item : db::read_rows<Item>(s.exec(kItemsForUpdate, db::id_array(ids))))
          locked.emplace(item.id, std::move(item));
      }
      std::vector<Checked> checked;
      for (const auto& l : in.lines) {
        auto found = locked.find(l.item_id);
        if (found == locked.end()) throw DomainError(item_ref(l.item_id) + " not found.");
        std::optional<Item> item = found->second;
        item_repo::check_sellable(*item);
        // None and 0 both mean one unit; a negative count falls through to the error below.
        const long long qty = (l.quantity && *l.quantity != 0) ? *l.quantity : 1;
        if (qty < 1) throw DomainError(item_ref(l.item_id) + ": quantity must be at least 1.");
        if (item->is_stackable) {
          const long long on_hand = item->quantity;
          if (qty > on_hand)
            throw DomainError(item_ref(l.item_id) + ": only " + std::to_string(on_hand) +
                              " on hand, can't sell " + std::to_string(qty) + ".");
        } else if (qty != 1) {
          throw DomainError(item_ref(l.item_id) + " is not a stackable item — sell one at a time.");
        }
        // A given amount is the price of the whole line and isn't multiplied. Without one, an
        // asking price of 4.50 for 3 units gives 13.50, and an item with no asking price goes at
        // 0.00.
        Decimal price = l.amount ? *l.amount
                                 : item->asking_price.value_or(Decimal("0.00")) * Decimal(qty);
        checked.push_back({std::move(*item), std::move(price), qty});
      }

      // Stays zero for an exempt ticket even when a rate was sent. A negative rate gets through
      // here, but `taxed` is then false and the tax computation adds nothing.
      Decimal rate(0);
      if (!in.tax_exempt && in.tax_rate && !in.tax_rate->is_zero()) rate = *in.tax_rate;
      const bool taxed = rate > Decimal(0);
      std::vector<bool> flags;
      std::vector<Decimal> prices;
      for (std::size_t i = 0; i < in.lines.size(); ++i) {
        // `flags`, `prices`, `checked` and the resulting `taxes` all run parallel to the ticket's
        // lines; the insert loop relies on the shared index.
        flags.push_back(in.lines[i].eat_tax.value_or(in.eat_tax));
        prices.push_back(checked[i].price);
      }
      // Taxes the whole ticket in one call, because the rounding of absorbed lines is settled
      // across the group.
      const auto taxes = compute_line_taxes(prices, rate, flags);
      Ticket t{.ticket_id = new_ticket_id(), .rows = {}};
      const auto session_id = drawer_repo::require_active_session_id(s);

      std::optional<std::string> reason;
      if (in.tax_exempt && in.tax_exempt_reason && !in.tax_exempt_reason->empty())
        reason = in.tax_exempt_reason;
      Decimal total("0.00");
      const Timestamp now = utc_now();
      for (std::size_t i = 0; i < checked.size(); ++i) {
        const auto& c = checked[i];
        t.rows.push_back(db::insert(s, Transaction{.type = TransactionType::sale,
                                                .customer_id = in.customer_id,
                                                .item_id = c.item.id,
                                                .employee_id = in.employee_id,
                                                .amount = taxes[i].amount,
                                                .tender_type = in.tender_type,
                                                .drawer_session_id = session_id,
                                                .ticket_id = t.ticket_id,
                                                .tax_amount = taxes[i].tax,
                                                .tax_rate = taxed ? std::optional(rate) : std::nullopt,
                                                .tax_eaten = flags[i] && taxed,
                                                .tax_exempt = in.tax_exempt,
                                                .tax_exempt_reason = reason,
                                                .quantity = static_cast<int>(c.quantity),
                                                .notes = in.notes}));
        total += taxes[i].amount;
        // A stored quantity of 0 counts as one. Only a non-stackable item gets here with 0, since
        // a stack that empty was refused above.
        const long long had = c.item.quantity == 0 ? 1 : c.item.quantity;
        const long long left = std::max<long long>(0, had - c.quantity);
        // Selling 2 of 5 leaves 3 and keeps the item's status; selling the last unit marks it
        // sold.
        const ItemStatus status =
            left <= 0 ? ItemStatus::sold : c.item.status.value_or(ItemStatus::available);
        s.exec(kItemStock, c.item.id, left, status, now);
      }
      if (in.tender_type == TenderType::store_credit) {
        // The ticket draws its total, tax included, in one movement tied to the first row. That
        // row exists because an empty ticket was refused at the start.
        store_credit_repo::spend({.customer_id = in.customer_id,
                                  .amount = total,
                                  .employee_id = in.employee_id,
                                  .reason = "sale",
                                  .notes = "Ticket " + t.ticket_id.substr(0, 8),
                                  .transaction_id = t.rows.front().id},
                                 &s);
      }
      s.commit();
      return t;
    });
  });
  if (in.tender_type == TenderType::cash) _maybe_pop_drawer();
  return ticket;
}

// ---- refunds

std::optional<Transaction> _refund_for(long long sale_id, db::Session& db) {
  // Takes no lock itself. For the answer to hold until a refund is written, the caller must
  // already have locked the sale row, as `refund_sale` does.
  auto res = db.exec(kRefundOf, sale_id);
  if (res.empty()) return std::nullopt;
  return db::read_row<Transaction>(res[0]);
}

std::set<long long> refunded_sale_ids(db::Session& db, std::optional<long long> customer_id) {
  std::set<long long> ids;
  for (db::Row r : db.exec(kRefundedSales, customer_id)) ids.insert(r[0].int64());
  return ids;
}

std::set<long long> refunded_among(db::Session& db, const std::set<long long>& ids) {
  std::set<long long> out;
  // An empty set has no matches, so the query is skipped.
  if (ids.empty()) return out;
  for (db::Row r : db.exec(kRefundedAmong, db::id_array(ids))) out.insert(r[0].int64());
  return out;
}

Transaction refund_sale(const Refund& in, db::Session* db) {
  TenderType sale_tender = TenderType::cash;
  Transaction row = db::with_session(db, [&](db::Session& s) {
    // The sale row is locked first and the item row later, both until the commit. A second refund
    // of the same sale waits here before it looks for an existing refund row.
    auto found = s.exec(kByIdForUpdate, in.sale_transaction_id);
    if (found.empty())
      throw DomainError("Transaction #" + std::to_string(in.sale_transaction_id) + " not found.");
    const auto sale = db::read_row<Transaction>(found[0]);
    if (sale.type != TransactionType::sale) throw DomainError("Only a sale can be refunded.");
    if (_refund_for(sale.id, s))
      throw DomainError("Sale #" + std::to_string(sale.id) + " has already been refunded.");
    // A sale row with quantity 0 is taken as one unit, so the refund returns at least that one to
    // a stack.
    const int qty = sale.quantity == 0 ? 1 : sale.quantity;
    sale_tender = sale.tender_type;
    // Credit paid in goes back as credit: the customer's balance is restored.
    const bool to_credit = in.to_store_credit || sale.tender_type == TenderType::store_credit;
    // Checked only when credit was asked for. A sale that was itself paid in store credit goes
    // back to the account it was drawn from without this test.
    if (in.to_store_credit) {
      auto who = s.exec("SELECT is_system FROM customers WHERE id = $1", sale.customer_id);
      if (who.empty() || who[0][0].opt_bool().value_or(false))
        throw DomainError(
            "An anonymous walk-in sale cannot be refunded to store credit — there is no account "
            "to hold it. Refund it to cash.");
    }
    // The refund belongs to the drawer session open now, which need not be the one the sale was
    // rung up in.
    const auto session_id = drawer_repo::require_active_session_id(s);
    const std::string default_note = "Refund of sale #" + std::to_string(sale.id);
    const Transaction stored =
        db::insert(s, Transaction{.type = TransactionType::refund,
                                  .customer_id = sale.customer_id,
                                  .item_id = sale.item_id,
                                  .employee_id = in.employee_id,
                                  .amount = sale.amount,
                                  .tender_type = to_credit ? TenderType::store_credit
                                                           : sale.tender_type,
                                  .drawer_session_id = session_id,
                                  .tax_amount = sale.tax_amount,
                                  .tax_rate = sale.tax_rate,
                                  .tax_eaten = sale.tax_eaten,
                                  .tax_exempt = sale.tax_exempt,
                                  .quantity = qty,
                                  .original_transaction_id = sale.id,
                                  .notes = (in.reason && !in.reason->empty()) ? *in.reason
                                                                              : default_note});
    // Without an item row the stock step is skipped and the money is still refunded. The lock
    // keeps the quantity current for the addition: 2 left plus 3 refunded writes 5.
    if (auto item = load_item(s, sale.item_id, true)) {
      // The units the sale took come back; a one-of-a-kind item is one again.
      const long long stock = item->is_stackable ? item->quantity + qty : 1;
      // Only a sold item turns available again. Any other status is kept, and a missing one
      // becomes available.
      const ItemStatus status = item->status == ItemStatus::sold
                                    ? ItemStatus::available
                                    : item->status.value_or(ItemStatus::available);
      s.exec(kItemStock, item->id, stock, status, utc_now());
    }
    if (to_credit) {
      store_credit_repo::issue({.customer_id = sale.customer_id,
                                .amount = sale.amount,
                                .employee_id = in.employee_id,
                                .reason = "refund",
                                .notes = default_note,
                                .transaction_id = stored.id},
                               &s);
    }
    s.commit();
    return stored;
  });
  // Opens the drawer only if cash is handed back, so a cash sale refunded to store credit leaves
  // it shut.
  if (!in.to_store_credit && sale_tender == TenderType::cash) _maybe_pop_drawer();
  return row;
}

// ---- queries

std::optional<Transaction> get_transaction_by_id(long long transaction_id, db::Session* db) {
  // The return type is spelled out because the lambda returns both `std::nullopt` and a row, from
  // which no single type could be deduced.
  return db::with_session(db, [&](db::Session& s) -> std::optional<Transaction> {
    auto res = s.exec(kById, transaction_id);
    if (res.empty()) return std::nullopt;
    return db::read_row<Transaction>(res[0]);
  });
}

std::vector<Transaction> list_transactions(std::optional<db::TransactionType> transaction_type,
                                           db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    // Left empty when no type is given; it is then bound as null, which turns the filter in
    // `kList` off.
    std::optional<std::string> type;
    if (transaction_type) type = std::string(to_string(*transaction_type));
    return db::read_rows<Transaction>(s.exec(kList, type));
  });
}

}  // namespace corvance::transaction_repo
