#pragma once
// Management figures. So far only what the bookkeeping journal reads: the
// period bounds and the revenue summary's journal figures.
#include <utility>

#include "core/time.h"
#include "db/session.h"

namespace corvance::reports_repo {

// [start 00:00, day after end 00:00): both dates count in full, compared
// with the rows' naive UTC stamps. A start after the end gives an empty range.
std::pair<Timestamp, Timestamp> _day_bounds(Date start, Date end);

// A period's figures; money as floats made from exact two-place sums.
struct RevenueSummary {
  struct Sales {
    long long count = 0;         // sale rows of the period
    double proceeds = 0;         // ex-tax, net of the period's refunds
    double tax_collected = 0;    // likewise
    double cost_basis = 0;       // unit cost x quantity, likewise
  } sales;
  struct FinanceIncome {
    double renewal = 0, interest_payment = 0, redemption = 0, total = 0;
  } finance_income;
  struct Layaway {
    double payments_collected = 0;  // refunds are negative payments
  } layaway;
  struct CashOut {
    double buy_spend = 0;
    long long buy_count = 0;
    double pawn_disbursed = 0;
    long long pawn_count = 0;
  } cash_out;
  double principal_repaid = 0;
};

RevenueSummary revenue_summary(Date start, Date end, db::Session* db = nullptr);

// The open loans: how many, the principal, interest and redemption value
// outstanding, and the balances aged by days past due. Money as floats made
// from exact sums.
struct LoanBook {
  struct Bucket {
    long long count = 0;
    double balance = 0;
  };
  long long open_count = 0;
  double principal_outstanding = 0;
  double interest_outstanding = 0;
  double redemption_value = 0;
  Bucket current, overdue_1_30, overdue_31_60, overdue_60_plus;
};
LoanBook loan_book(db::Session* db = nullptr);

}  // namespace corvance::reports_repo
