#pragma once
// A shop database for the halvek runs that move money: no loans, money rows,
// drawer sessions, spot prices or employees left from other tests; employee
// 1 ("Ann Teller", PIN 1234) present, as the tool books unattended loan
// rows to it; the open drawer not required unless a test turns it on.
#include <string>

#include "cli/halvek_run.h"
#include "db/repository/employee_repo.h"
#include "support/shop_db.h"

namespace corvance::testing {

class HalvekShop : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean(
        "loan_events, loans, transactions, drawer_events, cash_drawer_sessions, spot_prices, "
        "employees, items, customers",
        {"require_open_drawer", "require_id_image"});
    setting("require_open_drawer", "false");
    setting("require_id_image", "false");
    ann_ = employee_repo::create_employee({"Ann", "Teller", "1234", db::EmployeeRole::associate});
  }

  static long long rows(const std::string& table) { return count("SELECT count(*) FROM " + table); }

  db::Employee ann_;
};

}  // namespace corvance::testing
