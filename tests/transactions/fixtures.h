#pragma once
// Builders shared by the buy, sale, refund and log tests.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/time.h"
#include "db/repository/drawer_kick.h"
#include "db/schema.h"
#include "integrations/hardware/cash_drawer.h"
#include "support/scoped_env.h"
#include "support/shop_db.h"
#include "support/taken_port.h"
#include "support/test_client.h"

namespace corvance::tx_test {

using db::EmployeeRole;
using db::ItemStatus;
using db::TenderType;
using db::TransactionType;
using Json = nlohmann::ordered_json;
using testing::at;
using testing::committed;
using testing::sign_in;
using testing::TestClient;

// Counts drawer kicks: every connection a kick opens, accepted and closed.
class KickCounter {
 public:
  int port() const { return socket_.port; }
  // Connections that arrive within `wait_ms`.
  int kicks(int wait_ms = 400) {
    int n = 0;
    pollfd p{socket_.fd, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      int c = ::accept(socket_.fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
      ++n;
      wait_ms = 100;  // a second kick comes close after the first, if at all
    }
    return n;
  }

 private:
  testing::TakenPort socket_{16};
};

// Each test starts with no transactions, items, sessions or credit, no open
// drawer required, no kick, no ID image required.
class TxDb : public testing::ShopDbTest {
 protected:
  testing::ScopedEnv no_ip_{"PRINTER_IP", nullptr};
  testing::ScopedEnv no_port_{"PRINTER_PORT", nullptr};
  testing::ScopedEnv no_hold_{"LEADS_HOLD_DAYS", nullptr};

  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean(
        "transactions, store_credit_entries, drawer_events, cash_drawer_sessions, registers, "
        "customer_documents, items",
        {"require_open_drawer", "drawer_auto_pop", "require_id_image", "printer_ip", "printer_port",
         "leads_hold_days", "sales_tax_rate"});
    setting("require_open_drawer", "false");
    setting("drawer_auto_pop", "false");
    setting("require_id_image", "false");
    drawer_kick::set_hook(cash_drawer::auto_pop);
    clerk_ = employee("Cy", "Clerk");
    seller_ = customer({.first_name = "Sam",
                        .last_name = "Seller",
                        .id_type = db::IDType::drivers_license,
                        .id_number = "D1234567"});
  }

  // Cash movements kick the printer on `counter`.
  static void printer_on(const KickCounter& counter) {
    setting("drawer_auto_pop", "true");
    setting("printer_ip", "127.0.0.1");
    setting("printer_port", std::to_string(counter.port()));
  }

  static db::Item stock(const std::string& description, db::Item row = {}) {
    row.description = description;
    return item(std::move(row));
  }

  static db::Transaction stored_tx(long long id) {
    db::Session s;
    return db::read_row<db::Transaction>(s.exec("SELECT * FROM transactions WHERE id = $1", id).at(0));
  }
  static Decimal credit(long long customer_id) {
    db::Session s;
    return s.exec("SELECT COALESCE(SUM(amount), 0) FROM store_credit_entries WHERE customer_id = $1",
                  customer_id)[0][0].decimal();
  }
  static void give_credit(long long customer_id, const std::string& amount) {
    committed(db::StoreCreditEntry{.customer_id = customer_id, .amount = Decimal(amount)});
  }

  db::Employee clerk_;
  db::Customer seller_;
};

// The same with a signed-in manager and a signed-in clerk, who records the
// buys and sales (`clerk_` is that clerk).
class TxSignedIn : public TxDb {
 protected:
  void SetUp() override {
    TxDb::SetUp();
    if (IsSkipped()) return;
    manager_ = sign_in(as_manager_, EmployeeRole::manager, "Max", "Manager");
    clerk_in_ = sign_in(as_clerk_, EmployeeRole::associate, "Cat", "Clerk");
    clerk_ = clerk_in_.employee;
  }

  TestClient as_manager_, as_clerk_;
  testing::SignedIn manager_, clerk_in_;
};

}  // namespace corvance::tx_test
