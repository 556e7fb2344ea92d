// The loan figures for one loan at chosen instants: billing periods anchored
// at the due date, the interest floor, rounding before multiplying, storage
// on the same periods, standing and forfeit eligibility.
#include <gtest/gtest.h>

#include "db/repository/loan_repo.h"
#include "loans/fixtures.h"

namespace corvance {
namespace {

using namespace loans_test;
using namespace loan_repo;

// The starting loan for the tests below: 3.00 interest plus 3.00 storage a period, with the due
// date exactly 30 days after opening. It is built anew on each call, so a test can alter its copy
// without touching another's. Every expected figure that starts from it depends on these values.
Loan reference() {
  return Loan{.principal = D("100.00"),
              .interest_rate = D("0.0300"),
              .storage_fee = D("3.00"),
              .opened_at = at("2024-03-01T10:00:00"),
              .due_at = at("2024-03-31T10:00:00"),
              .status = LoanStatus::open,
              .amount_paid = D("0.00")};
}

// Rows come in pairs around the instants where a figure changes, one second or one day apart. One
// period is owed from 30 days before the due date until just under 30 days after it, and each
// further 30 days adds one: due + 30 d owes 2, due + 60 d owes 3. Reaching the due date changes
// the standing but not the amount.
TEST(LoanMoneyRules, ReferenceLoanThroughItsBillingPositions) {
  struct Row {
    const char* as_of;
    long long periods;
    const char *interest, *storage, *to_current, *redemption;
    const char* standing;
    long long overdue;
    bool due, eligible;
    // Counted from opened_at, not from the due date, so it can differ from periods: at
    // 2024-04-30T09:59:59 it is 2 while one period's storage, 3.00, is owed.
    long long in_pawn;
  };
  const Row rows[] = {
      {"2024-03-01T09:59:59", 0, "0.00", "0.00", "0.00", "100.00", "current", 0, false, false, 1},
      {"2024-03-01T10:00:00", 1, "3.00", "3.00", "6.00", "106.00", "current", 0, true, false, 1},
      {"2024-03-31T09:59:59", 1, "3.00", "3.00", "6.00", "106.00", "current", 0, true, false, 1},
      {"2024-03-31T10:00:00", 1, "3.00", "3.00", "6.00", "106.00", "due", 0, true, false, 1},
      {"2024-03-31T10:00:01", 1, "3.00", "3.00", "6.00", "106.00", "due", 0, true, false, 1},
      {"2024-04-30T09:59:59", 1, "3.00", "3.00", "6.00", "106.00", "due", 29, true, false, 2},
      {"2024-04-30T10:00:00", 2, "6.00", "6.00", "12.00", "112.00", "overdue", 30, true, false, 2},
      {"2024-05-29T10:00:00", 2, "6.00", "6.00", "12.00", "112.00", "overdue", 59, true, false, 3},
      {"2024-05-30T10:00:00", 3, "9.00", "9.00", "18.00", "118.00", "overdue", 60, true, true, 3},
      {"2024-06-29T10:00:00", 4, "12.00", "12.00", "24.00", "124.00", "overdue", 90, true, true, 4},
  };
  const Loan l = reference();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.as_of);
    const Timestamp t = at(r.as_of);
    EXPECT_EQ(interest_months_owed(l, t), r.periods);
    // Compared as text, which pins the two decimal places as well as the value.
    EXPECT_EQ(calculate_interest_owed(l, t).to_plain(), r.interest);
    EXPECT_EQ(calculate_storage_owed(l, t).to_plain(), r.storage);
    EXPECT_EQ(amount_to_current(l, t).to_plain(), r.to_current);
    EXPECT_EQ(calculate_redemption_amount(l, t).to_plain(), r.redemption);
    EXPECT_EQ(loan_standing(l, t), r.standing);
    EXPECT_EQ(days_overdue(l, t), r.overdue);
    EXPECT_EQ(interest_due(l, t), r.due);
    // The threshold is inclusive and counts whole days overdue: 59 is not eligible, 60 is.
    EXPECT_EQ(forfeit_eligible(l, 60, t), r.eligible);
    EXPECT_EQ(storage_months_owed(l, t), r.in_pawn);
  }
}

