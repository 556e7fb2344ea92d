#pragma once
// What the shop's database tests share: times written as text, rows written
// straight to the tables, and the audit events and counts a test checks.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/time.h"
#include "db/schema.h"
#include "db/session.h"
#include "support/db_fixture.h"

namespace corvance::testing {

// A time or day written in a test; a typo fails loudly.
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

// Writes a row in a unit of work of its own and returns it as stored.
template <class Row>
Row committed(Row row) {
  db::Session s;
  Row stored = db::insert(s, std::move(row));
  s.commit();
  return stored;
}

// A test database plus the audit events written since the test began.
class ShopDbTest : public DbTest {
 protected:
  // Remembers where the audit trail stands; call from SetUp once the tables
  // are cleared.
  void mark_audit_floor(db::Session& s) {
    audit_floor_ = s.exec("SELECT COALESCE(max(id), 0) FROM audit_log")[0][0].int64();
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

  static db::Customer customer(db::Customer row) { return committed(std::move(row)); }
  static db::Item item(db::Item row) { return committed(std::move(row)); }
  static db::Employee employee(const std::string& first = "Ann", const std::string& last = "Teller",
                               db::EmployeeRole role = db::EmployeeRole::associate) {
    return committed(
        db::Employee{.first_name = first, .last_name = last, .pin_hash = "unused", .role = role});
  }

 private:
  long long audit_floor_ = 0;
};

}  // namespace corvance::testing
