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

// An amount in whole cents (half-even), read through a float's shortest
// text so 12.3 gives exactly 12.30; none gives 0.00.
Decimal _d(const std::optional<Decimal>& value);
Decimal _d(double value);

// Each account key with the shop's name for it (trimmed), or the default
// name when the setting is empty.
AccountNames account_names(db::Session* db = nullptr);

// The period's net takings per tender (TenderType order), signed the way the
// till sees them.
std::array<Decimal, 5> _tender_split(Date start, Date end, db::Session& db);

struct StoreCreditMovement {
  Decimal issued_refund = ZERO;     // credit issued for refunds
  Decimal issued_other = ZERO;      // goodwill, manual and upward adjustments
  Decimal issued = ZERO;
  Decimal spent_sale = ZERO;        // credit spent (as a positive figure)
  Decimal spent_adjustment = ZERO;  // credit taken back by adjustment
  Decimal spent = ZERO;
};
StoreCreditMovement _store_credit_movement(Date start, Date end, db::Session& db);

struct JournalLine {
  std::string account;
  double debit = 0;
  double credit = 0;
  std::string memo;
};

struct Journal {
  Date start = {};
  Date end = {};
  std::vector<JournalLine> lines = {};
  double total_debit = 0;
  double total_credit = 0;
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
