// A backup whose pg_dump stops hearing from the database (its connection
// alone goes silent, or the whole way to the database does) is ended once
// it shows no progress while the database is doing nothing for it: the run
// answers FAILED with a sentence, leaves no file behind, and the next one
// runs. A dump that waits on a lock for longer than that runs to its end.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <unistd.h>

#include "integrations/backup/engine.h"
#include "integrations/backup/restore.h"
#include "outages/outage_fixture.h"
#include "outages/pg_cut_proxy.h"
#include "support/scratch_dir.h"

namespace corvance::outage_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kDumpWaitsOnALock =
    "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'corvance backup %' "
    "AND wait_event_type = 'Lock' AND datname = current_database()";

// A transaction of its own holding `table` against every other session,
// pg_dump's included, until it is let go.
class TableLock {
 public:
  explicit TableLock(const char* table) : pg_(PQconnectdb(testing::test_database_url().c_str())) {
    PGresult* r = PQexec(pg_, ("BEGIN; LOCK TABLE " + std::string(table) + " IN ACCESS EXCLUSIVE MODE").c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(pg_);
    PQclear(r);
  }
  ~TableLock() { let_go(); }
  void let_go() {
    if (!pg_) return;
    PQclear(PQexec(pg_, "ROLLBACK"));
    PQfinish(pg_);
    pg_ = nullptr;
  }

 private:
  PGconn* pg_;
};

// Until pg_dump waits on the lock (a minute at most).
bool dump_waits_on_the_lock() {
  for (int i = 0; i < 600; ++i) {
    if (direct_count(kDumpWaitsOnALock) > 0) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// The proxy's address as a URL the backup engine takes.
std::string url_of(const PgCutProxy& proxy) {
  PQconninfoOption* opts = PQconninfoParse(proxy.url().c_str(), nullptr);
  std::string host, port, user, dbname;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (!o->val) continue;
    const std::string k = o->keyword;
    if (k == "host") host = o->val;
    if (k == "port") port = o->val;
    if (k == "user") user = o->val;
    if (k == "dbname") dbname = o->val;
  }
  PQconninfoFree(opts);
  return "postgresql://" + user + "@" + host + ":" + port + "/" + dbname + "?sslmode=disable&gssencmode=disable";
}

class BackupStall : public OutageTest {
 protected:
  void SetUp() override {
    OutageTest::SetUp();
    if (IsSkipped()) return;
    dir_ = testing::fresh_scratch_dir("backup-stall");
    backup_engine::set_backup_dir(dir_.string());
    backup_engine::set_store_slug([] { return std::string("stall"); });
    backup_engine::set_progress_check(milliseconds(3000), milliseconds(2000));
    admin_ = testing::sign_in(as_admin_, db::EmployeeRole::admin, "Ada", "Admin");
  }
  void TearDown() override {
    backup_engine::set_progress_check(std::chrono::seconds(30), std::chrono::seconds(5));
    backup_engine::set_database_url(std::nullopt);
    backup_engine::set_store_slug(nullptr);
    backup_engine::set_backup_dir(std::nullopt);
    fs::remove_all(dir_);
    OutageTest::TearDown();
  }
  // The files in the backup folder other than the manifest.
  std::vector<std::string> dumps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.is_regular_file() && e.path().filename() != backup_engine::MANIFEST_FILE)
        out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_;
  testing::SignedIn admin_;
  TestClient as_admin_;
};

TEST_F(BackupStall, ASilentDumpIsEndedAndTheNextBackupRuns) {
  struct Case {
    const char* what;
    bool whole_way;  // the question goes unanswered too
    const char* said;
  };
  const Case cases[] = {
      {"pg_dump's connection alone goes silent", false, "was doing nothing for it"},
      {"the whole way to the database goes silent", true, "could not be reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PgCutProxy proxy(testing::test_database_url());
    backup_engine::set_database_url(url_of(proxy));
    std::future<testing::TestResponse> run;  // let go of after the lock, should the test stop early
    // Held until pg_dump is connected and waiting, so the silence finds it
    // half-way.
    TableLock lock("loans");
    run = std::async(std::launch::async, [&] {
      TestClient admin;
      admin.with_token(admin_.token);
      return admin.post("/api/backups/create");
    });
    ASSERT_TRUE(dump_waits_on_the_lock());
    if (c.whole_way)
      proxy.stall();
    else
      proxy.stall_open_links();
    lock.let_go();  // the database goes on, and its answers go nowhere
    auto r = run.get();
    ASSERT_EQ(r.status, 200) << r.body;
    const Json report = r.json();
    EXPECT_EQ(report["overall"], "FAILED") << r.body;
    const std::string error = report["steps"]["create"]["error"];
    EXPECT_EQ(error.rfind("Backup failed: ", 0), 0u) << error;
    EXPECT_NE(error.find("pg_dump made no progress for 3 s "), std::string::npos) << error;
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_NE(error.find("Check the database server and the network to it, then try again."), std::string::npos);
    const auto entries = backup_engine::list_backups();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0]["status"], "FAILED");
    EXPECT_EQ(dumps(), std::vector<std::string>{}) << "no plain or partial dump is left";
  }
  // The way to the database back, the next backup runs (no run is left
  // holding the chain).
  backup_engine::set_database_url(std::nullopt);
  auto r = as_admin_.post("/api/backups/create");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["overall"], "SUCCESS") << r.body;
  EXPECT_EQ(dumps().size(), 1u);
}

TEST_F(BackupStall, ADumpWaitingOnALockRunsToItsEnd) {
  std::future<backup_engine::BackupRecord> run;
  TableLock lock("loans");
  run = std::async(std::launch::async, [] { return backup_engine::create_backup(); });
  ASSERT_TRUE(dump_waits_on_the_lock());
  // Three times the silence the dump may show before the database is asked:
  // it says it is at work each time.
  std::this_thread::sleep_for(milliseconds(9000));
  lock.let_go();
  const auto record = run.get();
  EXPECT_EQ(record.status, "SUCCESS");
  EXPECT_EQ(dumps(), std::vector<std::string>{record.filename});
}

}  // namespace
}  // namespace corvance::outage_test
