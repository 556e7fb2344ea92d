// The customer profile roll-up through its route.
#include <gtest/gtest.h>

#include "customers/fixtures.h"
#include "db/repository/customer_repo.h"
#include "support/answer_check.h"

namespace corvance {
namespace {

using namespace customers_test;
using db::LoanStatus;
using db::TransactionType;

// Exercises the profile route against a real database: each test writes rows for one customer,
// then reads the JSON back over HTTP. The fixture creates that customer and one item, and `txn`
// and `loan` insert dated rows for them in sessions of their own. They commit before returning, so
// `profile()` must come after the rows it is meant to see. Metrics are compared through `dump()`
// where the exact number text matters, such as `0.0` rather than `0`.
class CustomerProfile : public CustomersApiDb {
 protected:
  void SetUp() override {
    CustomersApiDb::SetUp();
    // A skip in the base `SetUp` returns only from that function, so without this check the lines
    // below would still run in a skipped test.
    if (IsSkipped()) return;
    c_ = customer("Ann", "Lee");
    db::Session s;
    item_ = db::insert(s, db::Item{.description = "Gold ring"}).id;
    s.commit();
  }
  Json profile() const { return api_.get("/api/customers/" + std::to_string(c_.id) + "/profile").json(); }

  // Gives back the new row's id so that a later refund can name the sale it reverses. Without an
  // explicit `item` the row points at the fixture's item. Amounts are passed as positive numbers,
  // refunds included.
  long long txn(TransactionType type, const std::string& amount, const std::string& when,
                std::optional<long long> refunds = std::nullopt, std::optional<long long> item = std::nullopt) {
    db::Session s;
    auto t = db::insert(s, db::Transaction{.type = type,
                                           .customer_id = c_.id,
                                           .item_id = item.value_or(item_),
                                           .employee_id = clerk_.employee.id,
                                           .amount = Decimal(amount),
                                           .original_transaction_id = refunds,
                                           .created_at = at(when)});
    s.commit();
    return t.id;
  }
  // The due date is derived from `opened` as 30 days of 24 hours: a loan opened 2024-03-01T10:00
  // falls due 2024-03-31T10:00.
  void loan(LoanStatus status, const std::string& principal, const std::string& paid,
            const std::string& opened) {
    db::Session s;
    db::insert(s, db::Loan{.customer_id = c_.id,
                           .item_id = item_,
                           .principal = Decimal(principal),
                           .opened_at = at(opened),
                           .due_at = at(opened) + std::chrono::hours(24 * 30),
                           .status = status,
                           .amount_paid = Decimal(paid)});
    s.commit();
  }

  db::Customer c_;
  long long item_ = 0;
};

TEST_F(CustomerProfile, EmptyCustomer) {
  Json p = profile();
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"customer_id", "metrics", "timeline", "customer"}));
  // With no loans the two rates are null, since there is nothing to divide by, while the average
  // and the money totals are zero.
  EXPECT_EQ(p["metrics"].dump(),
            R"({"total_spent":0.0,"total_paid_out":0.0,"total_loan_payments":0.0,"loans_total":0,)"
            R"("loans_active":0,"loans_redeemed":0,"loans_forfeited":0,"redemption_rate":null,)"
            R"("default_rate":null,"avg_loan_size":0.0,"open_loan_balance":0.0,"layaways_total":0,)"
            R"("transactions_total":0,"first_seen":null,"last_seen":null})");
  EXPECT_EQ(p["timeline"], Json::array());
  EXPECT_EQ(p["customer"]["id"], c_.id);
  EXPECT_EQ(api_.get("/api/customers/999999/profile").detail(), "Customer not found");
  EXPECT_EQ(api_.get("/api/customers/x/profile").status, 422);
}

