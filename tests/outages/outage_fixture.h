#pragma once
// What the outage tests share: a shop with a seller, a signed-in clerk and
// no drawer or ID-image rules in the way, the answers' sentences, and row
// counts read past the pool (which a test may point somewhere broken).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "db/session.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::outage_test {

using Json = nlohmann::ordered_json;
using testing::TestClient;

inline constexpr const char* kAway =
    "The shop's database can't be reached right now. Try again in a moment; if this keeps "
    "happening, check that the database server is running.";
inline constexpr const char* kBusy = "The shop's database is busy right now. Try again in a moment.";
inline constexpr const char* kNotRecorded =
    "The connection to the shop's database broke while this was being saved, and the database "
    "did not record it. Try again in a moment.";
inline constexpr const char* kMayBeRecorded =
    "The connection to the shop's database broke while this was being saved, and whether it was "
    "recorded can't be told. It may have been recorded: check the transaction log before ringing "
    "it up again.";
inline constexpr const char* kDatabaseDiskFull =
    "The disk the shop's database is kept on is full, so this could not be saved. Free some "
    "space on it, then try again.";
inline constexpr const char* kServerDiskFull =
    "The server's disk is full, so a file could not be written. Free some space on it, then try "
    "again.";

// The first value of `sql` on the test database, on a connection of its own.
inline long long direct_count(const std::string& sql) {
  PGconn* pg = PQconnectdb(testing::test_database_url().c_str());
  PGresult* r = PQexec(pg, sql.c_str());
  long long n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::stoll(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  PQfinish(pg);
  return n;
}

class OutageTest : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean(
        "loan_events, loans, transactions, store_credit_entries, drawer_events, cash_drawer_sessions, "
        "customer_documents, leads_reports, items",
        {"require_open_drawer", "drawer_auto_pop", "require_id_image", "printer_ip", "printer_port"});
    setting("require_open_drawer", "false");
    setting("drawer_auto_pop", "false");
    setting("require_id_image", "false");
    seller_ = customer({.first_name = "Sam",
                        .last_name = "Seller",
                        .id_type = db::IDType::drivers_license,
                        .id_number = "D1234567"});
    clerk_ = testing::sign_in(as_clerk_, db::EmployeeRole::manager, "Cat", "Clerk");
  }
  void TearDown() override {
    // Back to the test database, whatever the test pointed the pool at.
    db::pool::set_wait_timeout(std::chrono::seconds(30));
    db::pool::configure(testing::test_database_url());
  }

  Json buy() const {
    return {{"description", "Gold ring"}, {"amount", 50}, {"customer_id", seller_.id}, {"employee_id", clerk_.employee.id}};
  }
  Json loan() const { return {{"customer_id", seller_.id}, {"description", "Gold chain"}, {"principal", 150}}; }

  db::Customer seller_;
  testing::SignedIn clerk_;
  TestClient as_clerk_;
};

}  // namespace corvance::outage_test
