// Layaway money and goods through the routes: store credit as a tender,
// amounts judged as stored, only sellable goods reserved, and the item given
// back the status its other records say when the layaway lets go of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/repository/store_credit_repo.h"
#include "layaways/fixtures.h"

namespace corvance {
namespace {

using namespace layaway_test;
using db::ItemStatus;

// Runs layaway openings, payments, refunds and cancellations through the routes as a clerk or a
// manager, then checks both the answer and the rows left in the database. Most tests start by
// posting a body from open_body, take the new layaway's id, and use path to reach that layaway's
// own routes. Store credit is read back from the ledger, so a tender is judged by what it did to
// the balance. Refused requests are followed by counts, balances or item statuses that must not
// have moved.
class LayawayMoney : public ShopCounterApi {
 protected:
  // The amounts are Json so a case can send an integer or a fraction exactly as written. No tender
  // is set; the store-credit test adds its own key.
  Json open_body(long long item_id, Json total, Json deposit) const {
    return {{"customer_id", cust.id},   {"item_id", item_id}, {"employee_id", me_.employee.id},
            {"total_price", total},     {"deposit", deposit}};
  }
  long long open(long long item_id, double total, double deposit) {
    auto r = as_clerk_.post("/api/layaways", open_body(item_id, total, deposit));
    // A non-fatal check: after a refusal the next line still tries to read an id, so the printed
    // body is the first clue.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  static std::string path(long long id, const std::string& tail) {
    return "/api/layaways/" + std::to_string(id) + tail;
  }
  Decimal credit() const { return store_credit_repo::balance(cust.id); }
  static long long layaways() { return count("SELECT count(*) FROM layaways"); }
};

TEST_F(LayawayMoney, StoreCreditIsSpentOnDepositsAndPaymentsAndIssuedOnRefunds) {
  Json body = open_body(thing.id, 100, 30);
  body["tender_type"] = "store_credit";
  // The customer holds no credit yet, so a 30 deposit cannot be covered. The refusal must leave
  // the item available, because the same body is posted again below.
  auto short_open = as_clerk_.post("/api/layaways", body);
  EXPECT_EQ(short_open.status, 400);
  EXPECT_THAT(short_open.detail(), ::testing::StartsWith("Store credit balance is $0.00"));
  EXPECT_EQ(layaways(), 0);
  EXPECT_EQ(stored_item(thing.id).status, ItemStatus::available);

  // Credit is put straight into the ledger: 50.00 less the 30.00 deposit leaves the 20.00 expected
  // after opening.
  testing::committed(db::StoreCreditEntry{.customer_id = cust.id, .amount = Decimal("50.00")});
  auto opened = as_clerk_.post("/api/layaways", body);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const long long id = opened.json()["id"];
  EXPECT_EQ(credit(), Decimal("20.00"));
  // The layaway still owes 70, so 25 would be an acceptable payment; it is the 20.00 of credit
  // that falls short.
  auto paid = as_clerk_.post(path(id, "/payment"), {{"employee_id", me_.employee.id},
                                                    {"amount", 25},
                                                    {"tender_type", "store_credit"}});
  EXPECT_EQ(paid.status, 400);
  EXPECT_EQ(paid.detail(), "Store credit balance is $20.00; this would spend $25.00.");
  EXPECT_EQ(credit(), Decimal("20.00"));
  // Refunding the whole 30 as store credit issues it back to the ledger: 20.00 + 30.00 = 50.00.
  auto refunded = as_manager_.post(path(id, "/refund"), {{"employee_id", manager_.employee.id},
                                                         {"amount", 30},
                                                         {"tender_type", "store_credit"}});
  ASSERT_EQ(refunded.status, 200) << refunded.body;
  EXPECT_EQ(credit(), Decimal("50.00"));
}

TEST_F(LayawayMoney, AmountsAreJudgedAsStored) {
  struct Case {
    Json total, deposit;
    const char* detail;
  };
  // 0.004 is above zero as sent but becomes 0.00 in cents, so the total has to be judged after
  // rounding.
  const Case cases[] = {{0.004, 0, "Total price must be greater than 0"},
                        {-10, 0, "Total price must be greater than 0"},
                        {10, -1, "Deposit cannot be negative"}};
  for (const auto& c : cases) {
    auto r = as_clerk_.post("/api/layaways", open_body(thing.id, c.total, c.deposit));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(layaways(), 0);
  const long long id = open(thing.id, 10, 0.004);  // a deposit of 0.00 is allowed
  // 0.001 also rounds to 0.00. A deposit may be zero, but a payment may not.
  auto r = as_clerk_.post(path(id, "/payment"), {{"employee_id", me_.employee.id}, {"amount", 0.001}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "Payment must be greater than zero");
  // A refund amount that is sent must survive rounding too; leaving the amount out is a different
  // request, accepted in the last test.
  r = as_manager_.post(path(id, "/refund"), {{"employee_id", manager_.employee.id}, {"amount", 0.004}});
  EXPECT_EQ(r.status, 400);
  // Only rows that move money are counted, so a zero-amount row would not fail this.
  EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE amount <> 0"), 0);
}

TEST_F(LayawayMoney, APaymentAboveTheBalanceIsRefusedNamingTheBalance) {
  const long long id = open(thing.id, 100, 20);
  // 100 less the 20 deposit leaves 80, the figure the message must name twice.
  auto over = as_clerk_.post(path(id, "/payment"), {{"employee_id", me_.employee.id}, {"amount", 800}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.detail(),
            "Payment of $800.00 is more than the balance of $80.00 on this layaway. Take at most "
            "$80.00.");
  // Only the deposit's rows.
  EXPECT_EQ(count("SELECT count(*) FROM layaway_payments"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 1);
  // The limit is inclusive: paying exactly 80 is accepted and moves the layaway to fully_paid.
  auto paid = as_clerk_.post(path(id, "/payment"), {{"employee_id", me_.employee.id}, {"amount", 80}});
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(paid.json()["balance"], 0.0);
  EXPECT_EQ(paid.json()["status"], "fully_paid");
}

TEST_F(LayawayMoney, OnlyGoodsThatMayBeSoldAreReserved) {
  const Timestamp later = utc_now() + std::chrono::days(3);
  // The last case has the status available but a hold that ends in three days, so looking at the
  // status alone would wrongly let it through.
  const db::Item cases[] = {
      {.description = "Pledged", .status = ItemStatus::in_loan},
      {.description = "Held", .status = ItemStatus::police_hold},
      {.description = "Reserved", .status = ItemStatus::on_layaway},
      {.description = "Just bought", .status = ItemStatus::available, .hold_until = later},
  };
  for (const auto& c : cases) {
    const auto it = item(c);
    // The price and deposit are valid, which leaves the item as the only ground for refusal.
    auto r = as_clerk_.post("/api/layaways", open_body(it.id, 10, 1));
    EXPECT_EQ(r.status, 400) << c.description;
    EXPECT_THAT(r.detail(), ::testing::StartsWith("Item #" + std::to_string(it.id) + " is "));
    // The refusal must not touch the status: a pledged item stays in_loan, for example.
    EXPECT_EQ(stored_item(it.id).status, c.status);
  }
  EXPECT_EQ(layaways(), 0);
}

// Cancelling, defaulting or refunding gives the item back the status its
// records say: still pledged under an open loan, otherwise for sale.
TEST_F(LayawayMoney, LettingGoRestoresTheItemsOwnStatus) {
  struct Case {
    const char* how;
    bool open_loan;
    ItemStatus after;
  };
  // "/default" is only a label here. Those cases post to /cancel with defaulted set to true.
  const Case cases[] = {{"/cancel", false, ItemStatus::available},
                        {"/cancel", true, ItemStatus::in_loan},
                        {"/default", true, ItemStatus::in_loan},
                        {"/refund", false, ItemStatus::available},
                        {"/refund", true, ItemStatus::in_loan}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.open_loan ? " with a loan" : ""));
    // Each pass needs its own item, since an earlier one may have ended as in_loan.
    const auto it = item(db::Item{.description = "Watch"});
    const long long id = open(it.id, 100, 10);
    // The loan is committed directly once the layaway is open, because an item already in_loan is
    // refused at opening.
    if (c.open_loan)  // an older record: the item is pledged too
      testing::committed(db::Loan{.customer_id = cust.id,
                                  .item_id = it.id,
                                  .principal = Decimal("40.00"),
                                  .due_at = utc_now() + std::chrono::days(20)});
    testing::TestResponse r;
    // The refund names no amount, and that is enough to let go of the item.
    if (std::string(c.how) == "/refund")
      r = as_manager_.post(path(id, "/refund"), {{"employee_id", manager_.employee.id}});
    else
      r = as_clerk_.post(path(id, "/cancel"), {{"defaulted", std::string(c.how) == "/default"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(stored_item(it.id).status, c.after);
  }
}

}  // namespace
}  // namespace corvance