TEST_F(CustomerProfile, LoansOnlyGiveRatesAverageAndBalance) {
  loan(LoanStatus::open, "200.00", "50.00", "2024-03-01T10:00:00");
  loan(LoanStatus::redeemed, "100.00", "100.00", "2024-01-01T10:00:00");
  // Redeemed with nothing paid: the rates go by status, not by the amount paid.
  loan(LoanStatus::redeemed, "1.00", "0.00", "2024-02-01T10:00:00");
  loan(LoanStatus::forfeited, "100.00", "0.00", "2024-02-15T10:00:00.5");
  const Json m = profile()["metrics"];
  EXPECT_EQ(m["loans_total"], 4);
  EXPECT_EQ(m["loans_active"], 1);
  // Rates are taken over closed loans only: 2 redeemed and 1 forfeited give 2/3 and 1/3. The open
  // loan is left out, or the first would be 2/4.
  EXPECT_EQ(m["redemption_rate"].dump(), "0.6666666666666666");
  EXPECT_EQ(m["default_rate"].dump(), "0.3333333333333333");
  // The average covers all four loans whatever their status: (200 + 100 + 1 + 100) / 4 = 100.25.
  EXPECT_EQ(m["avg_loan_size"].dump(), "100.25");
  // Only the open loan counts, less what was paid on it: 200 - 50 = 150.
  EXPECT_EQ(m["open_loan_balance"].dump(), "150.0");
  // There are no transactions here, so both dates come from the loans' opening times.
  EXPECT_EQ(m["first_seen"], "2024-01-01T10:00:00");
  EXPECT_EQ(m["last_seen"], "2024-03-01T10:00:00");
}

// Money goes out to the cent, an average too.
TEST_F(CustomerProfile, AverageIsRoundedToCents) {
  loan(LoanStatus::renewed, "100.00", "0.00", "2024-01-01T10:00:00");
  loan(LoanStatus::renewed, "100.00", "0.00", "2024-01-02T10:00:00");
  loan(LoanStatus::open, "101.00", "0.00", "2024-01-03T10:00:00");
  const Json m = profile()["metrics"];
  // 301 / 3 = 100.333..., cut to cents.
  EXPECT_EQ(m["avg_loan_size"].dump(), "100.33");
  // Renewed and open loans are not closed, so the rate has no denominator and stays null.
  EXPECT_EQ(m["redemption_rate"], nullptr);
}

TEST_F(CustomerProfile, MoneyTotalsAndTimeline) {
  const long long sale = txn(TransactionType::sale, "50.00", "2024-01-01T09:00:00");
  const long long kept = txn(TransactionType::sale, "12.50", "2024-01-02T09:00:00");
  txn(TransactionType::refund, "50.00", "2024-01-03T09:00:00", sale);
  txn(TransactionType::buy, "80.00", "2024-01-04T09:00:00");
  txn(TransactionType::payment, "10.00", "2024-01-05T09:00:00");
  txn(TransactionType::renewal, "5.25", "2024-01-06T09:00:00");
  txn(TransactionType::pawn, "300.00", "2024-01-07T09:00:00");
  {
    // A transaction whose item row is gone keeps its id, without description.
    db::Session s;
    auto ghost = db::insert(s, db::Item{.description = "Gone"}).id;
    // `txn` inserts through another session, which can refer to this item only once it is
    // committed.
    s.commit();
    txn(TransactionType::writeoff, "1.00", "2024-01-08T09:00:00.123456", std::nullopt, ghost);
    // PostgreSQL enforces foreign keys with triggers, so they are switched off for the delete that
    // would otherwise be refused. They are back on before the commit.
    s.exec("ALTER TABLE items DISABLE TRIGGER ALL");
    s.exec("DELETE FROM items WHERE id = $1", ghost);
    s.exec("ALTER TABLE items ENABLE TRIGGER ALL");
    s.commit();
  }
  const Json p = profile();
  const Json m = p["metrics"];
  // 50 + 12.50 in sales less the 50 refund.
  EXPECT_EQ(m["total_spent"].dump(), "12.5");
  // The buy alone; the 300 lent on the pawn is not counted.
  EXPECT_EQ(m["total_paid_out"].dump(), "80.0");
  // Payment plus renewal: 10 + 5.25.
  EXPECT_EQ(m["total_loan_payments"].dump(), "15.25");
  EXPECT_EQ(m["transactions_total"], 8);
  EXPECT_EQ(m["last_seen"], "2024-01-08T09:00:00.123456");

  const Json tl = p["timeline"];
  ASSERT_EQ(tl.size(), 8u);
  EXPECT_EQ(tl[0]["type"], "writeoff");
  EXPECT_EQ(tl[0]["item_description"], nullptr);
  // An id not in the timeline yields a null value, so the expectations on it fail.
  auto entry = [&](long long id) {
    for (const auto& e : tl)
      if (e["id"] == id) return e;
    return Json();
  };
  EXPECT_EQ(entry(sale)["refunded"], true);
  EXPECT_EQ(entry(sale)["refundable"], false);
  EXPECT_EQ(entry(kept)["refundable"], true);
  EXPECT_EQ(entry(kept)["amount"].dump(), "12.5");
  EXPECT_EQ(entry(kept)["tender"], "cash");
  EXPECT_EQ(entry(kept)["item_description"], "Gold ring");
  // Newest first, eight rows: index 0 is the write-off of 8 January, so index 5 is the refund of 3
  // January.
  EXPECT_EQ(tl[5]["type"], "refund");
  EXPECT_EQ(tl[5]["amount"].dump(), "50.0");
  EXPECT_EQ(tl[5]["refunded"], false);
}

