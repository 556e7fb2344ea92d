#pragma once
// A clean shop for the layaway, store-credit and receipt tests: no money
// rows, no layaways or ledger entries, no drawer required unless a test
// switches that on, and one customer and item to work with.
#include <gtest/gtest.h>

#include <string>

#include "db/schema.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::layaway_test {

using db::EmployeeRole;
using Json = nlohmann::ordered_json;
using testing::TestClient;

class ShopCounter : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean(
        "layaway_payments, layaways, store_credit_entries, loan_events, loans, transactions, "
        "drawer_events, cash_drawer_sessions, sms_messages",
        {"require_open_drawer", "layaway_term_days", "shop_name", "shop_address", "shop_phone"});
    setting("require_open_drawer", "false");
    cust = customer(db::Customer{.first_name = "Rosa", .last_name = "Diaz", .phone = "5551234567"});
    thing = item(db::Item{.description = "Gold ring"});
    clerk = employee("Cal", "Clerk");
  }

  static std::vector<db::Transaction> money_rows() {
    db::Session s;
    return db::read_rows<db::Transaction>(s.exec("SELECT * FROM transactions ORDER BY id"));
  }

  db::Customer cust;
  db::Item thing;
  db::Employee clerk;
};

// The same with a manager and a clerk signed in, each with a client of their
// own, and a client that sends no token.
class ShopCounterApi : public ShopCounter {
 protected:
  void SetUp() override {
    ShopCounter::SetUp();
    if (IsSkipped()) return;
    manager_ = testing::sign_in(as_manager_, EmployeeRole::manager, "Max", "Manager");
    me_ = testing::sign_in(as_clerk_, EmployeeRole::associate, "Cat", "Clerk");
  }
  testing::SignedIn manager_, me_;
  TestClient as_manager_, as_clerk_, anonymous_;
};

}  // namespace corvance::layaway_test
