#pragma once
// Store credit: what the shop owes a customer, kept as an append-only ledger
// of signed entries in store_credit_entries (positive when credit is issued,
// negative when it is spent). A balance is always the sum of the customer's
// entries, never a stored figure. This module is the only writer of the
// ledger.
//
// issue() commits the session it works in, a caller's too (with whatever the
// caller had pending). spend() commits only a session of its own: in a
// caller's session the entry joins the caller's transaction, so a failed
// sale rolls it back with everything else. Reads never commit.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.h"
#include "core/errors.h"
#include "db/row_pages.h"
#include "db/schema.h"

namespace corvance::store_credit_repo {

// The start of every sum.
inline const Decimal ZERO = Decimal("0.00");

// A spend that would take the balance below zero.
class InsufficientCredit : public DomainError {
 public:
  using DomainError::DomainError;
};

// The customer's balance to the cent; 0.00 without entries (or without such
// a customer). Read only.
Decimal balance(long long customer_id, db::Session* db = nullptr);

// One ledger entry with the customer's running balance just after it.
struct HistoryEntry {
  db::StoreCreditEntry entry;
  Decimal balance_after;
};
// The customer's entries newest first. Read only.
std::vector<HistoryEntry> history(long long customer_id, db::Session* db = nullptr);

// The same handed to `each` as they are read, a page at a time
// (db/row_pages.h), in `s`'s transaction, each running balance computed
// by the database.
void each_history(long long customer_id, db::Session& s, const db::PageHold& hold,
                  const std::function<void(const HistoryEntry&)>& each);

// Everything the shop owes in store credit, over all customers. Read only.
Decimal outstanding_total(db::Session* db = nullptr);

struct Movement {
  long long customer_id = 0;
  Decimal amount{};  // positive: the sum issued or spent
  std::optional<long long> employee_id = std::nullopt;
  std::optional<std::string> reason = std::nullopt;  // defaults: "manual" / "sale"
  std::optional<std::string> notes = std::nullopt;
  std::optional<long long> transaction_id = std::nullopt;
};

// Adds credit. The amount goes to cents, ties to the even cent. DomainError
// when it rounds to 0.00 or less, for an unknown customer and for the walk-in
// customer. Commits, a caller's session too.
db::StoreCreditEntry issue(const Movement& m, db::Session* db = nullptr);

// The ledger side of a money row of `type` paid with `tender`, inside the
// caller's unit of work (nothing is committed here): money the customer pays
// the shop spends their credit (InsufficientCredit when it is short), money
// the shop pays out issues it. Any other tender, or nothing moving: no entry.
void settle(db::TransactionType type, db::TenderType tender, const Movement& m, db::Session& s);
// Whether settle moves the ledger for this tender and amount.
bool settles(db::TenderType tender, const Decimal& amount);

// Refuses with InsufficientCredit, writing nothing, when `total` (rounded as
// spend() rounds) is more than the customer's balance in `s`. A request that
// spends in several steps checks its whole amount here before its first
// write, so the refusal names the balance the customer came in with and
// everything the request would take. Locks the customer's row, as spend()
// does.
void require_balance(long long customer_id, const Decimal& total, db::Session& s);

// Draws credit down (stored negated), rounded as issue(). DomainError when it
// rounds to 0.00 or less; InsufficientCredit when it exceeds the balance. The
// customer's row is locked for the check, so two spends racing on one
// customer cannot both pass it. Both refusals come before anything is
// written.
db::StoreCreditEntry spend(const Movement& m, db::Session* db = nullptr);

}  // namespace corvance::store_credit_repo
