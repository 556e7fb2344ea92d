#pragma once
// Builders shared by the register and drawer tests.
#include <gtest/gtest.h>

#include <string>

#include "core/time.h"
#include "db/repository/drawer_repo.h"
#include "db/schema.h"
#include "support/db_fixture.h"
#include "support/test_client.h"

namespace corvance::drawer_test {

using db::DrawerEventType;
using db::EmployeeRole;
using db::TenderType;
using db::TransactionType;
using Json = nlohmann::ordered_json;
using testing::make_signed_in;
using testing::TestClient;

inline Timestamp at(const std::string& iso) {
  auto t = parse_timestamp(iso);
  if (!t) throw std::invalid_argument("bad test time " + iso);
  return *t;
}

// Each test starts with no registers, sessions, events or transactions, and
// with the drawer settings at their defaults, also when one process runs
// them all.
class DrawerDb : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    db::Session s;
    // The ledgers refuse TRUNCATE through triggers; replica mode skips them.
    s.exec("SET LOCAL session_replication_role = replica");
    s.exec(
        "TRUNCATE drawer_events, cash_drawer_sessions, registers, transactions, "
        "customer_documents, store_credit_entries "
        "RESTART IDENTITY CASCADE");
    s.exec(
        "DELETE FROM settings WHERE key IN ('require_open_drawer', 'drawer_blind_close', "
        "'printer_ip', 'printer_port')");
    audit_floor_ = s.exec("SELECT COALESCE(max(id), 0) FROM audit_log")[0][0].int64();
    s.commit();
  }

  static db::Register reg(const std::string& name, bool active = true,
                          std::optional<std::string> printer_ip = std::nullopt,
                          std::optional<int> printer_port = std::nullopt) {
    db::Session s;
    auto r = db::insert(s, db::Register{.name = name,
                                        .active = active,
                                        .printer_ip = std::move(printer_ip),
                                        .printer_port = printer_port});
    s.commit();
    return r;
  }

  static db::Employee employee(const std::string& first = "Ann", const std::string& last = "Teller",
                               EmployeeRole role = EmployeeRole::associate) {
    db::Session s;
    auto e = db::insert(
        s, db::Employee{.first_name = first, .last_name = last, .pin_hash = "unused", .role = role});
    s.commit();
    return e;
  }

  // An open session inserted directly, for tests that need its opening time.
  static db::CashDrawerSession session(std::optional<long long> register_id, long long employee_id,
                                       const std::string& opening = "100.00",
                                       std::optional<Timestamp> opened_at = std::nullopt) {
    db::Session s;
    auto row = db::insert(s, db::CashDrawerSession{.register_id = register_id,
                                                   .employee_id = employee_id,
                                                   .opened_at = opened_at,
                                                   .opening_amount = Decimal(opening)});
    s.commit();
    return row;
  }

  // A transaction on a throw-away customer and item.
  db::Transaction tx(std::optional<long long> session_id, TransactionType type,
                     const std::string& amount, TenderType tender = TenderType::cash,
                     std::optional<std::string> notes = std::nullopt) {
    db::Session s;
    if (!customer_id_) {
      customer_id_ = db::insert(s, db::Customer{.first_name = "Walk", .last_name = "In"}).id;
      item_id_ = db::insert(s, db::Item{.description = "Test item"}).id;
      tx_employee_id_ = db::insert(s, db::Employee{.first_name = "Till",
                                                   .last_name = "Clerk",
                                                   .pin_hash = "unused"})
                            .id;
    }
    auto row = db::insert(s, db::Transaction{.type = type,
                                             .customer_id = customer_id_,
                                             .item_id = item_id_,
                                             .employee_id = tx_employee_id_,
                                             .amount = Decimal(amount),
                                             .tender_type = tender,
                                             .drawer_session_id = session_id,
                                             .notes = std::move(notes)});
    s.commit();
    return row;
  }

  static void event(long long session_id, DrawerEventType type,
                    std::optional<std::string> amount = std::nullopt) {
    db::Session s;
    std::optional<Decimal> value;
    if (amount) value = Decimal(*amount);
    db::insert(s, db::DrawerEvent{.session_id = session_id, .event_type = type, .amount = value});
    s.commit();
  }

  static void setting(const std::string& key, const std::string& value) {
    db::Session s;
    s.exec(
        "INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, now()) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        key, value);
    s.commit();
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

  // Closes through the repository, so the expected cash is stored.
  static void drawer_repo_close(long long session_id, const std::string& counted) {
    drawer_repo::close_drawer(session_id, Decimal(counted));
  }

  static db::CashDrawerSession stored(long long session_id) {
    db::Session s;
    return db::read_row<db::CashDrawerSession>(
        s.exec("SELECT * FROM cash_drawer_sessions WHERE id = $1", session_id).at(0));
  }

 private:
  long long audit_floor_ = 0;
  long long customer_id_ = 0, item_id_ = 0, tx_employee_id_ = 0;
};

}  // namespace corvance::drawer_test
