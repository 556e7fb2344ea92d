/*
 * Runs a layaway from opening through payments to pick-up, cancellation or refund, keeping the
 * layaway, its item, the payment rows and the money transactions in step. Each change to an
 * existing layaway locks its row, tests its status, writes all the related rows and commits once
 * through commit_and_reload. A layaway that is unknown or in the wrong status gives nullopt, while
 * a refused amount throws DomainError. money_row books each amount, and release_item gives the
 * item its next status when a layaway ends without a sale. The look-ups at the end take no lock.
 */
#include "db/repository/layaway_repo.h"

#include <algorithm>

#include "db/repository/drawer_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/settings_repo.h"
#include "db/repository/store_credit_repo.h"

namespace corvance::layaway_repo {

namespace {

using db::ItemStatus;
using db::Layaway;
using db::LayawayPayment;
using db::LayawayStatus;
using db::Session;
using db::TenderType;
using db::Transaction;
using db::TransactionType;

constexpr std::string_view kById = "SELECT * FROM layaways WHERE id = $1";
// Writers hold the row until they commit, so two payments (or a payment and
// a refund) on one layaway take turns and each sees the other's amount_paid.
constexpr std::string_view kLockById = "SELECT * FROM layaways WHERE id = $1 FOR UPDATE";
// The id settles ties between layaways opened at the same moment, so the order stays the same from
// one call to the next.
constexpr std::string_view kListAll = "SELECT * FROM layaways ORDER BY opened_at DESC, id DESC";
constexpr std::string_view kListByStatus =
    "SELECT * FROM layaways WHERE status = $1 ORDER BY opened_at DESC, id DESC";
constexpr std::string_view kPayments =
    "SELECT * FROM layaway_payments WHERE layaway_id = $1 ORDER BY paid_at, id";
// When an old layaway's balance reached zero: its last payment in.
constexpr std::string_view kLastPaidAt =
    "SELECT max(paid_at) FROM layaway_payments WHERE layaway_id = $1 AND amount > 0";
// Locks the item while open_layaway tests it, so two openings on one item take turns and the
// second sees the status set by the first.
constexpr std::string_view kLockItem = "SELECT * FROM items WHERE id = $1 FOR UPDATE";
// Sets updated_at even when the status stays the same, unlike the update in item_repo.
constexpr std::string_view kItemStatus =
    "UPDATE items SET status = $2, updated_at = $3 WHERE id = $1";
// The refund's link: the first `layaway` row of this item and customer.
constexpr std::string_view kOpeningRow =
    "SELECT id FROM transactions WHERE type = 'layaway' AND item_id = $1 AND customer_id = $2 "
    "ORDER BY id LIMIT 1";

// For messages and notes: 12.345 is shown as 12.35. Comparisons and stored amounts use the
// unrounded value.
std::string dollars(const Decimal& d) { return d.quantize(2, Rounding::HalfUp).to_plain(); }

// A layaway without a status is in no list, so it is refused for payment, cancellation and refund
// alike.
bool accepts(const std::vector<LayawayStatus>& allowed, const Layaway& l) {
  return l.status && std::find(allowed.begin(), allowed.end(), *l.status) != allowed.end();
}

// Waits while another writer holds the row, then reads it as that writer left it. Changes must be
// based on this copy, not on one read earlier without the lock.
std::optional<Layaway> lock(Session& s, long long id) {
  auto res = s.exec(kLockById, id);
  if (res.empty()) return std::nullopt;
  return db::read_row<Layaway>(res[0]);
}

// A missing item is skipped: the layaway's own change still goes through.
void set_item_status(Session& s, long long item_id, ItemStatus status) {
  s.exec(kItemStatus, item_id, status, utc_now());
}

// The layaway has let go of its item: it takes the status its other records
// give it (back in its loan, say), never simply `available`.
void release_item(Session& s, long long item_id) {
  // The ended layaway must be saved before this call. settled_status queries the layaways table,
  // and a row still stored as active there would put the item straight back to on_layaway.
  set_item_status(s, item_id, item_repo::settled_status(item_id, s));
}

// The balance has reached zero: the layaway waits for its pick-up.
void mark_paid_off(Session& s, Layaway& l, Timestamp when) {
  // Changes the layaway in memory only, so the caller has to follow with db::update; the item's
  // status is written at once.
  l.status = LayawayStatus::fully_paid;
  l.completed_at = when;
  set_item_status(s, l.item_id, ItemStatus::awaiting_pickup);
}

// Ends a unit of work: the row is read back while the session still sees its own writes, then
// everything is committed together. Nothing belonging to the same change may be written after it.
Layaway commit_and_reload(Session& s, long long id) {
  auto out = db::read_row<Layaway>(s.exec(kById, id).at(0));
  s.commit();
  return out;
}

// Books one amount as a transaction and passes the same figures to the store credit ledger. A
// refund is given as a positive amount too; the type tells which way the money went. It does not
// commit, so the booking shares the fate of the layaway change around it.
Transaction money_row(Session& s, TransactionType type, const Layaway& l, long long employee_id,
                      const Decimal& amount, TenderType tender, std::string notes,
                      std::optional<long long> original = std::nullopt) {
  // The drawer session is asked for with any tender, not just cash, and before the transaction is
  // inserted, since the row carries its id.
  const auto drawer_session = drawer_repo::require_active_session_id(s);
  // notes is copied into this row and moved away in the ledger entry further down, so the order of
  // the two matters. The ledger entry also needs the id that this insert returns.
  Transaction row = db::insert(s, Transaction{.type = type,
                                              .customer_id = l.customer_id,
                                              .item_id = l.item_id,
                                              .employee_id = employee_id,
                                              .amount = amount,
                                              .tender_type = tender,
                                              .drawer_session_id = drawer_session,
                                              .original_transaction_id = original,
                                              .notes = notes});
  // Paid in (or back) in store credit: the customer's ledger moves with it.
  store_credit_repo::settle(type, tender,
                            {.customer_id = l.customer_id,
                             .amount = amount,
                             .employee_id = employee_id,
                             .reason = type == TransactionType::refund ? "refund" : "layaway",
                             .notes = std::move(notes),
                             .transaction_id = row.id},
                            s);
  return row;
}

// An empty string counts as no note, so the standard wording is used or the old note kept; a
// string of spaces counts as text.
bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// A total of 200 with 150 paid leaves 50. A deposit above the total makes this negative, which is
// why paid off is tested as zero or less.
Decimal layaway_balance(const Layaway& l) { return l.total_price - l.amount_paid; }

Layaway open_layaway(const NewLayaway& in, Session* db) {
  return db::with_session(db, [&](Session& s) {
    // Only goods that may be sold can be reserved for a sale.
    if (auto item = s.exec(kLockItem, in.item_id); !item.empty())
      item_repo::check_sellable(db::read_row<db::Item>(item[0]));
    // One clock reading for both, so the term runs from the opening moment.
    const Timestamp now = utc_now();
    // A due date given by the caller is stored as it is, and the term setting is read only without
    // one.
    std::optional<Timestamp> due = in.due_at;
    if (!due) due = now + std::chrono::days(settings_repo::layaway_term_days(&s));
    // amount_paid starts with the deposit already in it, so the payment row below records the
    // deposit without adding it again.
    Layaway l = db::insert(s, Layaway{.customer_id = in.customer_id,
                                      .item_id = in.item_id,
                                      .employee_id = in.employee_id,
                                      .total_price = in.total_price,
                                      .deposit = in.deposit,
                                      .amount_paid = in.deposit,
                                      .status = LayawayStatus::active,
                                      .opened_at = now,
                                      .due_at = due,
                                      .notes = in.notes});
    // A deposit of zero leaves no payment row. The transaction after it is still booked with
    // amount 0, so a later refund finds an opening row to link to.
    if (in.deposit > Decimal(0))
      db::insert(s, LayawayPayment{.layaway_id = l.id,
                                   .employee_id = in.employee_id,
                                   .amount = in.deposit,
                                   .notes = "Opening deposit."});
    money_row(s, TransactionType::layaway, l, in.employee_id, in.deposit, in.tender_type,
              "Layaway opened. Total $" + dollars(in.total_price) + ", deposit $" +
                  dollars(in.deposit) + ".");
    // A deposit of the whole price pays the layaway off at once, as the
    // payment that clears a balance does.
    if (layaway_balance(l) <= Decimal(0)) {
      // The row was inserted as active and mark_paid_off changes only the copy, so the update is
      // needed to store the new status and completion time.
      mark_paid_off(s, l, now);
      db::update(s, l);
    } else {
      // The layaway row already says active; only the item has to follow, which keeps it from
      // being sold or reserved again.
      set_item_status(s, in.item_id, ItemStatus::on_layaway);
    }
    return commit_and_reload(s, l.id);
  });
}

std::optional<Layaway> add_layaway_payment(long long layaway_id, long long employee_id,
                                           const Decimal& amount, std::optional<std::string> notes,
                                           TenderType tender_type, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Layaway> {
    auto l = lock(s, layaway_id);
    // Leaves before anything is written, so the caller can't tell an unknown layaway from one that
    // takes no more payments.
    if (!l || !accepts(PAYABLE_STATUSES, *l)) return std::nullopt;
    // Judged under the row lock, so two payments racing on one layaway can't
    // both fit the balance and overpay it together.
    const Decimal owed = layaway_balance(*l);
    // With 200 to pay and 150 paid, 60 is refused and 50 is accepted. The exception comes before
    // the first write, so no row of the refused payment exists.
    if (amount > owed)
      throw DomainError("Payment of $" + dollars(amount) + " is more than the balance of $" +
                        dollars(owed) + " on this layaway. Take at most $" + dollars(owed) + ".");
    // Must come before the balance is tested again below, which then speaks of the state after
    // this payment.
    l->amount_paid = l->amount_paid + amount;
    db::insert(s, LayawayPayment{
                      .layaway_id = l->id, .employee_id = employee_id, .amount = amount, .notes = notes});
    money_row(s, TransactionType::layaway, *l, employee_id, amount, tender_type,
              has_text(notes) ? *notes
                              : "Layaway #" + std::to_string(l->id) + " payment.");
    // From a balance of 50, a payment of 50 marks the layaway paid off and its item awaiting
    // pick-up; a payment of 30 leaves 20 and the status partially_paid.
    if (layaway_balance(*l) <= Decimal(0)) {
      mark_paid_off(s, *l, utc_now());
    } else {
      l->status = LayawayStatus::partially_paid;
    }
    // Stores the new sum and the status from either branch in one update.
    db::update(s, *l);
    return commit_and_reload(s, l->id);
  });
}

std::optional<Layaway> pickup_layaway(long long layaway_id, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Layaway> {
    auto l = lock(s, layaway_id);
    if (!l) return std::nullopt;
    // Earlier versions left a layaway opened with the whole price as its
    // deposit `active` at a balance of zero: it is paid off all the same.
    if (accepts(PAYABLE_STATUSES, *l) && layaway_balance(*l) <= Decimal(0)) {
      // A step in memory: picked_up replaces this status before the update, so fully_paid is not
      // stored here. What remains of it is completed_at.
      l->status = LayawayStatus::fully_paid;
      if (!l->completed_at) {
        // max() without matching rows still returns one row holding NULL, so [0][0] exists; then
        // the opening moment is used. Refunds are stored as negative payments and the query leaves
        // them out.
        auto last = s.exec(kLastPaidAt, l->id)[0][0].opt_timestamp();
        l->completed_at = last ? last : l->opened_at;
      }
    }
    // Refuses a layaway with money still owed, and also one picked up before, so a second call
    // changes nothing.
    if (l->status != LayawayStatus::fully_paid) return std::nullopt;
    l->status = LayawayStatus::picked_up;
    l->picked_up_at = utc_now();
    db::update(s, *l);
    // The sale is complete, so the status is set directly; release_item would look for other
    // claims and could make the item available again.
    set_item_status(s, l->item_id, ItemStatus::sold);
    return commit_and_reload(s, l->id);
  });
}

