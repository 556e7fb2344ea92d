#pragma once
// The owner's figures: profit and cash flow for a range of days, the per-day
// series, per-register takings and reconciliation, the live loan book, cash
// received above the large-cash threshold, and monthly sales tax. Every
// report only reads.
//
// Ranges are two calendar dates, both included, turned by _day_bounds into
// UTC days. Money is summed exactly (numeric in SQL, Decimal here) and turns
// into JSON numbers only when the answer is built, without rounding.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/time.h"
#include "db/schema.h"
#include "db/session.h"

namespace corvance::reports_repo {

using Json = nlohmann::ordered_json;

// The decimal zero every report sum starts from.
inline const Decimal ZERO = Decimal("0.00");

// Transaction types that bring cash into the shop, for the large-cash report.
inline constexpr std::array<db::TransactionType, 5> _CASH_IN_TYPES = {
    db::TransactionType::sale, db::TransactionType::redemption, db::TransactionType::renewal,
    db::TransactionType::payment, db::TransactionType::layaway};

inline constexpr std::array<std::string_view, 13> _MONTH_LABEL = {
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// [start 00:00, day after end 00:00): both dates count in full, compared
// with the rows' naive UTC stamps. A start after the end gives an empty range.
std::pair<Timestamp, Timestamp> _day_bounds(Date start, Date end);

// Every (year, month) from start's month through end's month; empty when
// start's month is later.
std::vector<std::pair<int, unsigned>> _month_seq(Date start, Date end);

// The payer as the large-cash report shows it; the short form (id and name
// null, has_id false) when there is no customer row.
Json _customer_brief(const std::optional<db::Customer>& c);

// The current sales-tax rate; 0.00 when it cannot be read.
Decimal _settings_rate(db::Session& db);

// A period's profit and cash flow, as exact sums; in JSON every figure is a
// number to the cent. The same record, for one day, is half of the daily
// figures a store publishes, so its keys and their types are a wire format.
struct RevenueSummary {
  Date start = {};
  Date end = {};
  Decimal gross_profit = ZERO;  // sales profit + finance income + layaway profit
  struct Sales {
    long long count = 0;            // sale rows of the period
    Decimal proceeds = ZERO;        // ex-tax, net of the period's refunds
    Decimal cost_basis = ZERO;      // unit cost x quantity, likewise
    Decimal profit = ZERO;
    Decimal tax_collected = ZERO;   // likewise
  } sales;
  struct FinanceIncome {
    Decimal renewal = ZERO, interest_payment = ZERO, redemption = ZERO, total = ZERO;
  } finance_income;
  struct Layaway {
    Decimal payments_collected = ZERO;  // refunds are negative payments
    long long completed_count = 0;      // picked up (or completed) in the period
    Decimal completed_profit = ZERO;
  } layaway;
  struct CashOut {
    long long buy_count = 0;
    Decimal buy_spend = ZERO;
    long long pawn_count = 0;
    Decimal pawn_disbursed = ZERO;
    long long refund_count = 0;
    Decimal refunds_paid = ZERO;
  } cash_out;
  Decimal principal_repaid = ZERO;
};

RevenueSummary revenue_summary(Date start, Date end, db::Session* db = nullptr);
Json to_json(const RevenueSummary& summary);

// One row per day of the range, oldest first: date, sales_proceeds,
// finance_income, gross_profit. Counts each sale line at one unit's cost
// and reads no refunds.
Json revenue_by_day(Date start, Date end, db::Session* db = nullptr);

// Drawer sessions opened in the range, grouped by register (sessions and
// transactions without one under "Unassigned"), with their takings per
// tender, and totals.
Json register_summary(Date start, Date end, db::Session* db = nullptr);

// Open and renewed loans as of now: balances, what redeeming them all would
// take, and aging by due date.
Json loan_book(db::Session* db = nullptr);

// Cash received above `threshold`: each receipt (the cash lines of one
// ticket together, any other row alone) and each payer's total over the
// range, the walk-in customer excepted from the payer totals.
Json form_8300(Date start, Date end, const Decimal& threshold = Decimal(10000),
               db::Session* db = nullptr);

// Sales tax per calendar month of the range and in total, with the sale
// lines behind it and the current rate.
Json sales_tax_report(Date start, Date end, db::Session* db = nullptr);

}  // namespace corvance::reports_repo
