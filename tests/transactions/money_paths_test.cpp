// Buys and sales that must keep the books whole: amounts judged as stored,
// the signed-in employee on every row, no item left behind by a refused buy,
// stacks sold and refunded whole, tickets racing on the same items, and
// money landing while the drawer is being closed.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "transactions/fixtures.h"

namespace corvance {
namespace {

using namespace tx_test;

class TxMoney : public TxSignedIn {
 protected:
  void SetUp() override {
    TxSignedIn::SetUp();
    if (IsSkipped()) return;
    me_ = clerk_in_.employee.id;
    other_ = employee("Cy", "Clerk");
  }
  static long long items() { return count("SELECT count(*) FROM items"); }
  static long long rows() { return count("SELECT count(*) FROM transactions"); }
  Json sale_ticket(Json lines) const {
    return {{"customer_id", seller_.id}, {"employee_id", me_}, {"items", std::move(lines)}};
  }
  // Waits for `n` other backends to queue on a lock (a request that never
  // gets there fails the test rather than hanging it).
  static void wait_for_waiters(long long n) {
    for (int i = 0; i < 3000; ++i) {
      if (count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                "datname = current_database()") >= n)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "fewer than " << n << " requests queued on a lock";
  }

  long long me_ = 0;
  db::Employee other_;
};

TEST_F(TxMoney, AmountsAndTheEmployeeAreCheckedBeforeAnythingIsWritten) {
  const auto ring = stock("Ring", {.asking_price = Decimal("10.00")});
  struct Case {
    const char* path;
    Json body;
    int status;
    const char* detail;
  };
  const Json buy = {{"customer_id", seller_.id}, {"employee_id", me_}, {"description", "Ring"}};
  auto with = [](Json body, const char* key, Json value) {
    body[key] = std::move(value);
    return body;
  };
  const Json sale = {{"customer_id", seller_.id}, {"item_id", ring.id}, {"employee_id", me_}};
  const Case cases[] = {
      {"/api/transactions/buy", with(buy, "amount", 0.004), 400, "Amount must be greater than 0."},
      {"/api/transactions/buy", with(buy, "amount", -5), 400, "Amount must be greater than 0."},
      {"/api/transactions/sale", with(sale, "amount", 0.001), 400, "Amount must be greater than 0."},
      {"/api/transactions/buy-ticket",
       {{"customer_id", seller_.id},
        {"employee_id", me_},
        {"items", {{{"description", "Chain"}, {"amount", 0.004}}}}},
       400, "Item 1: amount must be greater than 0."},
      {"/api/transactions/sale-ticket",
       sale_ticket({{{"item_id", ring.id}, {"amount", 5}}, {{"item_id", ring.id}, {"amount", -1}}}),
       400, "Item 2: amount must be greater than 0."},
      // Another employee named in the body.
      {"/api/transactions/buy", with(with(buy, "amount", 5), "employee_id", other_.id), 403,
       "You can only record a buy or sale as yourself."},
      {"/api/transactions/sale", with(with(sale, "amount", 5), "employee_id", other_.id), 403,
       "You can only record a buy or sale as yourself."},
      {"/api/transactions/sale-ticket",
       with(sale_ticket({{{"item_id", ring.id}}}), "employee_id", manager_.employee.id), 403,
       "You can only record a buy or sale as yourself."},
      {"/api/transactions/buy-ticket",
       {{"customer_id", seller_.id},
        {"employee_id", other_.id},
        {"items", {{{"description", "Chain"}, {"amount", 5}}}}},
       403, "You can only record a buy or sale as yourself."},
  };
  const long long items_before = items();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = as_clerk_.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(items(), items_before);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(stored_item(ring.id).status, ItemStatus::available);
}

TEST_F(TxMoney, ARefusedBuyLeavesNoItemBehind) {
  setting("require_open_drawer", "true");
  const long long before = items();
  auto r = as_clerk_.post("/api/transactions/buy", {{"customer_id", seller_.id},
                                                     {"employee_id", me_},
                                                     {"description", "Ring"},
                                                     {"amount", 40}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "No cash drawer is open. Open a register/drawer before recording transactions.");
  EXPECT_EQ(items(), before);

  // Paid in store credit, the seller's account takes it with the same commit.
  setting("require_open_drawer", "false");
  r = as_clerk_.post("/api/transactions/buy", {{"customer_id", seller_.id},
                                                {"employee_id", me_},
                                                {"description", "Ring"},
                                                {"amount", 40},
                                                {"tender_type", "store_credit"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(items(), before + 1);
  EXPECT_EQ(credit(seller_.id), Decimal("40.00"));
}

// A stack of 5 sold whole, by the plain sale and by a ticket, and refunded:
// 5 on hand again, never 6.
TEST_F(TxMoney, AStackSoldWholeAndRefundedIsWholeAgain) {
  for (bool ticket : {false, true}) {
    SCOPED_TRACE(ticket ? "ticket" : "plain sale");
    const auto nails = stock("Nails", {.quantity = 5, .is_stackable = true});
    auto r = ticket ? as_clerk_.post("/api/transactions/sale-ticket",
                                     sale_ticket({{{"item_id", nails.id}, {"quantity", 5},
                                                   {"amount", 25}}}))
                    : as_clerk_.post("/api/transactions/sale", {{"customer_id", seller_.id},
                                                                {"item_id", nails.id},
                                                                {"employee_id", me_},
                                                                {"amount", 25}});
    ASSERT_EQ(r.status, 200) << r.body;
    const long long sale_id = ticket ? r.json()["transactions"][0]["id"] : r.json()["id"];
    EXPECT_EQ(stored_item(nails.id).status, ItemStatus::sold);
    auto refund = as_manager_.post("/api/transactions/" + std::to_string(sale_id) + "/refund", Json::object());
    ASSERT_EQ(refund.status, 200) << refund.body;
    const auto back = stored_item(nails.id);
    EXPECT_EQ(back.quantity, 5);
    EXPECT_EQ(back.status, ItemStatus::available);
  }
}

// Two tickets naming the same two items in opposite orders, queued behind a
// lock on both: each locks in id order, so one sells and the other is told
// the items are gone; neither deadlocks into a server error.
TEST_F(TxMoney, TicketsOnTheSameItemsQueueInsteadOfDeadlocking) {
  const auto a = stock("A", {.asking_price = Decimal("5.00")});
  const auto b = stock("B", {.asking_price = Decimal("6.00")});
  db::Session holder;
  holder.exec("SELECT id FROM items WHERE id = ANY($1::bigint[]) FOR UPDATE",
              db::id_array({a.id, b.id}));
  testing::TestResponse first, second;
  std::thread t1([&] {
    first = as_clerk_.post("/api/transactions/sale-ticket",
                           sale_ticket({{{"item_id", a.id}}, {{"item_id", b.id}}}));
  });
  std::thread t2([&] {
    second = as_clerk_.post("/api/transactions/sale-ticket",
                            sale_ticket({{{"item_id", b.id}}, {{"item_id", a.id}}}));
  });
  wait_for_waiters(2);
  holder.commit();
  t1.join();
  t2.join();
  std::multiset<int> statuses{first.status, second.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 400})) << first.body << second.body;
  EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE type = 'sale'"), 2);
}

// A refund already holding the drawer session when a close arrives: the
// close waits for it and counts it, so nothing sits on the closed session
// outside its figures.
TEST_F(TxMoney, MoneyInFlightIsCountedByTheCloseThatWaitsForIt) {
  setting("require_open_drawer", "true");
  auto reg = committed(db::Register{.name = "Front"});
  auto shift = open_session(reg.id, me_, "100.00");
  const auto ring = stock("Ring");
  auto sold = as_clerk_.post("/api/transactions/sale", {{"customer_id", seller_.id},
                                                        {"item_id", ring.id},
                                                        {"employee_id", me_},
                                                        {"amount", 30}});
  ASSERT_EQ(sold.status, 200) << sold.body;
  const long long sale_id = sold.json()["id"];

  // The refund takes the session, then waits on the item held here.
  db::Session holder;
  holder.exec("SELECT id FROM items WHERE id = $1 FOR UPDATE", ring.id);
  testing::TestResponse refund, close;
  std::thread refunder([&] {
    refund = as_manager_.post("/api/transactions/" + std::to_string(sale_id) + "/refund", Json::object());
  });
  wait_for_waiters(1);
  std::thread closer([&] {
    close = as_clerk_.post("/api/drawer/" + std::to_string(shift.id) + "/close",
                           {{"employee_id", me_}, {"pin", clerk_in_.pin}, {"closing_amount", 100}});
  });
  wait_for_waiters(2);
  holder.commit();
  refunder.join();
  closer.join();
  ASSERT_EQ(refund.status, 200) << refund.body;
  ASSERT_EQ(close.status, 200) << close.body;
  EXPECT_EQ(close.json()["expected_amount"], 100.0);  // 100 + 30 sold - 30 refunded
  EXPECT_EQ(stored_tx(refund.json()["refund_id"]).drawer_session_id, shift.id);
}

// A close queued behind another holder of the session, then a sale: the
// close goes first, and the sale finds the drawer closed and is refused;
// nothing is recorded on the closed session.
TEST_F(TxMoney, MoneyArrivingDuringACloseIsRefused) {
  setting("require_open_drawer", "true");
  auto reg = committed(db::Register{.name = "Front"});
  auto shift = open_session(reg.id, me_, "100.00");
  const auto ring = stock("Ring");
  db::Session holder;  // a close already under way holds the session
  holder.exec("SELECT id FROM cash_drawer_sessions WHERE id = $1 FOR UPDATE", shift.id);
  testing::TestResponse sale, close;
  std::thread closer([&] {
    close = as_clerk_.post("/api/drawer/" + std::to_string(shift.id) + "/close",
                           {{"employee_id", me_}, {"pin", clerk_in_.pin}, {"closing_amount", 100}});
  });
  wait_for_waiters(1);
  std::thread seller([&] {
    sale = as_clerk_.post("/api/transactions/sale", {{"customer_id", seller_.id},
                                                     {"item_id", ring.id},
                                                     {"employee_id", me_},
                                                     {"amount", 30}},
                          {{"X-Register-Id", std::to_string(reg.id)}});
  });
  wait_for_waiters(2);
  holder.commit();
  closer.join();
  seller.join();
  ASSERT_EQ(close.status, 200) << close.body;
  EXPECT_EQ(close.json()["expected_amount"], 100.0);
  EXPECT_EQ(sale.status, 400);
  EXPECT_EQ(sale.detail(), "No cash drawer is open. Open a register/drawer before recording transactions.");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(stored_item(ring.id).status, ItemStatus::available);
}

}  // namespace
}  // namespace corvance
