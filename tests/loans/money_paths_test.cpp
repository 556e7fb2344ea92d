// Loan money through the routes: store credit as a tender moves the
// customer's ledger with the row, amounts are judged as stored, paying to
// current moves the due date by the periods charged, and every figure goes
// out in exact cents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/repository/store_credit_repo.h"
#include "loans/fixtures.h"

namespace corvance {
namespace {

using namespace loans_test;

class LoanMoney : public LoansApi {
 protected:
  void SetUp() override {
    LoansApi::SetUp();
    if (IsSkipped()) return;
    // The ledger is append-only: earlier tests' entries stay, so figures here
    // are taken from this starting point.
    start_ = store_credit_repo::balance(customer_.id);
  }
  Decimal credit() const { return store_credit_repo::balance(customer_.id) - start_; }
  void give_credit(const char* amount) const {
    testing::committed(db::StoreCreditEntry{.customer_id = customer_.id, .amount = D(amount)});
  }
  static long long money_rows() { return count("SELECT count(*) FROM transactions"); }
  Decimal start_;
};

TEST_F(LoanMoney, StoreCreditTenderMovesTheLedger) {
  // The shop lends in store credit: the customer's balance grows by it.
  auto opened = clerk_.post("/api/loans", {{"customer_id", customer_.id},
                                           {"description", "Gold ring"},
                                           {"principal", 120},
                                           {"tender_type", "store_credit"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(credit(), D("120.00"));
  const long long id = opened.json()["id"];

  // The customer pays in credit: it is spent, and a shortfall is refused
  // with nothing written.
  auto paid = clerk_.post(path(id, "payment"), {{"amount", 20}, {"tender_type", "store_credit"}});
  ASSERT_EQ(paid.status, 200) << paid.body;
  Decimal spent("0.00");
  for (const auto& t : txns(opened.json()["item_id"]))
    if (t.type == TransactionType::payment) spent += t.amount;
  EXPECT_GT(spent, D("20.00"));  // the month in force is collected on top
  EXPECT_EQ(credit(), D("120.00") - spent);

  // What is left (93.40) doesn't cover the redemption (100.00): refused,
  // nothing written.
  const long long rows = money_rows();
  auto short_redeem = clerk_.post(path(id, "redeem"), {{"tender_type", "store_credit"}});
  EXPECT_EQ(short_redeem.status, 400);
  EXPECT_THAT(short_redeem.detail(), ::testing::StartsWith("Store credit balance is $"));
  EXPECT_EQ(money_rows(), rows);
  EXPECT_EQ(reread(id).status, LoanStatus::open);

  const Decimal owed = loan_repo::calculate_redemption_amount(reread(id));
  give_credit("500.00");
  auto redeemed = clerk_.post(path(id, "redeem"), {{"tender_type", "store_credit"}});
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_EQ(credit(), D("620.00") - spent - owed);
}

// A principal payment collects the catch-up first; paid in store credit the
// two come out of one balance, judged together before either is written.
TEST_F(LoanMoney, AStoreCreditShortfallNamesTheBalanceHeldAndAllThePaymentTakes) {
  Loan l = loan_due_in(-hours(1));  // 6.00 to current
  give_credit("50.00");
  const Decimal held = store_credit_repo::balance(customer_.id);
  auto r = clerk_.post(path(l.id, "payment"),
                       {{"amount", 60}, {"payment_type", "principal"}, {"tender_type", "store_credit"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(),
            "Store credit balance is $" + held.quantize(2).to_plain() + "; this would spend $66.00.");
  EXPECT_EQ(money_rows(), 0);
  EXPECT_EQ(store_credit_repo::balance(customer_.id), held);

  auto fits = clerk_.post(path(l.id, "payment"),
                          {{"amount", 44}, {"payment_type", "principal"}, {"tender_type", "store_credit"}});
  ASSERT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(store_credit_repo::balance(customer_.id), held - D("50.00"));
}

TEST_F(LoanMoney, AmountsAreJudgedAsStored) {
  Loan l = loan_due_in(days(5));
  struct Case {
    std::string path;
    Json body;
    const char* detail;
  };
  const Case cases[] = {
      {"/api/loans",
       {{"customer_id", customer_.id}, {"description", "Ring"}, {"principal", 0.001}},
       "Principal must be greater than 0"},
      {"/api/loans",
       {{"customer_id", customer_.id},
        {"description", "Ring"},
        {"principal", 50},
        {"interest_rate", -0.01}},
       "Interest rate can't be negative"},
      {path(l.id, "payment"), {{"amount", 0.001}}, "Payment could not be applied"},
      {path(l.id, "surrender"),
       {{"mode", "buyout"}, {"payout", 0.004}, {"waiver_acknowledged", true}},
       "An equity buy-out requires a payout amount greater than 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = clerk_.post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(count("SELECT count(*) FROM loans"), 1);
  EXPECT_EQ(money_rows(), 0);
}

TEST_F(LoanMoney, APaymentSmallerThanAMonthsChargeBuysNoMonth) {
  Loan l = loan_due_in(days(5));  // one month owed: 3.00 interest + 3.00 storage
  auto r = clerk_.post(path(l.id, "payment"), {{"amount", 0.01}, {"payment_type", "interest"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(),
            "An interest payment must cover at least one month's interest and storage ($6.00).");
  EXPECT_EQ(reread(l.id).due_at, l.due_at);
  EXPECT_EQ(money_rows(), 0);
}

// Paying the amount to current charges the periods owed and moves the due
// date by exactly those, 30 days each: an hour or 15 days late owes one
// period, 30 days and an hour late owes two. The period then in force is
// owed anew, as it would be on any loan inside its period.
TEST_F(LoanMoney, PayingToCurrentMovesTheDueDateByThePeriodsCharged) {
  struct Late {
    std::chrono::microseconds by;
    int periods;
  };
  for (Late late : {Late{hours(1), 1}, Late{days(15), 1}, Late{days(30) + hours(1), 2}}) {
    for (const char* type : {"interest", "principal"}) {
      SCOPED_TRACE(std::to_string(late.periods) + " periods, " + type);
      Loan l = loan_due_in(-late.by);  // 100.00 at 3 %, 3.00 storage: 6.00 a period
      auto before = clerk_.get(path(l.id)).json();
      const double to_current = before["amount_to_current"];
      EXPECT_EQ(to_current, 6.0 * late.periods);
      // A principal payment collects the catch-up on top of its 10.00.
      const double amount = std::string(type) == "interest" ? to_current : 10.0;
      auto paid = clerk_.post(path(l.id, "payment"), {{"amount", amount}, {"payment_type", type}});
      ASSERT_EQ(paid.status, 200) << paid.body;
      EXPECT_EQ(paid.json()["due_at"], to_iso(l.due_at + days(30 * late.periods)));
      EXPECT_EQ(paid.json()["interest_months"], 1);
      Decimal taken("0.00");
      for (const auto& t : txns(l.item_id)) taken += t.amount;
      EXPECT_EQ(taken, Decimal::from_double(to_current) +
                           (std::string(type) == "principal" ? D("10.00") : D("0.00")));
    }
  }
}

// Every figure of the loan JSON is the exact cent result of the rules, sent
// with at most two places, also where a double would drift (x.x5 halves,
// long sums of cents).
TEST_F(LoanMoney, LoanFiguresGoOutAsExactCents) {
  Loan l = loan({.principal = D("1234.57"),
                 .interest_rate = D("0.0333"),
                 .storage_fee = D("5.07"),
                 .opened_at = utc_now() - days(95),
                 .due_at = utc_now() - days(65),
                 .amount_paid = D("0.11")});
  const std::string body = clerk_.get(path(l.id)).body;
  const Json j = Json::parse(body);
  const Loan stored = reread(l.id);
  const Timestamp now = utc_now();
  const std::pair<const char*, Decimal> figures[] = {
      {"principal", D("1234.57")},
      {"amount_paid", D("0.11")},
      {"balance", D("1234.46")},
      {"interest_month", D("41.11")},  // 1234.46 x 0.0333 = 41.107518
      {"storage_month", D("5.07")},
      {"monthly_payment", D("46.18")},
      {"interest_owed", loan_repo::calculate_interest_owed(stored, now)},
      {"storage_owed", loan_repo::calculate_storage_owed(stored, now)},
      {"amount_to_current", loan_repo::amount_to_current(stored, now)},
      {"redemption_amount", loan_repo::calculate_redemption_amount(stored, now)},
  };
  EXPECT_EQ(j["interest_months"], 3);
  for (const auto& [key, value] : figures) {
    SCOPED_TRACE(key);
    const std::string text = j[key].dump();
    const auto dot = text.find('.');
    EXPECT_TRUE(dot == std::string::npos || text.size() - dot - 1 <= 2) << text;
    EXPECT_EQ(Decimal(text), value);
  }
}

}  // namespace
}  // namespace corvance
