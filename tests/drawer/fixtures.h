/*
 * Gives database tests a known starting state and short ways to put registers, transactions and
 * drawer events into it. The builders commit their rows in sessions of their own, so code under
 * test that opens another session sees them; closing a drawer goes through the repository instead.
 * The staff fixture adds signed-in clients on top, for tests that go over the routes. A fixture's
 * SetUp has to run its base's SetUp first and stop if that skipped the test, since the later steps
 * need the database.
 */
#pragma once
// Builders shared by the register and drawer tests.
#include <gtest/gtest.h>

#include <string>

#include "core/time.h"
#include "db/repository/drawer_repo.h"
#include "db/schema.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::drawer_test {

using db::DrawerEventType;
using db::EmployeeRole;
using db::TenderType;
using db::TransactionType;
using Json = nlohmann::ordered_json;
using testing::at;
using testing::day;
using testing::make_signed_in;
using testing::sign_in;
using testing::TestClient;

// Each test starts with no registers, sessions, events or transactions, and
// with the drawer settings at their defaults, also when one process runs
// them all.
class DrawerDb : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so each derived SetUp checks for it
    // before touching the tables.
    if (IsSkipped()) return;
    start_clean(
        "drawer_events, cash_drawer_sessions, registers, transactions, customer_documents, "
        "store_credit_entries",
        {"require_open_drawer", "drawer_blind_close", "printer_ip", "printer_port"});
  }

  static db::Register reg(const std::string& name, bool active = true,
                          std::optional<std::string> printer_ip = std::nullopt,
                          std::optional<int> printer_port = std::nullopt) {
    return testing::committed(db::Register{.name = name,
                                           .active = active,
                                           .printer_ip = std::move(printer_ip),
                                           .printer_port = printer_port});
  }

  // A transaction on a throw-away customer and item.
  db::Transaction tx(std::optional<long long> session_id, TransactionType type,
                     const std::string& amount, TenderType tender = TenderType::cash,
                     std::optional<std::string> notes = std::nullopt) {
    db::Session s;
    // The customer, item and employee are inserted once per test object, in the same commit as its
    // first transaction, and shared by the later ones.
    if (!customer_id_) {
      customer_id_ = db::insert(s, db::Customer{.first_name = "Walk", .last_name = "In"}).id;
      item_id_ = db::insert(s, db::Item{.description = "Test item"}).id;
      tx_employee_id_ = db::insert(s, db::Employee{.first_name = "Till",
                                                   .last_name = "Clerk",
                                                   .pin_hash = "unused"})
                            .id;
    }
    // Inserted as a plain row, so the test is free to pick type, tender and amount; a null
    // session_id records a transaction that belongs to no drawer session.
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
    // A missing amount is stored as null, which stays distinct from an amount of zero.
    std::optional<Decimal> value;
    if (amount) value = Decimal(*amount);
    db::insert(s, db::DrawerEvent{.session_id = session_id, .event_type = type, .amount = value});
    s.commit();
  }

  // Closes through the repository, so the expected cash is stored.
  static void drawer_repo_close(long long session_id, const std::string& counted) {
    drawer_repo::close_drawer(session_id, Decimal(counted));
  }

  static db::CashDrawerSession stored(long long session_id) {
    // A new session reads what has been committed, such as the closed_at that a refused close must
    // leave empty.
    db::Session s;
    return db::read_row<db::CashDrawerSession>(
        s.exec("SELECT * FROM cash_drawer_sessions WHERE id = $1", session_id).at(0));
  }

 private:
  // Zero means not created yet; tx() tests customer_id_ on behalf of all three, so they must be
  // set together.
  long long customer_id_ = 0, item_id_ = 0, tx_employee_id_ = 0;
};

// An admin, a manager and a clerk signed in, each with a client of their own.
class DrawerStaffDb : public DrawerDb {
 protected:
  void SetUp() override {
    DrawerDb::SetUp();
    if (IsSkipped()) return;
    admin_ = sign_in(as_admin_, EmployeeRole::admin, "Ada", "Admin");
    manager_ = sign_in(as_manager_, EmployeeRole::manager, "Max", "Manager");
    clerk_ = sign_in(as_clerk_, EmployeeRole::associate, "Cat", "Clerk");
  }

  // Each sign-in result keeps the employee and pin that drawer requests repeat in their bodies.
  testing::SignedIn admin_, manager_, clerk_;
  TestClient as_admin_, as_manager_, as_clerk_;
};

}  // namespace corvance::drawer_test