TEST_F(CustomerProfile, TimelineKeepsTheNewestHundred) {
  {
    db::Session s;
    // One statement writes 150 sales of 1.00, a minute apart, from 00:01 to 02:30.
    s.exec("INSERT INTO transactions (global_id, type, customer_id, item_id, employee_id, amount, "
           "tender_type, tax_eaten, tax_exempt, quantity, created_at) "
           "SELECT gen_random_uuid(), 'sale', $1, $2, $3, 1.00, 'cash', false, false, 1, "
           "timestamp '2024-01-01' + n * interval '1 minute' FROM generate_series(1, 150) n",
           c_.id, item_, clerk_.employee.id);
    s.commit();
  }
  const Json p = profile();
  // The cap applies to the timeline only; count and total still cover all 150 rows.
  EXPECT_EQ(p["metrics"]["transactions_total"], 150);
  EXPECT_EQ(p["metrics"]["total_spent"].dump(), "150.0");
  ASSERT_EQ(p["timeline"].size(), 100u);
  // The newest is n = 150, or 02:30; the hundredth is n = 51, or 00:51.
  EXPECT_EQ(p["timeline"][0]["date"], "2024-01-01T02:30:00");
  EXPECT_EQ(p["timeline"][99]["date"], "2024-01-01T00:51:00");
}

// The customer's read-only cards send what the API description says, for a
// customer with no dealings and for one with sales, refunds, buys and loans
// of every state.
TEST_F(CustomerProfile, AnswersMatchTheirDescription) {
  testing::AnswerCheck check(api_);
  const std::string id = std::to_string(c_.id);
  auto cards = [&] {
    check.add("GET", "/api/customers/{customer_id}/profile",
              api_.get("/api/customers/" + id + "/profile"));
    check.add("GET", "/api/customers/{customer_id}/id-status",
              api_.get("/api/customers/" + id + "/id-status"));
    check.add("GET", "/api/customers/{customer_id}/sms-consent",
              api_.get("/api/customers/" + id + "/sms-consent"));
  };
  // Called before any row exists, so the null rates and dates are checked too; the second call
  // covers the filled-in answers.
  cards();
  const long long sale = txn(TransactionType::sale, "50.00", "2024-01-01T09:00:00");
  txn(TransactionType::refund, "50.00", "2024-01-03T09:00:00", sale);
  txn(TransactionType::buy, "80.00", "2024-01-04T09:00:00");
  loan(LoanStatus::open, "200.00", "50.00", "2024-03-01T10:00:00");
  loan(LoanStatus::redeemed, "100.00", "100.00", "2024-01-01T10:00:00");
  loan(LoanStatus::forfeited, "100.00", "0.00", "2024-02-15T10:00:00.5");
  cards();
  // Sale, refund and buy: the three loans add no timeline entries.
  EXPECT_EQ(api_.get("/api/customers/" + id + "/profile").json()["timeline"].size(), 3u);
  check.add("GET", "/api/customers/id-policy", api_.get("/api/customers/id-policy"));
  check.add("GET", "/api/customers/scan-barcode/status",
            api_.get("/api/customers/scan-barcode/status"));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
