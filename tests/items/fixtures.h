#pragma once
// Builders shared by the inventory and spot-price tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time.h"
#include "db/schema.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::items_test {

using db::EmployeeRole;
using db::Item;
using db::ItemStatus;
using Json = nlohmann::ordered_json;
using testing::make_signed_in;
using testing::sign_in;
using testing::TestClient;

// Each test starts with no stock, loans, sales, photos or prices, also when
// one process runs them all.
class ItemsDb : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    db::Session s;
    s.exec("DELETE FROM item_photos");
    s.exec("DELETE FROM transactions");
    s.exec("DELETE FROM loans");
    s.exec("DELETE FROM items");
    s.exec("DELETE FROM spot_prices");
    s.exec("DELETE FROM cash_drawer_sessions");
    s.exec("DELETE FROM customers");
    s.exec("DELETE FROM settings WHERE key IN ('goldapi_key', 'spot_max_age_hours', "
           "'require_open_drawer')");
    mark_audit_floor(s);
    s.commit();
  }

  static Item reread(long long id) {
    db::Session s;
    return db::read_row<Item>(s.exec("SELECT * FROM items WHERE id = $1", id).at(0));
  }

  // A loan (any status) naming the item.
  static void loan_on(long long item_id, db::LoanStatus status = db::LoanStatus::open) {
    db::Session s;
    auto c = db::insert(s, db::Customer{.first_name = "Pat", .last_name = "Pledger"});
    db::insert(s, db::Loan{.customer_id = c.id,
                           .item_id = item_id,
                           .principal = Decimal(50),
                           .due_at = utc_now(),
                           .status = status});
    s.commit();
  }

  static void exec(const std::string& sql) {
    db::Session s;
    s.exec(sql);
    s.commit();
  }

};

// An associate and a manager signed in: `clerk_` sends the associate's
// token, `boss_` the manager's.
class ItemsApiDb : public ItemsDb {
 protected:
  void SetUp() override {
    ItemsDb::SetUp();
    if (IsSkipped()) return;
    associate_ = sign_in(clerk_, EmployeeRole::associate);
    manager_ = sign_in(boss_, EmployeeRole::manager);
  }
  testing::SignedIn associate_, manager_;
  TestClient clerk_, boss_;
};

}  // namespace corvance::items_test
