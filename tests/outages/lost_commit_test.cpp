// A buy or a loan whose COMMIT loses its connection half-way is answered by
// what the database did: a proxy between the server and the database breaks
// the connection right after the database committed (its answer never
// comes back), or right before the COMMIT reaches it.
#include <gtest/gtest.h>

#include <memory>

#include "outages/outage_fixture.h"
#include "outages/pg_cut_proxy.h"

namespace corvance::outage_test {
namespace {

class LostCommit : public OutageTest {
 protected:
  void SetUp() override {
    OutageTest::SetUp();
    if (IsSkipped()) return;
    proxy_ = std::make_unique<PgCutProxy>(testing::test_database_url());
    db::pool::configure(proxy_->url());
  }
  void TearDown() override {
    OutageTest::TearDown();
    proxy_.reset();
  }
  std::unique_ptr<PgCutProxy> proxy_;
};

TEST_F(LostCommit, TheAnswerSaysWhatTheDatabaseDid) {
  using Cut = PgCutProxy::Cut;
  struct Case {
    const char* what;
    const char* path;
    Cut cut;
    bool then_unreachable;
    int status;
    const char* detail;  // "" for the stored row
    bool retry_after;
    const char* rows;  // counted afterwards: exactly one, or none
    long long stored;
  };
  const Case cases[] = {
      {"buy committed, its answer lost", "/api/transactions/buy", Cut::answer, false, 200, "", false,
       "SELECT count(*) FROM transactions WHERE type = 'buy'", 1},
      {"buy whose COMMIT never arrived", "/api/transactions/buy", Cut::request, false, 503, kNotRecorded, true,
       "SELECT count(*) FROM transactions WHERE type = 'buy'", 0},
      {"buy whose COMMIT never arrived, the database none the wiser", "/api/transactions/buy",
       Cut::request_unheard, false, 503, kNotRecorded, true, "SELECT count(*) FROM transactions WHERE type = 'buy'",
       0},
      {"buy committed, the database gone before it could be asked", "/api/transactions/buy", Cut::answer,
       true, 503, kMayBeRecorded, false, "SELECT count(*) FROM transactions WHERE type = 'buy'", 1},
      {"loan committed, its answer lost", "/api/loans", Cut::answer, false, 200, "", false,
       "SELECT count(*) FROM loans", 1},
      {"loan whose COMMIT never arrived", "/api/loans", Cut::request, false, 503, kNotRecorded, true,
       "SELECT count(*) FROM loans", 0},
      // Its inserts travel with the COMMIT: stored, and answered with the
      // rows read back.
      {"loan committed, every answer of its last exchange lost", "/api/loans", Cut::every_answer, false, 200, "",
       false, "SELECT count(*) FROM loans", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::run_sql(testing::test_database_url(),
                     "SET session_replication_role = replica; "
                     "TRUNCATE loan_events, loans, transactions, items RESTART IDENTITY CASCADE");
    // A fresh proxy each time: the one before may refuse connections now.
    proxy_ = std::make_unique<PgCutProxy>(testing::test_database_url());
    db::pool::configure(proxy_->url());
    proxy_->arm(c.cut, c.then_unreachable);
    const Json body = std::string(c.path) == "/api/loans" ? loan() : buy();
    auto r = as_clerk_.post(c.path, body);
    EXPECT_TRUE(proxy_->cut_done());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (*c.detail) {
      EXPECT_EQ(r.detail(), c.detail);
    } else if (r.status == 200) {
      // What was stored, as stored.
      const bool loan = std::string(c.path) == "/api/loans";
      EXPECT_EQ(r.json()["id"].get<long long>(),
                direct_count(loan ? "SELECT id FROM loans" : "SELECT id FROM transactions WHERE type = 'buy'"));
      if (loan) {
        EXPECT_EQ(r.json()["item_id"].get<long long>(), direct_count("SELECT item_id FROM loans"));
        EXPECT_EQ(r.json()["status"], "open");
      }
    }
    EXPECT_EQ(r.has_header("Retry-After"), c.retry_after);
    EXPECT_EQ(direct_count(c.rows), c.stored);
  }
  // The server works on afterwards.
  proxy_ = std::make_unique<PgCutProxy>(testing::test_database_url());
  db::pool::configure(proxy_->url());
  EXPECT_EQ(as_clerk_.post("/api/transactions/buy", buy()).status, 200);
}

}  // namespace
}  // namespace corvance::outage_test
