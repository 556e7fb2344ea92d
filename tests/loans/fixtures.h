#pragma once
// Builders shared by the loan tests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/time.h"
#include "core/uuid.h"
#include "db/repository/loan_repo.h"
#include "db/schema.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::loans_test {

using db::EmployeeRole;
using db::Loan;
using db::LoanStatus;
using db::TenderType;
using db::TransactionType;
using Json = nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::hours;
using testing::at;
using testing::sign_in;
using testing::TestClient;

inline Decimal D(const char* text) { return Decimal(text); }

// Each test starts with no loans, events, transactions or drawer sessions,
// employee 1 present (loan rows without an acting employee go to it), and
// neither an open drawer nor an ID image required unless the test says so.
class LoansDb : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean("loan_events, loans, transactions, drawer_events, cash_drawer_sessions, customer_documents",
                {"require_open_drawer", "require_id_image", "forfeit_after_days",
                 "storage_fee_default", "storage_fee_vehicle", "interest_rate_default",
                 "interest_rate_vehicle"});
    db::Session s;
    s.exec(
        "INSERT INTO employees (id, global_id, first_name, last_name, pin_hash, role, is_active, "
        "created_at) VALUES (1, $1, 'First', 'Admin', 'unused', 'admin', true, now()) "
        "ON CONFLICT (id) DO NOTHING",
        uuid4());
    s.exec("SELECT setval('employees_id_seq', (SELECT max(id) FROM employees))");
    s.commit();
    setting("require_open_drawer", "false");
    setting("require_id_image", "false");
    customer_ = customer({.first_name = "Pat", .last_name = "Pledger"});
  }

  // A loan written straight to the table on a new item, with the billing
  // position the test needs.
  Loan loan(Loan row) {
    db::Session s;
    if (!row.customer_id) row.customer_id = customer_.id;
    if (!row.item_id)
      row.item_id =
          db::insert(s, db::Item{.description = "Gold ring", .status = db::ItemStatus::in_loan}).id;
    Loan stored = db::insert(s, std::move(row));
    s.commit();
    return stored;
  }
  // Principal 100.00 at 3 % and 3.00 storage, opened a little while ago and
  // due `due_in` from now.
  Loan loan_due_in(std::chrono::microseconds due_in, const char* principal = "100.00") {
    const Timestamp now = utc_now();
    return loan({.principal = D(principal),
                 .interest_rate = D("0.0300"),
                 .storage_fee = D("3.00"),
                 .opened_at = now + due_in - days(30),
                 .due_at = now + due_in});
  }

  static Loan reread(long long id) { return *loan_repo::get_loan_by_id(id); }
  static db::Item item_of(const Loan& l) { return stored_item(l.item_id); }
  static std::vector<db::Transaction> txns(long long item_id) {
    db::Session s;
    return db::read_rows<db::Transaction>(
        s.exec("SELECT * FROM transactions WHERE item_id = $1 ORDER BY id", item_id));
  }
  static db::CashDrawerSession open_drawer() {
    return open_session(std::nullopt, employee("Till", "Keeper").id);
  }

  db::Customer customer_;
};

// The same with a signed-in clerk (`clerk_`) and manager (`boss_`).
class LoansApi : public LoansDb {
 protected:
  void SetUp() override {
    LoansDb::SetUp();
    if (IsSkipped()) return;
    clerk_who_ = sign_in(clerk_, EmployeeRole::associate, "Cat", "Clerk");
    boss_who_ = sign_in(boss_, EmployeeRole::manager, "Max", "Manager");
  }
  std::string path(long long loan_id, const std::string& action = "") const {
    return "/api/loans/" + std::to_string(loan_id) + (action.empty() ? "" : "/" + action);
  }
  testing::SignedIn clerk_who_, boss_who_;
  TestClient clerk_, boss_;
};

}  // namespace corvance::loans_test
