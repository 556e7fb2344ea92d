#pragma once
// Small builders shared by the shop-floor tests.
#include <gtest/gtest.h>

#include <string>

#include "core/time.h"
#include "db/schema.h"
#include "support/db_fixture.h"
#include "support/test_client.h"

namespace corvance::shopfloor_test {

// What the route tests name most: `using namespace shopfloor_test;` brings
// these in.
using db::EmployeeRole;
using Json = nlohmann::ordered_json;
using testing::make_signed_in;
using testing::TestClient;

inline Timestamp at(const std::string& iso) {
  auto t = parse_timestamp(iso);
  if (!t) throw std::invalid_argument("bad test time " + iso);
  return *t;
}

inline Date day(const std::string& iso) {
  auto d = parse_date(iso);
  if (!d) throw std::invalid_argument("bad test date " + iso);
  return *d;
}

// Each test starts from empty tables, also when one process runs them all.
class ShopfloorDb : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    db::Session s;
    s.exec("TRUNCATE time_clock_entries, want_list_entries, sms_messages RESTART IDENTITY");
    // Stock of earlier tests in this process must not be proposed again.
    s.exec("UPDATE items SET status = 'sold'");
    // Accounts of earlier tests in this process must not count as active.
    s.exec("UPDATE employees SET is_active = false");
    audit_floor_ = s.exec("SELECT COALESCE(max(id), 0) FROM audit_log")[0][0].int64();
    s.commit();
  }

  static db::Employee employee(const std::string& first, const std::string& last,
                               db::EmployeeRole role = db::EmployeeRole::associate) {
    db::Session s;
    auto e = db::insert(
        s,
        db::Employee{.first_name = first, .last_name = last, .pin_hash = "unused", .role = role});
    s.commit();
    return e;
  }

  static db::TimeClockEntry shift(long long employee_id, Timestamp in,
                                  std::optional<Timestamp> out = std::nullopt,
                                  std::optional<std::string> notes = std::nullopt) {
    db::Session s;
    auto row = db::insert(s, db::TimeClockEntry{.employee_id = employee_id,
                                                .clock_in = in,
                                                .clock_out = out,
                                                .notes = std::move(notes)});
    s.commit();
    return row;
  }

  static db::Customer customer(db::Customer row) {
    db::Session s;
    auto c = db::insert(s, std::move(row));
    s.commit();
    return c;
  }

  static db::Item item(db::Item row) {
    db::Session s;
    auto i = db::insert(s, std::move(row));
    s.commit();
    return i;
  }

  // Audit events of this test with the given action, oldest first.
  std::vector<db::AuditLog> audits(const std::string& action) const {
    db::Session s;
    return db::read_rows<db::AuditLog>(s.exec(
        "SELECT * FROM audit_log WHERE action = $1 AND id > $2 ORDER BY id", action, audit_floor_));
  }

  static long long count(const std::string& sql) {
    db::Session s;
    return s.exec(sql)[0][0].int64();
  }

 private:
  long long audit_floor_ = 0;
};

}  // namespace corvance::shopfloor_test
