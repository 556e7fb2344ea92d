// The reports and shift views over a year of a busy shop (100,000 tickets,
// two shifts a day on two registers, a shift left open for a month with a
// tenth of the tickets on it, 30,000 customers), forty at once from two
// managers against the real server as a child process: each answer is
// written as its rows are read (or, where it sums them, from running
// figures), so the server holds a page and a piece per request. Each
// flood's peak within 400 MiB of the quiet server and, 3 s after, back
// within 60 MiB. The year ends today.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "route_sweep/flood.h"
#include "support/resident_memory.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::testing::sweep {
namespace {

constexpr const char* kSalt = "shop-reports-salt";
constexpr int kTickets = 100000;

// In one transaction; the sync stamps are skipped (scratch rows). Ids are
// read back from the tables (each starts from where it stands).
const std::vector<std::string> kSeed = {
    "SET LOCAL session_replication_role = replica",
    "CREATE TEMP TABLE base ON COMMIT DROP AS SELECT (now() AT TIME ZONE 'utc') - interval '365 days' AS start, "
    "(SELECT min(id) FROM employees) AS employee",
    "INSERT INTO registers (name) VALUES ('Front'), ('Back')",
    "INSERT INTO customers (first_name, last_name, phone, address, city, state, zip_code, id_type, id_number, notes) "
    "SELECT 'First' || g, 'Last' || g, '555-' || lpad((g % 10000)::text, 4, '0'), g || ' Main St', 'Lansing', 'MI', "
    "'48901', 'drivers_license', 'D' || g, repeat('n', 200) FROM generate_series(1, 30000) g",
    "INSERT INTO items (description, cost_basis, notes, status) SELECT 'Item ' || g || ' gold ring', "
    "((g % 400) + 5)::numeric(10, 2), repeat('x', 300), 'available' FROM generate_series(1, 20000) g",
    // Two closed shifts a day on each register, and one left open a month.
    "INSERT INTO cash_drawer_sessions (register_id, employee_id, opened_at, closed_at, opening_amount, "
    "expected_amount, closing_amount) SELECT r.id, b.employee, b.start + d * interval '1 day' + h * interval '6 hours', "
    "b.start + d * interval '1 day' + h * interval '6 hours' + interval '5 hours', 200.00, 200.00, 199.50 "
    "FROM base b, generate_series(0, 363) d, generate_series(1, 2) h, registers r ORDER BY d, h, r.id",
    "INSERT INTO cash_drawer_sessions (register_id, employee_id, opened_at, opening_amount) "
    "SELECT (SELECT min(id) FROM registers), b.employee, b.start + interval '334 days', 150.00 FROM base b",
    // The tickets over the year, a tenth of them (in its last month) on the
    // open shift; of every type, mostly cash, some on tickets of three lines.
    "INSERT INTO transactions (type, customer_id, item_id, employee_id, amount, tender_type, drawer_session_id, "
    "tax_amount, ticket_id, notes, created_at) "
    "SELECT x.type::transactiontype, (SELECT min(id) FROM customers) + g % 30000, (SELECT min(id) FROM items) + g % "
    "20000, b.employee, x.amount, CASE WHEN g % 7 = 0 THEN 'card' ELSE 'cash' END::tendertype, "
    "CASE WHEN g % 10 = 0 THEN (SELECT max(id) FROM cash_drawer_sessions) ELSE (SELECT min(id) FROM "
    "cash_drawer_sessions) + (g % 1456) END, CASE WHEN x.type = 'sale' THEN round(x.amount * 6 / 106, 2) END, "
    "CASE WHEN g % 13 < 3 THEN 'T-' || (g / 13) END, 'note ' || g, "
    "CASE WHEN g % 10 = 0 THEN b.start + interval '334 days' + (g % 2592000) * interval '1 second' "
    "ELSE b.start + (g::float / " + std::to_string(kTickets) + ") * interval '364 days' END "
    "FROM base b, generate_series(1, " + std::to_string(kTickets) + ") g CROSS JOIN LATERAL (SELECT "
    "CASE WHEN g % 20 < 7 THEN 'sale' WHEN g % 20 < 10 THEN 'buy' WHEN g % 20 < 12 THEN 'pawn' "
    "WHEN g % 20 < 15 THEN 'payment' WHEN g % 20 = 15 THEN 'renewal' WHEN g % 20 = 16 THEN 'redemption' "
    "WHEN g % 20 = 17 THEN 'layaway' ELSE 'refund' END AS type, "
    "(((g * 7919) % 50000) / 100.0 + 5)::numeric(10, 2) AS amount) x",
    "INSERT INTO drawer_events (session_id, event_type, amount, reason, created_at) "
    "SELECT (SELECT max(id) FROM cash_drawer_sessions), CASE WHEN g % 2 = 0 THEN 'pay_in' ELSE 'pay_out' END::"
    "drawereventtype, 5.00, 'Change for the till ' || g, b.start + interval '334 days' + g * interval '8 minutes' "
    "FROM base b, generate_series(1, 5000) g",
    "INSERT INTO time_clock_entries (employee_id, clock_in, clock_out, notes) SELECT e.id, b.start + d * interval "
    "'1 day' + interval '8 hours', b.start + d * interval '1 day' + interval '16 hours', 'Shift ' || d "
    "FROM base b, generate_series(0, 363) d, employees e",
    "INSERT INTO want_list_entries (customer_id, description, notes, status, created_at) "
    "SELECT (SELECT min(id) FROM customers) + g * 97, 'gold ring size ' || g, repeat('w', 200), 'open', "
    "b.start + g * interval '1 day' FROM base b, generate_series(1, 100) g",
};

class ShopReports : public ShopDbTest {
 protected:
  ScopedEnv salt_{"PIN_SALT", kSalt};
  std::filesystem::path data_ = fresh_scratch_dir("route-sweep-reports");
  std::unique_ptr<Process> server_;
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(data_);
  }
};

