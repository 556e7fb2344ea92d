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
    db::Session s;
    // The ledgers refuse TRUNCATE through triggers; replica mode skips them.
    s.exec("SET LOCAL session_replication_role = replica");
    s.exec(
        "TRUNCATE layaway_payments, layaways, store_credit_entries, loan_events, loans, "
        "transactions, drawer_events, cash_drawer_sessions, sms_messages RESTART IDENTITY CASCADE");
    s.exec("DELETE FROM settings WHERE key IN ('require_open_drawer', 'layaway_term_days', "
           "'shop_name', 'shop_address', 'shop_phone')");
    mark_audit_floor(s);
    s.commit();
    setting("require_open_drawer", "false");
    cust = customer(db::Customer{.first_name = "Rosa", .last_name = "Diaz", .phone = "5551234567"});
    thing = item(db::Item{.description = "Gold ring"});
    clerk = employee("Cal", "Clerk");
  }

  static void setting(const std::string& key, const std::string& value) {
    db::Session s;
    s.exec("INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, now()) "
           "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
           key, value);
    s.commit();
  }

  static db::Item stored_item(long long id) {
    db::Session s;
    return db::read_row<db::Item>(s.exec("SELECT * FROM items WHERE id = $1", id).at(0));
  }

  static std::vector<db::Transaction> money_rows() {
    db::Session s;
    return db::read_rows<db::Transaction>(s.exec("SELECT * FROM transactions ORDER BY id"));
  }

  db::Customer cust;
  db::Item thing;
  db::Employee clerk;
};

}  // namespace corvance::layaway_test
