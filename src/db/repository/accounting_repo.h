#pragma once
// The bookkeeping journal: a period's figures as one balanced general-journal
// entry against the shop's named accounts, for the accountant's software.
// Reads only. Pawn-specific treatment: principal advanced is a receivable,
// principal repaid reduces it, and layaway payments are customer deposits.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/errors.h"
#include "core/time.h"
#include "db/session.h"

namespace corvance::accounting_repo {

inline const Decimal ZERO = Decimal("0.00");

using AccountNames = std::vector<std::pair<std::string, std::string>>;

// Setting key -> default account name, in the order account_names returns.
const AccountNames& DEFAULT_ACCOUNTS();

// An amount in whole cents (half-even); none gives 0.00.
Decimal _d(const std::optional<Decimal>& value);

// Each account key with the shop's name for it (trimmed), or the default
// name when the setting is empty.
AccountNames account_names(db::Session* db = nullptr);

// The period's net takings per tender (TenderType order), signed the way the
// till sees them.
std::array<Decimal, 5> _tender_split(Date start, Date end, db::Session& db);

// Credit issued as the payment of a money row (a refund, or a pawn, buy or
// buy-out paid out in store credit) is balanced by that row's own lines: the
// proceeds net of the refund, the receivable or the inventory. Only credit
// issued with no money row behind it (a grant, an upward adjustment) is an
// expense.
struct StoreCreditMovement {
  Decimal issued_refund = ZERO;     // credit issued for refunds
  Decimal issued_payout = ZERO;     // pawns, buys and buy-outs paid out in credit
  Decimal issued_other = ZERO;      // goodwill, manual and upward adjustments
  Decimal issued = ZERO;
  Decimal spent_sale = ZERO;        // credit spent (as a positive figure)
  Decimal spent_adjustment = ZERO;  // credit taken back by adjustment
  Decimal spent = ZERO;
};
StoreCreditMovement _store_credit_movement(Date start, Date end, db::Session& db);

struct JournalLine {
  std::string account;
  Decimal debit = ZERO;
  Decimal credit = ZERO;
  std::string memo;
};

struct Journal {
  Date start = {};
  Date end = {};
  std::vector<JournalLine> lines = {};
  Decimal total_debit = ZERO;
  Decimal total_credit = ZERO;
  bool balanced = true;
  AccountNames accounts = {};
};

// An entry whose debits and credits differ is never handed out.
class JournalImbalance : public Conflict {
 public:
  using Conflict::Conflict;
};

// Both dates included (UTC days). Throws JournalImbalance.
Journal journal(Date start, Date end, db::Session* db = nullptr);

}  // namespace corvance::accounting_repo
