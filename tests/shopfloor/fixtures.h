#pragma once
// Small builders shared by the shop-floor tests.
#include <gtest/gtest.h>

#include <string>

#include "core/time.h"
#include "db/schema.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::shopfloor_test {

// What the route tests name most: `using namespace shopfloor_test;` brings
// these in.
using db::EmployeeRole;
using Json = nlohmann::ordered_json;
using testing::at;
using testing::day;
using testing::make_signed_in;
using testing::sign_in;
using testing::TestClient;

// Each test starts from empty tables, also when one process runs them all.
class ShopfloorDb : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    db::Session s;
    s.exec("TRUNCATE time_clock_entries, want_list_entries, sms_messages RESTART IDENTITY");
    // Stock of earlier tests in this process must not be proposed again.
    s.exec("UPDATE items SET status = 'sold'");
    // Accounts of earlier tests in this process must not count as active.
    s.exec("UPDATE employees SET is_active = false");
    mark_audit_floor(s);
    s.commit();
  }

  static db::TimeClockEntry shift(long long employee_id, Timestamp in,
                                  std::optional<Timestamp> out = std::nullopt,
                                  std::optional<std::string> notes = std::nullopt) {
    return testing::committed(db::TimeClockEntry{
        .employee_id = employee_id, .clock_in = in, .clock_out = out, .notes = std::move(notes)});
  }
};

}  // namespace corvance::shopfloor_test
