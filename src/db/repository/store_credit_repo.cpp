/*
 * Keeps store credit as signed ledger rows and works out each balance by adding them up. Credit
 * given and credit drawn end in the same insert helper, which stores the amount as handed over, so
 * the caller decides the sign. Spending locks the customer's row, sums the balance and then
 * inserts, in that order and in one transaction. The settle path chooses between the two from the
 * direction of the cash and leaves the commit to its caller.
 */
#include "db/repository/store_credit_repo.h"

#include <algorithm>

#include "core/money.h"
#include "db/repository/customer_repo.h"
#include "db/repository/drawer_repo.h"

namespace corvance::store_credit_repo {

namespace {

using db::Session;
using db::StoreCreditEntry;

constexpr std::string_view kAmountsOfCustomer =
    "SELECT amount FROM store_credit_entries WHERE customer_id = $1";
constexpr std::string_view kAllAmounts = "SELECT amount FROM store_credit_entries";
constexpr std::string_view kHistory =
    "SELECT * FROM store_credit_entries WHERE customer_id = $1 ORDER BY id";
// The window adds amounts in ascending id order even though the rows come out descending. Entries
// of 50.00 and then -20.00 come back as -20.00 with balance 30.00, then 50.00 with balance 50.00.
constexpr std::string_view kHistoryNewestFirst =
    "SELECT *, sum(amount) OVER (ORDER BY id) AS balance_after FROM store_credit_entries "
    "WHERE customer_id = $1 ORDER BY id DESC";
constexpr std::string_view kById = "SELECT * FROM store_credit_entries WHERE id = $1";
// Serialises balance checks of one customer: a second spend waits here until
// the first one's entry is committed (or rolled back).
constexpr std::string_view kLockCustomer = "SELECT id FROM customers WHERE id = $1 FOR UPDATE";

// Rows with a null amount are passed over, and no rows at all give 0.00.
Decimal sum_amounts(const db::Result& rows) {
  Decimal total = ZERO;
  for (db::Row r : rows)
    if (auto a = r["amount"].opt_decimal()) total += *a;
  return money::quantize_cents_even(total);
}

// The default reason applies only when none was given; an empty string counts as given and is
// stored.
StoreCreditEntry insert_entry(Session& s, const Movement& m, const Decimal& amount,
                              const char* default_reason) {
  return db::insert(s, StoreCreditEntry{.customer_id = m.customer_id,
                                        .employee_id = m.employee_id,
                                        .amount = amount,
                                        .reason = m.reason ? *m.reason : default_reason,
                                        .notes = m.notes,
                                        .transaction_id = m.transaction_id});
}

// The checks and the entry of issue(), left for the caller to commit.
StoreCreditEntry add_credit(Session& s, const Movement& m) {
  // Rounding comes before the check, so 0.005 ties to the even cent 0.00 and is refused, while
  // 0.015 becomes 0.02 and is accepted.
  const Decimal amount = money::quantize_cents_even(m.amount);
  if (amount <= ZERO) throw DomainError("Store credit issued must be greater than zero.");
  auto customer = customer_repo::get_customer_by_id(m.customer_id, &s);
  if (!customer) throw DomainError("Customer not found.");
  if (customer->is_system)
    throw DomainError("Store credit cannot be issued to the anonymous walk-in customer.");
  return insert_entry(s, m, amount, "manual");
}

}  // namespace

Decimal balance(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) { return sum_amounts(s.exec(kAmountsOfCustomer, customer_id)); });
}

Decimal outstanding_total(Session* db) {
  return db::with_session(db, [&](Session& s) { return sum_amounts(s.exec(kAllAmounts)); });
}

std::vector<HistoryEntry> history(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    // The running sum needs the oldest entry first, so the list is built in id order and reversed
    // afterwards.
    Decimal running = ZERO;
    std::vector<HistoryEntry> out;
    for (auto& e : db::read_rows<StoreCreditEntry>(s.exec(kHistory, customer_id))) {
      running += e.amount;
      out.push_back({std::move(e), running});
    }
    std::reverse(out.begin(), out.end());
    return out;
  });
}

void each_history(long long customer_id, Session& s, const db::PageHold& hold,
                  const std::function<void(const HistoryEntry&)>& each) {
  db::RowPages pages(s, kHistoryNewestFirst, {db::to_param(std::to_string(customer_id))}, hold);
  // An empty page ends the walk. Each entry is a temporary, so the callback must copy whatever it
  // wants to keep.
  for (const db::Result* page = &pages.next(); !page->empty(); page = &pages.next())
    for (db::Row r : *page) each({db::read_row<StoreCreditEntry>(r), r["balance_after"].decimal()});
}

StoreCreditEntry issue(const Movement& m, Session* db) {
  return db::with_session(db, [&](Session& s) {
    StoreCreditEntry stored = add_credit(s, m);
    auto out = db::read_row<StoreCreditEntry>(s.exec(kById, stored.id).at(0));
    s.commit();
    return out;
  });
}

void require_balance(long long customer_id, const Decimal& total, Session& s) {
  const Decimal amount = money::quantize_cents_even(total);
  // The lock must come before the sum. The other way round, two spends could read the same balance
  // and both pass.
  s.exec(kLockCustomer, customer_id);
  const Decimal available = balance(customer_id, &s);
  // Spending the exact balance is allowed and leaves 0.00.
  if (amount > available)
    throw InsufficientCredit("Store credit balance is $" + available.quantize(2).to_plain() +
                             "; this would spend $" + amount.quantize(2).to_plain() + ".");
}

StoreCreditEntry spend(const Movement& m, Session* db) {
  const Decimal amount = money::quantize_cents_even(m.amount);
  if (amount <= ZERO) throw DomainError("Store credit spent must be greater than zero.");
  auto work = [&](Session& s) {
    require_balance(m.customer_id, amount, s);
    return insert_entry(s, m, -amount, "sale");
  };
  // In a caller's session the lock lasts until that caller commits or rolls back.
  if (db) return work(*db);
  Session own;
  StoreCreditEntry stored = work(own);
  auto out = db::read_row<StoreCreditEntry>(own.exec(kById, stored.id).at(0));
  own.commit();
  return out;
}

bool settles(db::TenderType tender, const Decimal& amount) {
  return tender == db::TenderType::store_credit && amount > ZERO;
}

void settle(db::TransactionType type, db::TenderType tender, const Movement& m, Session& s) {
  if (!settles(tender, m.amount)) return;
  // A sign of zero writes nothing. Credit goes through add_credit because issue would commit the
  // caller's unfinished work.
  const int sign = drawer_repo::cash_sign(type);
  if (sign > 0) spend(m, &s);
  else if (sign < 0) add_credit(s, m);
}

}  // namespace corvance::store_credit_repo
