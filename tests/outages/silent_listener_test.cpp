// The employee cache's listener on a connection that goes silent without
// closing it: the notice of a change never comes, so a listener that can't
// prove its connection alive must drop the cache, and signed-in lookups go
// to the database again (which answers, or is away).
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "db/connect.h"
#include "db/repository/employee_cache.h"
#include "outages/outage_fixture.h"
#include "outages/pg_cut_proxy.h"

namespace corvance::outage_test {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; checks an outcome, never a speed.
template <class F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SilentListener : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    db::pool::set_answer_check(500ms, 1000ms);
    proxy_ = std::make_unique<PgCutProxy>(testing::test_database_url());
    db::pool::configure(proxy_->url() + " connect_timeout=2");
    employee_cache::start_listener();
    ASSERT_TRUE(eventually([] { return employee_cache::listening(); }));
  }
  void TearDown() override {
    employee_cache::stop_listener();
    db::pool::set_wait_timeout(30s);
    db::pool::configure(testing::test_database_url());
    db::pool::set_answer_check(10s, 5s);
    proxy_.reset();
  }
  std::unique_ptr<PgCutProxy> proxy_;
};

TEST_F(SilentListener, ACacheWhoseListenerGoesSilentIsDroppedAndLookupsReadTheDatabase) {
  struct Case {
    const char* what;
    bool whole_database;  // else the listener's connection alone
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"the listener alone: the deactivation is honoured", false, 401, "Session expired"},
      {"the whole database: lookups answer as for a database away", true, 503, kAway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([] { return employee_cache::listening(); }));
    TestClient as;
    const auto who = testing::sign_in(as, db::EmployeeRole::associate, "Silent", "Listener");
    ASSERT_EQ(as.get("/api/employees/me").status, 200);  // read, and kept

    if (c.whole_database)
      proxy_->stall();
    else
      ASSERT_EQ(proxy_->stall_named("corvance-employee-cache"), 1);
    // Straight in the database, as the command-line tool would: its notice
    // goes to the silent connection and is never heard.
    testing::run_sql(
        testing::test_database_url(),
        "UPDATE employees SET is_active = false WHERE id = " + std::to_string(who.employee.id));

    testing::TestResponse r;
    EXPECT_TRUE(eventually([&] {
      r = as.get("/api/employees/me");
      return r.status != 200;
    }));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.detail(), c.detail);
    if (!c.whole_database) {
      // A new listener, on a connection that answers, serves from the
      // cache again, and what it read is current.
      EXPECT_TRUE(eventually([] { return employee_cache::listening(); }));
      EXPECT_EQ(as.get("/api/employees/me").status, 401);
    }
  }
}

}  // namespace
}  // namespace corvance::outage_test
