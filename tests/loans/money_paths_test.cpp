// Loan money through the routes: store credit as a tender moves the
// customer's ledger with the row, amounts are judged as stored, and a late
// loan brought current owes nothing more at that instant.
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

TEST_F(LoanMoney, AmountsAreJudgedAsStored) {
  Loan l = loan_due_in(days(5));
  struct Case {
    std::string path;
    Json body;
    const char* detail;
  };
  const Case cases[] = {
      {"/api/loans", {{"customer_id", customer_.id}, {"description", "Ring"}, {"principal", 0.001}},
       "Principal must be greater than 0"},
      {"/api/loans",
       {{"customer_id", customer_.id}, {"description", "Ring"}, {"principal", 50},
        {"interest_rate", -0.01}},
       "Interest rate can't be negative"},
      {path(l.id, "payment"), {{"amount", 0.001}}, "Payment amount must be greater than 0"},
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

// Late by 35 days, two months are owed. Paying exactly what brings the loan
// current leaves nothing owed at that instant, and redeeming then costs the
// balance alone: together what redeeming at once would have cost.
TEST_F(LoanMoney, PayingToCurrentThenRedeemingCostsWhatRedeemingWould) {
  for (const char* type : {"interest", "principal"}) {
    SCOPED_TRACE(type);
    Loan l = loan_due_in(-days(35));
    auto before = clerk_.get(path(l.id)).json();
    const double to_current = before["amount_to_current"];
    const double redeem_alone = before["redemption_amount"];
    EXPECT_EQ(to_current, 12.0);
    // A principal payment collects the catch-up on top of a cent of principal.
    const double amount = std::string(type) == "interest" ? to_current : 0.01;
    auto paid = clerk_.post(path(l.id, "payment"), {{"amount", amount}, {"payment_type", type}});
    ASSERT_EQ(paid.status, 200) << paid.body;
    EXPECT_EQ(paid.json()["amount_to_current"], 0.0);
    auto redeemed = clerk_.post(path(l.id, "redeem"));
    ASSERT_EQ(redeemed.status, 200) << redeemed.body;
    double total = 0;
    for (const auto& t : txns(l.item_id)) total += t.amount.to_double();
    EXPECT_DOUBLE_EQ(total, redeem_alone);
  }
}

}  // namespace
}  // namespace corvance