// Ends a layaway without moving money: amount_paid stays and no payment or transaction is written.
// Returning the customer's money is the work of refund_layaway.
std::optional<Layaway> cancel_layaway(long long layaway_id, bool defaulted,
                                      std::optional<std::string> notes, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Layaway> {
    auto l = lock(s, layaway_id);
    if (!l || !accepts(PAYABLE_STATUSES, *l)) return std::nullopt;
    l->status = defaulted ? LayawayStatus::defaulted : LayawayStatus::cancelled;
    l->cancelled_at = utc_now();
    // A new note replaces the old one; without text the existing note stays.
    if (has_text(notes)) l->notes = notes;
    // Stored before release_item, which looks for layaways that still hold the item.
    db::update(s, *l);
    release_item(s, l->item_id);
    return commit_and_reload(s, l->id);
  });
}

std::optional<Layaway> refund_layaway(long long layaway_id, long long employee_id,
                                      std::optional<Decimal> amount,
                                      std::optional<std::string> notes, TenderType tender_type,
                                      Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Layaway> {
    auto l = lock(s, layaway_id);
    if (!l || !accepts(REFUNDABLE_STATUSES, *l)) return std::nullopt;
    // Kept from before the change: the limit, the messages and the new sum are all based on it.
    const Decimal paid = l->amount_paid;
    if (paid <= Decimal(0)) throw DomainError("Nothing has been paid on this layaway to refund.");
    // No amount means everything paid so far. The checks that follow throw before the first write.
    const Decimal refund = amount ? *amount : paid;
    if (refund <= Decimal(0)) throw DomainError("Refund amount must be greater than zero.");
    if (refund > paid)
      throw DomainError("Refund of $" + dollars(refund) + " exceeds the $" + dollars(paid) +
                        " paid on this layaway.");
    // Without a matching opening row this stays empty, and the refund is booked without a link.
    std::optional<long long> opening;
    if (auto res = s.exec(kOpeningRow, l->item_id, l->customer_id); !res.empty())
      opening = res[0][0].int64();
    money_row(s, TransactionType::refund, *l, employee_id, refund, tender_type,
              has_text(notes) ? *notes : "Refund of layaway #" + std::to_string(l->id), opening);
    // The negative amount keeps the payment rows in line with amount_paid: a deposit of 50, a
    // payment of 30 and a refund of 20 add up to 60, the sum stored below.
    db::insert(s, LayawayPayment{
                      .layaway_id = l->id,
                      .employee_id = employee_id,
                      .amount = -refund,
                      .notes = has_text(notes) ? *notes : "Refund of $" + dollars(refund) + "."});
    l->amount_paid = paid - refund;
    // A partial refund ends the layaway as well: with 80 paid and 30 returned, it is cancelled and
    // amount_paid stays at 50.
    l->status = LayawayStatus::cancelled;
    l->cancelled_at = utc_now();
    if (has_text(notes)) l->notes = notes;
    db::update(s, *l);
    // Follows the update for the same reason as in cancel_layaway. The item may go back to its
    // loan or to another layaway instead of becoming available.
    release_item(s, l->item_id);
    return commit_and_reload(s, l->id);
  });
}