// Only due_at moves here; opened_at stays at 2024-03-01. The next period starts 30 days before the
// new due date, at 2024-03-31T10:00:00, so one second earlier nothing is owed and redemption is
// the bare principal.
TEST(LoanMoneyRules, OnePeriodCollectedMovesTheLoanPaidAhead) {
  Loan l = reference();
  l.due_at = at("2024-04-30T10:00:00");
  const Timestamp before = at("2024-03-31T09:59:59"), start = at("2024-03-31T10:00:00");
  EXPECT_EQ(interest_months_owed(l, before), 0);
  EXPECT_EQ(amount_to_current(l, before), D("0.00"));
  EXPECT_EQ(calculate_redemption_amount(l, before), D("100.00"));
  EXPECT_FALSE(interest_due(l, before));
  EXPECT_EQ(interest_months_owed(l, start), 1);
  EXPECT_EQ(amount_to_current(l, start), D("6.00"));
  EXPECT_EQ(loan_standing(l, start), "current");
  EXPECT_TRUE(interest_due(l, start));
}

TEST(LoanMoneyRules, MonthlyInterestRoundsHalfUpWithAFloor) {
  struct Case {
    const char* balance;
    // Empty means no rate on the loan, which is charged as 3 %; a rate of zero is a real rate and
    // gets the 0.50 floor instead.
    std::optional<Decimal> rate;
    const char* expected;
  };
  // 69.70 x 0.05 = 3.485 goes up to 3.49, while 69.69 x 0.05 = 3.4845 must give 3.48: rounding
  // through three places first would wrongly reach 3.49. 10.00 x 0.03 = 0.30 is lifted to 0.50.
  // The floor applies only to a balance above zero, so 0.00 and -5.00 cost nothing.
  const Case cases[] = {
      {"100.00", D("0.0300"), "3.00"}, {"1234.56", D("0.0300"), "37.04"},
      {"69.70", D("0.0500"), "3.49"},  {"69.69", D("0.0500"), "3.48"},
      {"16.67", D("0.0300"), "0.50"},  {"10.00", D("0.0300"), "0.50"},
      {"0.01", D("0.0300"), "0.50"},   {"100.00", D("0"), "0.50"},
      {"100.00", std::nullopt, "3.00"}, {"0.00", D("0.0300"), "0.00"},
      {"-5.00", D("0.0300"), "0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.balance);
    EXPECT_EQ(calculate_interest(D(c.balance), c.rate).to_plain(), c.expected);
  }
}

TEST(LoanMoneyRules, OtherLoansTwoPeriodsLate) {
  // Exactly 30 days past the reference due date, the first instant at which two periods are owed.
  const Timestamp t = at("2024-04-30T10:00:00");
  struct Case {
    const char* name;
    Loan loan;
    const char *interest, *storage, *to_current, *redemption, *monthly;
  };
  // Interest runs on the unpaid balance: 60.00 x 0.03 = 1.80, twice is 3.60. Storage ignores what
  // was paid, so redemption is 60.00 + 3.60 + 6.00 = 69.60.
  Loan part = reference();
  part.amount_paid = D("40.00");
  // With no balance left interest stops, floor included, but storage still accrues and must be
  // paid to redeem.
  Loan all = reference();
  all.amount_paid = D("100.00");
  // A missing amount paid counts as nothing paid and a missing storage fee as no fee, while a
  // missing rate still charges 3 %.
  Loan nulls = reference();
  nulls.amount_paid.reset();
  nulls.interest_rate.reset();
  nulls.storage_fee.reset();
  Loan big = reference();
  big.principal = D("1234.56");
  big.storage_fee = D("5.00");
  const Case cases[] = {
      {"part paid", part, "3.60", "6.00", "9.60", "69.60", "4.80"},
      {"all paid", all, "0.00", "6.00", "6.00", "6.00", "3.00"},
      {"nulls", nulls, "6.00", "0.00", "6.00", "106.00", "3.00"},
      {"big", big, "74.08", "10.00", "84.08", "1318.64", "42.04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calculate_interest_owed(c.loan, t).to_plain(), c.interest);
    EXPECT_EQ(calculate_storage_owed(c.loan, t).to_plain(), c.storage);
    EXPECT_EQ(amount_to_current(c.loan, t).to_plain(), c.to_current);
    EXPECT_EQ(calculate_redemption_amount(c.loan, t).to_plain(), c.redemption);
    EXPECT_EQ(monthly_payment(c.loan).to_plain(), c.monthly);
    // Holds for the fully paid loan too, whose interest is 0.00 but which still owes 6.00 to
    // current.
    EXPECT_TRUE(interest_due(c.loan, t));
  }
  // One month rounded first, then multiplied: 37.04 x 3, not 111.11.
  EXPECT_EQ(calculate_interest_owed(big, at("2024-05-30T10:00:00")), D("111.12"));
}

// Both counts drop part days. Days overdue turn at each full 24 hours; months in pawn change only
// once a whole day beyond a multiple of 30 has passed, so 30 d 23 h is still one month and 31 d is
// two.
TEST(LoanMoneyRules, DayAndMonthBoundaries) {
  const Loan l = reference();
  EXPECT_EQ(days_overdue(l, at("2024-04-01T09:00:00")), 0);  // due + 23 h
  EXPECT_EQ(days_overdue(l, at("2024-04-01T10:00:00")), 1);  // due + 24 h
  // An instant before the pledge still gives the minimum of one month.
  EXPECT_EQ(storage_months_owed(l, at("2024-02-01T00:00:00")), 1);
  EXPECT_EQ(storage_months_owed(l, at("2024-04-01T09:00:00")), 1);  // pledge + 30 d 23 h
  EXPECT_EQ(storage_months_owed(l, at("2024-04-01T10:00:00")), 2);  // pledge + 31 d
  EXPECT_EQ(storage_months_owed(l, at("2024-05-01T10:00:00")), 3);  // pledge + 61 d
  Loan no_open = l;
  // Without an opening date there is nothing to count from, so the result stays at one month even
  // half a year on.
  no_open.opened_at.reset();
  EXPECT_EQ(storage_months_owed(no_open, at("2024-09-01T00:00:00")), 1);
}

// Status outranks dates: the loan is months late and the threshold is 0, yet it has no standing
// and can't be forfeited. The redemption figure doesn't look at status, so a caller must check
// that itself.
TEST(LoanMoneyRules, ClosedLoansHaveNoStandingAndAreNeverEligible) {
  for (LoanStatus st : {LoanStatus::redeemed, LoanStatus::forfeited}) {
    Loan l = reference();
    l.status = st;
    const Timestamp late = at("2025-01-01T00:00:00");
    EXPECT_EQ(loan_standing(l, late), std::nullopt);
    EXPECT_FALSE(forfeit_eligible(l, 0, late));
    EXPECT_GT(calculate_redemption_amount(l, late), D("100.00"));  // still computed
  }
  // A renewed loan counts as outstanding, like an open one. The instant used is 29 days before its
  // due date.
  Loan renewed = reference();
  renewed.status = LoanStatus::renewed;
  // A threshold of 0 or below: every outstanding loan, also one not yet due.
  EXPECT_TRUE(forfeit_eligible(renewed, 0, at("2024-03-02T00:00:00")));
  EXPECT_TRUE(forfeit_eligible(renewed, -5, at("2024-03-02T00:00:00")));
}

}  // namespace
}  // namespace corvance
