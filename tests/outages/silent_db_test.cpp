// A database that goes silent without closing its sockets: the proxy in
// front of it stops forwarding either way and closes nothing, so TCP on
// this host never notices. Requests waiting on it answer as for a database
// that is away, a COMMIT whose answer can't be looked up says so, and a
// long statement on a database that is there runs to its end.
#include <gtest/gtest.h>

#include <memory>

#include "db/connect.h"
#include "outages/outage_fixture.h"
#include "outages/pg_cut_proxy.h"

namespace corvance::outage_test {
namespace {

class SilentDatabase : public OutageTest {
 protected:
  void SetUp() override {
    OutageTest::SetUp();
    if (IsSkipped()) return;
    db::pool::set_answer_check(std::chrono::milliseconds(500), std::chrono::milliseconds(1000));
    through_new_proxy();
  }
  void TearDown() override {
    OutageTest::TearDown();
    db::pool::set_answer_check(std::chrono::seconds(10), std::chrono::seconds(5));
    proxy_.reset();
  }
  // A connect time-out of the address's own, kept over ours: a new
  // connection through the silent proxy gives up after 2 s.
  void through_new_proxy() {
    proxy_ = std::make_unique<PgCutProxy>(testing::test_database_url());
    db::pool::configure(proxy_->url() + " connect_timeout=2");
  }
  std::unique_ptr<PgCutProxy> proxy_;
};

TEST_F(SilentDatabase, RequestsWaitingOnItAnswerAsForADatabaseAway) {
  using Cut = PgCutProxy::Cut;
  struct Case {
    const char* what;
    bool at_commit;  // silent as the COMMIT comes, else before the request
    const char* method;
    const char* path;
    bool buy;
    const char* detail;
    bool retry_after;
  };
  const Case cases[] = {
      // The COMMIT never reached the database, but nothing can tell.
      {"a buy whose COMMIT meets the silence, the look-up too", true, "POST", "/api/transactions/buy", true,
       kMayBeRecorded, false},
      {"a buy sent into the silence", false, "POST", "/api/transactions/buy", true, kAway, true},
      {"a signed-in read", false, "GET", "/api/customers", false, kAway, true},
      {"health", false, "GET", "/api/health", false, kAway, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    through_new_proxy();
    // Pooled connections through the proxy, as a running shop has.
    ASSERT_EQ(as_clerk_.get("/api/customers").status, 200);
    if (c.at_commit)
      proxy_->arm(Cut::stall);
    else
      proxy_->stall();
    auto r = as_clerk_.send(c.method, c.path, c.buy ? std::optional<Json>(buy()) : std::nullopt);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(r.has_header("Retry-After"), c.retry_after);
  }
  proxy_.reset();  // the database hears the end of its connections and rolls back
  EXPECT_EQ(direct_count("SELECT count(*) FROM transactions WHERE type = 'buy'"), 0);
  // Reachable again, the server serves without a restart.
  through_new_proxy();
  EXPECT_EQ(as_clerk_.post("/api/transactions/buy", buy()).status, 200);
}

TEST_F(SilentDatabase, ALongStatementOnADatabaseThatIsThereRunsToItsEnd) {
  // Silent for five times the wait before the database is asked: it says
  // it is at work each time.
  db::Session s;
  EXPECT_EQ(s.exec("SELECT pg_sleep(2.5), 7 AS n")[0]["n"].int64(), 7);
  s.commit();
}

}  // namespace
}  // namespace corvance::outage_test
