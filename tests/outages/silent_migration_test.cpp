// Statements sent outside the pool, on connections of their own: the
// start-up migration and a restore's session. A database that goes silent
// on one of them ends the wait with a sentence naming where it is; a long
// statement the database is at work on (a sleep, a lock wait) runs to its
// end.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <thread>

#include "db/connect.h"
#include "db/migrations/runner.h"
#include "integrations/backup/load_login.h"
#include "outages/pg_cut_proxy.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"

namespace corvance::outage_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string name_of(const std::string& url) {
  return backup_engine::parse_database_url(url).dbname;
}

class SilentOwnConnection : public testing::DbTest {
 protected:
  void TearDown() override { db::pool::set_answer_check(10s, 5s); }
};

TEST_F(SilentOwnConnection, AStartWhoseMigrationMeetsASilentDatabaseStopsNamingIt) {
  const std::string url = testing::create_empty_database("corvance_t_silent_start");
  PgCutProxy proxy(url);
  proxy.stall_at("CREATE TABLE");
  // With a password, which no message may show.
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port()) + "/" + name_of(url);
  const std::string through =
      "postgresql://postgres:Wh1sper-Quietly@" + address + "?sslmode=disable&gssencmode=disable";
  const fs::path data = testing::fresh_scratch_dir("silent-start");
  testing::Process server({}, testing::data_folder_env(data.c_str(), through.c_str()));

  EXPECT_EQ(server.exit_code(), 1) << server.out;
  EXPECT_TRUE(proxy.stalled_at());
  EXPECT_NE(
      server.out.find(
          "corvance: The database at " + address +
          " stopped answering during the schema upgrade (nothing came for 10 s, and the "
          "database says it is not at work on it). Nothing of the upgrade was committed; check "
          "the database server and the network to it, then try again.\n"),
      std::string::npos)
      << server.out;
  EXPECT_EQ(server.out.find("Wh1sper"), std::string::npos);
  EXPECT_EQ(server.out.find("serving"), std::string::npos);
  fs::remove_all(data);
}

// A revision that sleeps, then one that waits on a lock the test holds:
// silent for many times the wait before the database is asked, at work
// each time it is asked.
void sleeps(migrations::Ops& op) { op.execute("SELECT pg_sleep(1.5)"); }
void waits_on_the_lock(migrations::Ops& op) { op.execute("ALTER TABLE held ADD COLUMN n int"); }
void nothing(migrations::Ops&) {}

TEST_F(SilentOwnConnection, ALongMigrationTheDatabaseIsAtWorkOnRunsToItsEnd) {
  db::pool::set_answer_check(200ms, 1000ms);
  static const migrations::Revision first{"aaaaaaaaaaa1", std::nullopt, "sleep",
                                          "sleeps",       sleeps,       nothing};
  static const migrations::Revision second{"aaaaaaaaaaa2", "aaaaaaaaaaa1",    "lock",
                                           "waits",        waits_on_the_lock, nothing};
  const migrations::History history{"long_version", {&first, &second}, false};
  const std::string url = testing::create_empty_database("corvance_t_long_mig");
  testing::run_sql(url, "CREATE TABLE held (id int)");

  PGconn* holder = PQconnectdb(url.c_str());
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE held"));
  std::atomic<bool> waited{false};
  std::thread release([&] {
    PGconn* look = PQconnectdb(url.c_str());
    for (int i = 0; i < 3000 && !waited; ++i) {
      PGresult* r = PQexec(
          look, "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'held'::regclass");
      waited = PQntuples(r) == 1 && std::string(PQgetvalue(r, 0, 0)) != "0";
      PQclear(r);
      std::this_thread::sleep_for(10ms);
    }
    PQfinish(look);
    std::this_thread::sleep_for(1500ms);  // the runner hears nothing meanwhile
    PQclear(PQexec(holder, "COMMIT"));
  });
  EXPECT_NO_THROW(migrations::upgrade_head(history, url));
  release.join();
  PQfinish(holder);
  EXPECT_TRUE(waited) << "the second revision waited on the lock";
  EXPECT_EQ(migrations::current_revision(history, url), "aaaaaaaaaaa2");
}