TEST_F(ShopReports, AYearOfABusyShopsReportsStaysBoundedAndTheMemoryComesBack) {
  const SignedIn managers[] = {make_signed_in(db::EmployeeRole::manager, "Mia", "Manager"),
                               make_signed_in(db::EmployeeRole::manager, "Max", "Manager")};
  {
    db::Session s;
    for (const std::string& sql : kSeed) s.exec(sql);
    s.exec("ANALYZE");
    s.commit();
  }
  std::map<std::string, const char*> env = data_folder_env(data_.c_str(), test_database_url().c_str());
  env["PIN_SALT"] = kSalt;
  server_ = std::make_unique<Process>(std::vector<std::string>{}, env);
  const int port = server_->port_after(kShopPlainHttp);
  ASSERT_GT(port, 0) << server_->out;
  {
    httplib::Client c("127.0.0.1", port);
    ASSERT_TRUE(get_when_up(c, "/api/health")) << server_->out;
  }
  const Date today = local_today();
  const std::string year = "start=" + to_iso(Date(std::chrono::sys_days(today) - std::chrono::days(364))) +
                           "&end=" + to_iso(today);
  for (const std::string& target :
       {"/api/reports/form-8300?threshold=0&" + year, "/api/reports/sales-tax?" + year, "/api/reports/registers?" + year,
        "/api/shopfloor/timeclock?" + year, std::string("/api/shopfloor/wants?status="),
        std::string("/api/drawer/active")}) {
    SCOPED_TRACE(target);
    std::vector<std::string> requests;
    for (int i = 0; i < kAtOnce; ++i) requests.push_back(request("GET", target, "", "", managers[i % 2].token));
    const Answer alone = send_one(port, requests[0]);
    ASSERT_EQ(alone.status, 200) << alone.start;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<const std::string*> wave;
    for (const auto& r : requests) wave.push_back(&r);
    const Figures f = flood(server_->pid(), port, wave);
    const std::string figures = memory_of(f);
    std::printf("[shop reports] %s (one answer %llu KiB): %s;%s\n", target.c_str(),
                static_cast<unsigned long long>(alone.body_bytes >> 10), figures.c_str(), statuses_of(f).c_str());
    std::fflush(stdout);
    ASSERT_FALSE(f.guard_ended) << "past " << mib(kGuardBytes) << " above the quiet server: ended";
    EXPECT_LT(f.peak, f.before + kPeakBound) << figures;
    EXPECT_LT(f.after, f.before + kBackBound) << figures;
    EXPECT_TRUE(f.odd.empty()) << f.odd;
    EXPECT_GT(f.statuses.count(200), 0u) << "none answered";
    EXPECT_EQ(f.statuses.count(0), 0u) << "connections ended without an answer";
  }
}

}  // namespace
}  // namespace corvance::testing::sweep
