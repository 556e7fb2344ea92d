// The database away or every connection busy: each route, the health check
// among them, answers 503 with Retry-After and a sentence that says so, on
// the shop's application and on the Hub's.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "db/nested_acquire.h"
#include "hub/app.h"
#include "outages/outage_fixture.h"
#include "support/taken_port.h"

namespace corvance::outage_test {
namespace {

class DatabaseAway : public OutageTest {
 protected:
  // A database address where nothing listens: a port held unlistened for
  // the whole run.
  static std::string nowhere() {
    static const testing::TakenPort nobody(testing::TakenPort::kBoundOnly);
    return "host=127.0.0.1 port=" + std::to_string(nobody.port) +
           " dbname=corvance connect_timeout=5";
  }
};

TEST_F(DatabaseAway, EveryRouteAnswers503AndHealthSaysSo) {
  static const api::App hub = hub_app::build_app();
  TestClient anonymous, hub_client(hub);
  hub_client.over_loopback();
  ASSERT_EQ(anonymous.get("/api/health").status, 200);
  ASSERT_EQ(hub_client.get("/api/health").status, 200);

  db::pool::configure(nowhere());
  struct Case {
    const char* what;
    const TestClient& client;
    const char* method;
    const char* path;
    Json body;
    std::string detail = kAway;
  };
  const Case cases[] = {
      {"health", anonymous, "GET", "/api/health", nullptr},
      {"an open route", anonymous, "GET", "/api/settings/status", nullptr},
      {"a signed-in read (the employee is looked up)", as_clerk_, "GET", "/api/customers", nullptr},
      {"a buy", as_clerk_, "POST", "/api/transactions/buy", buy()},
      {"the Hub's health", hub_client, "GET", "/api/health", nullptr,
       "The Hub's database can't be reached right now. Try again in a moment; if this keeps happening, "
       "check that the database server is running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.client.send(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional<Json>(c.body));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(r.header("Retry-After"), "5");
  }
  // Back, it serves again without a restart.
  db::pool::configure(testing::test_database_url());
  EXPECT_EQ(anonymous.get("/api/health").status, 200);
  EXPECT_EQ(as_clerk_.post("/api/transactions/buy", buy()).status, 200);
}

TEST_F(DatabaseAway, APoolThatStaysBusyAnswers503) {
  ASSERT_EQ(as_clerk_.get("/api/customers").status, 200);  // the clerk is in the cache
  db::pool::set_wait_timeout(std::chrono::milliseconds(200));
  // Every connection held, each in a transaction of its own.
  std::vector<std::unique_ptr<db::Session>> holders;
  {
    db::pool::NestedAllowed on_purpose;
    for (int i = 0; i < db::pool::kMaxConnections; ++i) {
      holders.push_back(std::make_unique<db::Session>());
      holders.back()->exec("SELECT 1");
    }
  }
  TestClient anonymous;
  for (const auto& [what, r] : {std::pair{"health", anonymous.get("/api/health")},
                                std::pair{"a buy", as_clerk_.post("/api/transactions/buy", buy())}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.detail(), kBusy);
    EXPECT_EQ(r.header("Retry-After"), "5");
  }
  holders.clear();
  EXPECT_EQ(anonymous.get("/api/health").status, 200);
  EXPECT_EQ(direct_count("SELECT count(*) FROM transactions"), 0);
}

}  // namespace
}  // namespace corvance::outage_test