// A run whose COMMIT went out and whose answer never came is told by what
// the database did, asked on a new connection; silence before the COMMIT
// still means nothing was committed.
void makes_a_table(migrations::Ops& op) { op.execute("CREATE TABLE made (id int)"); }

TEST_F(SilentOwnConnection, ALostCommitOfTheUpgradeIsToldAsTheDatabaseEndedIt) {
  db::pool::set_answer_check(200ms, 1000ms);
  static const migrations::Revision only{"bbbbbbbbbbb1", std::nullopt, "table", "makes", makes_a_table, nothing};
  const migrations::History history{"lost_version", {&only}, false};
  using Cut = PgCutProxy::Cut;
  struct Case {
    const char* what;
    Cut cut;             // none: stalled at `stall_at` instead
    bool then_unreachable;
    const char* stall_at;
    const char* told;    // how the sentence ends
    bool committed;
  };
  const Case cases[] = {
      {"the COMMIT reached the database, its answer lost", Cut::silent_after_commit, false, "",
       " The database says the upgrade was committed all the same; check the database server and the network to "
       "it, then start again.",
       true},
      {"the COMMIT never reached the database", Cut::none, false, "COMMIT",
       " The database says the upgrade was not committed; check the database server and the network to it, then "
       "try again.",
       false},
      {"the COMMIT reached the database, which can't be asked after", Cut::silent_after_commit, true, "",
       "); check the database server and the network to it, then try again.", true},
      {"silent before the COMMIT", Cut::none, false, "CREATE TABLE",
       ". Nothing of the upgrade was committed; check the database server and the network to it, then try again.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = testing::create_empty_database("corvance_t_lost_mig");
    PgCutProxy proxy(url);
    if (c.cut != Cut::none) proxy.arm(c.cut, c.then_unreachable);
    if (*c.stall_at) proxy.stall_at(c.stall_at);
    try {
      // A look-up through a stalled proxy gives up soon.
      migrations::upgrade_head(history, proxy.url() + " connect_timeout=2");
      ADD_FAILURE() << "the upgrade went on";
    } catch (const std::exception& e) {
      const std::string said = e.what();
      EXPECT_EQ(said.rfind("The database at 127.0.0.1:" + std::to_string(proxy.port()) + "/" + name_of(url) +
                               " stopped answering during the schema upgrade (nothing came for 200 ms, and the "
                               "database ",
                           0),
                0u)
          << said;
      EXPECT_TRUE(said.size() > std::string(c.told).size() &&
                  said.compare(said.size() - std::string(c.told).size(), std::string::npos, c.told) == 0)
          << said;
      if (c.then_unreachable) {
        EXPECT_NE(said.find(" Whether the upgrade was committed can't be told (the database could not be asked: "),
                  std::string::npos)
            << said;
      }
    }
    EXPECT_TRUE(c.cut == Cut::none ? proxy.stalled_at() : proxy.cut_done());
    // What the database holds, asked directly.
    EXPECT_EQ(migrations::current_revision(history, url),
              c.committed ? std::optional<std::string>("bbbbbbbbbbb1") : std::nullopt);
  }
}

TEST_F(SilentOwnConnection, ARestoresSessionOnASilentDatabaseEndsWithASentence) {
  db::pool::set_answer_check(500ms, 1000ms);
  const std::string url = testing::create_empty_database("corvance_t_silent_login");
  PgCutProxy proxy(url);
  proxy.stall_at("password_encryption");
  // A backup's target has no such fields: the proxy reads only plain
  // messages.
  testing::ScopedEnv plain("PGSSLMODE", "disable"), no_gss("PGGSSENCMODE", "disable");
  auto admin = backup_engine::parse_database_url(url);
  admin.host = "127.0.0.1";
  admin.port = std::to_string(proxy.port());
  try {
    load_login::LoadLogin login(admin);
    FAIL() << "the session went on";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(proxy.stalled_at());
    EXPECT_EQ(std::string(e.what()),
              "The database at 127.0.0.1:" + admin.port + "/" + admin.dbname +
                  " stopped answering (nothing came for 500 ms, and the database says "
                  "it is not at work on it).");
  }
}

}  // namespace
}  // namespace corvance::outage_test
