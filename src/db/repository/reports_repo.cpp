#include "db/repository/reports_repo.h"

#include <string>

#include "core/decimal.h"
#include "core/money.h"
#include "db/repository/loan_repo.h"

namespace corvance::reports_repo {

namespace {

using db::Session;

// Sales and refunds with what the figures need; a refund of a layaway
// transaction is no retail refund.
constexpr std::string_view kSalesAndRefunds =
    "SELECT t.type, t.amount, t.tax_amount, t.quantity, i.cost_basis, o.type AS refunded_type "
    "FROM transactions t LEFT JOIN items i ON i.id = t.item_id "
    "LEFT JOIN transactions o ON o.id = t.original_transaction_id "
    "WHERE t.type IN ('sale', 'refund') AND t.created_at >= $1 AND t.created_at < $2";

constexpr std::string_view kCashOut =
    "SELECT type, count(*) AS n, COALESCE(sum(amount), 0) AS total FROM transactions "
    "WHERE type IN ('buy', 'pawn') AND created_at >= $1 AND created_at < $2 GROUP BY type";

constexpr std::string_view kLayawayPayments =
    "SELECT COALESCE(sum(amount), 0) FROM layaway_payments WHERE paid_at >= $1 AND paid_at < $2";

constexpr std::string_view kLoanEvents =
    "SELECT e.event_type, e.amount, e.payment_type, e.notes, l.id AS loan_id, l.principal, "
    "l.amount_paid FROM loan_events e LEFT JOIN loans l ON l.id = e.loan_id "
    "WHERE e.occurred_at >= $1 AND e.occurred_at < $2 ORDER BY e.occurred_at, e.id";

const Decimal& zero() {
  static const Decimal z("0.00");
  return z;
}

Decimal or_zero(const db::Field& f) { return f.is_null() ? zero() : f.decimal(); }

// Interest unless the row says otherwise; rows from before the payment type
// existed are told by their note.
bool is_interest_payment(const db::Row& r) {
  auto type = r["payment_type"].opt_str();
  if (type && !type->empty()) return *type == "interest";
  return r["notes"].opt_str().value_or("").rfind("Interest", 0) == 0;
}

}  // namespace

std::pair<Timestamp, Timestamp> _day_bounds(Date start, Date end) {
  return {Timestamp(std::chrono::sys_days(start)),
          Timestamp(std::chrono::sys_days(end) + std::chrono::days(1))};
}

RevenueSummary revenue_summary(Date start, Date end, Session* db) {
  const auto [from, to] = _day_bounds(start, end);
  return db::with_session(db, [&, from = from, to = to](Session& s) {
    RevenueSummary out;
    Decimal proceeds = zero(), tax = zero(), cost = zero();
    for (db::Row r : s.exec(kSalesAndRefunds, from, to)) {
      const bool sale = r["type"].text() == "sale";
      if (!sale && r["refunded_type"].opt_str() == std::optional<std::string>("layaway")) continue;
      Decimal net = or_zero(r["amount"]) - or_zero(r["tax_amount"]);
      Decimal line_tax = or_zero(r["tax_amount"]);
      Decimal line_cost = or_zero(r["cost_basis"]) * Decimal(r["quantity"].is_null()
                                                                 ? 1LL
                                                                 : r["quantity"].int64());
      const int sign = sale ? 1 : -1;
      proceeds += net * Decimal(sign);
      tax += line_tax * Decimal(sign);
      cost += line_cost * Decimal(sign);
      if (sale) ++out.sales.count;
    }
    out.sales.proceeds = proceeds.to_double();
    out.sales.tax_collected = tax.to_double();
    out.sales.cost_basis = cost.to_double();

    for (db::Row r : s.exec(kCashOut, from, to)) {
      if (r["type"].text() == "buy") {
        out.cash_out.buy_count = r["n"].int64();
        out.cash_out.buy_spend = r["total"].decimal().to_double();
      } else {
        out.cash_out.pawn_count = r["n"].int64();
        out.cash_out.pawn_disbursed = r["total"].decimal().to_double();
      }
    }
    out.layaway.payments_collected = s.exec(kLayawayPayments, from, to)[0][0].decimal().to_double();

    Decimal renewal = zero(), interest = zero(), redemption = zero(), principal = zero();
    for (db::Row r : s.exec(kLoanEvents, from, to)) {
      const std::string type = r["event_type"].text();
      const Decimal amount = or_zero(r["amount"]);
      if (type == "renewed") {
        renewal += amount;
      } else if (type == "payment") {
        (is_interest_payment(r) ? interest : principal) += amount;
      } else if (type == "redeemed" && !r["loan_id"].is_null()) {
        // What was still owed comes back as principal; the rest is income.
        Decimal returned = or_zero(r["principal"]) - or_zero(r["amount_paid"]);
        Decimal income = amount - returned;
        if (income < zero()) income = zero();
        redemption += income;
        principal += returned;
      }
    }
    out.finance_income.renewal = renewal.to_double();
    out.finance_income.interest_payment = interest.to_double();
    out.finance_income.redemption = redemption.to_double();
    out.finance_income.total = (renewal + interest + redemption).to_double();
    out.principal_repaid = principal.to_double();
    return out;
  });
}

LoanBook loan_book(Session* db) {
  const std::vector<db::Loan> loans = loan_repo::list_open_loans(db);
  const Timestamp now = utc_now();
  Decimal principal, interest, redemption;
  Decimal aged[4];
  LoanBook book;
  LoanBook::Bucket* buckets[4] = {&book.current, &book.overdue_1_30, &book.overdue_31_60, &book.overdue_60_plus};
  for (const auto& loan : loans) {
    const Decimal balance = loan_repo::loan_balance(loan);
    principal += balance;
    interest += loan_repo::calculate_interest_owed(loan, now);
    redemption += loan_repo::calculate_redemption_amount(loan, now);
    const long long late = loan_repo::days_overdue(loan, now);
    const int b = late <= 0 ? 0 : late <= 30 ? 1 : late <= 60 ? 2 : 3;
    buckets[b]->count += 1;
    aged[b] += balance;
  }
  book.open_count = static_cast<long long>(loans.size());
  book.principal_outstanding = quantize_money(principal).to_double();
  book.interest_outstanding = quantize_money(interest).to_double();
  book.redemption_value = quantize_money(redemption).to_double();
  for (int b = 0; b < 4; ++b) buckets[b]->balance = quantize_money(aged[b]).to_double();
  return book;
}

}  // namespace corvance::reports_repo
