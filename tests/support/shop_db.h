#pragma once
// What the shop's database tests share: times written as text, rows written
// straight to the tables, and the audit events and counts a test checks.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal.h"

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

// Empties `tables` (a comma-separated list) and whatever refers to them,
// restarting their ids. The ledgers refuse TRUNCATE through triggers; replica
// mode skips them for this unit of work only.
inline void truncate_tables(db::Session& s, const std::string& tables) {
  s.exec("SET LOCAL session_replication_role = replica");
  s.exec("SET LOCAL client_min_messages = warning");
  s.exec("TRUNCATE " + tables + " RESTART IDENTITY CASCADE");
}

// A test database plus the audit events written since the test began.
class ShopDbTest : public DbTest {
 protected:
  // Starts the test from empty `tables`, with the named settings back at
  // their defaults and the audit trail's position remembered.
  void start_clean(const std::string& tables, const std::vector<std::string>& default_settings = {}) {
    db::Session s;
    truncate_tables(s, tables);
    for (const auto& key : default_settings) s.exec("DELETE FROM settings WHERE key = $1", key);
    mark_audit_floor(s);
    s.commit();
  }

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

  static void setting(const std::string& key, const std::string& value) {
    db::Session s;
    s.exec(
        "INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, now()) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        key, value);
    s.commit();
  }

  // An open drawer session written straight to the table (a test that needs
  // its opening time gives one).
  static db::CashDrawerSession open_session(std::optional<long long> register_id, long long employee_id,
                                            const std::string& opening = "100.00",
                                            std::optional<Timestamp> opened_at = std::nullopt) {
    return committed(db::CashDrawerSession{.register_id = register_id,
                                           .employee_id = employee_id,
                                           .opened_at = opened_at,
                                           .opening_amount = Decimal(opening)});
  }

  static db::Item stored_item(long long id) {
    db::Session s;
    return db::read_row<db::Item>(s.exec("SELECT * FROM items WHERE id = $1", id).at(0));
  }

 private:
  long long audit_floor_ = 0;
};

}  // namespace corvance::testing