// Takes no lock, so the row may change right after it is read; the functions that write read it
// again under the lock.
std::optional<Layaway> get_layaway_by_id(long long layaway_id, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Layaway> {
    auto res = s.exec(kById, layaway_id);
    if (res.empty()) return std::nullopt;
    return db::read_row<Layaway>(res[0]);
  });
}

std::vector<Layaway> list_layaways(std::optional<LayawayStatus> status, Session* db) {
  return db::with_session(db, [&](Session& s) {
    return db::read_rows<Layaway>(status ? s.exec(kListByStatus, *status) : s.exec(kListAll));
  });
}

void list_layaways(std::optional<LayawayStatus> status, const db::EachRow<Layaway>& each, Session* db) {
  db::with_session(db, [&](Session& s) {
    // Uses the same two queries as the list above, so rows and order agree; each row goes to the
    // callback instead of into a vector.
    if (status) db::each_row<Layaway>(s, kListByStatus, {db::to_param(*status)}, each);
    else db::each_row<Layaway>(s, kListAll, {}, each);
  });
}

// An unknown layaway and one without payments both give an empty list. Refunds appear in it with
// negative amounts.
std::vector<LayawayPayment> get_layaway_payments(long long layaway_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    return db::read_rows<LayawayPayment>(s.exec(kPayments, layaway_id));
  });
}

}  // namespace corvance::layaway_repo
